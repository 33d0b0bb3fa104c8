#include "amt/amt_services.h"

#include "amt/device_path_nodes.h"
#include "amt/hot_keys.h"
#include "amt/watchdog.h"
#include "amt_boot/asf_dispatch.h"
#include "amt_boot/asf_record.h"
#include "platform/amt/asf_boot_options.h"
#include "platform/amt/markers.h"
#include "platform/amt/me_firmware_status.h"
#include "platform/amt/oem_variables.h"
#include "platform/device_path.h"
#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "platform/protocols/pci_io.h"
#include "platform/unaligned.h"
#include "services/platform_services.h"
#include "support/memory.h"
#include "support/status.h"

namespace {

// ---- Serial terminal device paths ---------------------------------------------------

// The ME's serial-over-LAN function, bus 0 device 0x16 function 3, as a
// 115200 baud 8N1 UART with either terminal type.
const UINT8 kPcAnsiTerminalPath[] = {PCI_ROOT_NODE, PCI_NODE(ME_PCI_DEVICE, ME_PCI_FUNCTION_SOL),
                                     UART_115200_8N1_NODE, VEN_PC_ANSI_NODE, END_NODE};
const UINT8 kVt100PlusTerminalPath[] = {PCI_ROOT_NODE, PCI_NODE(ME_PCI_DEVICE, ME_PCI_FUNCTION_SOL),
                                        UART_115200_8N1_NODE, VEN_VT100_PLUS_NODE, END_NODE};

}  // namespace

// ---- The operation table --------------------------------------------------------------

// Installed once and never changed; kept with the driver's state because a
// table of addresses is relocated data.
DRIVER_STATE AmtServicesProtocol gAmtServices = {
    AmtInitialize,
    AmtGetInfo,
    AmtWatchdogControl,
    AmtBootOptionsPresent,
    AmtRedirectionRequested,
    AmtPolicyQuery6,
    AmtPolicyQuery7,
    AmtPolicyQuery8,
    AmtPolicyQuery9,
    AmtPolicyQuery10,
    RemoteConsoleRequested,
    AmtBootDispatch,
    HotKeyGetPrompt,
    HotKeyHandle,
    HotKeyGetList,
};

namespace {

// Reads a variable into a fixed buffer of Size bytes (zeroed first, so a
// shorter variable leaves the rest 0). A larger variable fails with
// EFI_BUFFER_TOO_SMALL and nothing of it is used.
[[nodiscard]] EFI_STATUS ReadFixedVariable(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Buffer, UINTN Size) {
  MemZero(Buffer, Size);
  UINTN size = Size;
  return RS()->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, nullptr, &size, Buffer);
}

BOOLEAN TerminalPathInfo(EFI_DEVICE_PATH_PROTOCOL **Path) {
  MeOptions options;
  BOOLEAN vt100plus = !EFI_ERROR(ReadFixedVariable(ME_OPTIONS_VARIABLE_NAME, &gQvVendorGuid, &options,
                                                   sizeof(options))) &&
                      options.TerminalType != 0;
  const UINT8 *path = vt100plus ? kVt100PlusTerminalPath : kPcAnsiTerminalPath;
  WriteUnaligned64((UINT8 *)Path, (UINT64)(UINTN)path);
  return TRUE;
}

BOOLEAN BootOptionsInfo(UINT16 *Mask) {
  const UINT8 *record = AsfBootOptionsRecordPointer();
  if (record == nullptr) return FALSE;
  WriteUnaligned16((UINT8 *)Mask, ReadUnaligned16(record + __builtin_offsetof(AsfBootOptions, BootOptions)));
  return TRUE;
}

// Data serves both ways here, so the handle must be read before the answer is written over it. A
// handle without PCI I/O, or one whose location cannot be read, gives 0, and the function still
// returns TRUE because the question was answered.
BOOLEAN SolControllerInfo(UINTN *HandleInOut) {
  EFI_HANDLE handle = (EFI_HANDLE)(UINTN)ReadUnaligned64((const UINT8 *)HandleInOut);
  UINTN answer = 0;
  VOID *interface = nullptr;
  // A GET_PROTOCOL open needs no matching CloseProtocol, so there is nothing to release on the way
  // out.
  if (!EFI_ERROR(BS()->OpenProtocol(handle, &gEfiPciIoProtocolGuid, &interface, ImageHandle(), nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
      interface != nullptr) {
    EFI_PCI_IO_PROTOCOL *pci = (EFI_PCI_IO_PROTOCOL *)interface;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (!EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function)) && device == ME_PCI_DEVICE &&
        function == ME_PCI_FUNCTION_SOL) {
      answer = 1;
    }
  }
  WriteUnaligned64((UINT8 *)HandleInOut, answer);
  return TRUE;
}

}  // namespace

