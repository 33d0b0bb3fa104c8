/*
 * Scans the firmware's configuration table from the front by GUID, so among duplicate entries the
 * first one wins.
 */
#include "services/configuration_table.h"

#include "platform/firmware.h"
#include "services/guid_compare.h"

EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table) {
  if (Guid == nullptr || Table == nullptr) return EFI_INVALID_PARAMETER;
  *Table = nullptr;
  EFI_SYSTEM_TABLE *system = ST();
  if (system == nullptr || system->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < system->NumberOfTableEntries; ++i) {
    // The GUID is compared in place, and the table pointer is handed out as stored.
    const EFI_CONFIGURATION_TABLE &entry = system->ConfigurationTable[i];
    if (GuidEquals(&entry.VendorGuid, Guid)) {
      *Table = entry.VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
