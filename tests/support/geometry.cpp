/*
 * Wraps the system's geometry calls so that they return values. Rectangles and placements start
 * zeroed, so a failed call yields zeros. TemplateRect measures a dialog of its own and leaves
 * dialogWindow alone.
 */
#include "support/geometry.h"

#include "res/resource.h"
#include "support/dialog.h"

namespace support {

RECT WindowRect(HWND window) {
    RECT r = {};
    GetWindowRect(window, &r);
    return r;
}

RECT ClientRect(HWND window) {
    RECT r = {};
    GetClientRect(window, &r);
    return r;
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string RectText(const RECT& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) +
           "," + std::to_string(r.bottom) + ")";
}

WINDOWPLACEMENT Placement(HWND window) {
    WINDOWPLACEMENT placement = {};
    // GetWindowPlacement needs the length set beforehand.
    placement.length = sizeof placement;
    GetWindowPlacement(window, &placement);
    return placement;
}

RECT TemplateRect() {
    HWND window = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr,
                                     QuietDialogProc, 0);
    // Measured before the window is destroyed; if none was created, the rectangle is all zeros.
    RECT r = WindowRect(window);
    if (window) DestroyWindow(window);
    return r;
}

} // namespace support
