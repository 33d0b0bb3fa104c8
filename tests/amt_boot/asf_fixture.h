// The ASF dispatch tests run driver code on a host platform built from a
// scenario-style "platform" description, captured as the driver's firmware
// without running its entry point. Helpers build the pieces such platforms
// need (order tables, load options, disks with a boot file) and read back
// what happened (images started, keys injected, screens cleared). The base
// fixture is tests/common/host_fixture.h.
#ifndef AMTBOOT_TESTS_ASF_ASF_FIXTURE_H
#define AMTBOOT_TESTS_ASF_ASF_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot_manager/load_option.h"
#include "hostsim/hardware/console.h"
#include "hostsim/hardware/kbc8042.h"
#include "hostsim/text/device_path_text.h"
#include "tests/boot_manager/option_fixture.h"
#include "tests/common/host_fixture.h"
#include "tests/common/variables.h"
#include "hostsim/core/variables.h"
#include "platform/pi/hob.h"
#include "services/configuration_table.h"
#include "services/startup_state.h"

namespace asf_test {

using json = nlohmann::json;
using host_test::Hex;

// A QV_UefiBootOrder / QV_LegacyBootOrder value in hex: the numbers in entry
// order, positions 1..n, every entry enabled unless listed in `disabled`.
inline std::string QvOrderHex(const std::vector<uint16_t> &numbers, const std::vector<size_t> &disabled = {},
                              uint8_t table_enabled = 1, std::optional<uint16_t> count = std::nullopt) {
  std::vector<uint8_t> enabled(numbers.size(), 1);
  for (size_t i : disabled) enabled.at(i) = 0;
  return Hex(host_test::QvOrder(numbers, {}, enabled, table_enabled, count));
}

// QV_BootOptions with network boot on, removable media and USB allowed.
inline std::string QvBootOptionsAll() { return "010000000101"; }

using host_test::Variable;

// The three setup variables.
inline json OemVariables(const std::string &uefi, const std::string &legacy,
                         const std::string &options = QvBootOptionsAll()) {
  return json::array({Variable("QV_UefiBootOrder", uefi, "vendor"), Variable("QV_LegacyBootOrder", legacy, "vendor"),
                      Variable("QV_BootOptions", options, "vendor")});
}

inline json BootOption(unsigned number, const std::string &description, const std::string &path,
                       json optional_data = nullptr) {
  char name[16];
  std::snprintf(name, sizeof name, "Boot%04X", number);
  json option = {{"attributes", 1}, {"description", description}, {"path", path}};
  if (!optional_data.is_null()) option["optional_data"] = std::move(optional_data);
  return Variable(name, {{"load_option", option}});
}

// A legacy option as the legacy code writes it: a BBS node of the device
// type, the BBS table index as its optional data.
inline json LegacyBootOption(unsigned number, const std::string &description, unsigned device_type,
                             uint16_t bbs_index) {
  char path[64];
  std::snprintf(path, sizeof path, "BBS(0x%X,\"%s\",0x0)", device_type, "legacy");
  return BootOption(number, description, path, {{"u16_list", {bbs_index}}});
}

// The image every boot file below holds: an x64 EFI application that
// returns, so a walk goes on.
inline json ReturningImage() {
  return {{"name", "app"}, {"pe", {{"machine", "x64"}, {"subsystem", 10}}}, {"behaviour", {{"return", "EFI_SUCCESS"}}}};
}

// A disk without a partition table whose medium is one volume holding the
// removable-media boot file.
inline json BootDisk(const std::string &path, bool removable) {
  return {{"kind", "disk"},      {"path", path},
          {"blocks", 4096},      {"removable", removable},
          {"files", {{"EFI/BOOT/BOOTX64.EFI", {{"image", "app"}}}}}};
}

inline std::string Canonical(const std::string &text) {
  std::string error;
  auto bytes = hostsim::DevicePathFromText(text, &error);
  EXPECT_TRUE(bytes.has_value()) << text << ": " << error;
  return bytes ? hostsim::DevicePathToText(bytes->data(), bytes->size()) : text;
}

class AsfTest : public host_test::HostTest {
 protected:
  uint64_t Now() { return P().GetClock().NowUs(); }
  hostsim::Kbc8042 *Kbc() { return P().Find<hostsim::Kbc8042>(); }
  uint64_t ClearScreens() {
    hostsim::TextOutput *out = P().Get<hostsim::Console>().Out();
    return out != nullptr ? out->ClearScreenCount() : 0;
  }

  // The device paths of the images started so far, in order (as the
  // scenario runner lists boot attempts).
  std::vector<std::string> Started() {
    std::vector<std::string> out;
    std::map<uint64_t, std::string> path_of;
    for (const auto &ev : P().GetTrace().Events()) {
      if (ev.category != "image" || !ev.data.contains("image")) continue;
      const uint64_t image = ev.data["image"].get<uint64_t>();
      if (ev.data.contains("path")) path_of[image] = ev.data["path"].get<std::string>();
      if (ev.text.rfind("StartImage ", 0) == 0 && ev.text.find("refused") == std::string::npos && path_of.count(image))
        out.push_back(path_of[image]);
    }
    return out;
  }
};

}  // namespace asf_test

#endif
