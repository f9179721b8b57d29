// quarn-portreg add NAME... | remove-all | list
#include "portreg.h"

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
    if (argc == 2 && !wcscmp(argv[1], L"remove-all")) {
        wprintf(L"%d removed\n", RemoveAllPorts());
        return 0;
    }
    if (argc == 2 && !wcscmp(argv[1], L"list")) {
        for (const auto& name : ListPorts()) wprintf(L"%ls\n", name.c_str());
        return 0;
    }
    fwprintf(stderr, L"usage: quarn-portreg add NAME... | remove-all | list\n");
    return 2;
}
