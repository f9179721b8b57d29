/*
 * Makes COM1 fail under the running program as if its adapter had been unplugged, and brings it
 * back. Four kernel32 functions are replaced by versions that look at flags shared across this
 * file and otherwise pass the call on to the originals. Pulling sets the flags at once or at a
 * chosen write, and plugging back clears them. Since the flags belong to the file and construction
 * resets them, only one PulledAdapter can be in use at a time.
 */
#include "support/adapter.h"

#include <dbt.h>

#include <cwchar>

#include "link/serial.h"
#include "portreg.h"

namespace support {

namespace {

std::atomic<bool> out{false}, stillListed{false};
// An outAt of 0 means that no cut is planned.
std::atomic<size_t> writes{0}, outAt{0}, refusedOpens{0}, noLineAsks{0};
// The last handle COM1 opened as no serial line.
std::atomic<HANDLE> noLine{nullptr};
decltype(&WriteFile) realWriteFile;
decltype(&ReadFile) realReadFile;
decltype(&CreateFileW) realCreateFileW;
decltype(&GetCommState) realGetCommState;

// The program's handle, while it is one of COM1.
bool OnCom1(HANDLE file) {
    // Port 0 in the settings is COM1. The null check keeps a null handle from matching while the
    // port is closed.
    return file && file == portHandle && settings.port == 0;
}

BOOL WINAPI AdapterWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                             LPOVERLAPPED overlapped) {
    if (OnCom1(file)) {
        size_t n = ++writes;
        // After five writes, OutAtWrite(2) sets outAt to 7: the sixth write passes, the seventh
        // fails. Refused writes are counted too.
        if (outAt && n >= outAt) out = true;
        if (out) {
            SetLastError(ERROR_NOT_READY);
            return FALSE;
        }
    }
    return realWriteFile(file, data, size, written, overlapped);
}

BOOL WINAPI AdapterReadFile(HANDLE file, LPVOID data, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    if (out && OnCom1(file)) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    return realReadFile(file, data, size, read, overlapped);
}

HANDLE WINAPI AdapterCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE templateFile) {
    // Must come before the refusal below, which would otherwise catch this open too. NUL opens
    // successfully but has no line settings.
    if (out && stillListed && path && wcscmp(path, L"\\\\.\\COM1") == 0) {
        HANDLE opened = realCreateFileW(L"NUL", access, share, security, OPEN_EXISTING, 0, templateFile);
        noLine = opened;
        return opened;
    }
    if (out && path && wcscmp(path, L"\\\\.\\COM1") == 0) {
        ++refusedOpens;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return realCreateFileW(path, access, share, security, disposition, flags, templateFile);
}

BOOL WINAPI AdapterGetCommState(HANDLE file, LPDCB line) {
    if (file && file == noLine) {
        ++noLineAsks;
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    return realGetCommState(file, line);
}

} // namespace

PulledAdapter::PulledAdapter()
    : writes_("kernel32.dll", "WriteFile", reinterpret_cast<void*>(&AdapterWriteFile)),
      reads_("kernel32.dll", "ReadFile", reinterpret_cast<void*>(&AdapterReadFile)),
      opens_("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&AdapterCreateFileW)),
      lineStates_("kernel32.dll", "GetCommState", reinterpret_cast<void*>(&AdapterGetCommState)) {
    out = stillListed = false;
    noLine = nullptr;
    writes = outAt = refusedOpens = noLineAsks = 0;
    realWriteFile = reinterpret_cast<decltype(&WriteFile)>(writes_.Original());
    realReadFile = reinterpret_cast<decltype(&ReadFile)>(reads_.Original());
    realCreateFileW = reinterpret_cast<decltype(&CreateFileW)>(opens_.Original());
    realGetCommState = reinterpret_cast<decltype(&GetCommState)>(lineStates_.Original());
}

PulledAdapter::~PulledAdapter() {
    // Restores the port's registration for later tests, without notifying a window.
    PlugBack(nullptr);
}

bool PulledAdapter::Installed() const {
    return writes_.Installed() && reads_.Installed() && opens_.Installed() && lineStates_.Installed();
}

void PulledAdapter::OutAtWrite(size_t n) {
    outAt = writes + n;
}

bool PulledAdapter::Out() const {
    return out;
}

void PulledAdapter::Pull(HWND dialog) {
    // Set first, so the port is already dead when the dialog hears of the change.
    out = true;
    // Under Wine a removal can leave the device listed once more.
    for (int round = 0; round < 50 && RemovePort(L"COM1"); ++round) {
    }
    if (dialog) TellDevicesChanged(dialog);
}

void PulledAdapter::PullStillListed() {
    // Set before out, so an open on another thread in between is not refused as not found.
    stillListed = true;
    out = true;
}

void PulledAdapter::PlugBack(HWND dialog) {
    bool listed = false;
    for (const std::wstring& port : ListPorts()) listed = listed || port == L"COM1";
    // Only when missing: after PullStillListed the port was never removed.
    if (!listed) RegisterPort(L"COM1");
    outAt = 0;
    out = stillListed = false;
    noLine = nullptr;
    if (dialog) TellDevicesChanged(dialog);
}

size_t PulledAdapter::Writes() const {
    return writes;
}

size_t PulledAdapter::RefusedOpens() const {
    return refusedOpens;
}

size_t PulledAdapter::NoLineAsks() const {
    return noLineAsks;
}

void TellDevicesChanged(HWND dialog) {
    // Returns only after the dialog has handled the message, so a test can check the result at
    // once.
    SendMessageW(dialog, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
}

} // namespace support
