// What every fault scenario runs on and checks.
//
// WatchedDialog: the real main dialog (template 1, MainDialogProc) built on the test's thread, so
// start-up, port changes and closing go through the dialog's own code; the test's thread is
// its UI thread. The name field and both tables are watched (window subclassing) so that each
// end of a connection leaves a record of what the tables showed when they were cleared.
//
// The checks that hold after every stop and after every scenario:
//   - no stop took stopCeilingMs or more (a hang), and nine stops in ten of a test took less
//     than stopLimitMs;
//   - the labels stored under the device's name equal what the tables showed (or, when the
//     tables were still empty, what was stored before);
//   - "config" is only ever the 18-byte binary record, never a list of labels;
//   - the guard regions around settings and names are intact and no label holds guard units;
//   - after the scenario, the process's handles and threads are back where they were.
#pragma once
#include <windows.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/dialog.h"
#include "support/leaks.h"
#include "support/registry.h"
#include "support/text.h"

namespace faults {

using support::ColumnTexts;
using support::Narrow;
using support::NowMs;
using support::ParseMultiString;
using support::PumpFor;
using support::PumpUntil;
using support::Widen;

// A stop ends within about one exchange (at most 600 ms). Nine stops in ten of a test must take
// less than stopLimitMs, which allows for a busy machine; any one stop that takes stopCeilingMs
// is a hang.
const double stopLimitMs = 1500;
const double stopCeilingMs = 10000;

// QUARN_FAULTS_LONG=1 in the environment runs the long variants (more seeds, more requests).
bool LongRun();

struct EndRecord {
    std::wstring name;                                // the name field when the connection ended
    bool shownHere = false;                           // this connection showed that name
    std::optional<support::StoredValue> storedBefore; // its names value when the name was shown
    std::vector<std::wstring> params, values;         // the labels the tables held when cleared
};

class WatchedDialog {
  public:
    // Resets settings and names to their start-up state, arms the guards and builds the dialog;
    // its start-up starts the first connection.
    WatchedDialog();
    // Closes the dialog if the test has not, then destroys it.
    ~WatchedDialog();
    WatchedDialog(const WatchedDialog&) = delete;
    WatchedDialog& operator=(const WatchedDialog&) = delete;

    HWND window() const { return window_; }
    HWND Parameters() const;
    HWND Values() const;
    HWND Ports() const;

    // Selects the entry of port index (0 is COM1) in the port box, adding it when the box does
    // not list it, and sends the box's selection change; returns how long the dialog took.
    double ChangePort(int index);
    // Esc: IDCANCEL. Returns how long the dialog took.
    double Close();
    bool closed() const { return closed_; }

    const std::vector<EndRecord>& Ends() const { return ends_; }

    // Hooks, called by the subclassed controls.
    void NameText(const wchar_t* text);
    void TableCleared(HWND table);

  private:
    HWND window_ = nullptr;
    bool closed_ = false;
    std::wstring shownName_;
    std::optional<support::StoredValue> shownBefore_;
    std::vector<EndRecord> ends_;
    bool pendingParams_ = false, pendingValues_ = false;
};

// What the end of a connection stores for these tables: each label, an empty one replaced by
// the letter of its row (A, B, ...), parameters first, as one multi-string; of labels that need
// more than the list holds, the leading whole ones.
std::vector<std::wstring> ExpectedStored(const EndRecord& end);
// True for the names the settings record's value answers to ("config" in any letter case).
bool IsRecordName(const std::wstring& name);

// gtest failures for the last end record of program (see the list at the top); what names
// the scenario in the messages.
void CheckLastEnd(const WatchedDialog& program, const std::string& what);
// "config" is absent or the 18-byte binary record; when before is given, it is unchanged.
void CheckRecordValue(const std::string& what, const std::optional<support::StoredValue>& before);
// The guards are intact and no label of either table holds a guard unit.
void CheckGuards(const std::string& what);

// One stop's timing: fails the test at stopCeilingMs, and keeps it for CheckStopTimes and for
// the report printed at the end of the suite.
void NoteStop(const std::string& what, double ms);
// Fails the test when the slowest tenth of the stops noted since the last call begins at
// stopLimitMs or later (with fewer than ten stops: when the slowest does).
void CheckStopTimes(const std::string& what);

} // namespace faults
