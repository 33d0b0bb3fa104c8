#include "tools/platform_check.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "hostsim/core/protocol_db.h"
#include "hostsim/pi/hob_list.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/text/text_encoding.h"
#include "platform/amt/oem_variables.h"
#include "platform/amt/amt_config_block.h"
#include "platform/amt/amt_policy.h"
#include "platform/amt/application_launcher.h"
#include "platform/amt/asf_boot_options.h"
#include "platform/amt/boot_device_filter.h"
#include "platform/amt/boot_logo.h"
#include "platform/amt/device_description.h"
#include "platform/amt/hand_off_blocks.h"
#include "platform/amt/markers.h"
#include "platform/amt/me_interface.h"
#include "platform/amt/me_setup_data.h"
#include "platform/amt/me_unlock_policy.h"
#include "platform/amt/mebx.h"
#include "platform/amt/network_boot_hook.h"
#include "platform/amt/platform_boot_hook_table.h"
#include "platform/amt/platform_mode.h"
#include "platform/amt/platform_prompt.h"
#include "platform/amt/platform_state.h"
#include "platform/amt/removable_search_exclusion.h"
#include "platform/amt/usb_device_policy.h"
#include "platform/csm/legacy_bios.h"
#include "platform/device_path.h"
#include "platform/pi/dxe_services.h"
#include "platform/pi/firmware_volume.h"
#include "platform/pi/hob.h"
#include "platform/pi/legacy_region.h"
#include "platform/pi/pcd.h"
#include "platform/pi/status_code.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/component_name2.h"
#include "platform/protocols/disk_info.h"
#include "platform/protocols/hii_database.h"
#include "platform/protocols/hii_string.h"
#include "platform/protocols/interactive_section.h"
#include "platform/protocols/load_file.h"
#include "platform/protocols/loaded_image.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/pci_root_bridge_io.h"
#include "platform/protocols/simple_file_system.h"
#include "platform/protocols/simple_text_in_ex.h"
#include "platform/protocols/storage_security_command.h"
#include "platform/protocols/usb_io.h"

