// The main dialog's controls for tests: a dialog built from template 1 on the test's own thread
// with a procedure that does nothing else, so only the code under test touches the controls, and
// readers and writers of the tables' cells. PumpUntil (support/wait.h) lets the worker's sent
// messages through while the test waits.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "support/wait.h"

namespace support {

// The procedure of a template-1 dialog that does nothing but take the live values the worker
// hands over (valuesMessage), as the program's dialog does.
INT_PTR CALLBACK QuietDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class TestDialog {
  public:
    enum Columns { titledColumns, noColumns };
    // Builds the dialog and sets dialogWindow to it; with titledColumns gives both tables their
    // columns (4 and 2, titled as the program does, 60 pixels wide), with noColumns leaves the
    // tables as the template makes them.
    explicit TestDialog(Columns columns = titledColumns);
    // Destroys the dialog and sets dialogWindow back to null.
    ~TestDialog();
    TestDialog(const TestDialog&) = delete;
    TestDialog& operator=(const TestDialog&) = delete;
    HWND window() const { return window_; }
    HWND Item(int id) const { return GetDlgItem(window_, id); }
    HWND Parameters() const;
    HWND Values() const;

  private:
    HWND window_ = nullptr;
};

int RowCount(HWND table);
// A cell's text (room for a label as long as a whole stored list).
std::wstring CellText(HWND table, int row, int column);
// One column of every row, top to bottom.
std::vector<std::wstring> ColumnTexts(HWND table, int column);
// Replaces the rows of a table with rows labelled as given.
void SetRows(HWND table, const std::vector<std::wstring>& labels);
// Appends a row with these cells, the label first.
void AddRow(HWND table, const std::vector<std::wstring>& cells);
void SetCellText(HWND table, int row, int column, const std::wstring& text);
// Renames a row, as the list view's own editor would.
void SetLabel(HWND table, int row, const std::wstring& label);
// A window's text (a control of another process's too).
std::wstring WindowText(HWND window);
// The text of the device name field of dialogWindow.
std::wstring DeviceName();
// Column widths and titles as the header has them.
std::vector<int> ColumnWidths(HWND table);
std::vector<std::wstring> ColumnTitles(HWND table);
int ClientWidth(HWND window);

} // namespace support
