// The pane layout and the splitter on the dialog of template 1: proportional resizing in one
// deferred batch, the start-up minimum size, minimizing, the sizing cursor over the gap,
// dragging between the bounds, and the splitter position kept across a close and a start.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "store/settings.h"
#include "support/dialog.h"
#include "support/geometry.h"
#include "support/import_hook.h"
#include "support/input.h"
#include "support/panes_dialog.h"
#include "support/registry.h"
#include "support/running_dialog.h"
#include "ui/layout.h"
#include "ui/main_dialog.h"

using namespace support;

namespace {

// Counts the window-positioning calls the program's code makes, by pointing this executable's
// import entries (which the program's library uses too) at counting wrappers.
struct Calls {
    // childMoves counts children positioned directly, outside a batch; begin, defer and end count
    // the three deferred calls whatever window they concern.
    int begin, defer, end, childMoves;
    // The windows in the order they were deferred. There is room for more than the seven expected,
    // so a few surplus calls are still recorded; the count in defer goes on past 16.
    HWND deferred[16];
};
// Global because the wrappers must have the exact signatures of the API functions and so get no
// context argument. It is set back to zero before each measured step.
Calls calls;

// The real functions, called through these pointers: the import entries point at the wrappers.
decltype(&BeginDeferWindowPos) realBegin;
// These pointers are null until Keep fills them, so a wrapper must not be reached before that.
decltype(&DeferWindowPos) realDefer;
decltype(&EndDeferWindowPos) realEnd;
decltype(&SetWindowPos) realSetWindowPos;
// Filled only when the MoveWindow hook was installed; otherwise it stays null.
decltype(&MoveWindow) realMoveWindow;

// Each wrapper counts first and then passes its arguments on unchanged, so the layout really
// happens and its result reaches the caller.
HDWP WINAPI CountBegin(int n) {
    ++calls.begin;
    return realBegin(n);
}
// The window is stored before the count goes up, so the first call lands in slot 0. A 17th call
// would raise defer to 17 and store nothing.
HDWP WINAPI CountDefer(HDWP batch, HWND w, HWND after, int x, int y, int cx, int cy, UINT flags) {
    if (calls.defer < 16) calls.deferred[calls.defer] = w;
    ++calls.defer;
    return realDefer(batch, w, after, x, y, cx, cy, flags);
}
BOOL WINAPI CountEnd(HDWP batch) {
    ++calls.end;
    return realEnd(batch);
}
// The parent test keeps calls on the dialog's own frame out of the count: resizing the dialog is
// allowed, while a child placed this way has bypassed the batch.
BOOL WINAPI CountSetWindowPos(HWND w, HWND after, int x, int y, int cx, int cy, UINT flags) {
    if (dialogWindow && GetParent(w) == dialogWindow) ++calls.childMoves;
    return realSetWindowPos(w, after, x, y, cx, cy, flags);
}
BOOL WINAPI CountMoveWindow(HWND w, int x, int y, int cx, int cy, BOOL repaint) {
    if (dialogWindow && GetParent(w) == dialogWindow) ++calls.childMoves;
    return realMoveWindow(w, x, y, cx, cy, repaint);
}

// The hooks live as long as the test; the original functions are taken from them.
template <typename Function> void Keep(const ImportHook& hook, Function* real) {
    *real = reinterpret_cast<Function>(hook.Original());
}

// The positions of the seven controls, in template order.
struct Places {
    RECT r[7];
    // A bytewise comparison is enough because RECT is four LONGs without padding. One pixel of
    // difference in one control makes two layouts unequal.
    bool operator==(const Places& o) const { return memcmp(r, o.r, sizeof r) == 0; }
};

// Reads the children in z-order, which here is the template order the indexes rely on. Entries
// without a child stay zero, and an eighth child would be fetched but not stored.
Places Measure(HWND dialog) {
    HWND child[8];
    Places p = {};
    int n = Children(dialog, child, 8);
    for (int i = 0; i < n && i < 7; ++i) p.r[i] = ChildInDialog(dialog, child[i]);
    return p;
}

// Template order: 0 "COM-Port", 1 port box, 2 device name, 3 "Parameter", 4 parameters table,
// 5 "Werte", 6 values table. Checks that a resize or drag moved them as the layout demands.
void ExpectShifted(const Places& before, const Places& after, int dxSplit, int dxLower, int dy) {
    // The left pane is anchored at its top left corner, so it takes the splitter's move as width
    // and the height change as height.
    for (int i : {3, 4}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after.r[i].left, before.r[i].left);
        EXPECT_EQ(after.r[i].top, before.r[i].top);
        EXPECT_EQ(Width(after.r[i]), Width(before.r[i]) + dxSplit);
        EXPECT_EQ(Height(after.r[i]), Height(before.r[i]) + dy);
    }
    // The upper right controls ride along with the splitter and keep their size. Neither dxLower
    // nor dy touches them.
    for (int i : {0, 1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after.r[i].left, before.r[i].left + dxSplit);
        EXPECT_EQ(after.r[i].top, before.r[i].top);
        EXPECT_EQ(Width(after.r[i]), Width(before.r[i]));
        EXPECT_EQ(Height(after.r[i]), Height(before.r[i]));
    }
    // The lower right pane moves with the splitter and also changes width, so its right edge moves
    // by dxSplit + dxLower. That sum must equal the change in client width for the right margin to
    // stay: 180 + 120 for a client widened by 300, and 0 in total for a drag.
    for (int i : {5, 6}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after.r[i].left, before.r[i].left + dxSplit);
        EXPECT_EQ(after.r[i].top, before.r[i].top);
        EXPECT_EQ(Width(after.r[i]), Width(before.r[i]) + dxLower);
        EXPECT_EQ(Height(after.r[i]), Height(before.r[i]) + dy);
    }
}

