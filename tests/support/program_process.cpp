/*
 * Starts the executable as a child process, finds its dialog by class and title, and reads the
 * controls by window messages, with a block of that process's memory for cell texts.
 */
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
    if (process_.Start(L"\"" + Widen(HostPath(exe)) + L"\""))
        WaitUntil([this] {
            // Each poll stores what it found, so after a timeout window_ may be null or a window
            // not yet visible.
            window_ = FindWindowW(L"#32770", L"Quarn-Interface");
            return window_ && IsWindowVisible(window_);
        });
}

DWORD ProgramProcess::ExitCode(int timeoutMs) const {
    return process_.Wait(timeoutMs);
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
    RemoteMemory memory(process_.Handle(), remoteBlockBytes);
    if (!memory.base) return L"<no memory>";
    std::wstring text;
    // The marker texts keep a failed read from passing for an empty cell.
    return RemoteCellText(memory, Item(id), row, column, &text) ? text : L"<unread>";
}

} // namespace support
