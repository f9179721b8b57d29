// COM1's USB adapter as the program meets it when it is pulled and plugged back in: while it is out
// the system refuses every write and read on the program's handle (ERROR_NOT_READY and
// ERROR_BROKEN_PIPE, as Wine does once the adapter's tty is gone), the port does not open, and,
// once Pull has run, it is not in the Ports class; the dialog is told as the system tells every
// window. The rig's cable stays, so the device on COM21 is there again once the adapter is back.
// Only the program's port is refused: the simulator writes and reads through the same imports.
// One at a time.
#pragma once
#include <windows.h>

#include <atomic>

#include "support/import_hook.h"

namespace support {

class PulledAdapter {
  public:
    PulledAdapter();
    // Plugs back in if need be.
    ~PulledAdapter();
    PulledAdapter(const PulledAdapter&) = delete;
    PulledAdapter& operator=(const PulledAdapter&) = delete;
    bool Installed() const;
    // From the program's n-th write on its port from now on (1: the next one), the adapter is out.
    void OutAtWrite(size_t n);
    bool Out() const;
    // Out now, if not yet, and out of the Ports class; dialog (if given) is told.
    void Pull(HWND dialog);
    // As Pull, but the driver does not report it on the line: writes and reads on the program's
    // handle complete at once with nothing moved, as some drivers let them.
    void PullUnreported(HWND dialog);
    // Out now, but still in the Ports class for a while, as under Wine before the Linux launcher
    // has followed: COM1 then opens as no serial line, whose line state cannot be read.
    void PullStillListed();
    // Back in and into the Ports class, the dialog (if given) told.
    void PlugBack(HWND dialog);
    // The program's writes on its port since the adapter was made, and its opens of COM1 that
    // were refused.
    size_t Writes() const;
    size_t RefusedOpens() const;
    // The line states asked of COM1 while it opened as no serial line, and the writes made on such
    // a handle.
    size_t NoLineAsks() const;
    size_t NoLineWrites() const;

  private:
    ImportHook writes_, reads_, opens_, lineStates_;
};

// The program's opens of one COM port as a driver or another program may answer them: refused
// with an error (another program has it: ERROR_ACCESS_DENIED on Windows; a driver that gives up),
// or held up for a while before they go on (a Bluetooth port whose partner is off). Optionally the
// port's path leads to a folder, as the Linux launcher leaves a pulled adapter's number for a
// moment. Counts the program's opens (overlapped ones); the port's far end is untouched. For the
// hook's lifetime; one at a time.
class PortOpens {
  public:
    explicit PortOpens(const wchar_t* port); // e.g. L"COM1"
    ~PortOpens();
    PortOpens(const PortOpens&) = delete;
    PortOpens& operator=(const PortOpens&) = delete;
    bool Installed() const;
    // From now on the opens fail with error (0: they go through again).
    void Refuse(DWORD error);
    // Only the next open fails with error; the later ones go through.
    void RefuseOnce(DWORD error);
    // Each open waits ms before it goes on (0: none).
    void Delay(DWORD ms);
    void LeadToFolder(bool folder);
    size_t Count() const;

  private:
    ImportHook opens_, attributes_;
};

// What the system sends every top-level window when devices come or go.
void TellDevicesChanged(HWND dialog);

} // namespace support
