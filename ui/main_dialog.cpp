#include "main_dialog.h"

INT_PTR CALLBACK MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: dialogWindow = window; return TRUE;
    case WM_COMMAND:
        if (wParam == IDCANCEL) EndDialog(window, 0);
        return FALSE;
    }
    return FALSE;
}

extern "C" void ProgramEntry() {
    INT_PTR result =
        DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainDialogProc, 0);
    ExitProcess((UINT)result);
}
