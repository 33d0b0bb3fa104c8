// Look-up in the system table's configuration table.
#ifndef AMTBOOT_SERVICES_CONFIGURATION_TABLE_H
#define AMTBOOT_SERVICES_CONFIGURATION_TABLE_H

#include "platform/efi_types.h"

// Sets *Table to null, then to the VendorTable of the first entry whose
// VendorGuid equals Guid.
//   EFI_SUCCESS            found
//   EFI_NOT_FOUND          no entry (the table is empty or the firmware
//                          tables were not captured)
//   EFI_INVALID_PARAMETER  Guid or Table is null
[[nodiscard]] EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table);

#endif
