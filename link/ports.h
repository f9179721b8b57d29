// The serial ports present on the computer: the devices of the setup class Ports with a
// "PortName" of the form COMn, in the order the system enumerates them.
//   ListPorts: calls found for each; with friendly, also with the name the system gives the
//   device (such as "USB-SERIAL CH340 (COM5)", empty when it has none). False when the system
//   gave no device list.
//   ListPortKinds: the same with friendly names, also telling of each port whether its device was
//   enumerated by Bluetooth (a virtual port whose open may block while its partner is away).
#pragma once
#include <windows.h>

const int portNameUnits = 16;
const int friendlyNameUnits = 128;

typedef void PortFound(const wchar_t* name, int number, const wchar_t* friendlyName, void* context);

bool ListPorts(PortFound* found, void* context, bool friendly);

typedef void PortKindFound(const wchar_t* name, int number, const wchar_t* friendlyName, bool bluetooth,
                           void* context);

bool ListPortKinds(PortKindFound* found, void* context);