namespace {

// Where the driver finds what it consumes.
enum class Need { kProtocol, kTable, kHob };

struct Consumed {
  Need where;
  const EFI_GUID *guid;
  const char *declared;
  const char *name;
  const char *use;      // "required", "required for ...", "optional", "awaited ..."
  const char *without;  // what the driver does without it
};

// One row per protocol, configuration table and hand-off block the driver
// looks for, as docs/integration.md lists them.
const Consumed kConsumed[] = {
    {Need::kProtocol, &gAmtPolicyProtocolGuid, "gAmtPolicyProtocolGuid", "AMT policy (queries by slot 2, 4, 6, 7, 8, 9, 10, 12)", "required for AMT boots", "every query answers FALSE: no redirection boot, no secure boot switch, hot keys allowed"},
    {Need::kProtocol, &gAsfBootOptionsProtocolGuid, "gAsfBootOptionsProtocolGuid", "ASF boot options (slot 3)", "required for ASF boots", "no boot options: no ASF dispatch"},
    {Need::kProtocol, &gMeInterfaceProtocolGuid, "gMeInterfaceProtocolGuid", "ME interface (send 2, status 7, mode 8)", "optional", "no messages to the ME, no ME prompts"},
    {Need::kProtocol, &gMebxProtocolGuid, "gMebxProtocolGuid", "MEBx (slot 0 before the management application, slot 5 launch)", "optional", "F6 and the management application do nothing"},
    {Need::kProtocol, &gMebxReadinessProtocolGuid, "gMebxReadinessProtocolGuid", "MEBx readiness", "awaited", "the MEBx launch waits until it is installed"},
    {Need::kProtocol, &gAmtConfigBlockTableProtocolGuid, "gAmtConfigBlockTableProtocolGuid", "AMT configuration block table", "optional", "EFI_UNSUPPORTED: no watchdog, F4 prompt flag not read"},
    {Need::kProtocol, &gMeSetupDataProtocolGuid, "gMeSetupDataProtocolGuid", "ME setup data (byte 0xC3 written)", "optional", "the factory CIRA byte is kept only in the driver"},
    {Need::kProtocol, &gPlatformModeProtocolGuid, "gPlatformModeProtocolGuid", "platform mode (first operation, value 5)", "optional", "the CMOS request bit alone decides"},
    {Need::kProtocol, &gUsbDevicePolicyProtocolGuid, "gUsbDevicePolicyProtocolGuid", "USB device policy (slot 2 registers the filter)", "optional", "no USB device filter: every USB storage device appears"},
    {Need::kProtocol, &gMeUnlockPolicyProtocolGuid, "gMeUnlockPolicyProtocolGuid", "ME unlock policy", "optional", "ME state warnings without the unlock override"},
    {Need::kProtocol, &gPlatformBootHookTableProtocolGuid, "gPlatformBootHookTableProtocolGuid", "platform boot hook table", "required", "nothing is filled: the platform cannot reach any hook"},
    {Need::kProtocol, &gMeReadyNotifyProtocolGuid, "gMeReadyNotifyProtocolGuid", "ME ready", "awaited", "a started ASF watchdog is never stopped by the driver"},
    {Need::kProtocol, &gRemoteConsoleTriggerProtocolGuid, "gRemoteConsoleTriggerProtocolGuid", "remote console trigger", "awaited (after `HookWatchRemoteConsole`)", "the serial-over-LAN console is never added to ConIn/ConOut/ErrOut"},
    {Need::kProtocol, &gRequestMarkerProtocolGuid, "gRequestMarkerProtocolGuid", "request marker (also installed, below)", "optional", "— (its absence is the normal state before start-up)"},
    {Need::kProtocol, &gEfiLegacyBiosProtocolGuid, "gEfiLegacyBiosProtocolGuid", "CSM legacy BIOS (GetBbsInfo, LegacyBoot, CheckPciRom, InstallPciRom)", "optional", "no legacy options, no legacy boots, no option ROM hooks"},
    {Need::kProtocol, &gEfiLegacyRegion2ProtocolGuid, "gEfiLegacyRegion2ProtocolGuid", "legacy region 2 (unlock for the recovery mailbox)", "optional", "the MBR recovery mailbox is not written"},
    {Need::kProtocol, &gEfiStatusCodeRuntimeProtocolGuid, "gEfiStatusCodeRuntimeProtocolGuid", "status-code runtime", "optional", "status codes are not reported (EFI_UNSUPPORTED, ignored)"},
    {Need::kProtocol, &gPcdProtocolGuid, "gPcdProtocolGuid", "dynamic PCD (Boolean get 6, set 20)", "optional", "dynamic tokens read FALSE, sets are dropped"},
    {Need::kProtocol, &gEfiPcdProtocolGuid, "gEfiPcdProtocolGuid", "PI EFI_PCD_PROTOCOL (Boolean get 6, set 13)", "optional", "dynamic-ex tokens read FALSE, sets are dropped"},
    {Need::kProtocol, &gEfiHiiDatabaseProtocolGuid, "gEfiHiiDatabaseProtocolGuid", "HII database", "optional", "string packages are not registered: menu texts and messages are empty"},
    {Need::kProtocol, &gEfiHiiStringProtocolGuid, "gEfiHiiStringProtocolGuid", "HII string", "optional", "strings read as missing"},
    {Need::kProtocol, &gEfiFirmwareVolume2ProtocolGuid, "gEfiFirmwareVolume2ProtocolGuid", "firmware volume 2", "optional", "no firmware-resident application, no FV option ROMs, no FvFile boot options"},
    {Need::kProtocol, &gEfiDevicePathProtocolGuid, "gEfiDevicePathProtocolGuid", "device path", "required", "devices cannot be matched to options"},
    {Need::kProtocol, &gEfiLoadedImageProtocolGuid, "gEfiLoadedImageProtocolGuid", "loaded image (own image, started images)", "required", "— (the DXE core always installs it)"},
    {Need::kProtocol, &gEfiBlockIoProtocolGuid, "gEfiBlockIoProtocolGuid", "block I/O", "required for disk options", "no disk options"},
    {Need::kProtocol, &gEfiSimpleFileSystemProtocolGuid, "gEfiSimpleFileSystemProtocolGuid", "simple file system", "required for file boots", "removable-media and recovery files cannot be read"},
    {Need::kProtocol, &gEfiLoadFileProtocolGuid, "gEfiLoadFileProtocolGuid", "load file (network boot)", "optional", "no network options"},
    {Need::kProtocol, &gEfiDiskInfoProtocolGuid, "gEfiDiskInfoProtocolGuid", "disk info (descriptions)", "optional", "generic descriptions"},
    {Need::kProtocol, &gEfiPciIoProtocolGuid, "gEfiPciIoProtocolGuid", "PCI I/O", "required for the option ROM hooks", "no option ROM dispatch, generic descriptions"},
    {Need::kProtocol, &gEfiPciRootBridgeIoProtocolGuid, "gEfiPciRootBridgeIoProtocolGuid", "PCI root bridge I/O", "optional", "—"},
    {Need::kProtocol, &gEfiUsbIoProtocolGuid, "gEfiUsbIoProtocolGuid", "USB I/O (descriptions, the redirection device's strings)", "required for the redirection boot", "the virtual USB device is not recognised"},
    {Need::kProtocol, &gEfiComponentName2ProtocolGuid, "gEfiComponentName2ProtocolGuid", "component name 2 (descriptions)", "optional", "generic descriptions"},
    {Need::kProtocol, &gEfiStorageSecurityCommandProtocolGuid, "gEfiStorageSecurityCommandProtocolGuid", "storage security command (self-encrypting drive reset)", "optional", "a locked drive is not reset before recovery"},
    {Need::kProtocol, &gEfiSimpleTextInputExProtocolGuid, "gEfiSimpleTextInputExProtocolGuid", "simple text input ex (hot keys)", "optional", "no F4/F6 hot keys"},
    {Need::kProtocol, &gBootDeviceFilterProtocolGuid, "gBootDeviceFilterProtocolGuid", "boot device filter", "optional", "every device is enumerated"},
    {Need::kProtocol, &gDeviceDescriptionProtocolGuid, "gDeviceDescriptionProtocolGuid", "per-device description", "optional", "built-in descriptions"},
    {Need::kProtocol, &gRemovableSearchExclusionProtocolGuid, "gRemovableSearchExclusionProtocolGuid", "removable search exclusion", "optional", "every removable device is searched"},
    {Need::kProtocol, &gPlatformPromptProtocolGuid, "gPlatformPromptProtocolGuid", "platform prompt (Secure Boot and ME messages)", "optional", "messages go to ConOut"},
    {Need::kProtocol, &gNetworkBootHookProtocolGuid, "gNetworkBootHookProtocolGuid", "network-boot hook", "optional", "network options boot without it"},
    {Need::kProtocol, &gPlatformStateProtocolGuid, "gPlatformStateProtocolGuid", "platform state (BitLocker boot)", "optional", "the platform state is not switched"},
    {Need::kProtocol, &gBootLogoProtocolGuid, "gBootLogoProtocolGuid", "boot logo", "optional", "the logo stays"},
    {Need::kProtocol, &gInteractiveSectionProtocolGuid, "gInteractiveSectionProtocolGuid", "interactive-section notification pair", "optional", "—"},
    {Need::kProtocol, &gApplicationLauncherProtocolGuid, "gApplicationLauncherProtocolGuid", "application launcher (pre-boot authentication)", "optional", "the application is started with LoadImage/StartImage"},
    {Need::kProtocol, &gLaunchDataProviderProtocolGuid, "gLaunchDataProviderProtocolGuid", "launch data provider", "optional", "no launch data"},
    {Need::kTable, &gEfiHobListGuid, "gEfiHobListGuid", "HOB list (configuration table)", "optional", "no hand-off blocks: ME firmware type 3, no hot keys, no watchdog"},
    {Need::kTable, &gEfiDxeServicesTableGuid, "gEfiDxeServicesTableGuid", "DXE services table (Dispatch)", "optional", "no dispatch after connecting"},
    {Need::kHob, &gMePlatformDataHobGuid, "gMePlatformDataHobGuid", "ME platform data HOB: ME firmware type = bits 8–11 of the word at data offset 28", "optional", "firmware type 3: no prompts, no hot keys"},
    {Need::kHob, &gAmtPlatformDataHobGuid, "gAmtPlatformDataHobGuid", "AMT platform data HOB: byte 28 flags, 16-bit timeouts at 32 and 34", "optional", "EFI_UNSUPPORTED: no hot keys, no watchdog"},
    {Need::kHob, &gMeFirmwareStatusHobGuid, "gMeFirmwareStatusHobGuid", "ME firmware status HOB (ME state warnings)", "optional", "no warnings"},

};

// Only a plain "required" stops the driver's work as a whole; "required for
// X" stops feature X, which a platform may not have.
bool Required(const Consumed &row) { return std::string(row.use) == "required"; }

bool Present(hostsim::Platform &p, const Consumed &row) {
  switch (row.where) {
    case Need::kProtocol: return !p.Get<hostsim::ProtocolDb>().HandlesWith(*row.guid).empty();
    case Need::kTable: return p.Get<hostsim::ProtocolDb>().ConfigurationTable(*row.guid) != nullptr;
    case Need::kHob: {
      const hostsim::HobList *hobs = p.Find<hostsim::HobList>();
      return hobs != nullptr && !hobs->GuidHobData(*row.guid).empty();
    }
  }
  return false;
}

int PrintRows() {
  nlohmann::json rows = nlohmann::json::array();
  for (const Consumed &row : kConsumed)
    rows.push_back({{"guid", hostsim::GuidToText(*row.guid)},
                    {"declared", row.declared},
                    {"name", row.name},
                    {"use", row.use},
                    {"without", row.without}});
  std::cout << rows.dump(2) << "\n";
  return 0;
}

const hostsim::VariableSpec *FindVariable(const hostsim::Scenario &s, const char16_t *name, const EFI_GUID &guid) {
  for (const auto &v : s.variables)
    if (v.name == name && hostsim::GuidEqual(v.guid, guid)) return &v;
  return nullptr;
}

// The facts the driver's boot decisions turn on.
void PrintFacts(const hostsim::Scenario &s, hostsim::Platform &p) {
  struct Table {
    const char16_t *name;
    size_t size;
  };
  const Table tables[] = {{QV_UEFI_BOOT_ORDER_VARIABLE_NAME, sizeof(QvBootOrder)},
                          {QV_LEGACY_BOOT_ORDER_VARIABLE_NAME, sizeof(QvBootOrder)},
                          {QV_BOOT_OPTIONS_VARIABLE_NAME, sizeof(QvBootOptions)}};
  std::string lacking;
  for (const Table &t : tables) {
    const hostsim::VariableSpec *v = FindVariable(s, t.name, gQvVendorGuid);
    if (v == nullptr || v->data.size() < t.size)
      lacking += (lacking.empty() ? "" : ", ") + hostsim::Utf16ToUtf8Lossy(t.name);
  }
  if (lacking.empty()) {
    std::cout << "  fact: OEM setup tables: present; each boot option boots as QV_UefiBootOrder and "
                 "QV_LegacyBootOrder allow\n";
  } else {
    std::cout << "  fact: OEM setup tables: " << lacking
              << " missing or short; no boot option of the boot category may boot\n";
  }
  const hostsim::VariableSpec *options = FindVariable(s, QV_BOOT_OPTIONS_VARIABLE_NAME, gQvVendorGuid);
  if (options == nullptr || options->data.size() < sizeof(QvBootOptions)) {
    std::cout << "  fact: USB boot switch: no QV_BootOptions; USB and other removable options do not boot\n";
  } else {
    const QvBootOptions *o = reinterpret_cast<const QvBootOptions *>(options->data.data());
    std::cout << "  fact: USB boot switch: " << (o->UsbBoot != 0 ? "on" : "off") << " (QV_BootOptions byte 5); "
              << "removable boot " << (o->RemovableBoot != 0 ? "on" : "off") << " (byte 4)\n";
  }
  const bool csm = !p.Get<hostsim::ProtocolDb>().HandlesWith(gEfiLegacyBiosProtocolGuid).empty();
  std::cout << "  fact: CSM: " << (csm ? "present; legacy options are made and legacy boots run"
                                       : "absent; no legacy options, no legacy boots")
            << "\n";
  const bool policy = !p.Get<hostsim::ProtocolDb>().HandlesWith(gAmtPolicyProtocolGuid).empty();
  std::cout << "  fact: ME policy: " << (policy ? "installed; its queries decide the AMT boots"
                                                : "not installed; every policy query answers FALSE")
            << "\n";
}

// 0 nothing required missing, 1 something is.
int CheckScenario(const hostsim::Scenario &s) {
  hostsim::HostPlatform host(hostsim::PlatformOfBoot(s, 0), std::filesystem::path(s.file).parent_path().string());
  host.CaptureFirmware();  // the driver's own Loaded Image, as the dispatcher makes it
  std::cout << s.file << ": the platform of the first boot, when the driver starts\n";
  bool required_missing = false;
  for (const Consumed &row : kConsumed) {
    if (Present(*host, row)) continue;
    required_missing = required_missing || Required(row);
    std::string use = row.use;
    use.erase(std::remove(use.begin(), use.end(), '`'), use.end());
    std::cout << "  missing (" << use << "): " << row.name << " {" << hostsim::GuidToText(*row.guid)
              << "}: " << row.without << "\n";
  }
  PrintFacts(s, *host);
  host.Finish();
  std::cout << s.file << ": " << (required_missing ? "something required is missing" : "nothing required is missing")
            << "\n";
  return required_missing ? 1 : 0;
}

}  // namespace

