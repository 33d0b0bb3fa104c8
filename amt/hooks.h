// The entry points of the platform boot hook table (amt/hook_table.h): what
// the platform's boot code calls at its own points of the boot. Each one that
// needs AmtServicesProtocol locates it first and does nothing (FALSE, or the
// locate status) without it; each one that needs the CSM does nothing
// without it. None reports an error to the user.
//
// They run in the boot code's context (TPL_APPLICATION or TPL_CALLBACK).
#ifndef AMTBOOT_AMT_HOOKS_H
#define AMTBOOT_AMT_HOOKS_H

#include "platform/efi_types.h"

// FALSE when AmtServicesProtocol is present and reports ASF boot options;
// TRUE otherwise.
BOOLEAN EFIAPI HookNoAmtBootPending();

// Registers UpdateRemoteConsole for installations of the remote console
// trigger protocol; the NotifyOnProtocol status. The arguments are not read.
[[nodiscard]] EFI_STATUS EFIAPI HookWatchRemoteConsole(VOID *Ignored1, VOID *Ignored2);

// Notify function (TPL_CALLBACK): empties ConIn (keeping a backup) while the
// AMT policy's query 10 asks for it, puts it back otherwise, and adds the
// serial terminal path to ConIn, ConOut and ErrOut when the remote console is
// requested (removing it when not).
VOID EFIAPI UpdateRemoteConsole(EFI_EVENT Event, VOID *Context);

VOID EFIAPI HookNoOp();

// The AMT boot: with query 7, waits for a key (the WaitForEvent status);
// with query 6, the management application when MEBx slot 0 succeeds (the
// LaunchFvApplication status, or MEBx's failure); with ASF boot options,
// connects the ME IDE redirection function, refreshes the boot options and
// returns the AmtBootDispatch status. EFI_NOT_FOUND when there is nothing to
// do or no AmtServicesProtocol (its locate status then).
[[nodiscard]] EFI_STATUS EFIAPI HookAmtBoot();

// RegisterHotKeyNotifications' event (amt/hot_keys.h). Arguments not read.
EFI_EVENT EFIAPI HookRegisterHotKeys(VOID *Ignored1, VOID *Ignored2);

// Signals the console-ready event group; then, when the remote console is
// requested, sets ConOut to its first 80x24 mode (else its last mode of 80
// columns) unless that is current.
VOID EFIAPI HookConsoleReady();

// Installs, for each PCI function, the first enabled firmware volume option
// ROM that serves it (vendor and device ID, PC-AT code). A FALSE Enable
// disables both ROM files for this and every later call.
VOID EFIAPI HookInstallFvOptionRoms(BOOLEAN Enable);

// Runs the option ROMs of add-in PCI functions (not on bus 0) through the
// CSM: mass storage ones when Storage is TRUE, the others when Other is TRUE;
// display controllers never, Ethernet ones not while QV_DeviceOptions byte 3
// is non-zero.
VOID EFIAPI HookDispatchAddInOptionRoms(BOOLEAN Storage, BOOLEAN Other);

// AmtInitialize, then the policy's query 6 (FALSE without the protocol).
BOOLEAN EFIAPI HookAmtPolicyQuery6();

// TRUE when Image (Size bytes, outside data) is a PC-AT option ROM image for
// VendorId/DeviceId: the 0xAA55 signature, a PCI data structure at the
// offset of byte 0x18 with code type 0 and the vendor ID, and the device ID
// either in the structure or, from revision 3 on, in its zero-terminated
// device list. Structures or lists that would run past Size never qualify.
BOOLEAN OptionRomServesDevice(const UINT8 *Image, UINTN Size, UINT16 VendorId, UINT16 DeviceId);

#endif
