// quarn-inspect.exe: reads the running Quarn-Interface dialog from outside its process and prints
// what a user sees as one JSON object on stdout: the dialog's rectangles and placement, every
// child control's place, the port box's entries, the device name field, and both tables with
// their columns, cells and cell rectangles (screen coordinates, which are the X root's under a
// Wine desktop at 0,0). Exit code 0 when the dialog was found, 1 when not, 2 for bad options.
//
//   quarn-inspect.exe [--caption TEXT]
//
// List views keep their texts in their own process: the requests and their buffers are placed in
// the target's memory (VirtualAllocEx, WriteProcessMemory) and read back (ReadProcessMemory).
// WM_GETTEXT and CB_GETLBTEXT are carried across processes by the system itself.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/remote_list.h"

namespace {

const UINT sendTimeoutMs = 3000;

std::string JsonText(const wchar_t* text, size_t units) {
    std::string out = "\"";
    for (size_t i = 0; i < units; ++i) {
        unsigned c = text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c >= 32 && c < 127) {
            out += (char)c;
        } else {
            char buffer[8];
            snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        }
    }
    return out + "\"";
}

std::string Json(const std::wstring& text) {
    return JsonText(text.c_str(), text.size());
}

std::string RectJson(const RECT& r) {
    char buffer[128];
    snprintf(buffer, sizeof buffer, "[%ld, %ld, %ld, %ld]", r.left, r.top, r.right, r.bottom);
    return buffer;
}

// A message that must not hang quarn-inspect when the target's UI thread is busy.
bool Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    return support::SendWithin(window, message, wParam, lParam, result, sendTimeoutMs);
}

LRESULT SendValue(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    LRESULT result = -1;
    if (!Send(window, message, wParam, lParam, &result)) return -1;
    return result;
}

std::wstring WindowText(HWND window) {
    wchar_t buffer[512] = {};
    LRESULT n = 0;
    if (!Send(window, WM_GETTEXT, 512, (LPARAM)buffer, &n) || n < 0) return L"";
    return std::wstring(buffer, (size_t)n);
}

std::wstring ClassOf(HWND window) {
    wchar_t buffer[64] = {};
    int n = GetClassNameW(window, buffer, 64);
    return std::wstring(buffer, n > 0 ? (size_t)n : 0);
}

RECT ScreenRect(HWND window) {
    RECT r = {};
    GetWindowRect(window, &r);
    return r;
}

using support::RemoteMemory;

// The cell's bounds in screen coordinates; column 0 gives the whole row's bounds in a list view.
bool CellRect(RemoteMemory& memory, HWND table, int row, int column, RECT* out) {
    RECT r = {};
    r.top = column;
    r.left = LVIR_BOUNDS;
    if (!memory.Write(0, &r, sizeof r)) return false;
    LRESULT ok = 0;
    if (!Send(table, LVM_GETSUBITEMRECT, row, (LPARAM)memory.base, &ok) || !ok) return false;
    if (!memory.Read(0, &r, sizeof r)) return false;
    MapWindowPoints(table, nullptr, (POINT*)&r, 2);
    *out = r;
    return true;
}

