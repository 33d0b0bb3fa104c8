// A bus driver that completes a device tree one level per connect, as a PCI
// bus driver, a USB host controller driver and a USB hub driver do between
// them: PciRoot(0x0) -> Pci(0x14,0x0) -> USB(3,0) -> USB(1,0).
//
// The bus is described by its root controller and the full paths of the
// devices below it; every path between the root and a device is one bus
// level. Every handle the bus creates carries its Device Path and the bus's
// I/O protocol (kBusIoProtocolGuid), which the driver opens BY_DRIVER on the
// controllers it manages; a device with a medium also carries Block I/O and
// Disk I/O over it (a mass storage device), on which the platform's drivers
// find its partitions and volumes when it is connected.
//
// The binding follows the UEFI driver model for bus drivers:
//   Supported(controller, remaining)
//     the controller is not one of this bus's levels, or has no children
//     described, or remaining names a node that is not one of its children
//                                        EFI_UNSUPPORTED
//     the controller is started already and nothing asked for is missing
//                                        EFI_ALREADY_STARTED
//     otherwise                          EFI_SUCCESS
//   Start(controller, remaining)
//     remaining NULL: every child not yet made; remaining the end node:
//     none; otherwise only the child its first node names. The children
//     open the controller's bus I/O BY_CHILD_CONTROLLER.
//   Stop: the children are removed; then the controller is released.
// So ConnectController(root, NULL, NULL, TRUE) builds the whole tree, while
// a non-recursive connect with a remaining path goes one level down.
//
// The root is made by the bus when it starts, or (root_from_other_bus) it is
// the handle another bus makes for that path. A bus marked `dispatched`
// installs its binding only when the DXE dispatcher runs (DxeServices
// Dispatch; see DispatchedDrivers below), as a driver whose dependencies
// were met late does.
//
// Trace: "device" for each handle made and each driver dispatched.
#ifndef AMTBOOT_HOSTSIM_STORAGE_BUS_DRIVER_H
#define AMTBOOT_HOSTSIM_STORAGE_BUS_DRIVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/driver_model/driver_model.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/storage/memory_medium.h"
#include "hostsim/core/platform.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

// The host platform's bus I/O protocol: a marker interface a bus driver
// manages its controllers through.
inline constexpr EFI_GUID kBusIoProtocolGuid =
    EFI_GUID_INIT(0x7A8B9C0D, 0x1E2F, 0x4A3B, 0x8C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3);

class BusDriver : public DriverModel {
 public:
  struct Device {
    std::vector<uint8_t> path;         // the device's full path, with its end node
    std::vector<uint8_t> medium;       // a mass storage medium of 512-byte blocks on the device, or empty
  };
  struct Config {
    std::string name = "bus";
    std::vector<uint8_t> root;         // the root controller's path, with its end node
    bool root_from_other_bus = false;  // the root is another bus's child
    bool dispatched = false;           // the binding appears when the DXE dispatcher runs
    std::vector<Device> devices;       // each lies below the root
  };

  // Throws std::invalid_argument for a path that is not well formed or a
  // device that does not lie below the root; Validate makes the same checks
  // without a platform.
  BusDriver(Platform &platform, Config config);
  static void Validate(const Config &config);
  ~BusDriver() override;

  // Makes the root (unless it comes from another bus) and installs the
  // binding (unless the bus waits for the dispatcher).
  void Start() override;

  // Installs the binding of a bus that waits for the dispatcher; false when
  // it was installed already.
  bool Dispatch();
  bool Dispatched() const { return binding_installed_; }

  // The live handle this bus made (or took as its root) for `path`, or null.
  EFI_HANDLE HandleFor(const std::vector<uint8_t> &path) const;
  // Handles made so far (the root included when the bus made it).
  size_t HandlesMade() const { return made_; }

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) override;
  EFI_STATUS StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) override;

 private:
  struct BusIo {
    UINT64 Revision;
  };
  struct Level {
    std::vector<uint8_t> path;  // with its end node
    std::vector<uint8_t> medium_bytes;
    EFI_HANDLE handle = nullptr;
    bool started = false;  // this driver holds the level's bus I/O BY_DRIVER
    BusIo io{0x00010000};
    std::unique_ptr<MemoryMedium> medium;  // made with the level's first handle, kept across removals
    std::unique_ptr<DiskIoLayer> disk_io;
  };

  Level *LevelOf(EFI_HANDLE controller);
  Level *FindLevel(const uint8_t *path, size_t size);
  // The levels one node below `parent`.
  std::vector<Level *> ChildrenOf(const Level &parent);
  // The levels one node below `parent` that `remaining` asks for (all when
  // null, none for the end node) and that have no handle yet.
  std::vector<Level *> Wanted(const Level &parent, const EFI_DEVICE_PATH_PROTOCOL *remaining,
                              bool *names_unknown);
  EFI_STATUS MakeChild(Level &parent, Level &child);
  void RemoveHandle(Level &level);
  std::string Text(const std::vector<uint8_t> &path) const;

  Config config_;
  std::vector<std::unique_ptr<Level>> levels_;  // [0] is the root
  bool binding_installed_ = false;
  size_t made_ = 0;
};

// The buses of a platform that wait for the DXE dispatcher. Added by the
// first such bus; when it starts it becomes the DXE services' dispatch step,
// each Dispatch installing the bindings of every bus still waiting (a test
// that sets its own step takes this one's place).
class DispatchedDrivers : public Component {
 public:
  explicit DispatchedDrivers(Platform &platform) : Component(platform) {}
  void Start() override;
  void Add(BusDriver *bus) { waiting_.push_back(bus); }
  // Installs every waiting binding; whether any was installed.
  bool DispatchAll();

 private:
  std::vector<BusDriver *> waiting_;
};

// The scenario device kind "bus" (see docs/scenario-format.md).
void ConfigureBus(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