// Gives each test a freshly opened dialog at its start-up size and a registry reset before and
// after, so no stored splitter or placement leaks from one test into another. The tests read and
// sometimes change the global layout record that belongs to this dialog.
class Layout : public ::testing::Test {
  protected:
    HWND dialog = nullptr;
    void SetUp() override {
        ResetRegistry();
        dialog = OpenPanesDialog();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // dialog without checking it again.
        ASSERT_NE(dialog, nullptr);
        // Only the position and z-order change here. SWP_NOSIZE makes the zero width and height
        // ignored, which keeps the recorded start-up size valid.
        SetWindowPos(dialog, HWND_TOP, 40, 30, 0, 0, SWP_NOSIZE);
        PumpFor(50, dialog);
    }
    void TearDown() override {
        ClosePanesDialog(dialog);
        ResetRegistry();
    }
    // The middle of the gap in the dialog's client coordinates, rounded down. It follows the
    // splitter, so it has to be asked again after a resize or a drag.
    int Gap() const { return (SplitterPos() + RightPaneLeft()) / 2; }
};

TEST_F(Layout, RecordsTheStartUpGeometry) {
    RECT outer = {}, client = ClientRect(dialog);
    GetWindowRect(dialog, &outer);
    // The minimum is recorded as the outer size, frame included, because WM_GETMINMAXINFO deals in
    // window sizes and not in client sizes.
    EXPECT_EQ(layout.minTrackWidth, Width(outer));
    EXPECT_EQ(layout.minTrackHeight, Height(outer));
    EXPECT_EQ(layout.initClientWidth, client.right);
    EXPECT_EQ(layout.initClientHeight, client.bottom);
    // The last size starts out equal to the initial one, so the first real resize is measured from
    // the start-up geometry.
    EXPECT_EQ(layout.lastClientWidth, client.right);
    EXPECT_EQ(layout.lastClientHeight, client.bottom);
    RECT templateUnits = {10, 10, 180, 310}; // the group box "Parameter"
    // Dialog units become pixels through the dialog's font, so the expected edges are computed
    // here and not written as fixed pixel numbers.
    MapDialogRect(dialog, &templateUnits);
    EXPECT_EQ(layout.splitMin, templateUnits.right);
    EXPECT_EQ(SplitterPos(), layout.splitMin);
    RECT right = {190, 70, 290, 250}; // the group box "Werte"
    MapDialogRect(dialog, &right);
    EXPECT_EQ(RightPaneLeft(), right.left);
    EXPECT_EQ(LowerPaneTop(), right.top);
    EXPECT_TRUE(LayoutReady(&layout));
    std::printf("start-up: client %dx%d, outer %dx%d, splitter %d, right pane %d\n", int(client.right),
                int(client.bottom), layout.minTrackWidth, layout.minTrackHeight, layout.splitMin,
                RightPaneLeft());
}

