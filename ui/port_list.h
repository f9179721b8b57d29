// The port box: the serial ports present on the computer, the stored one selected.
//   FillPortList: empties the box and fills it; item data is the port number minus one.
#pragma once
#include "../store/records.h"

void FillPortList(HWND box);
