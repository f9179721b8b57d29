#include "faults/harness.h"

#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <winternl.h>

#include "faults/guard.h"
#include "support/counters.h"
#include "support/dialog.h"
#include "ui/main_dialog.h"

namespace faults {

namespace {

// Room for a label as long as a whole stored list.
const int labelRoom = 4200;

Program* current = nullptr;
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

// Prints the slowest stop of every scenario once the suite has run.
class StopReport : public ::testing::Environment {
  public:
    void TearDown() override {
        printf("stop times (count, slowest ms; limit %.0f ms):\n", stopLimitMs);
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

double NowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    return support::PumpUntil(done, timeoutMs);
}
void PumpFor(int ms) {
    support::PumpFor(ms);
}

static std::wstring WindowText(HWND window) {
    wchar_t text[128] = {};
    GetWindowTextW(window, text, 128);
    return text;
}

Program::Program() {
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
    std::wstring shown = WindowText(name);
    if (!shown.empty()) {
        shownName_ = shown;
        shownBefore_ = support::ReadValue(shown.c_str());
    }
}

Program::~Program() {
    if (window_) {
        if (!closed_) Close();
        DestroyWindow(window_);
        PumpFor(0);
    }
    current = nullptr;
}

HWND Program::Parameters() const {
    return GetDlgItem(window_, IDC_PARAMS);
}
HWND Program::Values() const {
    return GetDlgItem(window_, IDC_VALUES);
}
HWND Program::Ports() const {
    return GetDlgItem(window_, IDC_PORTS);
}

void Program::NameText(const wchar_t* text) {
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
    end.name = WindowText(GetDlgItem(window_, IDC_DEVICE));
    end.shownHere = !end.name.empty() && end.name == shownName_;
    if (end.shownHere) end.storedBefore = shownBefore_;
    ends_.push_back(end);
    pendingParams_ = pendingValues_ = true;
    shownName_.clear();
    shownBefore_.reset();
}

void Program::TableCleared(HWND table) {
    if (ends_.empty()) return;
    if (table == Parameters() && pendingParams_) {
        ends_.back().params = Labels(table);
        pendingParams_ = false;
    } else if (table == Values() && pendingValues_) {
        ends_.back().values = Labels(table);
        pendingValues_ = false;
    }
}

double Program::ChangePort(int index) {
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

double Program::Close() {
    double start = NowMs();
    SendMessageW(window_, WM_COMMAND, IDCANCEL, 0);
    closed_ = true;
    return NowMs() - start;
}

std::vector<std::wstring> Column(HWND table, int column) {
    std::vector<std::wstring> texts;
    int rows = int(SendMessageW(table, LVM_GETITEMCOUNT, 0, 0));
    static wchar_t text[labelRoom];
    for (int row = 0; row < rows; ++row) {
        text[0] = 0;
        LVITEMW item = {};
        item.iSubItem = column;
        item.pszText = text;
        item.cchTextMax = labelRoom;
        SendMessageW(table, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
        texts.push_back(text);
    }
    return texts;
}

std::vector<std::wstring> Labels(HWND table) {
    return Column(table, 0);
}

std::vector<std::wstring> ExpectedStored(const EndRecord& end) {
    std::vector<std::wstring> labels;
    for (const auto* table : {&end.params, &end.values})
        for (size_t row = 0; row < table->size(); ++row)
            labels.push_back((*table)[row].empty() ? std::wstring(1, wchar_t(65 + row)) : (*table)[row]);
    return labels;
}

bool ParseMultiString(const std::vector<BYTE>& data, std::vector<std::wstring>* labels) {
    labels->clear();
    if (data.size() % 2 || data.empty()) return false;
    std::vector<wchar_t> units(data.size() / 2);
    memcpy(units.data(), data.data(), data.size());
    size_t at = 0;
    while (at < units.size() && units[at]) {
        size_t end = at;
        while (end < units.size() && units[end]) ++end;
        if (end == units.size()) return false;
        labels->emplace_back(units.data() + at, end - at);
        at = end + 1;
    }
    // at is the empty string; nothing may follow it.
    return at + 1 == units.size();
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

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t unit : text) {
        if (unit >= 32 && unit < 127) {
            out += char(unit);
        } else {
            char code[12];
            snprintf(code, sizeof code, "\\u%04X", unsigned(unit));
            out += code;
        }
    }
    return out;
}

void CheckLastEnd(const Program& program, const std::string& what) {
    ASSERT_FALSE(program.Ends().empty()) << what << ": no connection ended";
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
    std::vector<std::wstring> expected = ExpectedStored(end);
    size_t units = 1;
    for (const auto& label : expected) units += label.size() + 1;
    // A list that needs every one of the 4,096 units counts as full: the program keeps the
    // last unit for the list's end and drops a label that may have been cut.
    if (units < 4096) {
        EXPECT_EQ(labels, expected) << what << ": stored labels differ from what the tables showed under "
                                    << Narrow(end.name);
    } else {
        // More than the list holds: the stored labels are the leading whole ones.
        ASSERT_LE(labels.size(), expected.size()) << what;
        for (size_t i = 0; i < labels.size(); ++i)
            EXPECT_EQ(labels[i], expected[i]) << what << ": label " << i << " of a full list";
    }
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

namespace {

using QueryObject = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// "Event", "File", "Key", ... for a handle of this process.
std::string HandleType(HANDLE handle) {
    auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (!query) return "?";
    alignas(8) BYTE buffer[1024] = {};
    if (query(handle, 2, buffer, sizeof buffer - 2, nullptr) < 0) return "?";
    // OBJECT_TYPE_INFORMATION starts with the type's name as a UNICODE_STRING.
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
    std::string text;
    for (USHORT i = 0; i < name->Length / 2; ++i) text += char(name->Buffer[i]);
    return text;
}

} // namespace

Resources Measure() {
    // Count and types from one look at the handle table, so that they agree.
    std::vector<HANDLE> open;
    support::OpenHandles(&open);
    Resources now{long(open.size()), support::ThreadCount(), {}, open};
    for (HANDLE handle : open) ++now.types[HandleType(handle)];
    return now;
}

void CheckResources(const Resources& before, const std::string& what) {
    Resources now;
    const double until = NowMs() + 3000;
    do {
        PumpFor(20);
        now = Measure();
        bool typesBack = true;
        for (const auto& [type, count] : now.types) {
            auto was = before.types.find(type);
            if (count > (was == before.types.end() ? 0 : was->second)) typesBack = false;
        }
        if (now.handles <= before.handles && now.threads <= before.threads && typesBack) return;
    } while (NowMs() < until);
    // By type, since a value closed meanwhile may have been given to a new handle.
    std::map<std::string, int> types = now.types;
    for (const auto& [type, count] : before.types) types[type] -= count;
    std::string left;
    int extra = 0;
    for (const auto& [type, count] : types)
        if (count > 0) {
            left += " " + type + " " + std::to_string(count);
            extra += count;
        }
    // New events said more of. The program's only event is the stop event, manual-reset and
    // signalled once stopped; the run-times' lock events reset by themselves.
    using QueryEvent = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    auto queryEvent = reinterpret_cast<QueryEvent>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryEvent")));
    bool stopEventLike = false;
    for (HANDLE handle : now.open) {
        if (std::find(before.open.begin(), before.open.end(), handle) != before.open.end()) continue;
        if (HandleType(handle) != "Event" || !queryEvent) continue;
        struct {
            ULONG type; // 0: manual reset, 1: auto reset
            LONG state;
        } info = {};
        if (queryEvent(handle, 0, &info, sizeof info, nullptr) >= 0) {
            char line[96];
            snprintf(line, sizeof line, "; new event %p: %s reset, %s", handle,
                     info.type == 0 ? "manual" : "auto", info.state ? "signalled" : "not signalled");
            left += line;
            stopEventLike = stopEventLike || info.type == 0;
        }
    }
    // The C and threads run-times of the test program create a lock's event the first time two
    // threads contend for it, and keep it for the process's life; seen once per run at most,
    // in any scenario. One such event, auto-reset and with no thread left over, is
    // let pass once per run; a leak of the program's shows again in the scenarios after.
    static bool runtimeEventSeen = false;
    if (!runtimeEventSeen && extra == 1 && types["Event"] == 1 && !stopEventLike &&
        now.threads <= before.threads && !::testing::Test::HasFailure()) {
        runtimeEventSeen = true;
        printf("note: %s: one event more than before, let pass once:%s\n", what.c_str(), left.c_str());
        return;
    }
    // Under Wine the first failed assertion of a process opens a thread and a few handles of its
    // own (OutputDebugString among them), so after another failure these may be its doing.
    const char* note =
        ::testing::Test::HasFailure() ? " (after an earlier failure: may be the failure report's)" : "";
    EXPECT_TRUE(left.empty() && now.handles <= before.handles)
        << what << ": handles left open:" << left << " (" << now.handles << " now, " << before.handles
        << " before)" << note;
    EXPECT_LE(now.threads, before.threads) << what << ": threads left running" << note;
}

void NoteStop(const std::string& what, double ms) {
    auto& entry = StopTimes()[what];
    ++entry.first;
    entry.second = std::max(entry.second, ms);
    EXPECT_LT(ms, stopLimitMs) << what << ": a stop took " << ms << " ms";
}

} // namespace faults