TEST(ClampSplitter, BoundsAndTheirCrossing) {
    // The function needs only these two fields, so no dialog is opened. They give a right-hand
    // distance of 600 - 360 = 240, which puts the upper bound at 900 - 240 = 660 for a width of
    // 900, and at 500 - 240 = 260 for a width of 500, below the minimum of 360.
    LayoutState state = {};
    state.splitMin = 360;
    state.initClientWidth = 600;
    struct Case {
        const char* what;
        int position, width, expected;
    } cases[] = {
        {"inside the bounds", 500, 900, 500},           {"left of the minimum", 100, 900, 360},
        {"negative position", -30000, 900, 360},        {"too near the right edge", 800, 900, 660},
        {"at the upper bound", 660, 900, 660},          {"bounds crossed: the upper one wins", 360, 500, 260},
        {"the example's widened width", 540, 900, 540},
    };
    for (const Case& c : cases) EXPECT_EQ(ClampSplitter(&state, c.position, c.width), c.expected) << c.what;
}

// With the dialog's own start-up numbers, there and back: the splitter keeps its share of the
// width (to the pixel), the panes and the right pane's controls follow it, the margins stay.
TEST_F(Layout, ResizingKeepsThePanesInProportion) {
    Places start = Measure(dialog);
    int w0 = layout.initClientWidth, h0 = layout.initClientHeight, s0 = SplitterPos();
    int w1 = w0 + 300, h1 = h0 + 120;
    ResizeClient(dialog, w1, h1);
    // The numbers below hold only if the window really got the requested width, so a different one
    // ends the test here.
    ASSERT_EQ(ClientRect(dialog).right, w1);
    // The splitter's move is taken from the dialog, not predicted, because rounding to whole
    // pixels depends on the start-up numbers. The share is then checked separately, with a
    // tolerance of one pixel of the new width.
    int d = SplitterPos() - s0;
    EXPECT_NEAR(double(SplitterPos()) / w1, double(s0) / w0, 1.0 / w1) << "the splitter's share of the width";
    Places wide = Measure(dialog);
    // Of the 300 added pixels the left pane takes d, and the lower right pane has to take exactly
    // the rest.
    ExpectShifted(start, wide, d, 300 - d, 120);
    EXPECT_EQ(layout.lastClientWidth, w1);
    EXPECT_EQ(layout.lastClientHeight, h1);

    // As the window manager may send it when nothing changed (on a show, say).
    SendMessageW(dialog, WM_SIZE, SIZE_RESTORED, MAKELPARAM(w1, h1));
    EXPECT_EQ(Measure(dialog), wide) << "a WM_SIZE of the size it has moves nothing";
    ResizeClient(dialog, w0, h0);
    // Comparing all the rectangles shows that rounding on the way out does not remain as a drift
    // of a pixel after the way back.
    EXPECT_EQ(Measure(dialog), start) << "back at the start-up size, everything is where it began";
}

// The worked example: split minimum 360, client 600 widened to 900 and back.
TEST_F(Layout, WorkedExampleFromARecordOfSplitMinimum360) {
    int h = layout.initClientHeight;
    // Lowers the minimum window size first; otherwise a start-up client wider than 600 could not
    // be shrunk to 600.
    layout.minTrackWidth = layout.minTrackHeight = 100;
    ResizeClient(dialog, 600, h);
    ASSERT_EQ(ClientRect(dialog).right, 600);
    int move = 360 - SplitterPos();
    // Opposite amounts move the splitter to 360 within an unchanged client width: what the left
    // pane gains, the lower right pane loses.
    ShiftPanes(move, -move, 0);
    ASSERT_EQ(SplitterPos(), 360);
    ASSERT_GT(Width(Measure(dialog).r[6]), 0) << "the values table still has a width";
    // The record is changed only after the controls stand at 360 in a client of 600, so record and
    // screen agree before the resize under test.
    layout.splitMin = 360;
    layout.initClientWidth = 600;
    ASSERT_EQ(layout.lastClientWidth, 600);

    Places narrow = Measure(dialog);
    ResizeClient(dialog, 900, h);
    Places wide = Measure(dialog);
    // The splitter's share is 360 / 600 = 0.6, and 0.6 of 900 is 540. The left pane therefore
    // gains 540 - 360 = 180 and the right one the other 120 of the 300 pixels.
    ExpectShifted(narrow, wide, 180, 120, 0);
    EXPECT_EQ(SplitterPos(), 540);

    ResizeClient(dialog, 600, h);
    // Back at 600 the share gives 360 again. It is also the one position allowed there, since the
    // upper bound is 600 - 240 = 360, the same as the minimum.
    ExpectShifted(wide, Measure(dialog), -180, -120, 0);
    EXPECT_EQ(SplitterPos(), 360);
}

