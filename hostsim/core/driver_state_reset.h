// Puts the driver's globals back to the values they had when the process
// was loaded, as loading a fresh driver image on the next boot does.
#ifndef AMTBOOT_HOSTSIM_CORE_DRIVER_STATE_RESET_H
#define AMTBOOT_HOSTSIM_CORE_DRIVER_STATE_RESET_H

#include <cstddef>

namespace hostsim {

// Copies the load-time snapshot of the driver's state section back over it.
void RestoreDriverState();

// Size in bytes of the driver's state section.
size_t DriverStateSize();

}  // namespace hostsim

#endif
