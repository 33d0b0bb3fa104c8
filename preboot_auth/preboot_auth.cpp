#include "preboot_auth/preboot_auth.h"

// No pre-boot authentication application is launched yet: the step is a
// place in the boot order only.
VOID RunPrebootAuthentication() {}
