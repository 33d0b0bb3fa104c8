// A tiny EFI application that calls address 0 as soon as it starts: a
// loader that crashes, for the tests of what the platform does then.
#include "platform/efi_system_table.h"

extern "C" EFI_STATUS EFIAPI ProgramEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  auto *volatile nothing = reinterpret_cast<void (*)()>(0);
  nothing();
  return EFI_SUCCESS;
}
