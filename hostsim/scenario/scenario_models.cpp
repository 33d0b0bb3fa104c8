#include "hostsim/scenario/scenario_models.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/agents/agent_protocols.h"
#include "hostsim/agents/application_launcher.h"
#include "hostsim/storage/ahci.h"
#include "hostsim/agents/boot_device_filter.h"
#include "hostsim/agents/device_description.h"
#include "hostsim/storage/disk_info.h"
#include "hostsim/storage/network.h"
#include "hostsim/storage/nvme.h"
#include "hostsim/amt/amt_scenario.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/storage/bus_driver.h"
#include "hostsim/hardware/cmos.h"
#include "hostsim/hardware/console.h"
#include "hostsim/pi/dxe_services.h"
#include "hostsim/storage/fat_driver.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/pi/firmware_volume.h"
#include "hostsim/pi/hii_database.h"
#include "hostsim/pi/hob_list.h"
#include "hostsim/images/images.h"
#include "hostsim/storage/load_file_device.h"
#include "hostsim/amt/mebx_readiness.h"
#include "hostsim/amt/me_unlock_policy.h"
#include "hostsim/agents/boot_hook_table.h"
#include "hostsim/pi/memory_type_information.h"
#include "hostsim/agents/network_boot_hook.h"
#include "hostsim/agents/platform_prompt.h"
#include "hostsim/agents/platform_state.h"
#include "hostsim/agents/boot_logo.h"
#include "hostsim/agents/interactive_section.h"
#include "hostsim/storage/partition_driver.h"
#include "hostsim/pi/pcd.h"
#include "hostsim/pe/pe_header.h"
#include "hostsim/pi/status_code.h"
#include "hostsim/core/system_table_setup.h"
#include "hostsim/storage/usb.h"
#include "hostsim/hardware/hardware.h"
#include "hostsim/hardware/kbc8042.h"
#include "hostsim/hardware/pit.h"
#include "hostsim/hardware/rtc_ports.h"
#include "hostsim/hardware/serial_port.h"
#include "hostsim/hardware/pci_config.h"
#include "hostsim/hardware/physical_memory.h"
#include "hostsim/hardware/pci_root_bridge.h"
#include "hostsim/pi/legacy_bios.h"
#include "hostsim/pi/legacy_region.h"
#include "hostsim/storage/storage_security.h"
#include "hostsim/core/platform.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/real_time_clock.h"
#include "hostsim/core/system_reset.h"
#include "hostsim/core/variables.h"
#include "hostsim/scenario/efivarfs_snapshot.h"

