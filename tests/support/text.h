// Text conversions for tests: bytes of the device as UTF-16 units, units for failure messages,
// and a build path as the Windows side sees it.
#pragma once
#include <string>

namespace support {

// Each byte as the unit of the same value (Latin-1), as the program shows the device's units.
std::wstring Widen(const std::string& bytes);
// What the device name field shows for the units a name transfer fetched: a first unit below 32
// is a length, which cuts the name after it when that leaves fewer units; a unit 0 ends it.
std::wstring ShownName(const std::string& units);
// Printable ASCII as it is, every other unit as \uXXXX: for failure messages.
std::string Narrow(const std::wstring& text);
// A file's bytes, read while others may write it; empty when it cannot be opened.
std::string ReadWhole(const std::wstring& path);
// A Unix path of the build machine as Windows programs under Wine see it (drive Z:, backslashes);
// any other path unchanged but for its slashes.
std::string HostPath(const std::string& path);

} // namespace support
