// The Ports-class devices the port box lists: tests that need other ports remove the rig's and
// put them back afterwards.
#pragma once

namespace support {

// Removes every Ports-class device; false when some are still listed.
bool RemoveEveryPort();
// Leaves exactly the rig's COM1 and COM2 registered, as the rig lays them out.
bool RestoreRigPorts();

} // namespace support
