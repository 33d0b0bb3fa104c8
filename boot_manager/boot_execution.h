// Booting one load option: the Boot#### that describes it, BootCurrent,
// ReadyToBoot, the image loaded through the boot policy and started under a
// five-minute watchdog, the memory type information for the next boot, and
// the platform steps around a boot (network-boot hook, Secure Boot prompt,
// disks with a BitLocker volume). Legacy (BBS) options go to the legacy
// boot routine that start-up registers (boot_manager/boot_hooks.h). The
// option's target is classified once, when the request is made, and every
// step reads it there.
//
// The outcome of an attempt is in the record: Status, and for a UEFI image
// that returned, ExitData and ExitDataSize as StartImage gave them (the
// caller owns and frees ExitData). Runs at TPL_APPLICATION in the
// boot-services thread (LoadImage and StartImage need it); the started image
// may not return.
#ifndef AMTBOOT_BOOT_MANAGER_BOOT_EXECUTION_H
#define AMTBOOT_BOOT_MANAGER_BOOT_EXECUTION_H

#include "boot_manager/boot_target.h"
#include "boot_manager/load_option.h"
#include "platform/efi_types.h"

// The watchdog a UEFI image is started under, in seconds.
#define BOOT_WATCHDOG_SECONDS 300u

// One boot of one option: the record, its target, and how the boot was
// asked for.
struct BootRequest {
  LoadOption *Option = nullptr;
  BootTarget Target;
  // The boot belongs to the recovery boot that the pre-boot authentication
  // started: the routine still runs, but launches nothing again (the user
  // would be asked again, and a second recovery request would nest the
  // recovery boot inside the first without end).
  BOOLEAN SkipPrebootAuthentication = FALSE;
};

// The request to boot Option, its target classified (ClassifyBootTarget).
BootRequest MakeBootRequest(LoadOption *Option, BOOLEAN SkipPrebootAuthentication = FALSE);

// The routine that boots a legacy option, told about the request (its
// target is classified already); it sets the option's Status.
typedef VOID (*LEGACY_BOOT_ROUTINE)(const BootRequest &Request);

// The routine run before ReadyToBoot when a local disk option boots: the
// pre-boot authentication launch, told about the request.
typedef VOID (*PREBOOT_AUTH_ROUTINE)(const BootRequest &Request);

// The entry point for callers: for a network option, runs the network-boot
// hook when the platform has one and clears the screen; then the boot
// itself (BootLoadOptionCore); then clears the screen (also for a null
// record, which boots nothing).
VOID BootOption(const BootRequest &Request);

// BootOption of MakeBootRequest(Option).
VOID BootLoadOption(LoadOption *Option);

// The boot itself, in this order: permission, Boot#### number, BootNext,
// BootCurrent, ReadyToBoot, load, memory type information, BitLocker steps,
// legacy routine or start under the watchdog, BootCurrent deleted.
// BootCurrent stays in place on every return before the image starts and on
// the legacy path; the platform state switched for a BitLocker disk is put
// back on every path that switched it. Option->Status afterwards:
//   EFI_INVALID_PARAMETER  null FilePath, or one that is not a valid device
//                          path (nothing is written)
//   EFI_UNSUPPORTED        BootPermitted refused the option; a legacy option
//                          without a legacy boot routine; a BIOS boot
//                          specification path whose first node is not a
//                          BBS node (subtype other than 1)
//   EFI_NOT_FOUND          the boot file could not be found or read
//   otherwise              the failure of numbering the option (its Boot####
//                          could not be written), LoadImage's failure
//                          (EFI_SECURITY_VIOLATION included), the legacy
//                          routine's result, or StartImage's status
// A null record does nothing.
VOID BootLoadOptionCore(const BootRequest &Request);

// BootLoadOptionCore of MakeBootRequest(Option).
VOID BootLoadOptionCore(LoadOption *Option);

// The prompt after an image failed authentication: when "SecureBoot" reads
// with a first byte of 1 and the platform has the Secure Boot prompt, shows
// its two lines inside an interactive section and waits for Enter.
VOID ShowSecureBootViolation();

#endif
