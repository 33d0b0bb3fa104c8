#include "boot_manager/legacy_registration.h"

// Neither the legacy boot nor the legacy option refresh exists yet, so
// nothing is registered and the boot manager keeps to UEFI options.
VOID RegisterLegacyBootRoutines() {}
