#include "amt/hooks.h"

#include "amt/device_path_nodes.h"
#include "amt/hot_keys.h"
#include "boot_manager/console_variables.h"
#include "boot_manager/refresh.h"
#include "legacy/bbs_table.h"
#include "platform/amt/amt_services.h"
#include "platform/amt/me_firmware_status.h"
#include "platform/amt/oem_variables.h"
#include "platform/amt/platform_boot_hook_table.h"
#include "platform/csm/legacy_bios.h"
#include "platform/device_path.h"
#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "platform/pci.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/simple_text_in.h"
#include "platform/protocols/simple_text_out.h"
#include "platform/unaligned.h"
#include "services/connect.h"
#include "services/platform_services.h"
#include "services/protocol_notify.h"
#include "services/variables.h"
#include "support/firmware_access.h"
#include "support/fv_access.h"
#include "support/pool.h"
#include "support/status.h"

namespace {

// PciRoot(0x0)/Pci(0x16,0x2): the ME's IDE redirection function.
const UINT8 kMeIdeRedirectionPath[] = {PCI_ROOT_NODE, PCI_NODE(ME_PCI_DEVICE, ME_PCI_FUNCTION_IDE_REDIRECTION),
                                       END_NODE};

// The option word the management application is started with.
constexpr UINT16 kManagementApplicationOptionWord = 0x00F0;

constexpr UINTN kQvDeviceOptionsNetworkByte = 3;

// One firmware volume ROM and whether it may still be used. HookInstallFvOptionRoms tries the
// entries in array order, so the earlier one wins when both serve a device.
struct OptionRomFile {
  BOOLEAN Enabled;
  EFI_GUID FileName;
};

// Once disabled, a ROM file stays disabled for the rest of the boot.
DRIVER_STATE OptionRomFile gOptionRomFiles[2] = {
    {TRUE, gPlatformOptionRomFile0Guid},
    {FALSE, gPlatformOptionRomFile1Guid},
};

AmtServicesProtocol *LocateAmtServices(EFI_STATUS *Status) {
  AmtServicesProtocol *services = nullptr;
  EFI_STATUS status = LocateInterface(gAmtServicesProtocolGuid, &services);
  if (!EFI_ERROR(status) && services == nullptr) status = EFI_NOT_FOUND;
  if (Status != nullptr) *Status = status;
  return EFI_ERROR(status) ? nullptr : services;
}

// ConIn saved and removed while the remote console owns the input.
VOID EmptyConsoleInput(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *Size) {
  *Path = nullptr;
  *Size = 0;
}

// CreateEventEx refuses an EVT_NOTIFY_SIGNAL event without a notify function, so HookConsoleReady
// passes this empty one.
VOID EFIAPI IgnoreConsoleReadyEvent(EFI_EVENT, VOID *) {}

}  // namespace

BOOLEAN EFIAPI HookNoAmtBootPending() {
  // Nothing is refreshed here, so the answer reflects the record as the last refreshing operation
  // left it. A missing protocol counts as nothing pending.
  AmtServicesProtocol *amt = LocateAmtServices(nullptr);
  return amt != nullptr && amt->AmtBootOptionsPresent() ? FALSE : TRUE;
}

EFI_STATUS EFIAPI HookWatchRemoteConsole(VOID *, VOID *) {
  return NotifyOnProtocol(&gRemoteConsoleTriggerProtocolGuid, UpdateRemoteConsole, nullptr, nullptr);
}

