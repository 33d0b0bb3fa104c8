// A network controller on a PCI function (class 0x02/0x00/0x00) with the
// drivers above it, as a platform's UNDI/SNP and PXE drivers leave it.
//
// Connecting the PCI handle (the network interface driver): the PCI I/O is
// opened BY_DRIVER and one child is made for the port, with the path
// PciRoot(0x0)/Pci(d,f)/MAC(address,0x1) and the host platform's network
// interface protocol (kNetworkInterfaceProtocolGuid, a marker), opening the
// PCI I/O BY_CHILD_CONTROLLER. Connecting that MAC handle (the PXE driver):
// its network interface is opened BY_DRIVER and the PXE children are made,
// .../MAC(...)/IPv4(0.0.0.0) and, when configured, .../MAC(...)/IPv6(::),
// each with Load File, opening the MAC handle's interface
// BY_CHILD_CONTROLLER. A recursive connect of the PCI handle thus builds all
// three levels. Stop removes the children of the level asked and releases
// what that level opened.
//
// The driver handle carries Component Name 2 and/or Component Name
// (hostsim/pi/component_name.h): the PCI controller, and the MAC child on it,
// are named by `controller_name`.
//
// LoadFile(This, FilePath, BootPolicy, BufferSize, Buffer):
//   This, FilePath or BufferSize NULL         EFI_INVALID_PARAMETER
//   FilePath not the end node                 EFI_NOT_FOUND (only the boot file is served)
//   no boot file offered                      EFI_NOT_FOUND
//   Buffer NULL or *BufferSize too small      EFI_BUFFER_TOO_SMALL, *BufferSize = the size
//   otherwise the boot file is copied and *BufferSize set to its size
//
// Trace: "device" for the controller and each child made.
#ifndef AMTBOOT_HOSTSIM_STORAGE_NETWORK_H
#define AMTBOOT_HOSTSIM_STORAGE_NETWORK_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/pi/component_name.h"
#include "hostsim/driver_model/driver_model.h"
#include "hostsim/hardware/pci_device.h"
#include "hostsim/config/build_context.h"
#include "platform/protocols/load_file.h"

namespace hostsim {

// The host platform's network interface protocol (a marker interface the
// PXE driver manages the port through).
inline constexpr EFI_GUID kNetworkInterfaceProtocolGuid =
    EFI_GUID_INIT(0x3C1B7F20, 0x5D4E, 0x4B6A, 0x9E, 0x8F, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB);

class NetworkController : public DriverModel {
 public:
  struct Config {
    std::string name = "nic";
    PciDevice::Config pci{0x1F, 6, 0x8086, 0x15BB, 0x020000, 0};
    std::array<uint8_t, 6> mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    bool ipv4 = true;
    bool ipv6 = false;
    std::u16string controller_name = u"Intel(R) Ethernet Connection";
    ComponentNames::Config names;
    std::optional<std::vector<uint8_t>> boot_file;
  };

  NetworkController(Platform &platform, Config config);
  ~NetworkController() override;
  static void Validate(const Config &config);

  void Start() override;

  EFI_HANDLE ControllerHandle() const { return pci_.Handle(); }
  // Names the controller anew (what Component Name answers from now on).
  void SetControllerName(std::u16string name) { config_.controller_name = std::move(name); }
  EFI_HANDLE MacHandle() const;
  // The live PXE child handle (IPv4 or IPv6), or null.
  EFI_HANDLE PxeHandle(bool ipv6 = false) const;
  const std::vector<uint8_t> &PxePath(bool ipv6 = false) const { return ipv6 ? ipv6_.path : ipv4_.path; }
  const ComponentNames &Names() const { return names_; }

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) override;

 private:
  struct Marker {
    UINT64 Revision;
  };
  struct LoadFileInstance {
    EFI_LOAD_FILE_PROTOCOL Protocol;  // first
    NetworkController *Owner;
  };
  struct Pxe {
    std::vector<uint8_t> path;
    LoadFileInstance load_file{};
    EFI_HANDLE handle = nullptr;
  };
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                    BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
  std::optional<std::u16string> NameOf(EFI_HANDLE controller, EFI_HANDLE child) const;
  bool Live(EFI_HANDLE handle) const;
  EFI_STATUS MakePxe(Pxe &pxe);
  EFI_STATUS RemovePxe(Pxe &pxe);
  EFI_STATUS RemoveMac();

  Config config_;
  PciDevice pci_;
  ComponentNames names_;
  bool pci_started_ = false;
  bool mac_started_ = false;
  std::vector<uint8_t> mac_path_;
  Marker mac_interface_{0x00010000};
  EFI_HANDLE mac_handle_ = nullptr;
  Pxe ipv4_;
  Pxe ipv6_;
};

// The scenario device kind "network_controller" (see docs/scenario-format.md).
void ConfigureNetworkController(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
