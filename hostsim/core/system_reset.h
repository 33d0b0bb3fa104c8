// The platform's reset: ResetSystem, and the runtime-services slots a
// boot-service driver has no business with.
//
// SystemReset fills these slots of EFI_RUNTIME_SERVICES:
//
//   ResetSystem      records the reset (LastReset()), traces
//                    "ResetSystem EfiResetCold status EFI_SUCCESS" (followed
//                    by " \"<text>\"" when the reset data starts with a
//                    string) in category "boot" and throws BootEnded{Reset,
//                    type, text}. A shutdown (EfiResetShutdown) ends the
//                    machine's run: the runner starts no further boot when
//                    BootEnded::reset_type says so. Reset data of a non-zero
//                    size with a null pointer is recorded as a defect and the
//                    reset still happens.
//   UpdateCapsule, QueryCapsuleCapabilities
//                    EFI_UNSUPPORTED: capsules (delivered across a reset) are
//                    not modelled.
//   SetVirtualAddressMap, ConvertPointer
//                    EFI_UNSUPPORTED, and a defect: the runtime switch-over
//                    does not happen during boot services.
//
// A power loss injected at a non-volatile variable write also ends the boot
// like a cold reset; it is a fault of the variable store's flash and lives in
// Variables (hostsim/core/variables.h). It records no reset here.
#ifndef AMTBOOT_HOSTSIM_CORE_SYSTEM_RESET_H
#define AMTBOOT_HOSTSIM_CORE_SYSTEM_RESET_H

#include <optional>
#include <string>

#include "hostsim/core/platform.h"

namespace hostsim {

struct ResetRecord {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  std::string text;  // the reset data's leading string, when there is one
};

class SystemReset : public Component {
 public:
  explicit SystemReset(Platform &platform);
  ~SystemReset() override = default;

  // The last ResetSystem call of this boot, if there was one.
  const std::optional<ResetRecord> &LastReset() const { return last_reset_; }

  // The service, as the EFIAPI slot calls it.
  [[noreturn]] void ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, const VOID *data);

 private:
  std::optional<ResetRecord> last_reset_;
};

}  // namespace hostsim

#endif
