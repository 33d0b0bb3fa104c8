#include "hostsim/storage/bus_driver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "hostsim/core/path_bytes.h"
#include "hostsim/storage/fat_image.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/pi/dxe_services.h"
#include "hostsim/core/protocol_db.h"

namespace hostsim {

namespace {

// Bytes of a well-formed path before its end node.
size_t Body(const std::vector<uint8_t> &path) { return path.size() - END_DEVICE_PATH_LENGTH; }

// A single instance: well formed, with no end node before its last.
void Check(const std::vector<uint8_t> &path, const std::string &what) {
  // The loop below advances by the lengths stored in the nodes, so it runs only once this size
  // check has passed; a node of length zero would hold it in place for ever.
  bool single = path.size() >= END_DEVICE_PATH_LENGTH && path_bytes::Size(path.data(), path.size()) == path.size();
  // `single` is tested first because the subtraction is unsigned: for a path shorter than an end
  // node it would wrap to a huge bound.
  for (size_t offset = 0; single && offset < path.size() - END_DEVICE_PATH_LENGTH;) {
    // Comparing the type alone catches an end-of-instance node as well as an end-of-path node,
    // since the two differ only in subtype.
    single = path[offset] != END_DEVICE_PATH_TYPE;
    // The length is little-endian in bytes 2 and 3 and includes the node's header: bytes 06 00
    // move the offset by 6.
    offset += static_cast<size_t>(path[offset + 2]) | (static_cast<size_t>(path[offset + 3]) << 8);
  }
  if (!single) throw std::invalid_argument(what + ": the device path is not a single well-formed path");
}

// Node boundaries of a well-formed path: the offsets where nodes end.
std::vector<size_t> NodeEnds(const std::vector<uint8_t> &path) {
  // A 12-byte node followed by a 6-byte node and the end node gives {12, 18}. A path that is just
  // an end node gives an empty list, so 0 is never among the ends.
  std::vector<size_t> ends;
  size_t offset = 0;
  while (offset < Body(path)) {
    offset += static_cast<size_t>(path[offset + 2]) | (static_cast<size_t>(path[offset + 3]) << 8);
    ends.push_back(offset);
  }
  return ends;
}

// `bytes` must be one of the path's node ends, or the result breaks off inside a node. The fresh
// end node makes the prefix a complete path that can be compared byte for byte with stored ones.
std::vector<uint8_t> Prefix(const std::vector<uint8_t> &path, size_t bytes) {
  std::vector<uint8_t> prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(bytes));
  std::vector<uint8_t> end = path_bytes::End();
  prefix.insert(prefix.end(), end.begin(), end.end());
  return prefix;
}

}  // namespace

void BusDriver::Validate(const Config &config) {
  Check(config.root, config.name + " root");
  for (const Device &d : config.devices) {
    Check(d.path, config.name + " device");
    std::vector<size_t> ends = NodeEnds(d.path);
    // The length test comes first so that memcmp stays inside the device's path; it also refuses a
    // device equal to the root. A root made of an end node alone has body 0, which NodeEnds never
    // returns, so a device below such a root is refused too.
    if (d.path.size() <= config.root.size() ||
        std::memcmp(d.path.data(), config.root.data(), Body(config.root)) != 0 ||
        std::find(ends.begin(), ends.end(), Body(config.root)) == ends.end())
      throw std::invalid_argument(config.name + ": device " + DevicePathToText(d.path.data(), d.path.size()) +
                                  " does not lie below the root " +
                                  DevicePathToText(config.root.data(), config.root.size()));
  }
}

