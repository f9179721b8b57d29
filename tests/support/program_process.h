// The shipped quarn.exe in a process of its own, started as a user starts it and read from
// outside: its window, its controls' texts, the cells of its list views (the request and the text
// buffer live in its process, support/remote_list.h). Ended by force if a test leaves it running.
#pragma once
#include <windows.h>

#include <string>

#include "support/child_process.h"

namespace support {

class ProgramProcess {
  public:
    // exe: the executable's path on the build machine (a Unix path under Wine). Waits until
    // its dialog is visible.
    explicit ProgramProcess(const std::string& exe);
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;
    HWND window() const { return window_; }
    HWND Item(int id) const { return GetDlgItem(window_, id); }
    // The exit code once the process has ended, or STILL_ACTIVE after timeoutMs.
    DWORD ExitCode(int timeoutMs = 15000) const;
    // IDCANCEL, as Esc gives it; then the exit code as ExitCode gives it.
    DWORD Close() const;
    // Named as the readers of support/dialog.h, by control id instead of window.
    std::wstring ItemText(int id) const;
    int RowCount(int id) const;
    std::wstring CellText(int id, int row, int column) const;

  private:
    ChildProcess process_;
    HWND window_ = nullptr;
};

} // namespace support
