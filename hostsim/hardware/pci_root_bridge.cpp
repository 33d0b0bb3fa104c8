#include "hostsim/hardware/pci_root_bridge.h"

#include <string>

#include "hostsim/config/node.h"
#include "hostsim/core/not_modelled.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/text/device_path_text.h"
#include "platform/device_path.h"

namespace hostsim {

namespace {
// A named array with static storage, since a string literal cannot itself be a template argument.
constexpr char kNotModelled[] = "PCI root bridge I/O member not modelled";
}  // namespace

PciRootBridges::PciRootBridges(Platform &platform, std::vector<uint32_t> uids) : Component(platform) {
  for (uint32_t uid : uids) {
    // Each bridge has its own allocation, so the protocol and path addresses that Start hands out
    // stay valid when bridges_ grows.
    auto bridge = std::make_unique<Bridge>();
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL &p = bridge->protocol;
    StubMember<kNotModelled>(p.PollMem);
    StubMember<kNotModelled>(p.PollIo);
    StubMember<kNotModelled>(p.Mem.Read);
    StubMember<kNotModelled>(p.Mem.Write);
    StubMember<kNotModelled>(p.Io.Read);
    StubMember<kNotModelled>(p.Io.Write);
    StubMember<kNotModelled>(p.Pci.Read);
    StubMember<kNotModelled>(p.Pci.Write);
    StubMember<kNotModelled>(p.CopyMem);
    StubMember<kNotModelled>(p.Map);
    StubMember<kNotModelled>(p.Unmap);
    StubMember<kNotModelled>(p.AllocateBuffer);
    StubMember<kNotModelled>(p.FreeBuffer);
    StubMember<kNotModelled>(p.Flush);
    StubMember<kNotModelled>(p.GetAttributes);
    StubMember<kNotModelled>(p.SetAttributes);
    StubMember<kNotModelled>(p.Configuration);
    p.SegmentNumber = 0;
    std::string error;
    bridge->path = DevicePathFromText("PciRoot(0x" + std::to_string(uid) + ")", &error).value();
    bridges_.push_back(std::move(bridge));
  }
}

void PciRootBridges::Start() {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  for (auto &bridge : bridges_) {
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs->InstallMultipleProtocolInterfaces(&handle, &gEfiPciRootBridgeIoProtocolGuid,
                                                              &bridge->protocol, &gEfiDevicePathProtocolGuid,
                                                              bridge->path.data(), nullptr);
    if (!LabelInstalled(platform_, status, handle, "PCI root bridge", "a PCI root bridge")) continue;
    bridge->protocol.ParentHandle = handle;
    handles_.push_back(handle);
  }
}

void ConfigurePciRootBridges(const Node &n, Platform *platform, const BuildContext &) {
  std::vector<uint32_t> uids;
  for (const Node &item : n.Items()) {
    const uint32_t uid = static_cast<uint32_t>(item.Unsigned(0xFF));
    // The UID is what tells the bridges' device paths apart, so a list of 0, 1, 0 fails at the
    // third item.
    for (uint32_t other : uids) {
      if (other == uid) item.Fail("two root bridges with one UID");
    }
    uids.push_back(uid);
  }
  // With a null platform the description is only checked.
  if (platform != nullptr) platform->Add<PciRootBridges>(std::move(uids));
}

}  // namespace hostsim
