#include "faults/harness.h"

#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "faults/guard.h"
#include "store/records.h"
#include "support/dialog.h"
#include "ui/main_dialog.h"

namespace faults {

namespace {

WatchedDialog* current = nullptr;
WNDPROC oldNameProc, oldTableProcs[2];
HWND watchedTables[2];

LRESULT CALLBACK NameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SETTEXT && current) current->NameText(reinterpret_cast<const wchar_t*>(lParam));
    return CallWindowProcW(oldNameProc, window, message, wParam, lParam);
}

LRESULT CALLBACK TableProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    int which = window == watchedTables[1] ? 1 : 0;
    // Only the UI thread's own clearing is the end of a connection; the worker's (sent from its
    // thread) is the start of a fill.
    if (message == LVM_DELETEALLITEMS && !InSendMessage() && current) current->TableCleared(window);
    return CallWindowProcW(oldTableProcs[which], window, message, wParam, lParam);
}

std::map<std::string, std::pair<int, double>>& StopTimes() {
    static std::map<std::string, std::pair<int, double>> times;
    return times;
}

// The stops of the test under way.
std::vector<double> testStops;

// Prints the slowest stop of every scenario once the suite has run.
class StopReport : public ::testing::Environment {
  public:
    void TearDown() override {
        printf("stop times (count, slowest ms; nine in ten below %.0f ms, each below %.0f ms):\n",
               stopLimitMs, stopCeilingMs);
        for (const auto& [what, entry] : StopTimes())
            printf("  %-60s %5d %8.1f\n", what.c_str(), entry.first, entry.second);
    }
};
[[maybe_unused]] const auto* stopReport = ::testing::AddGlobalTestEnvironment(new StopReport);

// A fault in the program (a read past names meets the closed page) must end the run at once
// with a message, not start a debugger that waits for someone.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
    fprintf(stderr, "\ncrash: exception 0x%08lX at %p on thread %lu\n", info->ExceptionRecord->ExceptionCode,
            info->ExceptionRecord->ExceptionAddress, GetCurrentThreadId());
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
        fprintf(stderr, "crash: %s of %p\n",
                info->ExceptionRecord->ExceptionInformation[0] ? "write" : "read",
                reinterpret_cast<void*>(info->ExceptionRecord->ExceptionInformation[1]));
    fflush(stderr);
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}
[[maybe_unused]] const auto crashFilter = [] {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    return SetUnhandledExceptionFilter(ReportCrash);
}();

} // namespace

bool LongRun() {
    const char* value = getenv("QUARN_FAULTS_LONG");
    return value && value[0] && value[0] != '0';
}

WatchedDialog::WatchedDialog() {
    guard::ResetRecords();
    guard::Arm();
    current = this;
    window_ =
        CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainDialogProc, 0);
    if (!window_) {
        ADD_FAILURE() << "the dialog was not created";
        return;
    }
    HWND name = GetDlgItem(window_, IDC_DEVICE);
    oldNameProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(name, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(NameProc)));
    watchedTables[0] = Parameters();
    watchedTables[1] = Values();
    for (int i = 0; i < 2; ++i)
        oldTableProcs[i] = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(watchedTables[i], GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TableProc)));
    // The worker's first message can only arrive while this thread waits for messages, which it
    // has not done yet; should it have, the name is already there and nothing was stored since.
    std::wstring shown = support::WindowText(name);
    if (!shown.empty()) {
        shownName_ = shown;
        shownBefore_ = support::ReadValue(shown.c_str());
    }
}

WatchedDialog::~WatchedDialog() {
    if (window_) {
        if (!closed_) Close();
        DestroyWindow(window_);
        PumpFor(0);
    }
    current = nullptr;
}

HWND WatchedDialog::Parameters() const {
    return GetDlgItem(window_, IDC_PARAMS);
}
HWND WatchedDialog::Values() const {
    return GetDlgItem(window_, IDC_VALUES);
}
HWND WatchedDialog::Ports() const {
    return GetDlgItem(window_, IDC_PORTS);
}

void WatchedDialog::NameText(const wchar_t* text) {
    if (InSendMessage()) {
        // The worker shows the device's name: what is stored under it now is what the end of
        // this connection may replace.
        if (text && text[0]) {
            shownName_ = text;
            shownBefore_ = support::ReadValue(text);
        }
        return;
    }
    EndRecord end;
    end.name = support::WindowText(GetDlgItem(window_, IDC_DEVICE));
    end.shownHere = !end.name.empty() && end.name == shownName_;
    if (end.shownHere) end.storedBefore = shownBefore_;
    ends_.push_back(end);
    pendingParams_ = pendingValues_ = true;
    shownName_.clear();
    shownBefore_.reset();
}

void WatchedDialog::TableCleared(HWND table) {
    if (ends_.empty()) return;
    if (table == Parameters() && pendingParams_) {
        ends_.back().params = ColumnTexts(table, 0);
        pendingParams_ = false;
    } else if (table == Values() && pendingValues_) {
        ends_.back().values = ColumnTexts(table, 0);
        pendingValues_ = false;
    }
}

