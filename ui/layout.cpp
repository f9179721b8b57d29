// The two panes and the splitter between them. UI thread only.
//   RecordLayout: the start-up geometry, before anything moves the dialog.
//   ShiftPanes: moves and resizes all seven controls in one deferred batch.
//   RestoreSplitter, SplitterPos: the stored splitter position in and out.
//   OnSize, OnGetMinMaxInfo, OnLButtonDown, OnMouseMove, OnLButtonUp: the dialog's messages.
#include "layout.h"

LayoutState layout;

// A splitter position that arrived while the dialog was minimized: a client area of no width
// gives no sound clamp, so it waits for the first restored or maximized size.
static bool splitterPending;
static int pendingSplitter;

ChildBox ChildRect(HWND parent, HWND window) {
    RECT r = {};
    if (!GetWindowRect(window, &r)) return ChildBox{};
    POINT corner = {r.left, r.top};
    if (parent) ScreenToClient(parent, &corner);
    return ChildBox{corner.x, corner.y, r.right - r.left, r.bottom - r.top};
}

// The right edge of the group box "Parameter", which comes just before the parameters table.
static int MeasuredSplitter() {
    HWND box = GetWindow(GetDlgItem(dialogWindow, IDC_PARAMS), GW_HWNDPREV);
    ChildBox r = ChildRect(dialogWindow, box);
    return r.left + r.width;
}

static ChildBox LowerGroup() {
    return ChildRect(dialogWindow, GetWindow(GetDlgItem(dialogWindow, IDC_VALUES), GW_HWNDPREV));
}

int SplitterPos() {
    // Still waiting for the first restore: the controls do not show the position yet, and the
    // one to keep is the stored one.
    if (splitterPending) return pendingSplitter;
    return MeasuredSplitter();
}

int RightPaneLeft() {
    return LowerGroup().left;
}

int LowerPaneTop() {
    return LowerGroup().top;
}

bool InSplitterZone(int x) {
    return MeasuredSplitter() <= x && x < RightPaneLeft();
}

int ClampSplitter(const LayoutState* state, int position, int width) {
    int p = position > state->splitMin ? position : state->splitMin;
    int upper = width - (state->initClientWidth - state->splitMin);
    return p < upper ? p : upper;
}

bool LayoutReady(const LayoutState* state) {
    return state->minTrackHeight != 0;
}

void RecordLayout(LayoutState* state) {
    ChildBox outer = ChildRect(nullptr, dialogWindow);
    state->minTrackWidth = outer.width;
    state->minTrackHeight = outer.height;
    RECT client = {};
    GetClientRect(dialogWindow, &client);
    state->initClientWidth = client.right;
    state->initClientHeight = client.bottom;
    state->lastClientWidth = client.right;
    state->lastClientHeight = client.bottom;
    state->splitMin = MeasuredSplitter();
    splitterPending = false;
}

void ShiftPanes(int dxSplit, int dxLower, int dy) {
    int s = MeasuredSplitter();
    int e = LowerPaneTop();
    HDWP batch = BeginDeferWindowPos(10);
    if (!batch) return;
    for (HWND child = GetTopWindow(dialogWindow); child; child = GetWindow(child, GW_HWNDNEXT)) {
        ChildBox r = ChildRect(dialogWindow, child);
        UINT flags = SWP_NOZORDER;
        if (r.left < s) {
            r.width += dxSplit;
            r.height += dy;
            flags |= SWP_NOMOVE;
        } else {
            r.left += dxSplit;
            if (r.top + r.height >= e) {
                r.width += dxLower;
                r.height += dy;
            } else {
                flags |= SWP_NOSIZE;
            }
        }
        // A failed step frees the whole batch; nothing is left to end.
        batch = DeferWindowPos(batch, child, nullptr, r.left, r.top, r.width, r.height, flags);
        if (!batch) return;
    }
    EndDeferWindowPos(batch);
}

static int ClientWidth() {
    RECT client = {};
    GetClientRect(dialogWindow, &client);
    return client.right;
}

static void MoveSplitterTo(int position) {
    int s = MeasuredSplitter();
    int d = ClampSplitter(&layout, position, ClientWidth()) - s;
    if (d != 0) ShiftPanes(d, -d, 0);
}

void RestoreSplitter(int position) {
    if (IsIconic(dialogWindow) || ClientWidth() <= 0) {
        pendingSplitter = position;
        splitterPending = true;
        return;
    }
    splitterPending = false;
    MoveSplitterTo(position);
}

INT_PTR OnSize(WPARAM wParam, LPARAM lParam) {
    if (wParam != SIZE_RESTORED && wParam != SIZE_MAXIMIZED) return FALSE;
    int w = (short)LOWORD(lParam);
    int h = (short)HIWORD(lParam);
    if (LayoutReady(&layout)) {
        int s = MeasuredSplitter();
        // MulDiv gives -1 for a zero divisor; the clamp would then throw the splitter left.
        int p = layout.lastClientWidth > 0 ? MulDiv(s, w, layout.lastClientWidth) : s;
        int d = ClampSplitter(&layout, p, w) - s;
        ShiftPanes(d, (w - layout.lastClientWidth) - d, h - layout.lastClientHeight);
    }
    layout.lastClientWidth = w;
    layout.lastClientHeight = h;
    if (splitterPending && w > 0) {
        splitterPending = false;
        MoveSplitterTo(pendingSplitter);
    }
    return FALSE;
}

INT_PTR OnGetMinMaxInfo(LPARAM lParam) {
    if (!LayoutReady(&layout)) return FALSE;
    MINMAXINFO* info = reinterpret_cast<MINMAXINFO*>(lParam);
    info->ptMinTrackSize.x = layout.minTrackWidth;
    info->ptMinTrackSize.y = layout.minTrackHeight;
    return FALSE;
}

static void ShowSizingCursor() {
    HCURSOR cursor = LoadCursorW(nullptr, IDC_SIZEWE);
    if (cursor) SetCursor(cursor);
}

INT_PTR OnLButtonDown(LPARAM lParam) {
    int x = (short)LOWORD(lParam);
    if (InSplitterZone(x)) {
        layout.dragX = x;
        SetCapture(dialogWindow);
    }
    return FALSE;
}

INT_PTR OnMouseMove(LPARAM lParam) {
    int x = (short)LOWORD(lParam);
    if (GetCapture() == dialogWindow) {
        int s = MeasuredSplitter();
        int d = ClampSplitter(&layout, s + (x - layout.dragX), ClientWidth()) - s;
        if (d != 0) ShiftPanes(d, -d, 0);
        // dragX follows the mouse also at a bound, so moving back reverses at once.
        layout.dragX = x;
        ShowSizingCursor();
    } else if (InSplitterZone(x)) {
        ShowSizingCursor();
    }
    return FALSE;
}

INT_PTR OnLButtonUp() {
    ReleaseCapture();
    return FALSE;
}
