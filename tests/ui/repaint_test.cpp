// The values table's screen follows its cells once per display frame: a fast stream of cell
// updates from another thread sets every text at once but repaints the table far less often
// than it is updated, and the last change still reaches the screen.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "link/connection.h"
#include "ui/device_view.h"
#include "link/control.h"
#include "store/records.h"
#include "support/dialog.h"
#include "support/registry.h"
#include "support/wait.h"
#include "ui/main_dialog.h"
#include "ui/tables.h"

namespace {

WNDPROC underneath;
std::atomic<int> paints{0};
std::atomic<double> lastPaintMs{0};

LRESULT CALLBACK CountingTable(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        ++paints;
        lastPaintMs = support::NowMs();
    }
    return CallWindowProcW(underneath, window, message, wParam, lParam);
}

TEST(ValueRepaints, AFastStreamOfCellUpdatesSetsEveryTextButRepaintsOncePerFrame) {
    support::ResetRegistry();
    settings = Settings{};
    HWND dialog =
        CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainDialogProc, 0);
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    // The connection StartUp began finds no device on COM1 and ends by itself.
    ASSERT_TRUE(support::PumpUntil([] { return WaitForSingleObject(worker.thread, 0) == WAIT_OBJECT_0; }));
    HWND values = GetDlgItem(dialog, IDC_VALUES);
    support::SetRows(values, {L"1", L"2", L"3"});
    UpdateWindow(values);
    underneath = WNDPROC(SetWindowLongPtrW(values, GWLP_WNDPROC, LONG_PTR(CountingTable)));

    const int updates = 300;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<double> lastSetMs{0};
    paints = 0;
    double begun = support::NowMs();
    std::thread updater([&] {
        for (int i = 0; i < updates; ++i) {
            SetCell(values, 1, i % 3, i);
            lastSetMs = support::NowMs();
            if (support::CellText(values, i % 3, 1) != std::to_wstring(i)) ++wrong;
            Sleep(1);
        }
        done = true;
    });
    ASSERT_TRUE(support::PumpUntil([&] { return done.load(); }, 60000));
    updater.join();
    int during = paints;
    double frames = (support::NowMs() - begun) / frameMilliseconds;
    EXPECT_EQ(wrong, 0) << "a cell's text is set as its value arrives";
    // About one repaint a frame, whatever the machine's load makes of the stream's pace (a busy
    // machine was seen at a little over two). Where the stream was so slow that this ceiling
    // reaches a repaint per update, this run cannot tell the two apart and says so.
    int ceiling = int(frames * 3) + 20;
    if (ceiling < updates)
        EXPECT_LE(during, ceiling) << "repainted for about every update (" << updates << " updates in "
                                   << int(frames) << " frames)";
    else
        printf("the stream took %d frames for %d updates: too slow to tell repaints per frame from "
               "repaints per update\n",
               int(frames), updates);
    // The last change is owed to the next frame, and shown: a repaint comes after it.
    ASSERT_TRUE(support::PumpUntil([&] { return lastPaintMs > lastSetMs; }, 5000));
    RECT pending = {};
    support::PumpFor(100);
    EXPECT_FALSE(GetUpdateRect(values, &pending, FALSE)) << "nothing left unpainted";

    SetWindowLongPtrW(values, GWLP_WNDPROC, LONG_PTR(underneath));
    SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    DestroyWindow(dialog);
    dialogWindow = nullptr;
    support::ResetRegistry();
}

} // namespace