namespace hostsim {

namespace {

// Adds a component that every platform has and no member describes.
template <class T>
void Build(const Node &, Platform *platform, const BuildContext &) {
  if (platform) platform->Add<T>();
}

// The components every platform has, in the order they are built (and so
// started). An entry with a member name is that member's Configure function,
// which builds the component as the member says; when the description leaves
// the member out, it gets an absent node (Node::IsAbsent) and builds the
// component's default.
const std::vector<ModelEntry> kPlatformBase = {
    {"nv_store_size", ConfigureNvStoreSize},
    {nullptr, Build<SystemReset>},
    {nullptr, Build<RealTimeClock>},
    {"system_table_revision", ConfigureRevision},
    {"firmware_vendor", ConfigureVendor},
    {nullptr, Build<HobList>},
    {nullptr, Build<DxeServices>},
    {nullptr, Build<StatusCode>},
    {nullptr, Build<Pcd>},
    {"hii", ConfigureHii},
    {"console", ConfigureConsole},
    {nullptr, Build<Images>},
    {nullptr, Build<PartitionDriver>},
    {nullptr, Build<FatDriver>},
    {nullptr, Build<Hardware>},
    {"cmos", ConfigureCmos},
    {"keyboard_controller", ConfigureKeyboardController},
    {"serial_port", ConfigureSerialPort},
    {nullptr, Build<Pit>},
    {nullptr, Build<RtcPorts>},
    {nullptr, Build<PciConfigSpace>},
    {nullptr, Build<PhysicalMemory>},
};

// The other members of "platform" (other than "devices"), applied in this
// order once the components above exist.
const std::vector<ModelEntry> kPlatformMembers = {
    {"boot_mode", ConfigureBootMode},
    {"hobs", ConfigureHobs},
    {"pcd", ConfigurePcd},
    {"images", ConfigureImages},
    {"global_variable_checks", ConfigureGlobalVariableChecks},
    {"snapshot", ConfigureSnapshot},
    {"variables", ConfigureVariables},
    {"pci", ConfigurePci},
    {"memory", ConfigureMemory},
    {"memory_size_mib", ConfigureMemorySize},
    {"pci_root_bridges", ConfigurePciRootBridges},
    {"legacy_bios", ConfigureLegacyBios},
    {"legacy_region", ConfigureLegacyRegion},
    {"faults", ConfigureFaults},
    {"debug_level", ConfigureDebugLevel},
    {"protocols", ConfigureAgentProtocols},
    {"amt", ConfigureAmt},
    {"mebx_readiness", ConfigureMebxReadiness},
    {"me_unlock_policy", ConfigureMeUnlockPolicy},
    {"platform_prompt", ConfigurePlatformPrompt},
    {"network_boot_hook", ConfigureNetworkBootHook},
    {"platform_state", ConfigurePlatformState},
    {"boot_logo", ConfigureBootLogo},
    {"interactive_section", ConfigureInteractiveSection},
    {"application_launcher", ConfigureApplicationLauncher},
    {"launch_data_provider", ConfigureLaunchDataProvider},
    {"memory_type_information", ConfigureMemoryTypeInformation},
    {"device_descriptions", ConfigureDeviceDescriptions},
    {"boot_device_filter", ConfigureBootDeviceFilter},
    {"disk_info", ConfigureDiskInfo},
    {"storage_security", ConfigureStorageSecurity},
    {"boot_hook_table", ConfigureBootHookTable},
};

// The names a device's "kind" may take. Unlike the members above, devices are configured in the
// order the description lists them, and a kind may occur several times.
const std::vector<ModelEntry> kDeviceKinds = {
    {"disk", ConfigureDisk},
    {"firmware_volume", ConfigureFirmwareVolume},
    {"load_file", ConfigureLoadFile},
    {"file_system", ConfigureFileSystem},
    {"console_keyboard", ConfigureKeyboard},
    {"bus", ConfigureBus},
    {"usb_controller", ConfigureUsbController},
    {"ahci_controller", ConfigureAhciController},
    {"nvme_controller", ConfigureNvmeController},
    {"network_controller", ConfigureNetworkController},
};

}  // namespace

PlatformVariables::PlatformVariables(Platform &platform, std::vector<VariableRecord> records,
                                     std::vector<VariableRecord> read_only)
    : Component(platform), records_(std::move(records)), read_only_(std::move(read_only)) {}

// The records go into the store when the components start, not when this one is constructed.
// Marking comes after all the writes, so a name in both lists has its value in place before it
// becomes read-only.
void PlatformVariables::Start() {
  VariableStore &store = platform_.Get<Variables>().Store();
  for (const auto &r : records_) store.Put(r);
  for (const auto &r : read_only_) store.MarkReadOnly(r.name, r.guid);
}

const std::vector<ModelEntry> &PlatformMembers() { return kPlatformMembers; }
const std::vector<ModelEntry> &DeviceKinds() { return kDeviceKinds; }

namespace {

void ForEachMember(const Node &platform, Platform *p, const BuildContext &outer) {
  if (!platform.Json().is_object()) platform.Fail("the platform is an object");
  BuildContext context = outer;
  context.images = ImageList(platform);
  for (auto it = platform.Json().begin(); it != platform.Json().end(); ++it) {
    if (it.key() == "devices") continue;
    bool known = false;
    for (const auto &m : kPlatformBase) known = known || (m.name != nullptr && it.key() == m.name);
    for (const auto &m : kPlatformMembers) known = known || it.key() == m.name;
    if (!known) platform.At(it.key()).Fail("unknown member \"" + it.key() + "\"");
  }
  for (const auto &m : kPlatformBase) {
    std::optional<Node> n;
    if (m.name != nullptr) n = platform.Get(m.name);
    if (n) {
      m.configure(*n, p, context);
    } else if (p) {
      m.configure(Node::Absent(platform.Pointer() + "/" + (m.name ? m.name : "")), p, context);
    }
  }
  for (const auto &m : kPlatformMembers)
    if (auto n = platform.Get(m.name)) m.configure(*n, p, context);
  if (auto devices = platform.Get("devices")) {
    for (const Node &d : devices->Items()) {
      Node kind = d.At("kind");
      std::string name = kind.String();
      const ModelEntry *entry = nullptr;
      for (const auto &k : kDeviceKinds)
        if (name == k.name) entry = &k;
      if (!entry) {
        std::vector<std::string> names;
        for (const auto &k : kDeviceKinds) names.push_back(k.name);
        kind.FailUnknown("device kind", name, names);
      }
      entry->configure(d, p, context);
    }
  }
}

}  // namespace

void ValidatePlatform(const Node &platform, const BuildContext &context) { ForEachMember(platform, nullptr, context); }

void BuildPlatform(Platform &platform, const Node &description, const BuildContext &context) {
  ForEachMember(description, &platform, context);
  // Every platform has the volume its drivers were dispatched from.
  if (FirmwareVolume::DriverVolume(platform) == nullptr) {
    FirmwareVolume::Config fv;
    fv.name = "main";
    fv.fv_name = EFI_GUID_INIT(0x5C60F367, 0xA505, 0x419A, 0x85, 0x9E, 0x2A, 0x4F, 0xF6, 0xCA, 0x6F, 0xE5);
    fv.driver_volume = true;
    platform.Add<FirmwareVolume>(fv);
  }
}

}  // namespace hostsim