TEST_F(Layout, EveryStepMovesAllSevenControlsInOneDeferredBatch) {
    // The hooks are locals of the test, so they are gone before TearDown closes the dialog.
    ImportHook begin("user32.dll", "BeginDeferWindowPos", reinterpret_cast<void*>(CountBegin));
    ImportHook defer("user32.dll", "DeferWindowPos", reinterpret_cast<void*>(CountDefer));
    ImportHook end("user32.dll", "EndDeferWindowPos", reinterpret_cast<void*>(CountEnd));
    ImportHook setPos("user32.dll", "SetWindowPos", reinterpret_cast<void*>(CountSetWindowPos));
    // MoveWindow is counted only if something in this executable imports it at all.
    ImportHook move("user32.dll", "MoveWindow", reinterpret_cast<void*>(CountMoveWindow));
    // The MoveWindow hook is left out on purpose: without an import entry to replace, there is
    // nothing of that kind to count.
    ASSERT_TRUE(begin.Installed() && defer.Installed() && end.Installed() && setPos.Installed());
    // The pointers are filled before the first step moves a window, because from then on the
    // wrappers call through them.
    Keep(begin, &realBegin);
    Keep(defer, &realDefer);
    Keep(end, &realEnd);
    Keep(setPos, &realSetWindowPos);
    if (move.Installed()) Keep(move, &realMoveWindow);
    HWND child[8];
    // Asking for eight and getting seven proves that there is no further child the batch could
    // miss.
    ASSERT_EQ(Children(dialog, child, 8), 7);

    // The steps build on each other: the widening takes the splitter off its minimum, which gives
    // the drag room to go left and the restore somewhere to come back from.
    struct Step {
        const char* what;
        std::function<void()> act;
    } steps[] = {
        {"widening", [&] { ResizeClient(dialog, layout.initClientWidth + 250, layout.initClientHeight); }},
        {"a drag step",
         [&] {
             // Sets up a drag by hand, with the start position and the mouse capture, and calls
             // the handler directly. One call is then exactly one step, which real mouse input
             // could not promise.
             layout.dragX = Gap();
             SetCapture(dialog);
             OnMouseMove(MAKELPARAM(Gap() - 30, 10));
             ReleaseCapture();
         }},
        {"restoring the splitter", [&] { RestoreSplitter(layout.splitMin); }},
    };
    for (Step& step : steps) {
        // Cleared for each step, so the expected counts are those of a single layout pass.
        calls = Calls{};
        step.act();
        EXPECT_EQ(calls.begin, 1) << step.what;
        EXPECT_EQ(calls.defer, 7) << step.what;
        EXPECT_EQ(calls.end, 1) << step.what;
        EXPECT_EQ(calls.childMoves, 0) << step.what;
        // The deferred order must match the template order as well. The bound on calls.defer keeps
        // slots that were not filled out of the comparison when too few calls came.
        for (int i = 0; i < 7 && i < calls.defer; ++i) EXPECT_EQ(calls.deferred[i], child[i]) << step.what;
    }
}

TEST_F(Layout, TheFrameCannotBeDraggedSmallerThanAtStartUp) {
    RECT outer = {};
    GetWindowRect(dialog, &outer);
    // Widen first, so that the drag shows where the minimum stops it, not just a no-op.
    Drive([&] {
        // Two pixels inside the outer edge lies on the frame's sizing corner, so the press starts
        // a frame drag in both directions.
        POINT corner = {outer.right - 2, outer.bottom - 2};
        MoveTo(corner);
        Press();
        MoveTo({corner.x + 120, corner.y + 60});
        MoveTo({corner.x + 150, corner.y + 80});
        Release();
    });
    RECT grown = {};
    GetWindowRect(dialog, &grown);
    // Without this check a drag that missed the frame would leave the window at its start-up size,
    // and the minimum would seem to hold.
    ASSERT_GT(Width(grown), Width(outer)) << "the frame drag reached the dialog";
    ASSERT_GT(Height(grown), Height(outer));
    Drive([&] {
        POINT corner = {grown.right - 2, grown.bottom - 2};
        MoveTo(corner);
        Press();
        // The pointer goes back by 400 and 350 pixels, far more than the 150 and 80 it went out,
        // so the minimum has to stop the frame.
        MoveTo({corner.x - 300, corner.y - 250});
        MoveTo({corner.x - 400, corner.y - 350});
        Release();
    });
    RECT shrunk = {};
    GetWindowRect(dialog, &shrunk);
    EXPECT_EQ(Width(shrunk), layout.minTrackWidth);
    EXPECT_EQ(Height(shrunk), layout.minTrackHeight);
    EXPECT_EQ(ClientRect(dialog).right, layout.initClientWidth);
    // At the start-up width both bounds of the splitter coincide: the width less (initClientWidth
    // - splitMin) is splitMin itself.
    EXPECT_EQ(SplitterPos(), layout.splitMin);

    // The structure starts zeroed, so the sizes read back were put there while the message was
    // handled.
    MINMAXINFO info = {};
    SendMessageW(dialog, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, layout.minTrackWidth);
    EXPECT_EQ(info.ptMinTrackSize.y, layout.minTrackHeight);
}