// The base class is initialised before config_, so config.name is read before config is moved
// from. The body must use config_ from then on.
BusDriver::BusDriver(Platform &platform, Config config) : DriverModel(platform, config.name), config_(std::move(config)) {
  Validate(config_);
  // The root has to be the first entry: Start and LevelOf reach it as levels_[0].
  auto root = std::make_unique<Level>();
  root->path = config_.root;
  levels_.push_back(std::move(root));
  for (const Device &d : config_.devices) {
    for (size_t end : NodeEnds(d.path)) {
      // Ends up to the root's own belong to the root or lie above it. With a root body of 18 and
      // device ends {12, 18, 24, 30}, levels are made for 24 and 30.
      if (end <= Body(config_.root)) continue;
      std::vector<uint8_t> prefix = Prefix(d.path, end);
      // Devices behind the same hub share the hub's level, so a prefix met before is reused; a
      // second level with the same path would get a second handle.
      Level *level = FindLevel(prefix.data(), prefix.size());
      if (level == nullptr) {
        auto made = std::make_unique<Level>();
        made->path = prefix;
        level = made.get();
        levels_.push_back(std::move(made));
      }
      // The medium goes to the level of the full path, not to the levels passed on the way. An
      // empty medium leaves one set by an earlier entry for the same path in place.
      if (end == Body(d.path) && !d.medium.empty()) level->medium_bytes = d.medium;
    }
  }
  if (config_.dispatched) {
    // The platform holds one queue for its waiting buses: the first such bus adds it and later
    // ones find it. The queue stores plain pointers and does not own the buses.
    DispatchedDrivers *queue = platform.Find<DispatchedDrivers>();
    if (queue == nullptr) queue = &platform.Add<DispatchedDrivers>();
    queue->Add(this);
  }
}

BusDriver::~BusDriver() = default;

void BusDriver::Start() {
  if (!config_.root_from_other_bus) {
    Level &root = *levels_[0];
    EFI_STATUS status = platform_.BootServices()->InstallMultipleProtocolInterfaces(
        &root.handle, &gEfiDevicePathProtocolGuid, root.path.data(), &kBusIoProtocolGuid, &root.io, nullptr);
    if (!LabelInstalled(platform_, status, root.handle, config_.name + " " + Text(root.path),
                        "bus " + config_.name + ": the root")) {
      root.handle = nullptr;
    } else {
      ++made_;
      platform_.GetTrace().Add("device", "bus " + config_.name + ": root " + Text(root.path),
                               {{"device", config_.name}, {"path", Text(root.path)}});
    }
  }
  if (!config_.dispatched) {
    DriverModel::Start();
    binding_installed_ = true;
  }
}

bool BusDriver::Dispatch() {
  // This guard lets DispatchAll call the same bus repeatedly without starting its driver model
  // twice. A bus that was never waiting also answers false once started.
  if (binding_installed_) return false;
  DriverModel::Start();
  binding_installed_ = true;
  platform_.GetTrace().Add("device", "bus " + config_.name + ": driver dispatched", {{"device", config_.name}});
  return true;
}

EFI_HANDLE BusDriver::HandleFor(const std::vector<uint8_t> &path) const {
  // The stored handle may have been destroyed by someone else since it was made, so the database
  // is asked whether it still exists.
  for (const auto &level : levels_)
    if (level->path == path && level->handle != nullptr && platform_.Get<ProtocolDb>().IsHandle(level->handle))
      return level->handle;
  return nullptr;
}

std::string BusDriver::Text(const std::vector<uint8_t> &path) const { return DevicePathToText(path.data(), path.size()); }

BusDriver::Level *BusDriver::FindLevel(const uint8_t *path, size_t size) {
  for (auto &level : levels_)
    if (level->path.size() == size && std::memcmp(level->path.data(), path, size) == 0) return level.get();
  return nullptr;
}

BusDriver::Level *BusDriver::LevelOf(EFI_HANDLE controller) {
  // Levels not yet made hold a null handle, so a null controller must be kept from matching one of
  // them.
  for (auto &level : levels_)
    if (level->handle == controller && controller != nullptr) return level.get();
  if (!config_.root_from_other_bus) return nullptr;
  // Another bus's child becomes this bus's root when its path is the root's.
  ProtocolDb &db = platform_.Get<ProtocolDb>();
  if (!db.HasProtocol(controller, kBusIoProtocolGuid)) return nullptr;
  const void *path = db.InterfaceOf(controller, gEfiDevicePathProtocolGuid);
  // The whole path is compared, end node included, so a controller above or below the root's
  // position is not mistaken for it.
  if (path == nullptr || path_bytes::Size(path, 0x10000) != levels_[0]->path.size() ||
      std::memcmp(path, levels_[0]->path.data(), levels_[0]->path.size()) != 0)
    return nullptr;
  // A new handle for the root path replaces the old one, and `started` is dropped because the
  // BY_DRIVER open was made on the old handle. Supported gets here too, so merely probing a
  // controller can set the root's handle.
  if (levels_[0]->handle != controller) {
    levels_[0]->handle = controller;
    levels_[0]->started = false;
  }
  return levels_[0].get();
}

