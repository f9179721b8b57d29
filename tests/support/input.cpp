#include "support/input.h"

namespace support {

void Pause(int ms) {
    Sleep(ms);
}

void MoveTo(POINT screen) {
    // Six checks 15 ms apart must all find the pointer in place, about 90 ms. After 40 attempts it
    // goes on regardless.
    for (int attempt = 0; attempt < 40; ++attempt) {
        SetCursorPos(screen.x, screen.y);
        int held = 0;
        for (; held < 6; ++held) {
            Sleep(15);
            POINT now = {};
            GetCursorPos(&now);
            if (now.x != screen.x || now.y != screen.y) break;
        }
        if (held == 6) break;
    }
    Pause();
}

static void Button(DWORD flags) {
    INPUT in = {};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    SendInput(1, &in, sizeof in);
    Pause();
}

void Press() {
    Button(MOUSEEVENTF_LEFTDOWN);
}

void Release() {
    Button(MOUSEEVENTF_LEFTUP);
}

void Click(POINT screen) {
    MoveTo(screen);
    Press();
    Release();
}

void DoubleClick(POINT screen) {
    MoveTo(screen);
    INPUT in[4] = {};
    for (int i = 0; i < 4; ++i) {
        in[i].type = INPUT_MOUSE;
        in[i].mi.dwFlags = i % 2 ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_LEFTDOWN;
    }
    // Down, up, down, up go in one call, so no pause can exceed the double-click time.
    SendInput(4, in, sizeof in[0]);
    Pause(100);
}

void Key(WORD vk) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof in[0]);
    Pause();
}

void Chord(WORD modifier, WORD vk) {
    INPUT in[4] = {};
    for (INPUT& i : in) i.type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[3].ki.wVk = modifier;
    in[1].ki.wVk = in[2].ki.wVk = vk;
    in[2].ki.dwFlags = in[3].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(4, in, sizeof in[0]);
    Pause();
}

void Type(const char* keys) {
    // Letter keys have the capitals' codes: 'a' is 97, less 32 is 65, the A key. Shift is not
    // pressed.
    for (const char* k = keys; *k; ++k) Key(WORD(*k >= 'a' && *k <= 'z' ? *k - 32 : *k));
}

POINT ToScreen(HWND window, int x, int y) {
    POINT p = {x, y};
    ClientToScreen(window, &p);
    return p;
}

} // namespace support