TEST_F(Layout, MinimizingAndRestoringLeavesTheLayoutAsItWas) {
    ResizeClient(dialog, layout.initClientWidth + 200, layout.initClientHeight + 50);
    Places before = Measure(dialog);
    int lastW = layout.lastClientWidth, lastH = layout.lastClientHeight;
    ShowWindow(dialog, SW_MINIMIZE);
    // The window state may change some time after ShowWindow returns, so the test pumps messages
    // until it is seen, for up to ten seconds.
    ASSERT_TRUE(PumpUntil([&] { return IsIconic(dialog) != FALSE; }, 10000, dialog));
    EXPECT_EQ(layout.lastClientWidth, lastW) << "the minimized size is never taken";
    ShowWindow(dialog, SW_RESTORE);
    // The result of this wait is not used: if the layout does not come back in time, the
    // comparison below reports it.
    PumpUntil([&] { return !IsIconic(dialog) && Measure(dialog) == before; }, 10000, dialog);
    EXPECT_EQ(Measure(dialog), before);
    EXPECT_EQ(layout.lastClientWidth, lastW);
    EXPECT_EQ(layout.lastClientHeight, lastH);

    ShowWindow(dialog, SW_MINIMIZE);
    ASSERT_TRUE(PumpUntil([&] { return IsIconic(dialog) != FALSE; }, 10000, dialog));
    // Going from minimized straight to maximized gives the layout a much larger size first. The
    // restore after it must still end at the old rectangles, without rounding left over.
    ShowWindow(dialog, SW_MAXIMIZE);
    ASSERT_TRUE(PumpUntil([&] { return IsZoomed(dialog) != FALSE; }, 10000, dialog));
    ShowWindow(dialog, SW_RESTORE);
    PumpUntil([&] { return !IsZoomed(dialog) && Measure(dialog) == before; }, 10000, dialog);
    EXPECT_EQ(Measure(dialog), before) << "minimized, maximized and restored again";
}

TEST_F(Layout, SizingCursorOverTheGapOnlyAtAnyHeight) {
    ResizeClient(dialog, layout.initClientWidth + 200, layout.initClientHeight);
    // A system cursor loaded this way is a shared handle, so it can be compared directly with what
    // GetCursor returns.
    HCURSOR sizing = LoadCursorW(nullptr, IDC_SIZEWE);
    int h = ClientRect(dialog).bottom;
    // The window before the values table in z-order is its group box "Werte". Its height is used
    // to aim at the box's left frame.
    RECT lower = ChildInDialog(dialog, GetWindow(GetDlgItem(dialog, IDC_VALUES), GW_HWNDPREV));
    // Points are in client coordinates and taken after the widening. The gap runs from
    // SplitterPos() up to but not including RightPaneLeft(), so both edge pixels are tried along
    // with their neighbours outside.
    struct Case {
        const char* what;
        int x, y;
        bool sizing;
    } cases[] = {
        {"gap, top edge", Gap(), 1, true},
        {"gap, middle", Gap(), h / 2, true},
        {"gap, bottom edge", Gap(), h - 2, true},
        {"gap, first pixel", SplitterPos(), h / 2, true},
        {"gap, last pixel", RightPaneLeft() - 1, h / 3, true},
        {"frame of \"Parameter\"", SplitterPos() - 1, h / 2, false},
        {"frame of \"Werte\"", RightPaneLeft(), (lower.top + lower.bottom) / 2, false},
        {"frame of \"COM-Port\"", RightPaneLeft(), LowerPaneTop() / 2, false},
        {"right margin", ClientRect(dialog).right - 3, h / 2, false},
    };
    for (const Case& c : cases) {
        // From a neutral place first, so each case starts with the arrow.
        Drive([&] {
            MoveTo(ToScreen(dialog, 3, 3));
            MoveTo(ToScreen(dialog, c.x, c.y));
        });
        // Waits until the cursor is in the expected state, whether that is the sizing cursor or
        // another one, and leaves the verdict to the next line.
        PumpUntil([&] { return (GetCursor() == sizing) == c.sizing; }, 5000, dialog);
        EXPECT_EQ(GetCursor() == sizing, c.sizing) << c.what;
    }
}

