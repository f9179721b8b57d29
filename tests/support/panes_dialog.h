// The dialog of template 1 for the layout and editing suites, built on the test's own thread.
//
// OpenPanesDialog builds it modeless with a procedure that forwards the layout messages and the
// editing notifications exactly as the main dialog does (nothing of the connection), shows it
// and puts it in front, so that real input reaches it. PumpUntil(..., dialog) pumps it with
// IsDialogMessage as the modal dialog manager would, so Enter and Esc take the dialog's own
// paths. Input goes through support/input.h from a thread of its own (Drive), because sizing the
// frame runs a modal loop on the dialog's thread, which keeps pumping meanwhile.
#pragma once
#include <windows.h>

#include <functional>

#include "support/geometry.h"

namespace support {

// What reached the panes dialog's own command handling since it was opened.
struct Seen {
    int cancel = 0;
    int ok = 0;
};
extern Seen seen;

// A start-up like the main dialog's with a stored record: the placement applied after the
// geometry is recorded, then the stored splitter restored. Not used when placement.length is 0.
struct PanesStart {
    WINDOWPLACEMENT placement = {};
    int splitter = 0;
};

// The forwarding procedure; sets dialogWindow at WM_INITDIALOG.
INT_PTR CALLBACK PanesDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The dialog, shown (unless start gives a placement) and in front; null when it could not be
// built. Resets layout and seen.
HWND OpenPanesDialog(const PanesStart& start = PanesStart{});
void ClosePanesDialog(HWND dialog);

// Runs input on a thread of its own and pumps the dialog (dialogWindow) until it is done and the
// dialog has handled what it set going.
void Drive(const std::function<void()>& input);

// A child's rectangle in the dialog's client coordinates.
RECT ChildInDialog(HWND dialog, HWND child);
// The dialog's controls in template order; returns how many (at most room).
int Children(HWND dialog, HWND* out, int room);
// Gives the dialog this client size by its frame, as a user's sizing would.
void ResizeClient(HWND dialog, int width, int height);

} // namespace support
