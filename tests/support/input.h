// Real mouse and keyboard input (SendInput, SetCursorPos) in small steps, each followed by a
// short pause so that the receiving thread sees every one. Give it from a thread that is not
// the one of the window it is meant for (see Drive in support/panes_dialog.h): sizing a frame
// runs a modal loop on the window's thread.
#pragma once
#include <windows.h>

namespace support {

// The pause between two steps of input.
void Pause(int ms = 40);
// Puts the pointer at a screen point and waits until it stays there. Under Wine the pointer
// warp comes back from the X server later as a motion of its own, which can put the cursor back
// where it was after a newer SetCursorPos; so the position is set again until it holds for a
// while, and a click never lands where the previous step left the pointer.
void MoveTo(POINT screen);
void Press();
void Release();
void Click(POINT screen);
void DoubleClick(POINT screen);
// Presses and releases a virtual key.
void Key(WORD vk);
// A key pressed while a modifier is held (VK_MENU for Alt).
void Chord(WORD modifier, WORD vk);
// Types letters, digits and the like as their keys (lower-case letters as their keys).
void Type(const char* keys);
// A point of a window's client area in screen coordinates.
POINT ToScreen(HWND window, int x, int y);

} // namespace support