std::vector<BusDriver::Level *> BusDriver::ChildrenOf(const Level &parent) {
  std::vector<Level *> children;
  const size_t body = Body(parent.path);
  for (auto &level : levels_) {
    // Requiring a longer path leaves out the parent and its ancestors and keeps the memcmp below
    // in bounds.
    if (level.get() == &parent || level->path.size() <= parent.path.size()) continue;
    if (std::memcmp(level->path.data(), parent.path.data(), body) != 0) continue;
    std::vector<size_t> ends = NodeEnds(level->path);
    // The last node but one must end where the parent ends. For a parent body of 18, ends {12, 18,
    // 24} are a child, while {12, 18, 24, 30} have 24 in that place and are a grandchild.
    if (ends.size() >= 2 && ends[ends.size() - 2] == body) children.push_back(level.get());
  }
  return children;
}

std::vector<BusDriver::Level *> BusDriver::Wanted(const Level &parent, const EFI_DEVICE_PATH_PROTOCOL *remaining,
                                                  bool *names_unknown) {
  *names_unknown = false;
  std::vector<Level *> children = ChildrenOf(parent);
  if (remaining != nullptr) {
    // Nothing is asked for, but names_unknown stays false, so StartController still opens the
    // controller and makes no children.
    if (IsDevicePathEnd(remaining)) return {};
    const size_t body = Body(parent.path);
    const uint8_t *node = reinterpret_cast<const uint8_t *>(remaining);
    const size_t length = DevicePathNodeLength(remaining);
    std::vector<Level *> named;
    for (Level *child : children) {
      // Only the first node of `remaining` counts; nodes after it concern deeper levels. What a
      // child's path adds to the parent's is exactly one node, so equal lengths and bytes mean the
      // same node.
      if (Body(child->path) - body == length && std::memcmp(child->path.data() + body, node, length) == 0)
        named.push_back(child);
    }
    // Decided before live children are filtered out: a named child that exists already gives an
    // empty result, not an unknown name.
    if (named.empty()) *names_unknown = true;
    children = named;
  }
  ProtocolDb &db = platform_.Get<ProtocolDb>();
  std::vector<Level *> missing;
  for (Level *child : children)
    if (child->handle == nullptr || !db.IsHandle(child->handle)) missing.push_back(child);
  return missing;
}

EFI_STATUS BusDriver::Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  Level *level = LevelOf(controller);
  if (level == nullptr) return EFI_UNSUPPORTED;
  bool names_unknown = false;
  std::vector<Level *> wanted = Wanted(*level, remaining, &names_unknown);
  // A level without described children is refused, so the driver does not bind to the devices at
  // the ends of the tree.
  if (names_unknown || ChildrenOf(*level).empty()) return EFI_UNSUPPORTED;
  // A started controller can still gain children: after a connect that named one child, a connect
  // naming its unmade sibling gets EFI_SUCCESS here.
  if (level->started) return wanted.empty() ? EFI_ALREADY_STARTED : EFI_SUCCESS;
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *iface = nullptr;
  EFI_STATUS status =
      bs->OpenProtocol(controller, &kBusIoProtocolGuid, &iface, DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  // The open was a trial. Left in place, it would collide with the BY_DRIVER open StartController
  // makes for the same driver and controller.
  bs->CloseProtocol(controller, &kBusIoProtocolGuid, DriverHandle(), controller);
  return EFI_SUCCESS;
}