std::string TableJson(HANDLE process, HWND table) {
    std::string out = "{";
    RemoteMemory memory(process, support::remoteBlockBytes);
    if (!memory.base) return "{\"error\": \"VirtualAllocEx failed\"}";
    HWND header = (HWND)SendValue(table, LVM_GETHEADER);
    int columns = header ? (int)SendValue(header, HDM_GETITEMCOUNT) : 0;
    if (columns < 0) columns = 0;
    out += "\"rect\": " + RectJson(ScreenRect(table));
    if (header) out += ", \"headerRect\": " + RectJson(ScreenRect(header));
    out += ", \"columns\": [";
    for (int c = 0; c < columns; ++c) {
        std::wstring title;
        support::RemoteColumnTitle(memory, table, c, &title);
        char buffer[64];
        snprintf(buffer, sizeof buffer, ", \"width\": %d}", (int)SendValue(table, LVM_GETCOLUMNWIDTH, c));
        out += std::string(c ? ", " : "") + "{\"title\": " + Json(title) + buffer;
    }
    out += "], \"rows\": [";
    int rows = (int)SendValue(table, LVM_GETITEMCOUNT);
    for (int r = 0; r < rows; ++r) {
        out += r ? ", [" : "[";
        for (int c = 0; c < (columns ? columns : 1); ++c) {
            std::wstring text;
            if (!support::RemoteCellText(memory, table, r, c, &text)) text = L"";
            out += (c ? ", " : "") + Json(text);
        }
        out += "]";
    }
    out += "], \"cellRects\": [";
    for (int r = 0; r < rows; ++r) {
        out += r ? ", [" : "[";
        for (int c = 1; c < columns; ++c) {
            RECT rect = {};
            CellRect(memory, table, r, c, &rect);
            out += (c > 1 ? ", " : "") + RectJson(rect);
        }
        out += "]";
    }
    int selected = (int)SendValue(table, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_SELECTED);
    char buffer[160];
    snprintf(buffer, sizeof buffer, "], \"selected\": %d, \"extendedStyle\": %ld", selected,
             (long)SendValue(table, LVM_GETEXTENDEDLISTVIEWSTYLE));
    out += buffer;
    // Children of the table other than its header: the label editor or the value editor.
    out += ", \"editors\": [";
    bool first = true;
    for (HWND child = GetWindow(table, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (child == header || !IsWindowVisible(child)) continue;
        out += std::string(first ? "" : ", ") + "{\"class\": " + Json(ClassOf(child)) +
               ", \"text\": " + Json(WindowText(child)) + ", \"rect\": " + RectJson(ScreenRect(child)) + "}";
        first = false;
    }
    return out + "]}";
}

std::string PortsJson(HWND box) {
    std::string out = "{\"rect\": " + RectJson(ScreenRect(box)) + ", \"items\": [";
    int count = (int)SendValue(box, CB_GETCOUNT);
    for (int i = 0; i < count; ++i) {
        wchar_t buffer[256] = {};
        LRESULT length = SendValue(box, CB_GETLBTEXTLEN, i);
        std::wstring text;
        if (length >= 0 && length < 256 && SendValue(box, CB_GETLBTEXT, i, (LPARAM)buffer) >= 0)
            text = buffer;
        char data[64];
        snprintf(data, sizeof data, ", \"data\": %lld}", (long long)SendValue(box, CB_GETITEMDATA, i));
        out += std::string(i ? ", " : "") + "{\"text\": " + Json(text) + data;
    }
    char buffer[96];
    snprintf(buffer, sizeof buffer, "], \"selected\": %d, \"dropped\": %d}",
             (int)SendValue(box, CB_GETCURSEL), (int)SendValue(box, CB_GETDROPPEDSTATE));
    return out + buffer;
}

// Where the frame's hot spots are, found by asking the dialog itself (WM_NCHITTEST) along its caption
// and at its corner: the points a user aims the mouse at to maximize, close or resize it.
std::string HitsJson(HWND dialog) {
    RECT r = ScreenRect(dialog);
    struct Spot {
        const char* name;
        LRESULT code;
        long x, y;
        bool found;
    } spots[] = {{"close", HTCLOSE, 0, 0, false},
                 {"max", HTMAXBUTTON, 0, 0, false},
                 {"min", HTMINBUTTON, 0, 0, false},
                 {"caption", HTCAPTION, 0, 0, false},
                 {"bottomRight", HTBOTTOMRIGHT, 0, 0, false},
                 {"right", HTRIGHT, 0, 0, false},
                 {"bottom", HTBOTTOM, 0, 0, false}};
    auto test = [&](long x, long y) {
        LRESULT hit = SendValue(dialog, WM_NCHITTEST, 0, MAKELPARAM((short)x, (short)y));
        for (Spot& p : spots)
            if (!p.found && p.code == hit) {
                p.x = x;
                p.y = y;
                p.found = true;
            }
    };
    // The caption row: scan from the right, where the buttons are, at a few heights.
    for (long y = r.top + 6; y < r.top + 20 && y < r.bottom; y += 4)
        for (long x = r.right - 3; x > r.left; x -= 3) test(x, y);
    test(r.right - 2, r.bottom - 2);
    test(r.right - 2, (r.top + r.bottom) / 2);
    test((r.left + r.right) / 2, r.bottom - 2);
    std::string out = "{";
    bool first = true;
    for (const Spot& p : spots) {
        if (!p.found) continue;
        char buffer[96];
        snprintf(buffer, sizeof buffer, "%s\"%s\": [%ld, %ld]", first ? "" : ", ", p.name, p.x, p.y);
        out += buffer;
        first = false;
    }
    return out + "}";
}

// The port box's drop-down list while it is open: a window of its own (class ComboLBox).
std::string DropdownJson(DWORD pid) {
    struct Search {
        DWORD pid;
        HWND found;
    } search = {pid, nullptr};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            Search* s = (Search*)p;
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (owner == s->pid && IsWindowVisible(w) && ClassOf(w) == L"ComboLBox") {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        (LPARAM)&search);
    if (!search.found) return "null";
    char buffer[128];
    snprintf(buffer, sizeof buffer, ", \"itemHeight\": %d, \"count\": %d, \"top\": %d}",
             (int)SendValue(search.found, LB_GETITEMHEIGHT, 0), (int)SendValue(search.found, LB_GETCOUNT),
             (int)SendValue(search.found, LB_GETTOPINDEX));
    RECT client = {};
    GetClientRect(search.found, &client);
    MapWindowPoints(search.found, nullptr, (POINT*)&client, 2);
    return "{\"rect\": " + RectJson(ScreenRect(search.found)) + ", \"client\": " + RectJson(client) + buffer;
}

} // namespace

