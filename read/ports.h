// quarn-read --list and --find: the computer's serial ports, and which of them a device of this
// kind answers on.
//   WriteListedPorts: every port of the Ports class with its friendly name; no port is opened.
//   FindDevices: greets every listed port but those of Bluetooth partners, or the ports given
//   (request.findPorts), once (the greeting byte, then the name on an answer) and writes what
//   each did; returns how many devices answered, -1 when the system lists no ports.
//   PortListed: 1 when the system lists COMnumber, 0 when not, -1 when it gives no list.
#pragma once
#include "output.h"

bool WriteListedPorts(Output* out);
int FindDevices(Output* out);
int PortListed(int number);
