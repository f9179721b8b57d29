// A child process of a test or the benchmark, started from a command line: ended by force if it
// is still running when its owner goes, unless let go.
#pragma once
#include <windows.h>

#include <string>

namespace support {

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Starts command. application names the executable where the command's first word would not
    // find it (empty: that word). With out and err, its standard output and error go to those
    // handles (inherited for it; the input stays this process's). False when it did not start.
    bool Start(std::wstring command, const std::wstring& application = L"", DWORD flags = 0,
               HANDLE out = nullptr, HANDLE err = nullptr);
    bool Started() const { return process_.hProcess != nullptr; }
    HANDLE Handle() const { return process_.hProcess; }
    DWORD Id() const { return process_.dwProcessId; }
    // The exit code once it has ended, or STILL_ACTIVE after timeoutMs.
    DWORD Wait(int timeoutMs) const;
    // Ends it by force unless it has ended, waits for it and closes its handles.
    void End(UINT code = 99);
    // Closes its handles and leaves it running.
    void LetGo();

  private:
    PROCESS_INFORMATION process_ = {};
};

} // namespace support
