#include "amt/hook_table.h"

// The hook entries are not filled yet: the platform keeps its own defaults.
VOID FillPlatformHookTable() {}