double WatchedDialog::ChangePort(int index) {
    HWND box = Ports();
    int count = int(SendMessageW(box, CB_GETCOUNT, 0, 0));
    int entry = -1;
    for (int i = 0; i < count && entry < 0; ++i)
        if (int(SendMessageW(box, CB_GETITEMDATA, i, 0)) == index) entry = i;
    if (entry < 0) {
        std::wstring text = L"COM" + std::to_wstring(index + 1);
        entry = int(SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
        SendMessageW(box, CB_SETITEMDATA, entry, index);
    }
    SendMessageW(box, CB_SETCURSEL, entry, 0);
    double start = NowMs();
    SendMessageW(window_, WM_COMMAND, MAKEWPARAM(IDC_PORTS, CBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
    return NowMs() - start;
}

double WatchedDialog::Close() {
    double start = NowMs();
    SendMessageW(window_, WM_COMMAND, IDCANCEL, 0);
    closed_ = true;
    return NowMs() - start;
}

std::vector<std::wstring> ExpectedStored(const EndRecord& end) {
    std::vector<std::wstring> labels;
    const size_t room = namesUnits - 1; // the last unit ends the list
    size_t used = 0;
    for (const auto* table : {&end.params, &end.values})
        for (size_t row = 0; row < table->size(); ++row) {
            const std::wstring& text = (*table)[row];
            std::wstring label = text.empty() ? std::wstring(1, wchar_t(65 + row)) : text;
            // A typed label must leave one unit free: one that fills the room may have been cut.
            if (used + label.size() + (text.empty() ? 1 : 2) > room) return labels;
            labels.push_back(label);
            used += label.size() + 1;
        }
    return labels;
}

bool IsRecordName(const std::wstring& name) {
    std::wstring lower = name;
    for (auto& unit : lower)
        if (unit >= L'A' && unit <= L'Z') unit = wchar_t(unit + 32);
    return lower == L"config";
}

static bool SameValue(const std::optional<support::StoredValue>& a,
                      const std::optional<support::StoredValue>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->type == b->type && a->data == b->data);
}

void CheckLastEnd(const WatchedDialog& program, const std::string& what) {
    // A failure the scenario goes on after: its end checks still run.
    if (program.Ends().empty()) {
        ADD_FAILURE() << what << ": no connection ended";
        return;
    }
    const EndRecord& end = program.Ends().back();
    for (const auto* table : {&end.params, &end.values})
        for (const auto& label : *table)
            EXPECT_EQ(label.find(guard::patternUnit), std::wstring::npos)
                << what << ": a label holds units from past the end of names: " << Narrow(label);
    CheckGuards(what);
    if (end.name.empty()) return;
    if (IsRecordName(end.name)) {
        // A device called config must not touch the record, neither at its lookup nor at its end.
        if (end.shownHere)
            CheckRecordValue(what + " (device named " + Narrow(end.name) + ")", end.storedBefore);
        return;
    }
    CheckRecordValue(what, std::nullopt);
    std::optional<support::StoredValue> stored = support::ReadValue(end.name.c_str());
    // An empty list may take the place of nothing or of an empty list, never of labels.
    auto emptyList = [](const std::optional<support::StoredValue>& value) {
        return value && value->type == REG_MULTI_SZ && value->data == std::vector<BYTE>{0, 0};
    };
    if (end.params.empty() && end.values.empty()) {
        // Stopped before the tables were filled: the stored labels stay.
        if (!end.shownHere) return;
        bool hadLabels = end.storedBefore && !emptyList(end.storedBefore);
        EXPECT_TRUE(SameValue(stored, end.storedBefore) || (!hadLabels && emptyList(stored)))
            << what << ": the labels stored under " << Narrow(end.name)
            << " changed although the tables were empty";
        return;
    }
    if (end.params.empty() || end.values.empty()) {
        // Stopped between the two tables' fills (or a device with no rows in one of them):
        // either the labels stay as they were, or they are what the tables showed.
        if (end.shownHere && SameValue(stored, end.storedBefore)) return;
    }
    ASSERT_TRUE(stored.has_value()) << what << ": nothing stored under " << Narrow(end.name);
    EXPECT_EQ(stored->type, DWORD(REG_MULTI_SZ)) << what;
    EXPECT_LE(stored->data.size(), size_t(8192)) << what;
    std::vector<std::wstring> labels;
    ASSERT_TRUE(ParseMultiString(stored->data, &labels))
        << what << ": not a multi-string ended by an empty string";
    EXPECT_EQ(labels, ExpectedStored(end))
        << what << ": stored labels differ from the leading whole ones the tables showed under "
        << Narrow(end.name);
}

void CheckRecordValue(const std::string& what, const std::optional<support::StoredValue>& before) {
    std::optional<support::StoredValue> record = support::ReadValue(L"config");
    if (before) {
        EXPECT_TRUE(SameValue(record, before)) << what << ": the settings record changed";
        return;
    }
    if (!record) return;
    EXPECT_EQ(record->type, DWORD(REG_BINARY)) << what << ": \"config\" is not the binary record";
    EXPECT_EQ(record->data.size(), size_t(18)) << what << ": \"config\" is not 18 bytes";
}

void CheckGuards(const std::string& what) {
    std::string damage = guard::Damage();
    EXPECT_TRUE(damage.empty()) << what << ": " << damage;
}

void NoteStop(const std::string& what, double ms) {
    auto& entry = StopTimes()[what];
    ++entry.first;
    entry.second = std::max(entry.second, ms);
    testStops.push_back(ms);
    EXPECT_LT(ms, stopCeilingMs) << what << ": a stop took " << ms << " ms";
}

void CheckStopTimes(const std::string& what) {
    std::vector<double> stops;
    stops.swap(testStops);
    if (stops.empty()) return;
    std::sort(stops.begin(), stops.end());
    // The nearest rank of the 90th percentile: the first of the slowest tenth.
    size_t rank = (stops.size() * 9 + 9) / 10;
    EXPECT_LT(stops[rank - 1], stopLimitMs)
        << what << ": of " << stops.size() << " stops, the slowest tenth from " << stops[rank - 1]
        << " ms on (slowest " << stops.back() << " ms)";
}

} // namespace faults
