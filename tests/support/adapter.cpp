/*
 * Replaces chosen kernel32 calls of the program under test, so that a test can make a COM port
 * vanish, come back, refuse an open or delay it while the real port stays in place. The hook
 * functions are free functions, so both classes steer them through atomics shared by the whole
 * file, and each class keeps its hooks for its lifetime. While a fault is set, a matching call
 * gets a made-up result or a wait; other calls go on to the saved originals. PulledAdapter also
 * edits the Ports class and can notify a window.
 */
#include "support/adapter.h"

#include <dbt.h>

#include <cwchar>

#include "link/serial.h"
#include "portreg.h"

namespace support {

namespace {

std::atomic<bool> out{false}, stillListed{false}, unreported{false};
// outAt is the write count at which the adapter goes out; 0 means no pull is planned.
std::atomic<size_t> writes{0}, outAt{0}, refusedOpens{0}, noLineAsks{0}, noLineWrites{0};
// The last handle COM1 opened as no serial line, and the last one it opened as its line: the
// program may hold a handle of another port meanwhile (a port tried in place of COM1).
std::atomic<HANDLE> noLine{nullptr}, com1{nullptr};
decltype(&WriteFile) realWriteFile;
decltype(&ReadFile) realReadFile;
decltype(&CreateFileW) realCreateFileW;
decltype(&GetCommState) realGetCommState;

// The program's handle, while it is one of COM1.
bool OnCom1(HANDLE file) {
    // portHandle alone may belong to another port, and com1 alone may be a handle the program does
    // not use, so both must match.
    return file && file == portHandle && file == com1;
}

BOOL WINAPI AdapterWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                             LPOVERLAPPED overlapped) {
    if (file && file == noLine) ++noLineWrites;
    if (OnCom1(file)) {
        size_t n = ++writes;
        // The write that reaches the mark is itself lost: after 5 writes OutAtWrite(1) sets outAt
        // to 6, and the next write counts as 6 and sets out before the checks below.
        if (outAt && n >= outAt) out = true;
        if (out && unreported) {
            // Completed with nothing written, as some drivers let a write end once the adapter
            // is gone.
            if (written) *written = 0;
            // Internal 0 is a success status and InternalHigh the byte count, so
            // GetOverlappedResult reports a finished transfer of 0 bytes.
            if (overlapped) overlapped->InternalHigh = 0, overlapped->Internal = 0;
            if (overlapped && overlapped->hEvent) SetEvent(overlapped->hEvent);
            return TRUE;
        }
        if (out) {
            SetLastError(ERROR_NOT_READY);
            return FALSE;
        }
    }
    return realWriteFile(file, data, size, written, overlapped);
}

BOOL WINAPI AdapterReadFile(HANDLE file, LPVOID data, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    if (out && unreported && OnCom1(file)) {
        if (read) *read = 0;
        if (overlapped) overlapped->InternalHigh = 0, overlapped->Internal = 0;
        if (overlapped && overlapped->hEvent) SetEvent(overlapped->hEvent);
        return TRUE;
    }
    if (out && OnCom1(file)) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    return realReadFile(file, data, size, read, overlapped);
}

HANDLE WINAPI AdapterCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE templateFile) {
    // Tested before the plain refusal, since out is set in this state too. NUL gives a valid
    // handle that is no serial line, and with flags 0 it is not overlapped.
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
    HANDLE opened = realCreateFileW(path, access, share, security, disposition, flags, templateFile);
    // Windows reuses the values of closed handles. When another file gets the value held in com1,
    // com1 is cleared, or OnCom1 could take that file for COM1.
    if (path && wcscmp(path, L"\\\\.\\COM1") == 0)
        com1 = opened;
    else if (opened == com1)
        com1 = nullptr;
    return opened;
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
    out = stillListed = unreported = false;
    noLine = com1 = nullptr;
    writes = outAt = refusedOpens = noLineAsks = noLineWrites = 0;
    realWriteFile = reinterpret_cast<decltype(&WriteFile)>(writes_.Original());
    realReadFile = reinterpret_cast<decltype(&ReadFile)>(reads_.Original());
    realCreateFileW = reinterpret_cast<decltype(&CreateFileW)>(opens_.Original());
    realGetCommState = reinterpret_cast<decltype(&GetCommState)>(lineStates_.Original());
}

