/*
 * Runs one process per object and keeps its handles in process_, where a non-null hProcess counts
 * as started. Start ends an earlier child first; the destructor goes through End, and End through
 * LetGo, which zeroes the record so that no handle is closed twice.
 */
#include "support/child_process.h"

namespace support {

ChildProcess::~ChildProcess() {
    End();
}

bool ChildProcess::Start(std::wstring command, const std::wstring& application, DWORD flags, HANDLE out,
                         HANDLE err) {
    End();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    const bool redirected = out || err;
    if (redirected) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
    }
    // CreateProcessW may write into the command line, so it gets the by-value copy. Handles are
    // inherited only when output is redirected.
    if (CreateProcessW(application.empty() ? nullptr : application.c_str(), &command[0], nullptr, nullptr,
                       redirected, flags, nullptr, nullptr, &startup, &process_))
        return true;
    process_ = PROCESS_INFORMATION{};
    return false;
}

DWORD ChildProcess::Wait(int timeoutMs) const {
    DWORD code = STILL_ACTIVE;
    if (Started() && WaitForSingleObject(process_.hProcess, DWORD(timeoutMs)) == WAIT_OBJECT_0)
        GetExitCodeProcess(process_.hProcess, &code);
    return code;
}

void ChildProcess::End(UINT code) {
    if (!Started()) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, code);
    // TerminateProcess returns before the process is gone, hence this wait of at most ten seconds.
    WaitForSingleObject(process_.hProcess, 10000);
    LetGo();
}

void ChildProcess::LetGo() {
    if (process_.hThread) CloseHandle(process_.hThread);
    if (process_.hProcess) CloseHandle(process_.hProcess);
    process_ = PROCESS_INFORMATION{};
}

} // namespace support