int main(int argc, char** argv) {
    std::wstring caption = L"Quarn-Interface";
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--caption" && i + 1 < argc) {
            std::string value = argv[++i];
            caption.assign(value.begin(), value.end());
        } else {
            fprintf(stderr, "usage: quarn-inspect [--caption TEXT]\n");
            return 2;
        }
    }
    HWND dialog = FindWindowW(nullptr, caption.c_str());
    if (!dialog) {
        printf("{\"found\": false}\n");
        return 1;
    }
    DWORD pid = 0;
    DWORD thread = GetWindowThreadProcessId(dialog, &pid);
    HANDLE process = OpenProcess(
        PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION, FALSE, pid);
    std::string out = "{\"found\": true";
    char buffer[256];
    WINDOWPLACEMENT placement = {};
    placement.length = sizeof placement;
    GetWindowPlacement(dialog, &placement);
    RECT client = {};
    GetClientRect(dialog, &client);
    MapWindowPoints(dialog, nullptr, (POINT*)&client, 2);
    snprintf(
        buffer, sizeof buffer,
        ", \"pid\": %lu, \"visible\": %d, \"zoomed\": %d, \"iconic\": %d, \"style\": %lu, \"showCmd\": %u",
        pid, IsWindowVisible(dialog) ? 1 : 0, IsZoomed(dialog) ? 1 : 0, IsIconic(dialog) ? 1 : 0,
        (unsigned long)GetWindowLongW(dialog, GWL_STYLE), placement.showCmd);
    out += buffer;
    out += ", \"caption\": " + Json(WindowText(dialog));
    out += ", \"rect\": " + RectJson(ScreenRect(dialog));
    out += ", \"client\": " + RectJson(client);
    // Under Wine, for another process's maximized window this is its current, maximized rectangle.
    out += ", \"normalRect\": " + RectJson(placement.rcNormalPosition);

    GUITHREADINFO gui = {};
    gui.cbSize = sizeof gui;
    if (GetGUIThreadInfo(thread, &gui)) {
        auto describe = [](HWND w) {
            if (!w) return std::string("null");
            char id[32];
            snprintf(id, sizeof id, ", \"id\": %d}", GetDlgCtrlID(w));
            return "{\"class\": " + Json(ClassOf(w)) + id;
        };
        out += ", \"focus\": " + describe(gui.hwndFocus) + ", \"capture\": " + describe(gui.hwndCapture);
        out += ", \"active\": " + std::string(gui.hwndActive == dialog ? "true" : "false");
    }

    // Where the system has the mouse (its shape's handle belongs to the program's process).
    POINT cursor = {};
    if (GetCursorPos(&cursor)) {
        snprintf(buffer, sizeof buffer, ", \"cursor\": [%ld, %ld]", cursor.x, cursor.y);
        out += buffer;
    }

    out += ", \"controls\": [";
    bool first = true;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r = ScreenRect(child);
        MapWindowPoints(nullptr, dialog, (POINT*)&r, 2);
        snprintf(buffer, sizeof buffer, "{\"id\": %d, \"class\": ", (int)(short)GetDlgCtrlID(child));
        out += std::string(first ? "" : ", ") + buffer + Json(ClassOf(child)) +
               ", \"text\": " + Json(WindowText(child)) + ", \"clientRect\": " + RectJson(r) + "}";
        first = false;
    }
    out += "]";

    out += ", \"hits\": " + HitsJson(dialog);
    out += ", \"dropdown\": " + DropdownJson(pid);

    HWND ports = GetDlgItem(dialog, 10);
    HWND device = GetDlgItem(dialog, 13);
    HWND params = GetDlgItem(dialog, 11);
    HWND values = GetDlgItem(dialog, 12);
    if (ports) out += ", \"ports\": " + PortsJson(ports);
    if (device) out += ", \"device\": " + Json(WindowText(device));
    if (process && params) out += ", \"params\": " + TableJson(process, params);
    if (process && values) out += ", \"values\": " + TableJson(process, values);
    if (!process) out += ", \"error\": \"OpenProcess failed\"";
    out += "}\n";
    fwrite(out.data(), 1, out.size(), stdout);
    if (process) CloseHandle(process);
    return 0;
}
