#include "support/program_process.h"

#include <commctrl.h>

#include "support/dialog.h"
#include "support/ports.h"
#include "support/remote_list.h"
#include "support/text.h"
#include "support/wait.h"

namespace support {

ProgramProcess::ProgramProcess(const std::string& exe) {
    EmptyProgramEnds();
    std::wstring command = L"\"" + Widen(HostPath(exe)) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process_);
    if (started_)
        WaitUntil([this] {
            window_ = FindWindowW(L"#32770", L"Quarn-Interface");
            return window_ && IsWindowVisible(window_);
        });
}

ProgramProcess::~ProgramProcess() {
    if (!started_) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
    WaitForSingleObject(process_.hProcess, 10000);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
}

DWORD ProgramProcess::ExitCode(int timeoutMs) const {
    DWORD code = STILL_ACTIVE;
    if (started_ && WaitForSingleObject(process_.hProcess, DWORD(timeoutMs)) == WAIT_OBJECT_0)
        GetExitCodeProcess(process_.hProcess, &code);
    return code;
}

DWORD ProgramProcess::Close() const {
    PostMessageW(window_, WM_COMMAND, IDCANCEL, 0);
    return ExitCode();
}

std::wstring ProgramProcess::ItemText(int id) const {
    return WindowText(Item(id));
}

int ProgramProcess::RowCount(int id) const {
    return int(SendMessageW(Item(id), LVM_GETITEMCOUNT, 0, 0));
}

std::wstring ProgramProcess::CellText(int id, int row, int column) const {
    RemoteMemory memory(process_.hProcess, remoteBlockBytes);
    if (!memory.base) return L"<no memory>";
    std::wstring text;
    return RemoteCellText(memory, Item(id), row, column, &text) ? text : L"<unread>";
}

} // namespace support
