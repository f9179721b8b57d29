// What every fault scenario runs on and checks.
//
// Program: the real main dialog (template 1, MainDialogProc) built on the test's thread, so
// start-up, port changes and closing go through the dialog's own code; the test's thread is
// its UI thread. The name field and both tables are watched (window subclassing) so that each
// end of a connection leaves a record of what the tables showed when they were cleared.
//
// The checks that hold after every stop and after every scenario:
//   - the stop took less than stopLimitMs;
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

#include "support/registry.h"

namespace faults {

// A stop must end well within a second; the bound allows for noisy machines.
const double stopLimitMs = 1500;

// QUARN_FAULTS_LONG=1 in the environment runs the long variants (more seeds, more requests).
bool LongRun();

double NowMs();

struct EndRecord {
    std::wstring name;                                // the name field when the connection ended
    bool shownHere = false;                           // this connection showed that name
    std::optional<support::StoredValue> storedBefore; // its names value when the name was shown
    std::vector<std::wstring> params, values;         // the labels the tables held when cleared
};

class Program {
  public:
    // Resets settings and names to their start-up state, arms the guards and builds the dialog;
    // its start-up starts the first connection.
    Program();
    // Closes the dialog if the test has not, then destroys it.
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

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

// The labels a table shows, column 0, top to bottom.
std::vector<std::wstring> Labels(HWND table);

// What the end of a connection stores for these tables: each label, an empty one replaced by
// the letter of its row (A, B, ...), parameters first, as one multi-string.
std::vector<std::wstring> ExpectedStored(const EndRecord& end);
// The labels of a multi-string value; false when it is not a well-formed one (odd size, no
// empty string at its end, or data after it).
bool ParseMultiString(const std::vector<BYTE>& data, std::vector<std::wstring>* labels);

// True for the names the settings record's value answers to ("config" in any letter case).
bool IsRecordName(const std::wstring& name);

// gtest failures for the last end record of program (see the list at the top); what names
// the scenario in the messages.
void CheckLastEnd(const Program& program, const std::string& what);
// "config" is absent or the 18-byte binary record; when before is given, it is unchanged.
void CheckRecordValue(const std::string& what, const std::optional<support::StoredValue>& before);
// The guards are intact and no label of either table holds a guard unit.
void CheckGuards(const std::string& what);

// Handles and threads of the process, to compare before and after a scenario.
struct Resources {
    long handles = 0;
    long threads = 0;
    std::map<std::string, int> types; // handles by type, to name the ones left over
    std::vector<HANDLE> open;         // every handle, to describe new ones
};
Resources Measure();
// Lets threads that are ending finish, then fails the test when the counts are above before.
void CheckResources(const Resources& before, const std::string& what);

// The stop timings of a scenario, for the report printed at the end of the suite.
void NoteStop(const std::string& what, double ms);

// Pumps the thread's messages until done() or timeoutMs.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs);
void PumpFor(int ms);

// Text for a failure message: printable ASCII as it is, every other unit as \\uXXXX.
std::string Narrow(const std::wstring& text);

// The table's cell texts of one column.
std::vector<std::wstring> Column(HWND table, int column);

} // namespace faults
