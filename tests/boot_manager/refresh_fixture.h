// Refresh tests: GPT disks on SATA ports of a host platform, Boot####
// options written straight into its variable store, the request marker
// installed (or not), and readers of what the refresh left behind.
#ifndef AMTBOOT_TESTS_REFRESH_REFRESH_FIXTURE_H
#define AMTBOOT_TESTS_REFRESH_REFRESH_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot_manager/load_option.h"
#include "boot_manager/refresh.h"
#include "platform/amt/markers.h"
#include "platform/global_variable.h"
#include "platform/amt/oem_variables.h"
#include "platform/amt/platform_boot_hook_table.h"
#include "tests/boot_manager/option_fixture.h"
#include "tests/devices/devices_fixture.h"

namespace refresh_test {

using option_test::OptionData;
using option_test::U16List;

inline constexpr uint32_t kNvBsRt = option_test::kNvBsRt;
inline const std::string kFile = "\\EFI\\debian\\grubx64.efi";

// "PciRoot(0x0)/Pci(0x17,0x0)/Sata(port,0xFFFF,0x0)".
inline std::string DiskText(unsigned port) {
  return "PciRoot(0x0)/Pci(0x17,0x0)/Sata(" + std::to_string(port) + ",0xFFFF,0x0)";
}
inline Bytes DiskPath(unsigned port) { return devices_test::Path(DiskText(port)); }

// kFile as a volume's files name it.
inline std::string BootFileOnVolume() {
  std::string name = kFile.substr(1);
  for (char &c : name)
    if (c == '\\') c = '/';
  return name;
}

inline Bytes MarkerBytes() {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&FIRMWARE_CREATED_OPTION_GUID);
  return Bytes(p, p + sizeof(EFI_GUID));
}

// An option as stored.
struct Stored {
  uint32_t attributes = 0;
  std::u16string description;
  std::string path;
  Bytes optional;
  uint32_t flags = 0;
};

class RefreshTest : public devices_test::DevicesTest {
 protected:
  // A platform with a GPT disk on each port; the disk on port p has the
  // partition GUID PartitionGuid(p + 1) holding the boot file.
  void BootWithDisks(const std::vector<unsigned> &ports, bool marker = true) {
    host_test::PlatformBuilder platform;
    for (unsigned port : ports)
      platform.Disk(DiskText(port), {{"blocks", 2048 * 2 + 64},
                                     {"guid", devices_test::GuidText(devices_test::PartitionGuid(0xEE))},
                                     {"partitions", {{{"guid", devices_test::GuidText(devices_test::PartitionGuid(
                                                                   static_cast<uint8_t>(port + 1)))},
                                                      {"start", 2048},
                                                      {"size", 2048},
                                                      {"files", {{BootFileOnVolume(), {{"image", "app"}}}}}}}}});
    Boot(platform.Member("images", json::array({{{"name", "app"}, {"pe", {{"machine", "x64"}, {"subsystem", 10}}}}})));
    if (marker) {
      EFI_HANDLE handle = nullptr;
      ASSERT_EQ(Db().Install(&handle, &gRequestMarkerProtocolGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    }
  }

  // The short-form path the operating system stores for the boot file on
  // the disk on `port`.
  Bytes ShortForm(unsigned port) {
    return devices_test::Path(devices_test::HdText(1, devices_test::PartitionGuid(static_cast<uint8_t>(port + 1))) +
                              "/" + kFile);
  }

  void PutOption(unsigned number, const Bytes &data) { PutVar(option_test::BootName(number), data); }
  void PutBackup(unsigned number, const Bytes &data) { PutVar(BackupName(number), data, gQvVendorGuid); }
  void PutOrder(std::initializer_list<uint16_t> numbers) { PutVar(u"BootOrder", U16List(numbers)); }

  static std::u16string BackupName(unsigned number) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "Boot%08X", number);
    return std::u16string(buf, buf + 12);
  }
  std::optional<Bytes> Backup(unsigned number) { return Data(BackupName(number), gQvVendorGuid); }

  std::optional<Stored> Option(unsigned number) {
    option_test::OwnedOption option;
    const std::u16string name = option_test::BootName(number);
    if (ReadLoadOptionVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), option.get(),
                               &gEfiGlobalVariableGuid) != EFI_SUCCESS) {
      return std::nullopt;
    }
    Stored s;
    s.attributes = option->Attributes;
    s.description = option_test::DescriptionOf(option.option);
    s.path = devices_test::Text(option->FilePath);
    s.optional = option_test::OptionalOf(option.option);
    s.flags = option->OptionFlags;
    return s;
  }

  // Every variable of the store, for before-and-after comparisons.
  std::vector<hostsim::VariableRecord> Snapshot() { return Store().Records(); }

  // Installs the platform's hook table with an exclusion list of `texts`.
  void InstallExclusions(const std::vector<std::u16string> &texts) {
    exclusion_texts_ = texts;
    exclusion_pointers_.clear();
    for (std::u16string &t : exclusion_texts_) exclusion_pointers_.push_back(reinterpret_cast<CHAR16 *>(t.data()));
    exclusion_list_.Descriptions = exclusion_pointers_.data();
    exclusion_list_.Count = exclusion_pointers_.size();
    hook_table_ = {};
    hook_table_.ExclusionList = &exclusion_list_;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(Db().Install(&handle, &gPlatformBootHookTableProtocolGuid, EFI_NATIVE_INTERFACE, &hook_table_),
              EFI_SUCCESS);
  }

  std::vector<std::u16string> exclusion_texts_;
  std::vector<CHAR16 *> exclusion_pointers_;
  PlatformExclusionList exclusion_list_{};
  PlatformBootHookTable hook_table_{};
};

}  // namespace refresh_test

#endif