PulledAdapter::~PulledAdapter() {
    // The hook members are destroyed after this body, so COM1 is listed again before the hooks go.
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
    // Set before the port leaves the class, so an open during the removal already meets the pulled
    // adapter. The loop ends when RemovePort returns false, or after 50 calls.
    out = true;
    // Under Wine a removal can leave the device listed once more.
    for (int round = 0; round < 50 && RemovePort(L"COM1"); ++round) {
    }
    if (dialog) TellDevicesChanged(dialog);
}

void PulledAdapter::PullUnreported(HWND dialog) {
    // Set before out, so that no write in between fails with ERROR_NOT_READY.
    unreported = true;
    Pull(dialog);
}

void PulledAdapter::PullStillListed() {
    // Set before out, because with out alone an open would be refused and counted in refusedOpens.
    stillListed = true;
    out = true;
}

void PulledAdapter::PlugBack(HWND dialog) {
    bool listed = false;
    for (const std::wstring& port : ListPorts()) listed = listed || port == L"COM1";
    // After PullStillListed the port never left the class, so it is registered only when missing.
    if (!listed) RegisterPort(L"COM1");
    // Cleared before out: writes keeps its count, so a mark already reached would pull the adapter
    // again at the next write.
    outAt = 0;
    out = stillListed = unreported = false;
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

size_t PulledAdapter::NoLineWrites() const {
    return noLineWrites;
}

namespace {

wchar_t openedPath[32];
std::atomic<DWORD> refusal{0}, delayMs{0};
std::atomic<bool> refuseOnce{false}, folder{false};
std::atomic<size_t> portOpens{0};
decltype(&CreateFileW) nextCreateFileW;
decltype(&GetFileAttributesW) nextGetFileAttributesW;

bool ThePort(LPCWSTR path) {
    return path && wcscmp(path, openedPath) == 0;
}

HANDLE WINAPI RefusingCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
    // The program opens its ports overlapped; the tests' own opens (draining a queue) are not.
    if (ThePort(path) && (flags & FILE_FLAG_OVERLAPPED)) {
        // Counted before the wait and the refusal, so Count includes opens that fail. The refusal
        // is read after the wait, so one set meanwhile still applies.
        ++portOpens;
        if (delayMs) Sleep(delayMs);
        if (DWORD error = refusal) {
            if (refuseOnce) refusal = 0;
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
    }
    return nextCreateFileW(path, access, share, security, disposition, flags, templateFile);
}

DWORD WINAPI FolderGetFileAttributesW(LPCWSTR path) {
    if (folder && ThePort(path)) return FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL;
    return nextGetFileAttributesW(path);
}

} // namespace

PortOpens::PortOpens(const wchar_t* port)
    : opens_("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&RefusingCreateFileW)),
      attributes_("kernel32.dll", "GetFileAttributesW", reinterpret_cast<void*>(&FolderGetFileAttributesW)) {
    wcscpy(openedPath, L"\\\\.\\");
    // At most 16 characters follow the 4 of the prefix, so with the terminator 21 of the 32 places
    // are used.
    wcsncat(openedPath, port, 16);
    refusal = delayMs = 0;
    refuseOnce = folder = false;
    portOpens = 0;
    nextCreateFileW = reinterpret_cast<decltype(&CreateFileW)>(opens_.Original());
    nextGetFileAttributesW = reinterpret_cast<decltype(&GetFileAttributesW)>(attributes_.Original());
}

PortOpens::~PortOpens() {
    refusal = delayMs = 0;
}

bool PortOpens::Installed() const {
    return opens_.Installed() && attributes_.Installed();
}

void PortOpens::Refuse(DWORD error) {
    // Cleared first, so that an open meeting the new error does not use it up.
    refuseOnce = false;
    refusal = error;
}

void PortOpens::RefuseOnce(DWORD error) {
    refuseOnce = true;
    refusal = error;
}

void PortOpens::Delay(DWORD ms) {
    delayMs = ms;
}

void PortOpens::LeadToFolder(bool leads) {
    folder = leads;
}

size_t PortOpens::Count() const {
    return portOpens;
}

void TellDevicesChanged(HWND dialog) {
    // SendMessageW returns only after the window procedure has run. This event names no device, so
    // the receiver has to look up what changed.
    SendMessageW(dialog, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
}

} // namespace support
