// The program's one dialog (template 1): its entry point, its procedure and its three big
// moments, start-up, port change and closing. The chief header of the user interface.
//   ProgramEntry: the executable's entry point; runs the dialog and exits with its result.
//   MainDialogProc: the dialog procedure, a dispatcher to the functions below.
#pragma once
#include "../store/records.h"

extern "C" void ProgramEntry();
INT_PTR CALLBACK MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

void StartUp(HWND window);
void ChangePort();
void CloseDialog();
