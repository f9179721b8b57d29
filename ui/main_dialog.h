// The program's one dialog (template 1): its entry point, its procedure and its three big
// moments, start-up, port change and closing. The chief header of the user interface.
//   ProgramEntry: the executable's entry point; runs the dialog and exits with its result.
//   MainDialogProc: the dialog procedure, a dispatcher to the functions below.
//   RestartConnection: a new connection on the port in use (its return, F5), labels saved first.
//   AskReread: F5; posts rereadMessage unless a read is already asked for.
//   TakeNewPort: the port box has one new entry (port_list.cpp); tried when a lost port is
//   waited for.
#pragma once
#include "../store/records.h"

extern "C" void ProgramEntry();
INT_PTR CALLBACK MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// How long after start-up a restore that nobody asked for is undone (Wine's dialog box restores
// a dialog that WM_INITDIALOG maximized or minimized once it runs).
const UINT watchMilliseconds = 1000;
// How long closing waits for the worker before it stores what it stores anyway and the program
// ends, taking the worker with it: a driver may never complete a cancelled read, and Windows ends
// a program that has not answered the end of the session within about five seconds.
const DWORD closeStopMilliseconds = 2000;

void StartUp(HWND window);
void ChangePort();
void RestartConnection(uint8_t greeting = greetPicked);
void AskReread(HWND dialog);
void TakeNewPort(HWND box, LRESULT entry);
void CloseDialog(DWORD stopLimit = INFINITE);
