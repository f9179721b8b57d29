// Registers serial ports as Ports-class devices with a "PortName", the way a port driver would,
// so that SetupAPI lists them. Used by the rig for the cable ends and by tests for odd names.
#pragma once
#include <string>
#include <vector>

// Adds one ROOT\PORTS\NNNN device (or one of the instance path given, as another enumerator's)
// whose hardware key holds PortName = name, with the friendly name an adapter's driver gives it
// (none when empty). False on failure.
bool RegisterPort(const std::wstring& name, const std::wstring& friendlyName = L"",
                  const std::wstring& instance = L"");
// Removes the first present Ports-class device whose PortName is name, as unplugging its adapter
// would. False when there is none or the removal fails.
bool RemovePort(const std::wstring& name);
// Removes every Ports-class device, present or not. Returns how many were removed.
int RemoveAllPorts();
// The PortName of every present Ports-class device, in enumeration order.
std::vector<std::wstring> ListPorts();
// The friendly name of the first present Ports-class device whose PortName is name; empty when it
// has none or there is no such device.
std::wstring PortFriendlyName(const std::wstring& name);
