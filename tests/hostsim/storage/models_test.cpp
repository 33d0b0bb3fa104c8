// The host models the descriptions are read from behave as firmware does:
// Disk Info's size rules, Component Name's language rules, and controller
// drivers that hold their controllers BY_DRIVER, their children
// BY_CHILD_CONTROLLER, and let go of everything when stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hostsim/pi/component_name.h"
#include "hostsim/storage/disk_info.h"
#include "hostsim/storage/network.h"
#include "hostsim/storage/nvme.h"
#include "platform/protocols/component_name.h"
#include "platform/protocols/component_name2.h"
#include "tests/devices/descriptions_fixture.h"

namespace descriptions_test {
namespace {

using hostsim::Platform;

TEST(DiskInfoModelTest, SizesAndMissingDataAsTheProtocolSays) {
  hostsim::DiskInfoSpec spec;
  spec.identify = hostsim::AtaIdentifyData("MODEL");
  hostsim::DiskInfo info(spec);
  EFI_DISK_INFO_PROTOCOL *p = info.Protocol();
  // Larger than the 512 bytes of identify data and filled with 0xEE, so the checks can see both a
  // short call that writes nothing and a successful one that writes too far.
  std::vector<uint8_t> buffer(600, 0xEE);
  UINT32 size = 100;
  EXPECT_EQ(p->Identify(p, buffer.data(), &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 512u);
  EXPECT_EQ(buffer[0], 0xEE);  // nothing written
  EXPECT_EQ(p->Identify(p, buffer.data(), nullptr), EFI_INVALID_PARAMETER);
  size = 600;
  EXPECT_EQ(p->Identify(p, buffer.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(size, 512u);
  // Byte 54 is word 27, where ATA identify data begins the model string. Each 16-bit word holds
  // two characters swapped, so "MO" reads back as 'O', 'M'.
  EXPECT_EQ(buffer[54], 'O');  // "MO": the first character in the high byte
  EXPECT_EQ(buffer[55], 'M');
  // First byte after the identify data: being told of 600 bytes of room must not make the model
  // write past 512.
  EXPECT_EQ(buffer[512], 0xEE);
  size = 96;
  // The spec was given identify data and nothing else, so a big enough buffer does not help:
  // absent data is EFI_NOT_FOUND, not a size error.
  EXPECT_EQ(p->Inquiry(p, buffer.data(), &size), EFI_NOT_FOUND);
  UINT32 channel = 9, device = 9;
  EXPECT_EQ(p->WhichIde(p, &channel, &device), EFI_UNSUPPORTED);
}

class ControllerModelTest : public DescriptionsTest {};

TEST_F(ControllerModelTest, ComponentNameMatchesWholeLanguageTagsOnly) {
  hostsim::NvmeController *nvme = nullptr;
  // The platform creates the controller inside this callback, so its address is kept in a local.
  // Handles are asked for after Boot returns, once the drivers have built them.
  Boot([&](Platform &p) {
    hostsim::NvmeController::Config config;
    config.controller_name = u"SN-Model";
    config.names.languages2 = "en;fr";
    config.names.component_name = true;
    // The older protocol packs three-letter codes with no separator, here "eng" then "fra", while
    // the newer one separates its tags with semicolons. Matching therefore has to work differently
    // for each.
    config.names.languages = "engfra";
    config.namespaces.push_back({});
    nvme = &p.Add<hostsim::NvmeController>(config);
  });
  EFI_HANDLE driver = nvme->DriverHandle();
  EFI_HANDLE pci = nvme->ControllerHandle();
  EFI_HANDLE ns = nvme->NamespaceHandle(1);
  auto *cn2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Db().InterfaceOf(driver, gEfiComponentName2ProtocolGuid));
  auto *cn = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(Db().InterfaceOf(driver, gEfiComponentNameProtocolGuid));
  ASSERT_NE(cn2, nullptr);
  ASSERT_NE(cn, nullptr);
  EXPECT_STREQ(cn2->SupportedLanguages, "en;fr");
  // Each rejected language is a substring of the supported list, so a plain substring search would
  // accept it: "e" begins "en", "ra" ends "fra", and "en;fr" and "engfra" are the whole lists. The
  // other failures use a valid language with wrong handles: a namespace as the controller, the
  // driver as a child, and a null controller.
  const struct {
    bool rfc4646;
    const char *language;
    EFI_HANDLE controller, child;
    EFI_STATUS status;
  } cases[] = {
      {true, "fr", pci, ns, EFI_SUCCESS},          {true, "en", pci, nullptr, EFI_SUCCESS},
      {true, "en;fr", pci, ns, EFI_UNSUPPORTED},   {true, "e", pci, ns, EFI_UNSUPPORTED},
      {true, "en", ns, nullptr, EFI_UNSUPPORTED},  {true, "en", pci, driver, EFI_UNSUPPORTED},
      {false, "fra", pci, ns, EFI_SUCCESS},        {false, "ra", pci, ns, EFI_UNSUPPORTED},
      {false, "engfra", pci, ns, EFI_UNSUPPORTED}, {true, "en", nullptr, ns, EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    CHAR16 *name = nullptr;
    // GetControllerName takes a non-const string, so the literal is copied. The longest entry,
    // "engfra", needs 7 bytes with its terminator and fits.
    char language[8];
    std::strncpy(language, c.language, sizeof language);
    EFI_STATUS status = c.rfc4646 ? cn2->GetControllerName(cn2, c.controller, c.child, language, &name)
                                  : cn->GetControllerName(cn, c.controller, c.child, language, &name);
    EXPECT_EQ(status, c.status) << c.language;
    // The name is read after success alone, because it starts as null and building a string from
    // null is undefined.
    if (status == EFI_SUCCESS) EXPECT_EQ(std::u16string(name), u"SN-Model");
  }
}

TEST_F(ControllerModelTest, NvmeDriverHoldsItsControllerAndChildrenAndLetsGoWhenStopped) {
  hostsim::NvmeController *nvme = nullptr;
  Boot([&](Platform &p) {
    hostsim::NvmeController::Config config;
    config.namespaces.push_back({});
    hostsim::NvmeNamespaceSpec second;
    second.nsid = 2;
    config.namespaces.push_back(second);
    nvme = &p.Add<hostsim::NvmeController>(config);
  });
  EFI_HANDLE pci = nvme->ControllerHandle();
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> opens = Db().OpenRecords(pci, gEfiPciIoProtocolGuid);
  size_t by_driver = 0, by_child = 0;
  // For a BY_DRIVER record the controller is the PCI handle itself; for a BY_CHILD_CONTROLLER
  // record it is the child's handle. With two namespaces the expected tally is one of the first
  // and two of the second, all opened by the driver's own handle.
  for (const auto &o : opens) {
    EXPECT_EQ(o.AgentHandle, nvme->DriverHandle());
    if (o.Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER && o.ControllerHandle == pci) ++by_driver;
    if (o.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER &&
        (o.ControllerHandle == nvme->NamespaceHandle(1) || o.ControllerHandle == nvme->NamespaceHandle(2)))
      ++by_child;
  }
  EXPECT_EQ(by_driver, 1u);
  EXPECT_EQ(by_child, 2u);

  // Null for the driver and the child means disconnect whatever manages this controller, with its
  // children.
  EXPECT_EQ(P().BootServices()->DisconnectController(pci, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(nvme->NamespaceHandle(1), nullptr);
  EXPECT_EQ(nvme->NamespaceHandle(2), nullptr);
  EXPECT_TRUE(Db().OpenRecords(pci, gEfiPciIoProtocolGuid).empty());
  // Connecting again shows that the stop left the controller usable: the driver can take it once
  // more and rebuild the second namespace.
  EXPECT_EQ(P().BootServices()->ConnectController(pci, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_NE(nvme->NamespaceHandle(2), nullptr);
}

TEST_F(ControllerModelTest, NetworkDriversBuildPortAndPxeLevelsAndTakeThemDown) {
  hostsim::NetworkController *nic = nullptr;
  Boot([&](Platform &p) {
    hostsim::NetworkController::Config config;
    config.ipv6 = true;
    config.boot_file = std::vector<uint8_t>{1, 2, 3};
    nic = &p.Add<hostsim::NetworkController>(config);
  });
  ASSERT_NE(nic->MacHandle(), nullptr);
  ASSERT_NE(nic->PxeHandle(false), nullptr);
  ASSERT_NE(nic->PxeHandle(true), nullptr);
  // The handles form three levels: the controller has the MAC handle as its one child, and the MAC
  // handle has the two PXE handles.
  EXPECT_EQ(Db().ChildrenOf(nic->ControllerHandle()), std::vector<EFI_HANDLE>{nic->MacHandle()});
  EXPECT_EQ(Db().ChildrenOf(nic->MacHandle()).size(), 2u);

  auto *load_file =
      static_cast<EFI_LOAD_FILE_PROTOCOL *>(Db().InterfaceOf(nic->PxeHandle(false), gEfiLoadFileProtocolGuid));
  std::vector<uint8_t> end = hostsim::path_bytes::End();
  // One byte is too small for the 3-byte boot file. The failing call stores 3 in size, and the
  // second call passes that value back unchanged, which is how a caller is meant to retry.
  UINTN size = 1;
  uint8_t buffer[8] = {};
  EXPECT_EQ(load_file->LoadFile(load_file, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end.data()), TRUE, &size,
                                buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(load_file->LoadFile(load_file, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end.data()), TRUE, &size,
                                buffer),
            EFI_SUCCESS);
  EXPECT_EQ(buffer[2], 3);

  // A single disconnect at the bottom handle must also remove the levels built on top of it,
  // although they hang from the MAC handle and not from the controller.
  EXPECT_EQ(P().BootServices()->DisconnectController(nic->ControllerHandle(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(nic->MacHandle(), nullptr);
  EXPECT_EQ(nic->PxeHandle(false), nullptr);
  EXPECT_EQ(nic->PxeHandle(true), nullptr);
  EXPECT_TRUE(Db().OpenRecords(nic->ControllerHandle(), gEfiPciIoProtocolGuid).empty());
}

}  // namespace
}  // namespace descriptions_test