EFI_STATUS BusDriver::StartController(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
  Level *level = LevelOf(controller);
  if (level == nullptr) return EFI_UNSUPPORTED;
  bool names_unknown = false;
  std::vector<Level *> wanted = Wanted(*level, remaining, &names_unknown);
  if (names_unknown) return EFI_UNSUPPORTED;
  // The controller is opened once; later calls on a started level just add the missing children.
  if (!level->started) {
    VOID *iface = nullptr;
    EFI_STATUS status = platform_.BootServices()->OpenProtocol(controller, &kBusIoProtocolGuid, &iface,
                                                               DriverHandle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
    level->started = true;
  }
  for (Level *child : wanted) {
    EFI_STATUS status = MakeChild(*level, *child);
    // Children made before the failure stay, and so does `started`, so a later call has just the
    // remaining ones to make.
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS BusDriver::MakeChild(Level &parent, Level &child) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  // A child made again after removal finds its medium here and keeps it, instead of getting a
  // fresh copy of medium_bytes.
  if (!child.medium_bytes.empty() && !child.medium) {
    MemoryMedium::Config medium;
    // Rounds up so that a partial last block is kept: with 512-byte blocks, 1025 bytes give 1536 /
    // 512 = 3 blocks.
    medium.blocks = (child.medium_bytes.size() + medium.block_size - 1) / medium.block_size;
    medium.contents = child.medium_bytes;
    medium.removable = true;
    child.medium = std::make_unique<MemoryMedium>(std::move(medium));
    // The layer works on the medium's Block I/O. Level declares medium before disk_io, so the
    // layer is destroyed first; keep that order.
    child.disk_io = std::make_unique<DiskIoLayer>(child.medium->BlockIo());
  }
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      child.medium ? bs->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, child.path.data(),
                                                           &kBusIoProtocolGuid, &child.io, &gEfiBlockIoProtocolGuid,
                                                           child.medium->BlockIo(), &gEfiDiskIoProtocolGuid,
                                                           &child.disk_io->Protocol, nullptr)
                   : bs->InstallMultipleProtocolInterfaces(&handle, &gEfiDevicePathProtocolGuid, child.path.data(),
                                                           &kBusIoProtocolGuid, &child.io, nullptr);
  if (EFI_ERROR(status)) return status;
  VOID *iface = nullptr;
  // This open records the new handle as a child of the parent, which is how a disconnect learns
  // the children to pass to StopController.
  status = bs->OpenProtocol(parent.handle, &kBusIoProtocolGuid, &iface, DriverHandle(), handle,
                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) {
    // RemoveHandle works on level.handle, so the handle is stored just to be uninstalled again.
    child.handle = handle;
    RemoveHandle(child);
    return status;
  }
  child.handle = handle;
  child.started = false;
  // Counts makings, not live handles: a child removed and made again counts twice.
  ++made_;
  ProtocolDb &db = platform_.Get<ProtocolDb>();
  const size_t body = Body(parent.path);
  std::string node = DevicePathNodeToText(child.path.data() + body, child.path.size() - body);
  db.SetHandleLabel(handle, config_.name + " " + node);
  platform_.GetTrace().Add("device",
                           "bus " + config_.name + ": " + db.HandleName(parent.handle) + " gets child " + node + " (" +
                               db.HandleName(handle) + (child.medium ? ", with a medium" : "") + ")",
                           {{"device", config_.name}, {"parent", Text(parent.path)}, {"path", Text(child.path)},
                            {"handle", db.HandleNumber(handle)}});
  return EFI_SUCCESS;
}

void BusDriver::RemoveHandle(Level &level) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  // The list must name the same protocols and pointers MakeChild installed. Testing `medium` picks
  // the matching branch, because it is set before the install and not reset afterwards.
  EFI_STATUS status =
      level.medium ? bs->UninstallMultipleProtocolInterfaces(level.handle, &gEfiDevicePathProtocolGuid,
                                                             level.path.data(), &kBusIoProtocolGuid, &level.io,
                                                             &gEfiBlockIoProtocolGuid, level.medium->BlockIo(),
                                                             &gEfiDiskIoProtocolGuid, &level.disk_io->Protocol, nullptr)
                   : bs->UninstallMultipleProtocolInterfaces(level.handle, &gEfiDevicePathProtocolGuid,
                                                             level.path.data(), &kBusIoProtocolGuid, &level.io,
                                                             nullptr);
  if (EFI_ERROR(status)) {
    platform_.ReportDefect(DefectKind::Other, "bus " + config_.name + ": device " + Text(level.path) +
                                                  " could not be removed");
    // The handle is kept, so while it lives Wanted does not ask for a second one with the same
    // path.
    return;
  }
  level.handle = nullptr;
  level.started = false;
}

