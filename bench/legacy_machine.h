// The CSM platform the legacy refresh benchmarks run on: `entries` usable BBS
// entries (at least 28), each with its own manufacturer text in low memory,
// the verbose trace off, every controller connected. Indexes 1 to 16 are
// NVMe namespaces, 17 to 20 USB devices, 21 to 24 network cards' boot ROMs,
// 25 on add-in disks. The store holds 1 MiB, so that a legacy option for
// every entry fits. Shared by bench_legacy_refresh.cpp and refresh_once/.
#ifndef AMTBOOT_BENCH_LEGACY_MACHINE_H
#define AMTBOOT_BENCH_LEGACY_MACHINE_H

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "hostsim/core/variables.h"
#include "hostsim/scenario/host_platform.h"
#include "platform/firmware.h"
#include "services/connect.h"
#include "support/status.h"

inline nlohmann::json LegacyMachineDescription(unsigned entries) {
  using json = nlohmann::json;
  json table = json::array();
  json namespaces = json::array();
  for (unsigned i = 1; i <= entries; ++i) {
    json e = {{"index", i}, {"manufacturer", "Device " + std::to_string(i)}};
    if (i <= 16) {
      e.update({{"device_type", "Harddisk"}, {"device", "0x1D"}, {"class", 1}, {"subclass", 8}, {"ibv2", i}});
      namespaces.push_back({{"nsid", i}});
    } else if (i <= 20) {
      e.update({{"device_type", "USB"}, {"device", "0x14"}});
    } else if (i <= 24) {
      e.update({{"device_type", "Network"}, {"device", "0x1F"}, {"function", 6}});
    } else {
      e.update({{"device_type", "Harddisk"}, {"device", "0x1D"}});
    }
    table.push_back(e);
  }
  return {{"pci_root_bridges", json::array({0})},
          {"nv_store_size", 1024 * 1024},
          {"legacy_bios", {{"entries", table}}},
          {"devices", json::array({{{"kind", "usb_controller"}, {"name", "xhci"}, {"pci_device", "0x14"}},
                                   {{"kind", "nvme_controller"}, {"name", "nvme"}, {"pci_device", "0x1D"},
                                    {"namespaces", namespaces}},
                                   {{"kind", "network_controller"}, {"name", "lan"}, {"pci_device", "0x1F"},
                                    {"pci_function", 6}}})}};
}

struct LegacyMachine {
  std::unique_ptr<hostsim::HostPlatform> host;
  hostsim::Variables *variables = nullptr;

  explicit LegacyMachine(unsigned entries = 28) {
    host = std::make_unique<hostsim::HostPlatform>(LegacyMachineDescription(entries));
    host->Get().GetTrace().SetKeepVerbose(false);
    host->CaptureFirmware();
    IgnoreStatus(ConnectAllControllers());
    variables = &host->Get().Get<hostsim::Variables>();
  }
  ~LegacyMachine() {
    host->Finish();
    FirmwareCapture(nullptr, nullptr);
  }
  LegacyMachine(const LegacyMachine &) = delete;
  LegacyMachine &operator=(const LegacyMachine &) = delete;
};

#endif