VOID EFIAPI UpdateRemoteConsole(EFI_EVENT, VOID *) {
  AmtServicesProtocol *amt = LocateAmtServices(nullptr);
  if (amt == nullptr) return;
  IgnoreStatus(amt->AmtInitialize(ImageHandle(), ST()));
  // ConIn is emptied or restored before the terminal path is added below. In the other order, the
  // emptying would take the serial terminal out again and leave the remote user without input.
  ReplaceConsoleInput(&gRemoteConsoleConInBackupGuid, amt->AmtPolicyQuery10() ? EmptyConsoleInput : nullptr);

  EFI_DEVICE_PATH_PROTOCOL *terminal = nullptr;
  if (!amt->AmtGetInfo(AMT_INFO_TERMINAL_DEVICE_PATH, &terminal) || terminal == nullptr) return;
  if (amt->RemoteConsoleRequested()) {
    amt->AmtWatchdogControl(AMT_WATCHDOG_SERIAL_CONSOLE_MARKER);
    for (UINTN index = CONSOLE_VARIABLE_CON_IN; index <= CONSOLE_VARIABLE_ERR_OUT; ++index) {
      // The second argument is the path to add, the third the one to remove. A failed update does
      // not stop the others.
      IgnoreStatus(UpdateConsoleVariable(index, terminal, nullptr));
    }
  } else {
    for (UINTN index = CONSOLE_VARIABLE_CON_IN; index <= CONSOLE_VARIABLE_ERR_OUT; ++index) {
      IgnoreStatus(UpdateConsoleVariable(index, nullptr, terminal));
    }
  }
}

VOID EFIAPI HookNoOp() {}

EFI_STATUS EFIAPI HookAmtBoot() {
  EFI_STATUS status = EFI_SUCCESS;
  AmtServicesProtocol *amt = LocateAmtServices(&status);
  if (amt == nullptr) return status;

  // The order sets the priority: query 7 wins over query 6, and both win over ASF boot options.
  // The queries also refresh, which AmtBootOptionsPresent relies on further down.
  if (amt->AmtPolicyQuery7()) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = ST()->ConIn;
    if (in == nullptr) return EFI_NOT_FOUND;
    UINTN index = 0;
    EFI_EVENT wait = in->WaitForKey;
    // Returns once a key is ready but does not read it, so the keystroke stays for whoever reads
    // ConIn next. WaitForEvent works only at TPL_APPLICATION and gives EFI_UNSUPPORTED at another
    // level.
    return BS()->WaitForEvent(1, &wait, &index);
  }
  if (amt->AmtPolicyQuery6()) {
    RETURN_IF_ERROR(MebxCall(MEBX_SLOT_PREPARE_MANAGEMENT_APPLICATION));
    const UINT16 option_word = kManagementApplicationOptionWord;
    return LaunchFvApplication(&option_word);
  }
  if (amt->AmtBootOptionsPresent()) {
    EFI_HANDLE handle = nullptr;
    // Connected before the boot options are refreshed, so that a redirected drive can be found by
    // then. A failure here does not stop the requested boot.
    if (!EFI_ERROR(ConnectDevicePath((const EFI_DEVICE_PATH_PROTOCOL *)kMeIdeRedirectionPath, &handle))) {
      IgnoreStatus(BS()->ConnectController(handle, nullptr, nullptr, TRUE));
    }
    IgnoreStatus(RefreshBootOptions());
    return amt->AmtBootDispatch();
  }
  return EFI_NOT_FOUND;
}

EFI_EVENT EFIAPI HookRegisterHotKeys(VOID *, VOID *) { return RegisterHotKeyNotifications(); }

VOID EFIAPI HookConsoleReady() {
  EFI_EVENT ready = nullptr;
  // Signalling one member of an event group signals the whole group, so a short-lived event is
  // enough to reach the listeners. This happens before the AMT checks and therefore without AMT
  // too.
  if (!EFI_ERROR(BS()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IgnoreConsoleReadyEvent, nullptr,
                                     &gPlatformConsoleReadyEventGroupGuid, &ready))) {
    IgnoreStatus(BS()->SignalEvent(ready));
    IgnoreStatus(BS()->CloseEvent(ready));
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST()->ConOut;
  if (out == nullptr || out->Mode == nullptr) return;
  AmtServicesProtocol *amt = LocateAmtServices(nullptr);
  if (amt == nullptr) return;
  IgnoreStatus(amt->AmtInitialize(ImageHandle(), ST()));
  if (!amt->RemoteConsoleRequested()) return;

  // Stays -1 when no 80-column mode is found. With modes 80x25, 80x50 and 100x31 the result is 1;
  // a further 80x24 mode at index 3 would make it 3 and end the search.
  INT32 chosen = -1;
  for (INT32 mode = 0; mode < out->Mode->MaxMode; ++mode) {
    UINTN columns = 0;
    UINTN rows = 0;
    if (EFI_ERROR(out->QueryMode(out, (UINTN)mode, &columns, &rows)) || columns != 80) continue;
    if (rows == 24) {
      chosen = mode;
      break;
    }
    chosen = mode;  // the last 80-column mode, unless an 80x24 one comes
  }
  // SetMode clears the screen, so it is left out when the wanted mode is already current.
  if (chosen >= 0 && chosen != out->Mode->Mode) IgnoreStatus(out->SetMode(out, (UINTN)chosen));
}