EFI_STATUS BusDriver::StopController(EFI_HANDLE controller, UINTN children, EFI_HANDLE *child_buffer) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  Level *level = LevelOf(controller);
  if (level == nullptr) return EFI_DEVICE_ERROR;
  // A call without children releases the controller itself; a call with children removes those and
  // leaves the controller started.
  if (children == 0) {
    bs->CloseProtocol(controller, &kBusIoProtocolGuid, DriverHandle(), controller);
    level->started = false;
    return EFI_SUCCESS;
  }
  for (UINTN k = 0; k < children; ++k) {
    Level *child = LevelOf(child_buffer[k]);
    if (child == nullptr) return EFI_DEVICE_ERROR;
    // Close before removing: RemoveHandle clears child->handle, which this call needs to name the
    // open made in MakeChild.
    bs->CloseProtocol(controller, &kBusIoProtocolGuid, DriverHandle(), child->handle);
    RemoveHandle(*child);
  }
  return EFI_SUCCESS;
}

// ---- Drivers that wait for the dispatcher ------------------------------------------

void DispatchedDrivers::Start() {
  // Without DxeServices no step is set, and the waiting buses stay undispatched until DispatchAll
  // or their own Dispatch is called. The step captures `this`, so it must not run after this
  // component is gone.
  if (auto *dxe = platform_.Find<DxeServices>()) dxe->SetDispatchStep([this](unsigned) { return DispatchAll(); });
}

bool DispatchedDrivers::DispatchAll() {
  bool any = false;
  // Dispatch stands left of || so that it runs for each bus; the other way round, the first
  // success would skip the rest. Buses stay in the list and answer false once installed.
  for (BusDriver *bus : waiting_) any = bus->Dispatch() || any;
  return any;
}

// ---- Scenario device kind "bus" ----------------------------------------------------

void ConfigureBus(const Node &n, Platform *p, const BuildContext &context) {
  n.OnlyKeys({"kind", "name", "root", "root_from_other_bus", "dispatched", "devices"});
  BusDriver::Config config;
  config.name = n.String("name", "bus");
  config.root = n.At("root").DevicePath();
  config.root_from_other_bus = n.Bool("root_from_other_bus", false);
  config.dispatched = n.Bool("dispatched", false);
  for (const Node &d : n.At("devices").Items()) {
    BusDriver::Device device;
    if (d.Json().is_string()) {
      device.path = d.DevicePath();
    } else {
      d.OnlyKeys({"path", "blocks", "files", "host_dir"});
      device.path = d.At("path").DevicePath();
      // A device with files is a stick whose whole medium is a FAT volume of them.
      uint64_t blocks = d.Unsigned("blocks", 8192, uint64_t{1} << 21);
      if (d.Has("blocks") && !d.Has("files") && !d.Has("host_dir")) d.At("blocks").Fail("blocks are a medium's: give it files");
      std::shared_ptr<FileTree> tree;
      // The tree is built even when p is null, but the volume is written only for a real platform.
      if (d.Has("files") || d.Has("host_dir")) tree = ScenarioFileTree(d, context);
      if (tree && p) WriteScenarioVolumes(device.medium, 512, {{0, ScenarioVolumeBlocks(512, blocks), tree}});
    }
    config.devices.push_back(std::move(device));
  }
  try {
    // The constructor validates again, but checking here reports a bad path at the scenario node,
    // and does so when no platform is given.
    BusDriver::Validate(config);
  } catch (const std::invalid_argument &e) {
    n.Fail(e.what());
  }
  if (p) p->Add<BusDriver>(std::move(config));
}

}  // namespace hostsim
