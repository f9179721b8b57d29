#include "support/ports.h"

#include "portreg.h"

namespace support {

bool RemoveEveryPort() {
    // Under Wine a removal can leave the device listed once more; a few rounds take them all.
    for (int round = 0; round < 50 && RemoveAllPorts() > 0; ++round) {
    }
    return ListPorts().empty();
}

bool RestoreRigPorts() {
    return RemoveEveryPort() && RegisterPort(L"COM1") && RegisterPort(L"COM2");
}

} // namespace support
