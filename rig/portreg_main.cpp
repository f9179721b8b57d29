// quarn-portreg add NAME... | remove NAME... | remove-all | list | notify | sync NAME[=ADAPTER]... | serve
#include "portreg.h"

#include <windows.h>
#include <dbt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

// What the system tells every top-level window when devices come or go. Wine sends nothing
// for a pty that comes or goes.
static bool Notify() {
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG,
                               5000, &answer) != 0;
}

// A port as the launcher names it: NAME, or NAME=ADAPTER, whose friendly name is then
// "ADAPTER (NAME)", as a Windows driver names its ports.
struct Port {
    std::wstring name, friendlyName;
};
static Port ParsePort(const std::wstring& word) {
    const auto equals = word.find(L'=');
    if (equals == std::wstring::npos) return {word, L""};
    return {word.substr(0, equals), word.substr(equals + 1) + L" (" + word.substr(0, equals) + L")"};
}

// Makes the present Ports-class devices exactly ports, as a port driver would once adapters have
// come or gone, and tells the windows when anything changed.
static bool Sync(const std::vector<Port>& ports) {
    bool ok = true, changed = false;
    for (const auto& listed : ListPorts()) {
        const auto wanted =
            std::find_if(ports.begin(), ports.end(), [&](const Port& p) { return p.name == listed; });
        if (wanted == ports.end() || PortFriendlyName(listed) != wanted->friendlyName) {
            ok = RemovePort(listed) && ok;
            changed = true;
        }
    }
    // The port box and quarn-read --list show the ports in the order the system lists them, by
    // device number, and a device registered takes the lowest number free: a port added after a
    // departure can come before those listed. The ports from the first one out of the order
    // given (COM number order) are then registered anew, until the order holds.
    for (int round = 0; round < 4; ++round) {
        const auto left = ListPorts();
        size_t kept = 0;
        while (kept < left.size() && kept < ports.size() && left[kept] == ports[kept].name) ++kept;
        if (kept == left.size() && kept == ports.size()) break;
        for (size_t i = kept; i < left.size(); ++i) {
            ok = RemovePort(left[i]) && ok;
            changed = true;
        }
        for (size_t i = kept; i < ports.size(); ++i) {
            ok = RegisterPort(ports[i].name, ports[i].friendlyName) && ok;
            changed = true;
        }
    }
    if (changed) ok = Notify() && ok;
    return ok;
}

// One "ports NAME[=ADAPTER]..." line at a time from standard input, each answered with "done N" (or
// "failed N") on standard output, until the input ends. The launcher keeps it running for as long
// as the program runs, so that following an adapter costs no Wine start, and so that the prefix's
// server, whose start maps the COM ports anew, stays up in between.
static int Serve() {
    char line[4096];
    for (int count = 1; fgets(line, sizeof line, stdin); ++count) {
        std::vector<Port> ports;
        bool known = false;
        for (char* word = strtok(line, " \t\r\n"); word; word = strtok(nullptr, " \t\r\n")) {
            if (!known) {
                known = !strcmp(word, "ports");
                if (!known) break;
                continue;
            }
            ports.push_back(ParsePort(std::wstring(word, word + strlen(word))));
        }
        printf("%s %d\n", known && Sync(ports) ? "done" : "failed", count);
        fflush(stdout);
    }
    return 0;
}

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
    if (argc == 2 && !wcscmp(argv[1], L"notify")) {
        if (!Notify()) {
            fwprintf(stderr, L"the notice could not be sent\n");
            return 1;
        }
        return 0;
    }
    if (argc >= 2 && !wcscmp(argv[1], L"sync")) {
        std::vector<Port> ports;
        for (int i = 2; i < argc; ++i) ports.push_back(ParsePort(argv[i]));
        if (!Sync(ports)) {
            fwprintf(stderr, L"the ports could not be made the given ones\n");
            return 1;
        }
        return 0;
    }
    if (argc == 2 && !wcscmp(argv[1], L"serve")) return Serve();
    if (argc == 2 && !wcscmp(argv[1], L"remove-all")) {
        wprintf(L"%d removed\n", RemoveAllPorts());
        return 0;
    }
    if (argc == 2 && !wcscmp(argv[1], L"list")) {
        for (const auto& name : ListPorts()) wprintf(L"%ls\n", name.c_str());
        return 0;
    }
    fwprintf(stderr, L"usage: quarn-portreg add NAME... | remove NAME... | remove-all | list | notify | "
                     L"sync NAME[=ADAPTER]... | serve\n");
    return 2;
}
