// The one way tests build a host platform: typed pieces that make the same
// description a scenario's "platform" member holds (docs/scenario-format.md),
// built through the platform's own configure functions, and the test's
// models added before the platform starts.
//
//   host_test::PlatformBuilder()
//       .Disk("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)", {{"blocks", 4096}})
//       .Variable("QV_BootOptions", "010000000101", "vendor")
//       .Models([](hostsim::Platform &p) { p.Add<MyModel>(); })
//       .Build();
#ifndef AMTBOOT_TESTS_COMMON_PLATFORM_BUILDER_H
#define AMTBOOT_TESTS_COMMON_PLATFORM_BUILDER_H

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/core/platform.h"
#include "hostsim/scenario/host_platform.h"
#include "tests/common/variables.h"

namespace host_test {

class PlatformBuilder {
 public:
  using json = nlohmann::json;
  using AddModels = std::function<void(hostsim::Platform &)>;

  // A builder that starts from a description in the scenario format; the
  // typed pieces add to it.
  static PlatformBuilder From(json description) {
    PlatformBuilder builder;
    builder.description_ = std::move(description);
    return builder;
  }

  // A variable of the store: `guid` a registry GUID or "global", "vendor";
  // `data` in any spelling of the description.
  PlatformBuilder &Variable(const std::string &name, json data, const std::string &guid = "global") {
    return Variables(json::array({host_test::Variable(name, std::move(data), guid)}));
  }
  // Variables as a description lists them (each with its own attributes).
  PlatformBuilder &Variables(const json &variables) {
    json &list = description_["variables"];
    if (list.is_null()) list = json::array();
    for (const json &v : variables) list.push_back(v);
    return *this;
  }
  // A device of any kind the description knows.
  PlatformBuilder &Device(json device) {
    json &list = description_["devices"];
    if (list.is_null()) list = json::array();
    list.push_back(std::move(device));
    return *this;
  }
  // A disk at `path`; `medium` holds the medium's members (blocks,
  // removable, partitions, files, image...).
  PlatformBuilder &Disk(const std::string &path, json medium = json::object()) {
    json disk = {{"kind", "disk"}, {"path", path}};
    disk.update(medium);
    return Device(std::move(disk));
  }
  // A USB mass-storage stick on root `port` of the USB controller at PCI
  // device `pci_device` (made when the description has none there);
  // `storage` holds the medium's members, `more` the device's others.
  PlatformBuilder &UsbStick(unsigned port, json storage, json more = json::object(), unsigned pci_device = 0x14) {
    json stick = {{"port", port}, {"storage", std::move(storage)}};
    stick.update(more);
    UsbController(pci_device)["devices"].push_back(std::move(stick));
    return *this;
  }
  // A CSM whose BBS table holds `entries`; `csm` its other members.
  PlatformBuilder &LegacyBios(json entries, json csm = json::object()) {
    csm["entries"] = std::move(entries);
    return Member("legacy_bios", std::move(csm));
  }
  PlatformBuilder &PciRootBridges(std::vector<unsigned> buses) { return Member("pci_root_bridges", json(buses)); }
  // The ME and the AMT pieces (the "amt" member).
  PlatformBuilder &Amt(json amt) { return Member("amt", std::move(amt)); }
  // Any other member of the description, as the scenario format writes it.
  PlatformBuilder &Member(const std::string &name, json value) {
    description_[name] = std::move(value);
    return *this;
  }
  // Models the test adds itself, before the platform starts (in order).
  PlatformBuilder &Models(AddModels add) {
    models_.push_back(std::move(add));
    return *this;
  }

  const json &Description() const { return description_; }

  // The platform, built and with the test's models in, not started yet (an
  // invalid description throws hostsim::ScenarioInvalid).
  std::unique_ptr<hostsim::HostPlatform> Build() const {
    auto host = std::make_unique<hostsim::HostPlatform>(description_);
    for (const AddModels &add : models_) add(host->Get());
    return host;
  }

 private:
  json &UsbController(unsigned pci_device) {
    json &devices = description_["devices"];
    if (devices.is_null()) devices = json::array();
    for (json &d : devices)
      if (d.value("kind", "") == "usb_controller" && PciDevice(d) == pci_device) return d;
    devices.push_back({{"kind", "usb_controller"}, {"pci_device", pci_device}, {"devices", json::array()}});
    return devices.back();
  }

  // A controller's PCI device, written as a number or as text ("0x14").
  static unsigned PciDevice(const json &controller) {
    const json device = controller.value("pci_device", json(0x14u));
    return device.is_string() ? static_cast<unsigned>(std::stoul(device.get<std::string>(), nullptr, 0))
                              : device.get<unsigned>();
  }

  json description_ = json::object();
  std::vector<AddModels> models_;
};

}  // namespace host_test

#endif
