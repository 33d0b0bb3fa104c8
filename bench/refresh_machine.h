// The platform the refresh benchmarks run on: `disks` fixed disks (one SATA
// port each, no options yet), the request marker installed, the verbose
// trace off. Shared by bench_refresh.cpp and refresh_once/.
#ifndef AMTBOOT_BENCH_REFRESH_MACHINE_H
#define AMTBOOT_BENCH_REFRESH_MACHINE_H

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "hostsim/core/protocol_db.h"
#include "hostsim/core/variables.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/text/device_path_text.h"
#include "platform/amt/markers.h"
#include "platform/firmware.h"

struct RefreshMachine {
  std::unique_ptr<hostsim::HostPlatform> host;
  // Borrowed from the platform that host owns; not valid after host is gone.
  hostsim::Variables *variables = nullptr;

  explicit RefreshMachine(unsigned disks) {
    // A store large enough for every option of 2048 disks.
    host = std::make_unique<hostsim::HostPlatform>(nlohmann::json{{"nv_store_size", 4u << 20}});
    hostsim::Platform &p = host->Get();
    p.GetTrace().SetKeepVerbose(false);
    for (unsigned port = 0; port < disks; ++port) {
      hostsim::BlockDevice::Config config;
      config.name = "disk " + std::to_string(port);
      config.device_path =
          *hostsim::DevicePathFromText("PciRoot(0x0)/Pci(0x17,0x0)/Sata(" + std::to_string(port) + ",0xFFFF,0x0)", nullptr);
      config.blocks = 64;
      p.Add<hostsim::BlockDevice>(config);
    }
    host->CaptureFirmware();
    EFI_HANDLE handle = nullptr;
    p.Get<hostsim::ProtocolDb>().Install(&handle, &gRequestMarkerProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
    variables = &p.Get<hostsim::Variables>();
  }
  ~RefreshMachine() {
    host->Finish();
    FirmwareCapture(nullptr, nullptr);
  }
  RefreshMachine(const RefreshMachine &) = delete;
  RefreshMachine &operator=(const RefreshMachine &) = delete;
};

#endif
