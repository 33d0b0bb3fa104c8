// Driver tests of the legacy boot code on a host platform with a CSM: the
// platform is built from a description with a "legacy_bios" member (the
// BBS table and its texts in low memory), root bridges and the controllers
// the entries name; helpers read the CSM's table, put legacy options into
// the store and make CD images with xorriso at test time.
#ifndef AMTBOOT_TESTS_LEGACY_LEGACY_FIXTURE_H
#define AMTBOOT_TESTS_LEGACY_LEGACY_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot_manager/load_option.h"
#include "hostsim/pi/legacy_bios.h"
#include "platform/amt/oem_variables.h"
#include "platform/csm/legacy_bios.h"
#include "services/connect.h"
#include "support/status.h"
#include "tests/common/host_fixture.h"
#include "tests/common/variables.h"
#include "tests/common/temp_dir.h"

namespace legacy_test {

using json = nlohmann::json;

// PCI locations of the controllers the descriptions below put in.
inline constexpr uint32_t kUsbDevice = 0x14;
inline constexpr uint32_t kSataDevice = 0x17;
inline constexpr uint32_t kNvmeDevice = 0x1D;
inline constexpr uint32_t kLanDevice = 0x1F;
inline constexpr uint32_t kLanFunction = 6;

// A BBS entry of the description.
inline json Entry(unsigned index, const std::string &type, uint32_t device, json more = json::object()) {
  json e = {{"index", index}, {"device_type", type}, {"device", device}};
  for (auto it = more.begin(); it != more.end(); ++it) e[it.key()] = it.value();
  return e;
}

// The text of a BBS node of that type and description.
inline std::string Bbs(const std::string &type, const std::string &text) {
  return "BBS(" + type + ",\"" + text + "\",0x0)";
}
// A variable of the description, and an order variable's data.
using host_test::Hex;
using host_test::QvOrder;
using host_test::Variable;
inline json Order(std::vector<uint16_t> numbers) { return {{"u16_list", numbers}}; }

// "Boot####" load option data of a legacy option as the refresh stores it.
inline json LegacyOption(const std::string &description, const std::string &path, uint16_t index,
                         uint32_t flags = OPTION_CLASS_FIXED, uint32_t attributes = 1) {
  return {{"load_option",
           {{"attributes", attributes},
            {"description", description},
            {"path", path},
            {"optional_data", {{"u16_list", {index}}}},
            {"trailer_flags", flags}}}};
}

// The platform's setup variables: QV_BootOptions with CD (byte 4) and USB
// (byte 5) boot switches, and QV_UefiBootOrder / QV_LegacyBootOrder.
inline json SetupVariables(bool cd, bool usb, const std::vector<uint8_t> &legacy_order) {
  const std::vector<uint8_t> empty = QvOrder({}, {}, {});
  return json::array({Variable("QV_BootOptions", Hex({1, 0, 0, 0, uint8_t(cd ? 1 : 0), uint8_t(usb ? 1 : 0)}), "vendor"),
                      Variable("QV_UefiBootOrder", Hex(empty), "vendor"),
                      Variable("QV_LegacyBootOrder", Hex(legacy_order), "vendor")});
}

// The kinds of CD the tests put in drives.
enum class Disc { Bootable, Data, DefaultEntryNotBootable, CatalogPastMedium };

class LegacyTest : public host_test::HostTest {
 protected:
  // Boots a platform with one root bridge, a CSM with `entries` and the
  // description's other members, then connects every controller.
  void BootCsm(const json &entries, json description = json::object(), json csm = json::object()) {
    Boot(host_test::PlatformBuilder::From(std::move(description)).LegacyBios(entries, std::move(csm)).PciRootBridges({0}));
    IgnoreStatus(ConnectAllControllers());
  }

  hostsim::LegacyBiosModel &Csm() { return P().Get<hostsim::LegacyBiosModel>(); }
  BBS_TABLE &TableEntry(size_t index) { return Csm().Table().at(index); }

  // The record Boot#### holds (the test fails when it cannot be read).
  LoadOption ReadOption(uint16_t number) {
    LoadOption option{};
    EXPECT_EQ(ReadBootOptionByNumber(number, &option), EFI_SUCCESS) << number;
    return option;
  }

  // A CD image made with xorriso in the test's own directory.
  std::string MakeDisc(Disc kind) {
    const std::filesystem::path root = dir_.path() / "root";
    std::filesystem::create_directories(root);
    std::ofstream(root / "readme.txt") << "amtboot legacy test disc\n";
    std::ofstream(root / "boot.img", std::ios::binary) << std::string(2048, '\0');
    const std::string image = (dir_.path() / ("disc" + std::to_string(discs_++) + ".iso")).string();
    std::string command = "xorriso -as mkisofs -quiet -o '" + image + "' ";
    if (kind != Disc::Data) command += "-b boot.img -no-emul-boot -boot-load-size 4 ";
    command += "'" + root.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    if (kind == Disc::DefaultEntryNotBootable || kind == Disc::CatalogPastMedium) {
      std::fstream iso(image, std::ios::in | std::ios::out | std::ios::binary);
      uint8_t number[4] = {};
      iso.seekg(17 * 2048 + 0x47);
      iso.read(reinterpret_cast<char *>(number), 4);
      const uint32_t catalog = number[0] | number[1] << 8 | number[2] << 16 | uint32_t{number[3]} << 24;
      if (kind == Disc::DefaultEntryNotBootable) {
        iso.seekp(catalog * 2048 + 0x20);
        iso.put(0);
      } else {
        const uint8_t far[4] = {0x00, 0x00, 0x10, 0x00};  // block 0x100000
        iso.seekp(17 * 2048 + 0x47);
        iso.write(reinterpret_cast<const char *>(far), 4);
      }
    }
    return image;
  }

 private:
  host_test::TestTempDir dir_;
  unsigned discs_ = 0;
};

}  // namespace legacy_test

#endif
