#include "boot_manager/memory_type_info.h"

#include "platform/amt/pcd_tokens.h"
#include "platform/firmware.h"
#include "platform/pi/hob.h"
#include "platform/pi/memory_type_information.h"
#include "platform/unaligned.h"
#include "services/core_services.h"
#include "services/platform_services.h"
#include "services/variables.h"
#include "support/status.h"

namespace {

// The variable is what the next boot reserves from; it is no runtime
// business.
constexpr UINT32 kVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The smallest reservation worth keeping for a type that is used at all.
constexpr UINT32 kMinimumPages = 4;

// The boot mode of the hand-off information table at the start of the HOB
// list; FALSE when there is no list or it does not begin with one.
BOOLEAN ReadBootMode(EFI_BOOT_MODE *Mode) {
  const EFI_HOB_GENERIC_HEADER *first = (const EFI_HOB_GENERIC_HEADER *)HobList();
  if (first == nullptr || first->HobType != EFI_HOB_TYPE_HANDOFF ||
      first->HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return FALSE;
  }
  *Mode = ((const EFI_HOB_HANDOFF_INFO_TABLE *)first)->BootMode;
  return TRUE;
}

BOOLEAN VariableExists() {
  UINTN size = 0;
  EFI_STATUS status = RS()->GetVariable((CHAR16 *)EFI_MEMORY_TYPE_INFORMATION_VARIABLE_NAME,
                                        (EFI_GUID *)&gEfiMemoryTypeInformationGuid, nullptr, &size, nullptr);
  return status == EFI_BUFFER_TOO_SMALL;
}

// The pages this boot used of Type, from the configuration table (ended by
// its EfiMaxMemoryType entry).
BOOLEAN PagesUsed(const EFI_MEMORY_TYPE_INFORMATION *Table, UINT32 Type, UINT32 *Pages) {
  for (const EFI_MEMORY_TYPE_INFORMATION *entry = Table; entry->Type != EfiMaxMemoryType; ++entry) {
    if (entry->Type == Type) {
      *Pages = entry->NumberOfPages;
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

UINT32 NextMemoryTypeReservation(UINT32 Previous, UINT32 Used, BOOLEAN DefaultSettings) {
  // Sums in 64 bits: a page count near 2^32 must not wrap into a small one.
  const UINT64 used = Used;
  const UINT64 grown = used + used / 4;
  UINT64 next = Previous;
  if (used + used / 2 >= Previous) {
    if (used > Previous) next = grown;
  } else if (DefaultSettings) {
    next = grown;
  }
  if (next > 0xFFFFFFFFull) next = 0xFFFFFFFFull;
  if (next > 0 && next < kMinimumPages) next = kMinimumPages;
  return (UINT32)next;
}

VOID UpdateMemoryTypeInformation() {
  EFI_BOOT_MODE mode = 0;
  if (!ReadBootMode(&mode) || mode == BOOT_IN_RECOVERY_MODE) return;
  const BOOLEAN default_settings = mode == BOOT_WITH_DEFAULT_SETTINGS;
  const BOOLEAN existed = !default_settings && VariableExists();

  VOID *table = nullptr;
  if (EFI_ERROR(FindConfigurationTable(&gEfiMemoryTypeInformationGuid, &table)) || table == nullptr) return;
  VOID *hob = FindGuidHob(&gEfiMemoryTypeInformationGuid);
  if (hob == nullptr) return;
  UINT8 *data = (UINT8 *)GuidHobData(hob);
  const UINTN data_size = GuidHobDataSize(hob);

  // The HOB's entries are walked no further than its data reach, whatever
  // the terminator.
  BOOLEAN changed = FALSE;
  const UINTN entries = data_size / sizeof(EFI_MEMORY_TYPE_INFORMATION);
  for (UINTN i = 0; i < entries; ++i) {
    UINT8 *entry = data + i * sizeof(EFI_MEMORY_TYPE_INFORMATION);
    const UINT32 type = ReadUnaligned32(entry);
    if (type == EfiMaxMemoryType) break;
    UINT32 used = 0;
    if (!PagesUsed((const EFI_MEMORY_TYPE_INFORMATION *)table, type, &used)) continue;
    const UINT32 previous = ReadUnaligned32(entry + 4);
    const UINT32 next = NextMemoryTypeReservation(previous, used, default_settings);
    if (next != previous) {
      WriteUnaligned32(entry + 4, next);
      changed = TRUE;
    }
  }
  if (!changed && existed) return;

  EFI_STATUS status = SetVariableOrReport(EFI_MEMORY_TYPE_INFORMATION_VARIABLE_NAME, &gEfiMemoryTypeInformationGuid,
                                          kVariableAttributes, data_size, data);
  // The new reservation takes effect only from a boot that starts with it;
  // a first variable is left for the next boot to pick up.
  if (!EFI_ERROR(status) && existed && PcdExGetBool(&gMemoryTypeResetTokenSpaceGuid, PCD_TOKEN_MEMORY_TYPE_RESET)) {
    RS()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
}
