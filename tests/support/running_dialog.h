// A dialog procedure run as ProgramEntry runs the program's: DialogBoxParamW with template 1 on
// a thread of its own, which pumps the dialog while the test reads it and gives input from the
// test's thread.
#pragma once
#include <windows.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/main_dialog.h"

namespace support {

class RunningDialog {
  public:
    // Starts the dialog and waits until its start-up is over and it is shown (DialogBoxParamW
    // shows it once its queue is first empty); the procedure must set dialogWindow at
    // WM_INITDIALOG, as the program's does.
    explicit RunningDialog(DLGPROC proc = MainDialogProc);
    // Closes the dialog if it still runs and waits for its thread.
    ~RunningDialog();
    RunningDialog(const RunningDialog&) = delete;
    RunningDialog& operator=(const RunningDialog&) = delete;
    bool Shown() const { return shown_; }
    HWND window() const { return window_; }
    HWND Item(int id) const { return GetDlgItem(window_, id); }
    // Esc: the dialog manager turns it into IDCANCEL.
    void Close();
    // Waits for the dialog to end; its result, or nothing when it did not end in time.
    std::optional<INT_PTR> Ended(int timeoutMs = 20000);
    // The window that has the keyboard focus on the dialog's thread.
    HWND Focus() const;
    // Picks an entry of the port box the way a user's choice reaches the dialog; false when the
    // box does not list it.
    bool ChoosePort(const std::wstring& name);
    // Waits until the device name field shows name.
    bool ShowsDevice(const std::wstring& name, int timeoutMs = 15000) const;
    std::wstring ItemText(int id) const;
    std::vector<std::wstring> PortEntries() const;
    // The selected entry of the port box, or "" when none is.
    std::wstring SelectedPort() const;
    // How long a message posted to the dialog now waits in its queue before the dialog takes it:
    // the time the window does not answer input. -1 when it was not taken within limitMs.
    double AnswerMs(int limitMs);

  private:
    std::thread thread_;
    std::atomic<bool> ended_{false};
    INT_PTR result_ = -2;
    bool shown_ = false;
    HWND window_ = nullptr;
};

} // namespace support
