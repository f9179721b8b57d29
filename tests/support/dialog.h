// The main dialog's controls for tests: a dialog built from template 1 on the test's own thread
// with a procedure that does nothing, so only the code under test touches the controls, and a
// pump that lets the worker's sent messages through while the test waits.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace support {

class TestDialog {
  public:
    // Builds the dialog, gives both tables their columns (4 and 2, titled as the program does)
    // and sets dialogWindow to it.
    TestDialog();
    // Destroys the dialog and sets dialogWindow back to null.
    ~TestDialog();
    TestDialog(const TestDialog&) = delete;
    TestDialog& operator=(const TestDialog&) = delete;
    HWND window() const { return window_; }
    HWND Parameters() const;
    HWND Values() const;

  private:
    HWND window_ = nullptr;
};

// Processes this thread's messages until done() holds or timeoutMs have passed; returns done().
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);
// Processes this thread's messages for ms milliseconds.
void PumpFor(int ms);

int RowCount(HWND table);
std::wstring CellText(HWND table, int row, int column);
// One column of every row, top to bottom.
std::vector<std::wstring> ColumnTexts(HWND table, int column);
// Replaces the rows of a table with rows labelled as given.
void SetRows(HWND table, const std::vector<std::wstring>& labels);
// The text of the device name field of dialogWindow.
std::wstring DeviceName();

} // namespace support