BOOLEAN OptionRomServesDevice(const UINT8 *Image, UINTN Size, UINT16 VendorId, UINT16 DeviceId) {
  if (Image == nullptr || Size < sizeof(PCI_EXPANSION_ROM_HEADER)) return FALSE;
  if (ReadUnaligned16(Image) != PCI_EXPANSION_ROM_HEADER_SIGNATURE) return FALSE;
  const UINTN pcir = ReadUnaligned16(Image + __builtin_offsetof(PCI_EXPANSION_ROM_HEADER, PcirOffset));
  // The structure's fields this check reads end with the code type byte.
  const UINTN needed = __builtin_offsetof(PCI_3_0_DATA_STRUCTURE, CodeType) + 1;
  // The first test keeps the subtraction from wrapping. CodeType is at offset 20, so 21 bytes are
  // needed: with Size 0x200 and pcir 0x1F0 only 16 remain and the image is turned down.
  if (pcir > Size || Size - pcir < needed) return FALSE;
  const UINT8 *data = Image + pcir;
  if (data[__builtin_offsetof(PCI_3_0_DATA_STRUCTURE, CodeType)] != PCI_CODE_TYPE_PCAT_IMAGE) return FALSE;
  if (ReadUnaligned16(data + __builtin_offsetof(PCI_3_0_DATA_STRUCTURE, VendorId)) != VendorId) return FALSE;
  if (ReadUnaligned16(data + __builtin_offsetof(PCI_3_0_DATA_STRUCTURE, DeviceId)) == DeviceId) return TRUE;
  // Before revision 3.0 this field did not hold a device list, so it must not be followed in older
  // structures.
  if (data[__builtin_offsetof(PCI_3_0_DATA_STRUCTURE, Revision)] < PCI_DATA_STRUCTURE_REVISION_3_0) return FALSE;
  // The offset counts from the start of the data structure, not of the image: pcir 0x40 and list
  // 0x1C put the first ID at 0x5C.
  const UINTN list = ReadUnaligned16(data + __builtin_offsetof(PCI_3_0_DATA_STRUCTURE, DeviceListOffset));
  if (list == 0) return FALSE;
  // The list is read only as far as the image goes; one that runs off its
  // end without a terminator does not qualify.
  for (UINTN at = pcir + list; at <= Size && Size - at >= sizeof(UINT16); at += sizeof(UINT16)) {
    const UINT16 id = ReadUnaligned16(Image + at);
    if (id == 0) return FALSE;
    if (id == DeviceId) return TRUE;
  }
  return FALSE;
}

