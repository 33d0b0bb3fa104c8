#include "recovery/os_recovery.h"

// Nothing is searched yet: no recovery environment is ever available.
BOOLEAN IsOsRecoveryAvailable() { return FALSE; }

VOID StartOsRecovery() {}
