// The program's one dialog (template 1): its entry point, its procedure and its three big
// moments, start-up, port change and closing. The chief header of the user interface.
//   ProgramEntry: the executable's entry point; runs the dialog and exits with its result.
//   MainDialogProc: the dialog procedure, a dispatcher to the functions below.
//   RestartConnection: a new connection on the port in use (its return, F5), labels saved first;
//   pending while a worker that outlived its stop still runs.
//   AskReread: F5; posts rereadMessage unless a read is already asked for.
//   PortRemoved: the port in use left the port box (port_list.cpp); its line is taken as lost.
#pragma once
#include "../store/records.h"

extern "C" void ProgramEntry();
INT_PTR CALLBACK MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// How long after start-up a restore that nobody asked for is undone (Wine's dialog box restores
// a dialog that WM_INITDIALOG maximized or minimized once it runs).
const UINT watchMilliseconds = 1000;
// How long a stop waits for the worker: closing then stores what it stores anyway and the program
// ends, taking the worker with it; a restart is left pending until the worker ends. A driver may
// never complete a cancelled read, an open may block, and Windows ends a program that has not
// answered the end of the session within about five seconds.
const DWORD closeStopMilliseconds = 2000;

void StartUp(HWND window);
void ChangePort();
void RestartConnection(uint8_t greeting = greetPicked);
void AskReread(HWND dialog);
void PortRemoved();
void CloseDialog(DWORD stopLimit = INFINITE);