// ---- The interface ------------------------------------------------------------------------

AmtServicesProtocol *AmtServicesInterface() { return &gAmtServices; }

// ---- Operations ---------------------------------------------------------------------------

EFI_STATUS EFIAPI AmtInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Both arguments go unread; callers such as UpdateRemoteConsole use this slot purely to refresh
  // before they ask their questions.
  AmtRefresh();
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI AmtGetInfo(UINTN Kind, VOID *Data) {
  AmtRefresh();
  if (Data == nullptr) return FALSE;
  switch (Kind) {
    case AMT_INFO_TERMINAL_DEVICE_PATH: return TerminalPathInfo((EFI_DEVICE_PATH_PROTOCOL **)Data);
    case AMT_INFO_BOOT_OPTIONS: return BootOptionsInfo((UINT16 *)Data);
    case AMT_INFO_IS_SOL_CONTROLLER: return SolControllerInfo((UINTN *)Data);
    default: return FALSE;
  }
}

BOOLEAN EFIAPI AmtWatchdogControl(UINTN Request) {
  AmtRefresh();
  switch (Request) {
    case AMT_WATCHDOG_START_FIRMWARE: StartWatchdog(FALSE); return TRUE;
    case AMT_WATCHDOG_START_OS: StartWatchdog(TRUE); return TRUE;
    case AMT_WATCHDOG_STOP: StopWatchdog(); return TRUE;
    case AMT_WATCHDOG_SERIAL_CONSOLE_MARKER: {
      // A null handle makes the firmware create a new one, so each request adds another handle
      // with the marker. The interface is null because only the protocol's presence counts.
      EFI_HANDLE handle = nullptr;
      IgnoreStatus(BS()->InstallProtocolInterface(&handle, (EFI_GUID *)&gSerialConsoleMarkerProtocolGuid,
                                                  EFI_NATIVE_INTERFACE, nullptr));
      return TRUE;
    }
    default: return FALSE;
  }
}

BOOLEAN EFIAPI AmtBootOptionsPresent() {
  const UINT8 *record = AsfBootOptionsRecordPointer();
  // The null test guards the read of the record. HookAmtBoot gets a current answer because its
  // policy queries have refreshed just before.
  return record != nullptr && record[__builtin_offsetof(AsfBootOptions, SubCommand)] == ASF_BOOT_OPTIONS_PRESENT
             ? TRUE
             : FALSE;
}

BOOLEAN EFIAPI AmtRedirectionRequested() {
  AmtRefresh();
  return AmtPolicyQuery(AMT_POLICY_QUERY_REDIRECTION);
}

// The numbered queries refresh for themselves, so a caller may start with one without calling
// AmtInitialize, as HookAmtBoot does.
BOOLEAN EFIAPI AmtPolicyQuery6() {
  AmtRefresh();
  return AmtPolicyQuery(AMT_POLICY_QUERY_6);
}

BOOLEAN EFIAPI AmtPolicyQuery7() {
  AmtRefresh();
  return AmtPolicyQuery(AMT_POLICY_QUERY_7);
}

BOOLEAN EFIAPI AmtPolicyQuery8() {
  AmtRefresh();
  return AmtPolicyQuery(AMT_POLICY_QUERY_8);
}

BOOLEAN EFIAPI AmtPolicyQuery9() {
  AmtRefresh();
  return AmtPolicyQuery(AMT_POLICY_QUERY_9);
}

BOOLEAN EFIAPI AmtPolicyQuery10() {
  AmtRefresh();
  return AmtPolicyQuery(AMT_POLICY_QUERY_10);
}

BOOLEAN RemoteConsoleGate() {
  const BOOLEAN requested = AmtPolicyQuery(AMT_POLICY_QUERY_REMOTE_CONSOLE);
  MeBiosExtensionSetup setup;
  // Only a failed read lets the query decide alone. A 10-byte variable is read successfully but
  // ends just before byte 10, so RemoteConsole is 0 and the answer is FALSE even when the policy
  // asks for the console.
  if (EFI_ERROR(ReadFixedVariable(ME_BIOS_EXTENSION_SETUP_VARIABLE_NAME, &gMeBiosExtensionSetupGuid, &setup,
                                  sizeof(setup)))) {
    return requested;
  }
  return requested && (setup.RemoteConsole & ME_BIOS_EXTENSION_REMOTE_CONSOLE_ALLOWED) != 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI RemoteConsoleRequested() {
  AmtRefresh();
  return RemoteConsoleGate();
}

EFI_STATUS EFIAPI AmtBootDispatch() {
  AmtRefresh();
  if (!AmtPolicyPresent() || AsfBootOptionsRecordPointer() == nullptr) return EFI_NOT_FOUND;
  return AsfBootDispatch();
}