CLI::App *AddCheckCommand(CLI::App &app, CheckCommand *command) {
  CLI::App *check = app.add_subcommand(
      "check", "list what the driver consumes that each scenario's platform lacks, and the facts its decisions "
               "depend on; exit 0 when nothing required is missing, 1 when something is, 2 on a bad file");
  check->add_option("files", command->files, "scenario files")->type_name("FILE");
  check->add_flag("--rows", command->rows, "print the table of what the driver consumes as JSON")->group("");
  return check;
}

int RunCheck(const CheckCommand &command) {
  if (command.rows) return PrintRows();
  if (command.files.empty()) {
    std::cerr << "check: no scenario files\n";
    return 2;
  }
  std::vector<hostsim::Scenario> scenarios;
  for (const auto &file : command.files) {
    try {
      scenarios.push_back(hostsim::LoadScenarioFile(file));
    } catch (const hostsim::ScenarioInvalid &e) {
      std::cerr << file << ": " << (e.Pointer().empty() ? "/" : e.Pointer()) << ": " << e.Message() << "\n";
      return 2;
    }
  }
  int result = 0;
  for (const auto &s : scenarios) {
    try {
      result = std::max(result, CheckScenario(s));
    } catch (const hostsim::ScenarioInvalid &e) {
      std::cerr << s.file << ": " << (e.Pointer().empty() ? "/" : e.Pointer()) << ": " << e.Message() << "\n";
      return 2;
    }
  }
  return result;
}