TEST_F(Layout, DraggingStopsAtBothBoundsAndReversesAtOnce) {
    ResizeClient(dialog, layout.initClientWidth + 300, layout.initClientHeight);
    int w = ClientRect(dialog).right;
    // The right bound keeps the distance that the splitter had from the right edge at start-up.
    // With the client 300 wider than at start-up, upper is splitMin + 300.
    int upper = w - (layout.initClientWidth - layout.splitMin);
    int s = SplitterPos();
    // Both bounds must lie strictly away from the start, or the steps would show no free movement
    // before the stop.
    ASSERT_GT(s, layout.splitMin);
    ASSERT_LT(s, upper);
    RECT valuesBefore = ChildInDialog(dialog, GetDlgItem(dialog, IDC_VALUES));
    int y = ClientRect(dialog).bottom / 2, x = Gap();

    struct Step {
        int dx; // the pointer's move
        int expected;
        const char* what;
    };
    // Each dx is relative to the previous pointer position. With a splitter at 540 and bounds of
    // 360 and 660, the expected run is 520, 360, 360, 375, 660, 660, 635. In the fourth step the
    // pointer is still far left of the grab point, yet the splitter moves right by the full 15:
    // overshoot past a bound is not saved up.
    const Step held[] = {
        {-20, s - 20, "follows the mouse"},
        {-(s - layout.splitMin) - 40, layout.splitMin, "stops at the split minimum"},
        {-30, layout.splitMin, "and stays there"},
        {15, layout.splitMin + 15, "moving back reverses at once"},
        {400, upper, "stops at the start-up distance from the right edge"},
        {30, upper, "and stays there"},
        {-25, upper - 25, "moving back reverses at once there too"},
    };
    const Step released = {-30, upper - 25, "after the button is up the splitter stays"};
    // Where the splitter is once the dialog's thread has had the move (read from the input's
    // thread while the dialog's pumps).
    auto settledAt = [](int expected) {
        // On a timeout the actual position is returned, so a failure shows where the splitter
        // stood. This polls without pumping because it runs on the input's thread.
        WaitUntil([&] { return SplitterPos() == expected; }, 5000);
        return SplitterPos();
    };
    // Filled on the input's thread and read only after Drive has returned, so it needs no lock.
    std::vector<int> seenPositions;
    Drive([&] {
        MoveTo(ToScreen(dialog, x, y));
        Press();
        int mx = x;
        for (const Step& step : held) {
            // The pointer's own position is summed up separately from the splitter's, since the
            // two part company once a bound is hit.
            mx += step.dx;
            MoveTo(ToScreen(dialog, mx, y));
            seenPositions.push_back(settledAt(step.expected));
        }
        Release();
        MoveTo(ToScreen(dialog, mx + released.dx, y));
        seenPositions.push_back(settledAt(released.expected));
    });
    // Seven held steps and the one after the release. The check comes first because the lines
    // below index the vector.
    ASSERT_EQ(seenPositions.size(), 8u);
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(seenPositions[i], held[i].expected) << held[i].what;
    EXPECT_EQ(seenPositions[7], released.expected) << released.what;
    // Releasing the button must also give back the mouse capture, or the dialog would go on
    // receiving mouse input from outside its area.
    EXPECT_EQ(GetCapture(), nullptr);
    RECT valuesAfter = ChildInDialog(dialog, GetDlgItem(dialog, IDC_VALUES));
    EXPECT_EQ(valuesAfter.right, valuesBefore.right) << "the right margin stays";
}

TEST_F(Layout, AButtonDownOutsideTheGapStartsNoDrag) {
    ResizeClient(dialog, layout.initClientWidth + 300, layout.initClientHeight);
    int s = SplitterPos(), y = ClientRect(dialog).bottom / 2;
    Drive([&] {
        // The gap begins at s, so s - 1 is the last pixel that still belongs to the left pane.
        MoveTo(ToScreen(dialog, s - 1, y)); // the frame of "Parameter"
        Press();
        // The pointer crosses the gap with the button held, which must not start a drag either:
        // what counts is where the button went down.
        MoveTo(ToScreen(dialog, s + 60, y));
        Release();
    });
    EXPECT_EQ(SplitterPos(), s);
    EXPECT_EQ(GetCapture(), nullptr);
}

