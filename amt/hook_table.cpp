#include "amt/hook_table.h"

#include "amt/device_path_nodes.h"
#include "amt/hooks.h"
#include "amt/me_warnings.h"
#include "platform/amt/platform_boot_hook_table.h"
#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "support/firmware_access.h"
#include "support/memory.h"

namespace {

// UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1): any USB boot keyboard.
const UINT8 kUsbKeyboardPath[] = {0x03, 0x0F, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x01, 0x01, END_NODE};
// PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x0)
const UINT8 kPs2KeyboardPath[] = {PCI_ROOT_NODE, PCI_NODE(0x1F, 0x00), ACPI_PNP_NODE(0x03, 0x03, 0x00), END_NODE};
// PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x1)
const UINT8 kPs2KeyboardPath1[] = {PCI_ROOT_NODE, PCI_NODE(0x1F, 0x00), ACPI_PNP_NODE(0x03, 0x03, 0x01), END_NODE};
// PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100): the template; the table
// receives the integrated panel's address instead.
const UINT8 kDisplayPathTemplate[] = {PCI_ROOT_NODE, PCI_NODE(0x02, 0x00), 0x02, 0x03, 0x08, 0x00,
                                      0x00,          0x01,                0x01, 0x80, END_NODE};
constexpr UINTN kDisplayAdrOffset = 12 + 6 + 4;
// PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0501,0x0)/Uart(115200,8,N,1)/VenPcAnsi()
const UINT8 kSerialConsolePath[] = {PCI_ROOT_NODE,        PCI_NODE(0x1F, 0x00), ACPI_PNP_NODE(0x01, 0x05, 0x00),
                                    UART_115200_8N1_NODE, VEN_PC_ANSI_NODE,     END_NODE};
const UINT8 kDisplayControllerPath[] = {PCI_ROOT_NODE, PCI_NODE(0x02, 0x00), END_NODE};
const UINT8 kSataControllerPath[] = {PCI_ROOT_NODE, PCI_NODE(0x17, 0x00), END_NODE};
const UINT8 kUsbControllerPath[] = {PCI_ROOT_NODE, PCI_NODE(0x14, 0x00), END_NODE};
const UINT8 kNetworkControllerPath[] = {PCI_ROOT_NODE, PCI_NODE(0x1F, 0x06), END_NODE};

// These four paths are copied by their own sizeof, so a node added to one would change how much is
// written into the table. The asserts stop the build when the sizes disagree.
static_assert(sizeof(kUsbKeyboardPath) == HOOK_TABLE_USB_KEYBOARD_PATH_SIZE, "path size");
static_assert(sizeof(kPs2KeyboardPath) == HOOK_TABLE_PS2_KEYBOARD_PATH_SIZE, "path size");
static_assert(sizeof(kDisplayPathTemplate) == HOOK_TABLE_DISPLAY_PATH_SIZE, "path size");
static_assert(sizeof(kSerialConsolePath) == HOOK_TABLE_SERIAL_CONSOLE_PATH_SIZE, "path size");

EFI_DEVICE_PATH_PROTOCOL *AsPath(const UINT8 *Bytes) {
  return (EFI_DEVICE_PATH_PROTOCOL *)const_cast<UINT8 *>(Bytes);
}

// The lists the table points at. They hold addresses, so they live with the
// driver's state; the platform only reads them.
DRIVER_STATE PlatformDeviceListEntry gConsoleList[] = {
    {nullptr, 1}, {nullptr, 4}, {nullptr, 4}, {nullptr, 0}};
// Only the paths are filled in at run time; the second value of each entry stays as set here.
DRIVER_STATE PlatformDeviceListEntry gControllerList[] = {{nullptr, 0}, {nullptr, 1}, {nullptr, 0}};

}  // namespace

VOID FillPlatformHookTable() {
  PlatformBootHookTable *table = Located<PlatformBootHookTable>(gPlatformBootHookTableProtocolGuid);
  if (table == nullptr) return;

  gConsoleList[0].DevicePath = AsPath(kDisplayControllerPath);
  gConsoleList[1].DevicePath = AsPath(kPs2KeyboardPath);
  gConsoleList[2].DevicePath = AsPath(kPs2KeyboardPath1);
  gConsoleList[3].DevicePath = nullptr;
  gControllerList[0].DevicePath = AsPath(kSataControllerPath);
  gControllerList[1].DevicePath = AsPath(kUsbControllerPath);
  gControllerList[2].DevicePath = nullptr;

  MemCopy(table->UsbKeyboardPath, kUsbKeyboardPath, sizeof(kUsbKeyboardPath));
  MemCopy(table->Ps2KeyboardPath, kPs2KeyboardPath, sizeof(kPs2KeyboardPath));
  MemCopy(table->DisplayPath, kDisplayPathTemplate, sizeof(kDisplayPathTemplate));
  const UINT32 adr = HOOK_TABLE_DISPLAY_ACPI_ADR;
  MemCopy(table->DisplayPath + kDisplayAdrOffset, &adr, sizeof(adr));
  table->ConsoleList = gConsoleList;
  table->ControllerList = gControllerList;
  table->ControllerPath17 = AsPath(kSataControllerPath);
  table->ControllerPath1F6 = AsPath(kNetworkControllerPath);
  MemCopy(table->SerialConsolePath, kSerialConsolePath, sizeof(kSerialConsolePath));
  table->HookNoAmtBootPending = HookNoAmtBootPending;
  table->HookWatchRemoteConsole = HookWatchRemoteConsole;
  table->HookNoOp = HookNoOp;
  table->HookAmtBoot = HookAmtBoot;
  if (&table->TagGuid != &gPlatformBootHookTableTagGuid) {
    MemCopy(&table->TagGuid, &gPlatformBootHookTableTagGuid, sizeof(EFI_GUID));
  }
  table->HookRegisterHotKeys = HookRegisterHotKeys;
  table->HookConsoleReady = HookConsoleReady;
  table->Setting100 = HOOK_TABLE_SETTING_100;
  table->HookInstallFvOptionRoms = HookInstallFvOptionRoms;
  table->Setting110 = HOOK_TABLE_SETTING_110;
  table->HookDispatchAddInOptionRoms = HookDispatchAddInOptionRoms;
  table->Setting120 = HOOK_TABLE_SETTING_120;
  table->HookAmtPolicyQuery6 = HookAmtPolicyQuery6;
  table->HookMeStateWarnings = HookMeStateWarnings;
}
