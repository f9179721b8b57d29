// Starting and stopping the worker that runs a connection, and the bookkeeping at its end.
//   ConnectionStart, ConnectionStop: on the UI thread, in strict alternation.
//   WorkerEntry: the worker thread's routine.
//   ConnectionStopWithin, ConnectionEnded: a stop that waits at most so long, and its end later.
//   ConnectionPortRemoved: the port left the device list.
//   ConnectionEnd, CollectNames: save the labels under the device's name, close, clear.
#include "control.h"

#include <commctrl.h>

#include "connection.h"
#include "serial.h"
#include "../store/settings.h"

// Counts the connections started, so that a notice names its connection: thread ids are reused.
static DWORD connectionsStarted;

static void CloseEvents(WorkerControl* control) {
    if (control->stopEvent) CloseHandle(control->stopEvent);
    if (control->removedEvent) CloseHandle(control->removedEvent);
    control->stopEvent = control->removedEvent = nullptr;
}

bool ConnectionStart(WorkerControl* control) {
    control->thread = nullptr;
    control->threadId = 0;
    control->number = ++connectionsStarted;
    control->removedEvent = nullptr;
    control->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (control->stopEvent) control->removedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!control->removedEvent) {
        CloseEvents(control);
        return false;
    }
    rowsFilled = false;
    control->thread = CreateThread(nullptr, 0, WorkerEntry, control, 0, &control->threadId);
    if (!control->thread) {
        CloseEvents(control);
        control->threadId = 0;
        return false;
    }
    return true;
}

// The worker closes its own port: a driver whose close hangs (a removed device) then holds the
// worker, which a stop with a limit leaves behind, never the window.
DWORD WINAPI WorkerEntry(LPVOID control) {
    DWORD result = DWORD(ConnectionRun(static_cast<WorkerControl*>(control)));
    if (portHandle) CloseHandle(portHandle);
    portHandle = nullptr;
    return result;
}

bool ConnectionStop(WorkerControl* control) {
    return ConnectionStopWithin(control, INFINITE);
}

void ConnectionPortRemoved(WorkerControl* control) {
    if (control->thread && control->removedEvent) SetEvent(control->removedEvent);
}

// Gathers the labels from both tables and stores them under the name the field shows.
static void SaveLabels() {
    wchar_t name[64];
    if (!GetDlgItemTextW(dialogWindow, IDC_DEVICE, name, 64)) name[0] = 0;
    // A stop before both tables had their rows would save an empty or half list over the
    // labels stored under this name.
    if (!name[0] || !rowsFilled) return;
    // The last unit is kept for the list's empty string, whatever the tables hold.
    wchar_t* end = names + namesUnits - 1;
    wchar_t* pos = CollectNames(GetDlgItem(dialogWindow, IDC_PARAMS), names, end);
    pos = CollectNames(GetDlgItem(dialogWindow, IDC_VALUES), pos, end);
    *pos = 0;
    SaveToRegistry(&settings, name);
}

bool ConnectionEnded(WorkerControl* control) {
    if (control->thread) {
        // A handle that cannot be waited for is taken as ended.
        if (WaitForSingleObject(control->thread, 0) == WAIT_TIMEOUT) return false;
        CloseHandle(control->thread);
    }
    const bool ran = control->thread != nullptr;
    CloseEvents(control);
    control->thread = nullptr;
    control->threadId = 0;
    // No worker (never started, or its start failed, or already stopped): nothing was shown.
    if (ran) ConnectionEnd();
    return true;
}

// A worker that has not ended within limit ms (a driver that never completes a cancelled read
// or a close, an open that blocks) is left as it is, its port and handles with it, and false
// returned: ConnectionEnded finishes the stop once it has ended. The labels are saved all the
// same (the worker writes names only right after reading the name, never while it waits in an
// exchange), for a close after which the process ends.
bool ConnectionStopWithin(WorkerControl* control, DWORD limit) {
    if (control->thread) {
        SetEvent(control->stopEvent);
        DWORD begun = GetTickCount();
        // The worker may be blocked in a message sent to a control; only sent messages are let
        // through, input and posted messages wait for the dialog's own loop.
        for (;;) {
            MSG message;
            PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            DWORD left = INFINITE;
            if (limit != INFINITE) {
                DWORD spent = GetTickCount() - begun;
                left = spent >= limit ? 0 : limit - spent;
            }
            DWORD woken = MsgWaitForMultipleObjects(1, &control->thread, FALSE, left, QS_SENDMESSAGE);
            if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) break;
            if (woken == WAIT_TIMEOUT) {
                SaveLabels();
                return false;
            }
        }
    }
    return ConnectionEnded(control);
}

void ConnectionEnd() {
    SaveLabels();
    rowsFilled = false;
    // The worker closes its port itself when it ends; this is for a connection run without one.
    if (portHandle) {
        CloseHandle(portHandle);
        portHandle = nullptr;
    }
    SetDlgItemTextW(dialogWindow, IDC_DEVICE, nullptr);
    SendDlgItemMessageW(dialogWindow, IDC_PARAMS, LVM_DELETEALLITEMS, 0, 0);
    SendDlgItemMessageW(dialogWindow, IDC_VALUES, LVM_DELETEALLITEMS, 0, 0);
}

wchar_t* CollectNames(HWND table, wchar_t* pos, wchar_t* end) {
    int rows = int(SendMessageW(table, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < rows; ++row) {
        // A label that may have been cut, or whose replacement does not fit, ends the list
        // here: a later label kept after it would be read back into the wrong row.
        int room = int(end - pos);
        if (room < 2) {
            if (room > 0) *pos = 0;
            return end;
        }
        LVITEMW item = {};
        item.iSubItem = 0;
        item.pszText = pos;
        item.cchTextMax = room;
        int length = int(SendMessageW(table, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item)));
        if (length <= 0) {
            pos[0] = wchar_t(65 + row);
            pos[1] = 0;
            length = 1;
        } else if (length >= room - 1) {
            *pos = 0;
            return end;
        }
        pos += length + 1;
    }
    return pos;
}
