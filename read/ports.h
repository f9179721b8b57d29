// quarn-read --list and --find: the computer's serial ports, and which of them a device of this
// kind answers on.
//   WriteListedPorts: every port of the Ports class with its friendly name; no port is opened.
//   FindDevices: greets every listed port once (the handshake, then the name) and writes what
//   answered; returns how many devices did.
#pragma once
#include "output.h"

bool WriteListedPorts(Output* out);
int FindDevices(Output* out);
