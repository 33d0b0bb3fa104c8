/*
 * Publishes the driver's two boot menu entries through one shared helper; the callers differ only
 * in the protocol GUID, string identifier and action they pass, and the actions themselves live
 * with the hot keys.
 */
#include "amt/menu_entries.h"

#include "amt/hot_keys.h"
#include "platform/amt/driver_guid.h"
#include "platform/amt/menu_entry.h"
#include "platform/firmware.h"
#include "support/pool.h"
#include "support/status.h"

namespace {

[[nodiscard]] EFI_STATUS InstallMenuEntry(const EFI_GUID *Protocol, EFI_STRING_ID StringId, MENU_ENTRY_ACTION Action) {
  MenuEntry *entry = (MenuEntry *)PoolAllocZeroed(sizeof(MenuEntry));
  RETURN_STATUS_IF(entry == nullptr, EFI_OUT_OF_RESOURCES);
  entry->StringId = StringId;
  entry->PackageListGuid = &gAmtBootDriverGuid;
  entry->Action = Action;
  entry->Enabled = TRUE;
  // A null handle makes the firmware create a new one, so the two entries never share a handle.
  // The interface installed is the pool record itself, not a copy.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = BS()->InstallProtocolInterface(&handle, Protocol, EFI_NATIVE_INTERFACE, entry);
  // Once installed the record stays for the boot: the platform's boot menu
  // reads it. Not installed, nobody else holds it.
  if (EFI_ERROR(status)) PoolFree(entry);
  return status;
}

}  // namespace

EFI_STATUS InstallCiraMenuEntry() {
  return InstallMenuEntry(&gCiraMenuEntryProtocolGuid, MENU_ENTRY_STRING_CIRA, RequestCira);
}

EFI_STATUS InstallMebxMenuEntry() {
  return InstallMenuEntry(&gMebxMenuEntryProtocolGuid, MENU_ENTRY_STRING_MEBX, RequestMebx);
}
