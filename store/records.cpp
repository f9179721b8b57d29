/*
 * Defines the shared records, all zero until the program fills them.
 */
#include "records.h"

Settings settings;
wchar_t names[namesUnits];
WorkerControl worker;
HWND dialogWindow;
