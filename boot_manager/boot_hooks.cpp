#include "boot_manager/boot_hooks.h"

#include "platform/driver_state.h"

DRIVER_STATE BootHooks gBootHooks;

VOID RegisterBootHooks(const BootHooks &Hooks) { gBootHooks = Hooks; }

const BootHooks &RegisteredBootHooks() { return gBootHooks; }
