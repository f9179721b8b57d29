// Text going out of the read-out: to its standard output or a file, as UTF-8 (to a console
// window as the characters themselves), through a buffer of fixed size. Main thread only.
#include "output.h"

#include <stdio.h>

Output standardOutput;

void OutputOpen(Output* out, HANDLE handle) {
    out->handle = handle;
    DWORD mode = 0;
    out->console = handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
    out->failed = !handle || handle == INVALID_HANDLE_VALUE;
    out->error = out->failed ? ERROR_INVALID_HANDLE : 0;
    out->length = 0;
    out->wrote = false;
}

static bool WriteAll(Output* out, const void* data, DWORD size, bool units) {
    const BYTE* at = static_cast<const BYTE*>(data);
    while (size > 0) {
        DWORD done = 0;
        BOOL written = units ? WriteConsoleW(out->handle, at, size / sizeof(wchar_t), &done, nullptr)
                             : WriteFile(out->handle, at, size, &done, nullptr);
        if (units) done *= sizeof(wchar_t);
        if (!written || done == 0) {
            out->failed = true;
            out->error = written ? ERROR_WRITE_FAULT : GetLastError();
            return false;
        }
        at += done;
        size -= done;
        out->wrote = true;
    }
    return true;
}

bool Flush(Output* out) {
    int units = out->length;
    // A pair's first half waits for its second: converted alone it would become a replacement
    // character.
    if (units > 0 && out->text[units - 1] >= 0xD800 && out->text[units - 1] <= 0xDBFF) --units;
    if (!out->failed && units > 0) {
        if (out->console) {
            WriteAll(out, out->text, DWORD(units) * sizeof(wchar_t), true);
        } else {
            // Every unit takes at most three bytes; a pair's four are two units' six.
            char bytes[outputUnits * 3];
            int size =
                WideCharToMultiByte(CP_UTF8, 0, out->text, units, bytes, sizeof bytes, nullptr, nullptr);
            if (size <= 0) {
                out->failed = true;
                out->error = GetLastError();
            } else {
                WriteAll(out, bytes, DWORD(size), false);
            }
        }
    }
    for (int i = units; i < out->length; ++i) out->text[i - units] = out->text[i];
    out->length -= units;
    return !out->failed;
}

void PutUnits(Output* out, const wchar_t* text, int units) {
    for (int i = 0; i < units; ++i) {
        if (out->length == outputUnits) Flush(out);
        out->text[out->length++] = text[i];
    }
}

void Put(Output* out, const wchar_t* text) {
    int units = 0;
    while (text[units]) ++units;
    PutUnits(out, text, units);
}

void PutNumber(Output* out, unsigned value) {
    wchar_t number[16];
    _snwprintf(number, 16, L"%u", value);
    number[15] = 0;
    Put(out, number);
}

bool FileBegin(FileOutput* file, const wchar_t* target, DWORD* error) {
    file->target = target;
    // A file of the temporary's name that is there already is someone's: the next name is tried.
    for (unsigned n = 0; n < 100; ++n) {
        if (n == 0)
            _snwprintf(file->temporary, filePathUnits, L"%s.tmp", target);
        else
            _snwprintf(file->temporary, filePathUnits, L"%s.%u.tmp", target, n);
        file->temporary[filePathUnits - 1] = 0;
        file->handle = CreateFileW(file->temporary, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file->handle != INVALID_HANDLE_VALUE) return true;
        *error = GetLastError();
        if (*error != ERROR_FILE_EXISTS && *error != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

bool FileCommit(FileOutput* file, DWORD* error) {
    if (file->handle == INVALID_HANDLE_VALUE) return false;
    bool closed = CloseHandle(file->handle);
    file->handle = INVALID_HANDLE_VALUE;
    if (!closed || !MoveFileExW(file->temporary, file->target, MOVEFILE_REPLACE_EXISTING)) {
        *error = GetLastError();
        DeleteFileW(file->temporary);
        return false;
    }
    return true;
}

void FileDrop(FileOutput* file) {
    if (file->handle == INVALID_HANDLE_VALUE) return;
    CloseHandle(file->handle);
    file->handle = INVALID_HANDLE_VALUE;
    DeleteFileW(file->temporary);
}

bool ReaderGone(DWORD error) {
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}
