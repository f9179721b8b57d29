// The Ports-class devices the port box lists: tests that need other ports remove the rig's and
// put them back afterwards.
#pragma once

namespace support {

// Removes every Ports-class device; false when some are still listed.
bool RemoveEveryPort();
// Leaves exactly the rig's COM1 and COM2 registered, as the rig lays them out.
bool RestoreRigPorts();
// Empties both cables: the queues of the program's ends (COM1, COM2), where an answer that came
// after a connection had closed its port waits (nothing purges it) and would be the next
// connection's handshake answer, and what is still on its way to the device's ends (COM21,
// COM22), which a device started next would take for requests. A device end that a running
// device holds is left to it.
void EmptyCableQueues();
// Reads the device's end of a cable until at least `bytes` have come or ceilingMs has passed, and
// then until it stays quiet for a moment; the count read, or -1 when the port cannot be opened.
long long DrainDeviceEnd(const wchar_t* port, long long bytes, int ceilingMs);

} // namespace support
