// The process-wide records that more than one subsystem touches. Each field says which thread
// writes it and when; there are no locks, the wait for the worker's end orders every hand-over.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "../res/resource.h"

#pragma pack(push, 1)
// Stored as the "config" value, byte for byte: keep the layout, earlier runs wrote it.
struct Settings {
    int16_t left; // normal (restored) rectangle of the dialog
    int16_t top;
    int16_t right;
    int16_t bottom;
    int8_t showCmd;
    uint8_t port; // port number minus one, COM1 is 0
    int16_t splitter;
    uint8_t paramWidths[4]; // column widths in pixels, 0 is the default width
    uint8_t valueWidths[2];
};
#pragma pack(pop)
static_assert(sizeof(Settings) == 18, "the stored record is 18 bytes");
static_assert(offsetof(Settings, showCmd) == 8 && offsetof(Settings, port) == 9, "record layout");
static_assert(offsetof(Settings, splitter) == 10 && offsetof(Settings, paramWidths) == 12, "record layout");
static_assert(offsetof(Settings, valueWidths) == 16, "record layout");

// Loaded and saved by the UI thread; the worker only reads port when it opens the line.
extern Settings settings;

// Row labels of one device as a multi-string: NUL-terminated strings ended by an empty one.
const int namesUnits = 4096;
// Written by the worker while it reads the device's name; rebuilt from the tables by the UI
// thread only after the worker has ended, so the two never touch it at the same time.
extern wchar_t names[namesUnits];

// How a connection takes a greeting that is not answered rightly: the port the user picked is
// tried once (a beep when it fails); a port that came back is greeted again for a while, quietly,
// since its device may still be powering up.
enum GreetingKind : uint8_t { greetPicked, greetReturned };

struct WorkerControl {
    HANDLE stopEvent;    // manual reset; set by the UI thread, polled by the worker
    HANDLE removedEvent; // manual reset; set by the UI thread when the port left the device list
    HANDLE thread;
    DWORD threadId;
    DWORD number;     // counts the connections from 1: names the one a notice comes from
    uint8_t greeting; // a GreetingKind; set by the UI thread before ConnectionStart
};
// Written by the UI thread in ConnectionStart and ConnectionStop only.
extern WorkerControl worker;

// Set by the UI thread first thing at start-up; read by the worker to reach the controls.
extern HWND dialogWindow;
