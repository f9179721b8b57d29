// quarn.exe on a scaled display (Wine's LogPixels, read when a process starts, so the program runs
// as a process of its own): the default columns are wider there, and they, the place and the
// layout come back as they were closed; a column widened by half keeps its width, and one wider
// than a byte holds comes back 255 wide.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"
#include "store/records.h"
#include "support/dialog.h"
#include "support/geometry.h"
#include "support/program_process.h"
#include "support/registry.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using support::ClientWidth;
using support::ColumnWidths;
using support::StoredRecord;
using support::WaitUntil;
using support::Width;
using support::WindowRect;

// HKCU\Control Panel\Desktop "LogPixels" for the processes started while it lives; the value
// found before (or its absence) is put back afterwards.
class LogPixels {
  public:
    explicit LogPixels(DWORD dpi) {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_READ | KEY_WRITE,
                            nullptr, &key_, nullptr) != ERROR_SUCCESS)
            return;
        DWORD size = sizeof before_, type = 0;
        had_ = RegQueryValueExW(key_, L"LogPixels", nullptr, &type, reinterpret_cast<BYTE*>(&before_),
                                &size) == ERROR_SUCCESS &&
               type == REG_DWORD;
        set_ = RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi),
                              sizeof dpi) == ERROR_SUCCESS;
    }
    ~LogPixels() {
        if (!key_) return;
        if (had_)
            RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&before_),
                           sizeof before_);
        else
            RegDeleteValueW(key_, L"LogPixels");
        RegCloseKey(key_);
    }
    LogPixels(const LogPixels&) = delete;
    LogPixels& operator=(const LogPixels&) = delete;
    bool Set() const { return set_; }

  private:
    HKEY key_ = nullptr;
    DWORD before_ = 0;
    bool had_ = false;
    bool set_ = false;
};

// The dialog and each of its controls, in child order, as the screen shows them.
std::vector<std::vector<int>> Layout(HWND dialog) {
    std::vector<std::vector<int>> boxes;
    auto add = [&](HWND window) {
        RECT r = WindowRect(window);
        boxes.push_back({int(r.left), int(r.top), int(r.right), int(r.bottom)});
    };
    add(dialog);
    for (HWND child = GetTopWindow(dialog); child; child = GetWindow(child, GW_HWNDNEXT)) add(child);
    return boxes;
}

std::vector<int> Stored(const uint8_t* widths, int count) {
    return std::vector<int>(widths, widths + count);
}

// Template 1 as this process lays it out: at the display's scale the tests' process started with.
int TemplateWidth() {
    HWND window = CreateDialogParamW(
        GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr,
        [](HWND, UINT message, WPARAM, LPARAM) -> INT_PTR { return message == WM_INITDIALOG; }, 0);
    int width = Width(WindowRect(window));
    DestroyWindow(window);
    return width;
}

class ScaledDisplay : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { support::ResetRegistry(); }
    void TearDown() override { support::ResetRegistry(); }
};

TEST_P(ScaledDisplay, KeepsItsDefaultWidthsAndLayout) {
    const int dpi = GetParam();
    sim::Device device;
    ASSERT_TRUE(device.Start(L"COM21"));
    LogPixels scale{DWORD(dpi)};
    ASSERT_TRUE(scale.Set());

    std::vector<std::vector<int>> closedLayout;
    std::vector<int> paramWidths, valueWidths;
    {
        support::ProgramProcess first(QUARN_EXE);
        ASSERT_NE(first.window(), nullptr);
        // The display really is scaled: the dialog's units grow with the font.
        EXPECT_GT(Width(WindowRect(first.window())), TemplateWidth() * (dpi - 24) / 96)
            << "LogPixels " << dpi << " did not scale the dialog";
        HWND params = first.Item(IDC_PARAMS), values = first.Item(IDC_VALUES);
        int quarter = ClientWidth(params) / 4, half = ClientWidth(values) / 2;
        paramWidths = ColumnWidths(params);
        valueWidths = ColumnWidths(values);
        EXPECT_EQ(paramWidths, (std::vector<int>{quarter, quarter, quarter, quarter}));
        EXPECT_EQ(valueWidths, (std::vector<int>{half, half}));
        EXPECT_GT(quarter, 80) << "a scaled display has wider default columns";
        ASSERT_TRUE(WaitUntil([&] { return SendMessageW(params, LVM_GETITEMCOUNT, 0, 0) > 0; }))
            << "connected: the tables fill";
        closedLayout = Layout(first.window());
        ASSERT_EQ(first.Close(), 0u);
    }
    std::optional<Settings> record = StoredRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(Stored(record->paramWidths, 4), paramWidths);
    EXPECT_EQ(Stored(record->valueWidths, 2), valueWidths);

    int widened = 0, tripled = 0;
    {
        support::ProgramProcess next(QUARN_EXE);
        ASSERT_NE(next.window(), nullptr);
        EXPECT_EQ(Layout(next.window()), closedLayout) << "the dialog and its controls come back in place";
        EXPECT_EQ(ColumnWidths(next.Item(IDC_PARAMS)), paramWidths);
        EXPECT_EQ(ColumnWidths(next.Item(IDC_VALUES)), valueWidths);
        // Widened by half, and to three times its width, more than a byte holds.
        widened = valueWidths[1] * 3 / 2;
        tripled = paramWidths[0] * 3;
        SendMessageW(next.Item(IDC_VALUES), LVM_SETCOLUMNWIDTH, 1, MAKELPARAM(widened, 0));
        SendMessageW(next.Item(IDC_PARAMS), LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(tripled, 0));
        ASSERT_EQ(next.Close(), 0u);
    }
    ASSERT_GT(tripled, 255);
    const int keptWidened = widened > 255 ? 255 : widened;
    record = StoredRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->valueWidths[1], keptWidened);
    EXPECT_EQ(record->paramWidths[0], 255);

    support::ProgramProcess last(QUARN_EXE);
    ASSERT_NE(last.window(), nullptr);
    EXPECT_EQ(ColumnWidths(last.Item(IDC_VALUES))[1], keptWidened);
    EXPECT_EQ(ColumnWidths(last.Item(IDC_PARAMS))[0], 255);
    EXPECT_EQ(Layout(last.window()), closedLayout);
    ASSERT_EQ(last.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(LogPixels, ScaledDisplay, ::testing::Values(144, 192),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param);
                         });

} // namespace
