// The Ports-class devices the port box lists: tests that need other ports remove the rig's and
// put them back afterwards.
#pragma once

namespace support {

// Removes every Ports-class device; false when some are still listed.
bool RemoveEveryPort();
// Leaves exactly the rig's COM1 and COM2 registered, as the rig lays them out.
bool RestoreRigPorts();
// Empties the queues of the program's ends of both cables (COM1, COM2). A late answer, one that
// came after its read had timed out, waits there after its connection closed the port; the
// program drops it when it opens the port, but a test that opens the port itself would read it.
// A busy machine makes such answers now and then: every start of the program begins with this.
void EmptyProgramEnds();
// Empties both cables: the program's ends as above, and what is still on its way to the device's
// ends (COM21, COM22), which a device started next would take for requests. Only while no device
// runs: Wine lets a second handle open a port, and it would read what the device is sent.
void EmptyCableQueues();
// Reads a port until at least `bytes` have come or ceilingMs has passed, and then until it stays
// quiet for a moment; the count read, or -1 when the port cannot be opened.
long long DrainPort(const wchar_t* port, long long bytes, int ceilingMs);

} // namespace support
