// quarn-portreg add NAME... | remove NAME... | remove-all | list | notify
#include "portreg.h"

#include <windows.h>
#include <dbt.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && !wcscmp(argv[1], L"add")) {
        for (int i = 2; i < argc; ++i)
            if (!RegisterPort(argv[i])) {
                fwprintf(stderr, L"cannot register %ls\n", argv[i]);
                return 1;
            }
        return 0;
    }
    if (argc >= 2 && !wcscmp(argv[1], L"remove")) {
        for (int i = 2; i < argc; ++i)
            if (!RemovePort(argv[i])) {
                fwprintf(stderr, L"cannot remove %ls\n", argv[i]);
                return 1;
            }
        return 0;
    }
    // What the system tells every top-level window when devices come or go. Wine sends nothing
    // for a pty that comes or goes.
    if (argc == 2 && !wcscmp(argv[1], L"notify")) {
        DWORD_PTR answer = 0;
        if (!SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG,
                                 5000, &answer)) {
            fwprintf(stderr, L"the notice could not be sent\n");
            return 1;
        }
        return 0;
    }
    if (argc == 2 && !wcscmp(argv[1], L"remove-all")) {
        wprintf(L"%d removed\n", RemoveAllPorts());
        return 0;
    }
    if (argc == 2 && !wcscmp(argv[1], L"list")) {
        for (const auto& name : ListPorts()) wprintf(L"%ls\n", name.c_str());
        return 0;
    }
    fwprintf(stderr, L"usage: quarn-portreg add NAME... | remove NAME... | remove-all | list | notify\n");
    return 2;
}
