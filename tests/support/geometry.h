// Window geometry for tests: rectangles and placements as the system reports them, and text of a
// rectangle for a failure message.
#pragma once
#include <windows.h>

#include <string>

namespace support {

RECT WindowRect(HWND window);
RECT ClientRect(HWND window);
bool SameRect(const RECT& a, const RECT& b);
inline int Width(const RECT& r) {
    return r.right - r.left;
}
inline int Height(const RECT& r) {
    return r.bottom - r.top;
}
// "(left,top)-(right,bottom)".
std::string RectText(const RECT& r);
WINDOWPLACEMENT Placement(HWND window);
// Template 1 as the system lays it out with a procedure that moves nothing: the start-up place
// of a first run.
RECT TemplateRect();

} // namespace support