// A dialog that was closed minimized comes up minimized: the stored splitter waits for the
// first restore or maximize and is placed then, clamped to the width it finds.
class MinimizedStart : public ::testing::Test {
  protected:
    // The outer rectangle of a dialog opened with nothing stored. The cases derive their normal
    // position from it, so the restored size is known relative to the start-up size.
    RECT templateOuter = {};
    void SetUp() override {
        ResetRegistry();
        HWND probe = OpenPanesDialog();
        ASSERT_NE(probe, nullptr);
        GetWindowRect(probe, &templateOuter);
        ClosePanesDialog(probe);
    }
    void TearDown() override { ResetRegistry(); }
};

TEST_F(MinimizedStart, TheStoredSplitterIsPlacedAtTheFirstRestoreOrMaximize) {
    struct Case {
        const char* what;
        int offset;    // stored splitter, from the split minimum
        bool maximize; // the first show is a maximize, not a restore
        bool clamped;  // the stored position is beyond what the restored width allows
    } cases[] = {
        {"restored, inside the bounds", 120, false, false},
        {"maximized, inside the bounds", 120, true, false},
        {"restored, beyond the right bound", 2000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A nonzero length is what marks the placement as present. The normal position is 300
        // pixels wider than the template, so after a restore the right bound is the split minimum
        // + 300: an offset of 120 fits, while 2000 is cut back to 300.
        PanesStart start;
        start.placement.length = sizeof start.placement;
        start.placement.showCmd = SW_SHOWMINIMIZED;
        start.placement.rcNormalPosition = templateOuter;
        OffsetRect(&start.placement.rcNormalPosition, 40, 30);
        start.placement.rcNormalPosition.right += 300;
        // 180 is the right edge of the group box "Parameter" in dialog units. Placed in the left
        // field it is converted as a horizontal value; the other fields are not used.
        RECT units = {180, 0, 0, 0};
        HWND dialog = nullptr;
        {
            // The split minimum of the template, known before the dialog exists.
            TestDialog probe(TestDialog::noColumns);
            // The probe lends its font for the conversion and goes at the end of the block, before
            // the dialog under test is opened.
            MapDialogRect(probe.window(), &units);
        }
        start.splitter = units.left + c.offset;
        dialog = OpenPanesDialog(start);
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(IsIconic(dialog));
        EXPECT_EQ(layout.splitMin, units.left);
        EXPECT_EQ(SplitterPos(), start.splitter) << "while minimized, the stored position is the one to keep";
        RECT client = ClientRect(dialog);
        EXPECT_EQ(client.right, 0) << "a minimized dialog has no client area to place a splitter in";

        ShowWindow(dialog, c.maximize ? SW_MAXIMIZE : SW_RESTORE);
        ASSERT_TRUE(PumpUntil([&] { return !IsIconic(dialog); }, 10000, dialog));
        // The bound is computed from the width the window really got, which for a maximized window
        // depends on the screen.
        int w = ClientRect(dialog).right;
        int upper = w - (layout.initClientWidth - layout.splitMin);
        EXPECT_EQ(SplitterPos(), c.clamped ? upper : start.splitter);
        Places shown = Measure(dialog);
        // Catches a layout worked out from the empty client area of the minimized window, which
        // would leave controls with no width or outside the dialog.
        for (const RECT& r : shown.r) {
            EXPECT_GT(Width(r), 0);
            EXPECT_GE(r.left, 0);
            EXPECT_LE(r.right, w);
        }
        EXPECT_GE(RightPaneLeft(), SplitterPos()) << "the right pane stays right of the splitter";

        // Later resizes keep a sound layout: back at the start-up size it is the template's.
        if (c.maximize) ShowWindow(dialog, SW_RESTORE);
        // True at once for the restored cases; for the maximized one it waits for the normal size,
        // so that the resize below acts on an ordinary window.
        ASSERT_TRUE(PumpUntil([&] { return !IsZoomed(dialog); }, 10000, dialog));
        ResizeClient(dialog, layout.initClientWidth, layout.initClientHeight);
        // At the start-up width the split minimum is the one position allowed, so the result does
        // not depend on the stored splitter.
        EXPECT_EQ(SplitterPos(), layout.splitMin);
        RECT werte = {190, 70, 290, 250};
        MapDialogRect(dialog, &werte);
        EXPECT_EQ(RightPaneLeft(), werte.left);
        EXPECT_EQ(ChildInDialog(dialog, GetWindow(GetDlgItem(dialog, IDC_VALUES), GW_HWNDPREV)).right,
                  werte.right);
        ClosePanesDialog(dialog);
    }
}

// The program's own dialog: the splitter dragged by the user is stored at closing and comes
// back at the next start, clamped to what the restored width allows.
class StoredSplitter : public FreshProgramState {
  protected:
    // Changes the splitter of the stored record; false when there is no record to change.
    static bool StoreSplitter(int16_t splitter) {
        // Reads the whole record and changes one field, so the stored placement, and with it the
        // restored width, stays as it was.
        std::optional<Settings> record = StoredRecord();
        if (!record) return false;
        record->splitter = splitter;
        StoreRecord(*record);
        return true;
    }
    // Returns -1 when there is no record, which matches none of the positions expected below.
    static int StoredPosition() {
        std::optional<Settings> record = StoredRecord();
        return record ? record->splitter : -1;
    }
};

TEST_F(StoredSplitter, DraggedPositionIsStoredAndComesBackClamped) {
    int dragged = 0, wide = 0;
    {
        // The dialog runs on its own thread, and this thread sends the input and waits. The block
        // ends this run before the second one starts.
        RunningDialog first;
        HWND dialog = first.window();
        ASSERT_NE(dialog, nullptr);
        RECT outer = {};
        GetWindowRect(dialog, &outer);
        SetWindowPos(dialog, HWND_TOP, 40, 30, Width(outer) + 300, Height(outer), 0);
        // Asks for the foreground repeatedly, because a single request may not take effect at once
        // and the mouse input needs the dialog in front.
        ASSERT_TRUE(WaitUntil([&] {
            SetForegroundWindow(dialog);
            return GetForegroundWindow() == dialog;
        }));
        wide = ClientRect(dialog).right;
        int s = SplitterPos(), y = ClientRect(dialog).bottom / 2;
        int x = (s + RightPaneLeft()) / 2;
        MoveTo(ToScreen(dialog, x, y));
        Press();
        // Both targets are measured from the grab point x, so the total move is 70 pixels and not
        // 110.
        MoveTo(ToScreen(dialog, x + 40, y));
        MoveTo(ToScreen(dialog, x + 70, y));
        Release();
        WaitUntil([&] { return SplitterPos() == s + 70; });
        dragged = SplitterPos();
        EXPECT_EQ(dragged, s + 70) << "the drag reached the program's dialog";
        first.Close();
        // Waits for the dialog to end before the record is read, since the splitter is stored at
        // closing. Comparing with an optional makes an empty result fail as well as a nonzero one.
        ASSERT_EQ(first.Ended(), std::optional<INT_PTR>(0));
    }
    EXPECT_EQ(StoredPosition(), dragged);

    {
        RunningDialog second;
        ASSERT_NE(second.window(), nullptr);
        // The same width means the same right bound, so the dragged position must come back
        // without being clamped.
        EXPECT_EQ(ClientRect(second.window()).right, wide);
        EXPECT_EQ(SplitterPos(), dragged) << "restored at the next start";
        second.Close();
        ASSERT_EQ(second.Ended(), std::optional<INT_PTR>(0));
    }
    EXPECT_EQ(StoredPosition(), dragged) << "an unchanged splitter is stored unchanged";

    struct Case {
        const char* what;
        // The stored splitter is a 16-bit signed value, so 30000 fits and is still far beyond the
        // right bound.
        int16_t stored;
        bool atUpper;
    } cases[] = {
        {"beyond the right bound", 30000, true},
        {"left of the split minimum", 5, false},
        {"negative", -200, false},
    };
    // Each case starts from the record the previous run left and replaces its splitter alone, so
    // the window comes back with the placement stored before.
    for (const Case& c : cases) {
        ASSERT_TRUE(StoreSplitter(c.stored));
        RunningDialog next;
        ASSERT_NE(next.window(), nullptr);
        // Read from the running dialog, because the bound depends on the client width it was
        // restored to.
        int upper = ClientRect(next.window()).right - (layout.initClientWidth - layout.splitMin);
        int expected = c.atUpper ? upper : layout.splitMin;
        EXPECT_EQ(SplitterPos(), expected) << c.what;
        next.Close();
        ASSERT_EQ(next.Ended(), std::optional<INT_PTR>(0));
        EXPECT_EQ(StoredPosition(), expected) << c.what << ": the clamped position is what is stored next";
    }
}

} // namespace
