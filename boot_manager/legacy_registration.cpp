/*
 * Forwards the two routines to their separate setters, boot routine first.
 */
#include "boot_manager/legacy_registration.h"

VOID RegisterLegacyBootRoutines(LEGACY_BOOT_ROUTINE Boot, POST_REFRESH_ROUTINE Refresh) {
  SetLegacyBootRoutine(Boot);
  SetPostRefreshRoutine(Refresh);
}
