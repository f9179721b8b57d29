// The Ports class of the system's devices, kept as a port driver keeps it: a ROOT\PORTS\NNNN
// device with a "PortName" in its hardware key for every serial port, so that SetupAPI lists it.
// Used by quarn-portreg.exe, which the Linux launchers run, and by the tests' helpers.
#pragma once

const int portDeviceNameUnits = 64;
const int portDeviceFriendlyUnits = 256;

// Adds one device whose PortName is name, with friendlyName as the friendly name an adapter's
// driver gives it (none when empty), as ROOT\PORTS\NNNN or, when instance is not empty, under that
// instance path (another enumerator's). False on failure.
bool AddPortDevice(const wchar_t* name, const wchar_t* friendlyName, const wchar_t* instance = L"");
// Removes the first present device whose PortName is name, as unplugging its adapter would.
// False when there is none or the removal fails.
bool RemovePortDevice(const wchar_t* name);
// Removes every device of the class, present or not; how many were removed.
int RemoveEveryPortDevice();
// The PortName of every present device, in the order the system lists them, into names (room
// entries); how many there are (more than room when some did not fit).
int ListPortDevices(wchar_t (*names)[portDeviceNameUnits], int room);
// The friendly name of the first present device whose PortName is name into friendly (units
// wide); empty when it has none or there is no such device.
void PortDeviceFriendlyName(const wchar_t* name, wchar_t* friendly, int units);