VOID EFIAPI HookInstallFvOptionRoms(BOOLEAN Enable) {
  EFI_LEGACY_BIOS_PROTOCOL *bios = LocateLegacyBios();
  if (bios == nullptr) return;
  if (!Enable) {
    for (OptionRomFile &file : gOptionRomFiles) file.Enabled = FALSE;
  }
  IgnoreStatus(ForEachHandleWith<EFI_PCI_IO_PROTOCOL>(gEfiPciIoProtocolGuid, [&](EFI_HANDLE Handle,
                                                                                   EFI_PCI_IO_PROTOCOL *pci) {
    UINT16 vendor = 0;
    UINT16 device = 0;
    if (EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, 1, &vendor)) ||
        EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint16, PCI_DEVICE_ID_OFFSET, 1, &device))) {
      return;
    }
    VOID *image = nullptr;
    for (const OptionRomFile &file : gOptionRomFiles) {
      if (!file.Enabled) continue;
      VOID *buffer = nullptr;
      UINTN size = 0;
      if (EFI_ERROR(ReadRawSectionFromAnyFv(&file.FileName, &buffer, &size))) continue;
      if (OptionRomServesDevice((const UINT8 *)buffer, size, vendor, device)) {
        image = buffer;
        break;
      }
      PoolFree(buffer);
    }
    if (image == nullptr) return;
    UINTN flags = 0;
    IgnoreStatus(bios->InstallPciRom(bios, Handle, &image, &flags, nullptr, nullptr, nullptr, nullptr));
    // The CSM copied the image into the legacy region; the buffer stays the
    // driver's.
    PoolFree(image);
  }));
}

VOID EFIAPI HookDispatchAddInOptionRoms(BOOLEAN Storage, BOOLEAN Other) {
  EFI_LEGACY_BIOS_PROTOCOL *bios = LocateLegacyBios();
  if (bios == nullptr) return;
  VOID *device_options = nullptr;
  UINTN device_options_size = 0;
  if (EFI_ERROR(GetVariableWithStatus(QV_DEVICE_OPTIONS_VARIABLE_NAME, &gQvVendorGuid, &device_options,
                                      &device_options_size))) {
    device_options = nullptr;
    device_options_size = 0;
  }
  const BOOLEAN network_off = device_options != nullptr && device_options_size > kQvDeviceOptionsNetworkByte &&
                                      ((const UINT8 *)device_options)[kQvDeviceOptionsNetworkByte] != 0
                                  ? TRUE
                                  : FALSE;

  IgnoreStatus(ForEachHandleWith<EFI_PCI_IO_PROTOCOL>(gEfiPciIoProtocolGuid, [&](EFI_HANDLE Handle,
                                                                                   EFI_PCI_IO_PROTOCOL *pci) {
    if (pci->RomImage == nullptr || pci->RomSize == 0) return;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0) return;
    UINT8 class_code[3] = {0, 0, 0};  // programming interface, subclass, base class
    if (EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, class_code))) return;
    const UINT8 subclass = class_code[1];
    const UINT8 base = class_code[2];
    if (base == PCI_CLASS_DISPLAY &&
        (subclass == PCI_CLASS_DISPLAY_VGA || subclass == PCI_CLASS_DISPLAY_3D || subclass == PCI_CLASS_DISPLAY_OTHER)) {
      return;
    }
    if (base == PCI_CLASS_OLD && subclass == PCI_CLASS_OLD_VGA) return;
    const BOOLEAN storage_class =
        base == PCI_CLASS_MASS_STORAGE || (base == PCI_CLASS_INTELLIGENT_IO && subclass == 0) ? TRUE : FALSE;
    if (!(storage_class ? Storage : Other)) return;
    if (base == PCI_CLASS_NETWORK && subclass == PCI_CLASS_NETWORK_ETHERNET && network_off) return;

    IgnoreStatus(pci->Attributes(pci, EfiPciIoAttributeOperationEnable, EFI_PCI_DEVICE_ENABLE, nullptr));
    UINTN flags = 0;
    IgnoreStatus(bios->CheckPciRom(bios, Handle, nullptr, nullptr, &flags));
    IgnoreStatus(bios->InstallPciRom(bios, Handle, nullptr, &flags, nullptr, nullptr, nullptr, nullptr));
  }));
  PoolFree(device_options);
}

BOOLEAN EFIAPI HookAmtPolicyQuery6() {
  AmtServicesProtocol *amt = LocateAmtServices(nullptr);
  // The caller cannot tell a missing protocol from a query answered with no; both give FALSE.
  if (amt == nullptr) return FALSE;
  IgnoreStatus(amt->AmtInitialize(ImageHandle(), ST()));
  return amt->AmtPolicyQuery6();
}
