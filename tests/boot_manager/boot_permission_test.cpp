// The setup program's boot configuration: the cache of its three variables,
// the option tests, the boot-permission check and the platform type.
#include <gtest/gtest.h>

#include <optional>

#include "boot_manager/boot_permission.h"
#include "boot_manager/boot_target.h"
#include "boot_manager/oem_variables.h"
#include "hostsim/hardware/pci_config.h"
#include "platform/global_variable.h"
#include "support/status.h"
#include "tests/boot_manager/option_fixture.h"

namespace option_test {
namespace {

// Builds the bytes of QV_BootOptions, with the removable switch at offset 4 and the USB switch at
// offset 5. A size below 6 gives a truncated variable, and the guards keep the writes inside it;
// size has to be at least 1.
Bytes BootOptions(uint8_t removable, uint8_t usb, size_t size = 6) {
  Bytes b(size, 0);
  b[0] = 1;
  if (size > 4) b[4] = removable;
  if (size > 5) b[5] = usb;
  return b;
}

class BootPermissionTest : public OptionTest {
 protected:
  // Puts the three setup variables into a known state, where an empty optional means absent. It
  // changes the store and not the cache, so a test that has already loaded the cache must call
  // LoadOemBootVariables(TRUE) to see the new values.
  void SetOem(std::optional<Bytes> uefi, std::optional<Bytes> legacy, std::optional<Bytes> options) {
    // The pairs hold pointers to the parameters, which avoids copying the byte vectors and lets
    // one loop serve all three names.
    for (auto [name, value] : {std::pair{u"QV_UefiBootOrder", &uefi}, std::pair{u"QV_LegacyBootOrder", &legacy},
                               std::pair{u"QV_BootOptions", &options}}) {
      // Erased even when a new value follows, so an absent variable is really absent and nothing
      // of an earlier case remains.
      Store().Erase(name, gQvVendorGuid);
      if (*value) PutVar(name, **value, gQvVendorGuid);
    }
  }
};

// An option record built from pieces; released by its owner.
struct Option {
  OwnedOption owned;
  Option(UINT64 number, const Bytes &path, const Bytes &optional = {}, UINT32 flags = 0, UINT32 attributes = 1) {
    // EXPECT_EQ and not ASSERT_EQ, because the fatal form returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(BuildLoadOption(owned.get(), number, LOAD_OPTION_TYPE_BOOT, attributes, u"Option",
                              reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                              optional.empty() ? nullptr : optional.data(), static_cast<UINT32>(optional.size()),
                              nullptr),
              EFI_SUCCESS);
    // BuildLoadOption has no parameter for these flags. The assignment replaces whatever building
    // left there, so a test sees exactly the flags it passed.
    owned->OptionFlags = flags;
  }
  LoadOption *get() { return owned.get(); }
};

// A BBS option carries its index as a 16-bit value in the optional data, so a single byte such as
// Bytes{19} does not count as an index.
Bytes BbsIndex(uint16_t index) {
  Bytes b;
  Put16(b, index);
  return b;
}
Bytes UsbDiskPath() { return Path({AcpiRootNode(), PciNode(0x14), UsbNode(3)}); }
Bytes UsbClassPath() { return Path({Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, Bytes(7, 0xFF))}); }
// Contains a USB node like a USB disk, but the address nodes behind it make it a network option,
// which the USB switch does not cover.
Bytes UsbNicPath() {
  return Path({AcpiRootNode(), PciNode(0x14), UsbNode(2), Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(33, 0)),
               Ipv4Node()});
}
// The optional USB node is there to show that a BBS option is judged by its index and device type
// and not by the rest of its path.
Bytes LegacyPath(uint16_t device_type, bool usb_node = false) {
  return usb_node ? Path({BbsNode(device_type), UsbNode(1)}) : Path({BbsNode(device_type)});
}

// ---- LoadOemBootVariables ----------------------------------------------------

TEST_F(BootPermissionTest, TheCacheIsLoadedOnlyWithAllThreeVariables) {
  // The same valid table serves as UEFI and legacy order, since this test asks whether the cache
  // loads and not what it holds.
  const Bytes order = QvOrder({1});
  struct Case {
    const char *what;
    std::optional<Bytes> uefi, legacy, options;
    bool loaded;
  } cases[] = {
      {"all three", order, order, BootOptions(0, 0), true},
      {"a longer QV_BootOptions", order, order, BootOptions(0, 0, 7), true},
      {"no QV_UefiBootOrder", std::nullopt, order, BootOptions(0, 0), false},
      {"no QV_LegacyBootOrder", order, std::nullopt, BootOptions(0, 0), false},
      {"no QV_BootOptions", order, order, std::nullopt, false},
      {"QV_UefiBootOrder of 103 bytes", Bytes(103, 1), order, BootOptions(0, 0), false},
      {"QV_BootOptions of 5 bytes", order, order, BootOptions(0, 0, 5), false},
  };
  for (const Case &c : cases) {
    SetOem(c.uefi, c.legacy, c.options);
    // TRUE forces a fresh read. With FALSE, the copies loaded by the first row would answer for
    // the rows that are meant to fail.
    EXPECT_EQ(LoadOemBootVariables(TRUE), c.loaded) << c.what;
    // The three accessors agree in every row: one missing or short variable also withholds the two
    // that were readable. Code that finds one pointer set can therefore rely on the others until
    // the next load.
    EXPECT_EQ(OemUefiBootOrder() != nullptr, c.loaded) << c.what;
    EXPECT_EQ(OemLegacyBootOrder() != nullptr, c.loaded) << c.what;
    EXPECT_EQ(OemBootOptions() != nullptr, c.loaded) << c.what;
    // No pool block is held even while the cache is loaded, so the read buffers are released after
    // copying and the cached copies live elsewhere.
    EXPECT_EQ(LiveBlocks(), 0u) << c.what;
  }
  EXPECT_EQ(Counters().writes, 0u);
}

TEST_F(BootPermissionTest, TheCacheKeepsItsCopiesUntilAReload) {
  SetOem(QvOrder({1}), QvOrder({2}), BootOptions(0, 0));
  ASSERT_TRUE(LoadOemBootVariables(FALSE));
  // Changes the variables behind the loaded cache: the first UEFI number goes from 1 to 7 and USB
  // from off to on. The old values must stay visible until the forced reload.
  SetOem(QvOrder({7}), QvOrder({2}), BootOptions(0, 1));
  const uint64_t reads = Counters().reads;
  EXPECT_TRUE(LoadOemBootVariables(FALSE));
  EXPECT_EQ(Counters().reads, reads);  // loaded: nothing is read
  EXPECT_EQ(static_cast<int>(OemUefiBootOrder()->OptionNumbers[0]), 1);
  EXPECT_EQ(OemBootOptions()->UsbBoot, 0);
  EXPECT_TRUE(LoadOemBootVariables(TRUE));
  EXPECT_EQ(static_cast<int>(OemUefiBootOrder()->OptionNumbers[0]), 7);
  EXPECT_EQ(OemBootOptions()->UsbBoot, 1);

  // A failed load keeps nothing; the next call reads again.
  SetOem(QvOrder({7}), std::nullopt, BootOptions(0, 1));
  // The reload fails for want of the legacy table and also discards the good copies from before,
  // so a stale configuration cannot outlive a failed load.
  EXPECT_FALSE(LoadOemBootVariables(TRUE));
  EXPECT_EQ(OemUefiBootOrder(), nullptr);
  SetOem(QvOrder({7}), QvOrder({2}), BootOptions(0, 1));
  // FALSE is enough this time, because nothing is loaded and the call has to read.
  EXPECT_TRUE(LoadOemBootVariables(FALSE));
}

// ---- Option tests ----------------------------------------------------------------

TEST_F(BootPermissionTest, UsbOptionsByBbsIndexOrByPath) {
  // Two separate rules apply. A BBS option is USB when its index is 18, 19 or 20, whatever nodes
  // its path has; another option is USB when its path has a USB or USB class node. The row with
  // index 17 and a USB node shows that the rules are not combined.
  struct Case {
    const char *what;
    Bytes path, optional;
    bool usb;
  } cases[] = {
      {"USB node", UsbDiskPath(), {}, true},
      {"USB class node", UsbClassPath(), {}, true},
      {"SATA disk", DiskPath(), {}, false},
      {"BBS index 18", LegacyPath(BBS_TYPE_HARDDRIVE), BbsIndex(18), true},
      {"BBS index 19", LegacyPath(BBS_TYPE_HARDDRIVE), BbsIndex(19), true},
      {"BBS index 20", LegacyPath(BBS_TYPE_HARDDRIVE), BbsIndex(20), true},
      {"BBS index 17 with a USB node", LegacyPath(BBS_TYPE_HARDDRIVE, true), BbsIndex(17), false},
      {"BBS index 21", LegacyPath(BBS_TYPE_HARDDRIVE), BbsIndex(21), false},
      {"BBS option without an index", LegacyPath(BBS_TYPE_HARDDRIVE, true), Bytes{19}, false},
  };
  for (const Case &c : cases) {
    Option option(1, c.path, c.optional);
    EXPECT_EQ(IsUsbOption(option.get()), c.usb) << c.what;
  }
  EXPECT_FALSE(IsUsbOption(nullptr));
}

TEST_F(BootPermissionTest, NonUsbRemovableOptions) {
  // The option has to be of the removable class and be neither USB nor network. Index 5 lies
  // outside 18 to 20, so the two BBS rows are not USB, and their device type alone separates
  // network from CD-ROM. Flags outside the class field do not matter, but the field itself must
  // equal the removable value exactly.
  struct Case {
    const char *what;
    Bytes path, optional;
    UINT32 flags;
    bool removable;
  } cases[] = {
      {"removable SATA", DiskPath(), {}, OPTION_CLASS_REMOVABLE, true},
      {"removable class with other flags", DiskPath(), {}, OPTION_CLASS_REMOVABLE | OPTION_FLAG_PERSISTENT, true},
      {"fixed SATA", DiskPath(), {}, OPTION_CLASS_FIXED, false},
      {"class field is compared whole", DiskPath(), {}, OPTION_CLASS_REMOVABLE | OPTION_CLASS_FIXED, false},
      {"removable USB", UsbDiskPath(), {}, OPTION_CLASS_REMOVABLE, false},
      {"removable network", Path({PciNode(0x19), Ipv4Node()}), {}, OPTION_CLASS_REMOVABLE, false},
      {"removable BBS network", LegacyPath(BBS_TYPE_EMBEDDED_NETWORK), BbsIndex(5), OPTION_CLASS_REMOVABLE, false},
      {"removable BBS CD-ROM", LegacyPath(BBS_TYPE_CDROM), BbsIndex(5), OPTION_CLASS_REMOVABLE, true},
  };
  for (const Case &c : cases) {
    Option option(1, c.path, c.optional, c.flags);
    EXPECT_EQ(IsNonUsbRemovableOption(option.get()), c.removable) << c.what;
  }
}

TEST_F(BootPermissionTest, TheFirstMatchingEntryOfTheRightTableDecides) {
  // UEFI table: 3 enabled, 3 again disabled, 4 disabled; legacy table: 3 disabled.
  SetOem(QvOrder({3, 3, 4}, {}, {1, 0, 0}), QvOrder({3}, {}, {0}), BootOptions(0, 0));
  Option uefi3(3, DiskPath()), uefi4(4, DiskPath()), uefi5(5, DiskPath());
  // Has the same number as uefi3 but a BBS path, so the legacy table answers for it and the
  // results differ.
  Option legacy3(3, LegacyPath(BBS_TYPE_HARDDRIVE), BbsIndex(1));
  Option unassigned(LOAD_OPTION_NUMBER_UNASSIGNED, DiskPath());
  EXPECT_FALSE(IsOptionDisabledByOemOrder(uefi3.get()));
  EXPECT_TRUE(IsOptionDisabledByOemOrder(uefi4.get()));
  // A number that the table does not list counts as enabled, and so does an option without a
  // number.
  EXPECT_FALSE(IsOptionDisabledByOemOrder(uefi5.get()));
  EXPECT_TRUE(IsOptionDisabledByOemOrder(legacy3.get()));
  EXPECT_FALSE(IsOptionDisabledByOemOrder(unassigned.get()));
  EXPECT_FALSE(IsOptionDisabledByOemOrder(nullptr));

  // Entries past the count do not count; a count above 25 reads 25 entries.
  SetOem(QvOrder({3, 4}, {}, {1, 0}, 1, 1), QvOrder({}), BootOptions(0, 0));
  ASSERT_TRUE(LoadOemBootVariables(TRUE));
  EXPECT_FALSE(IsOptionDisabledByOemOrder(uefi4.get()));
  // Places 4 in slot 24, the last of 25, and claims 300 entries. The search has to reach that slot
  // and must not go beyond it.
  std::vector<uint16_t> numbers(25, 9);
  numbers[24] = 4;
  std::vector<uint8_t> enabled(25, 1);
  enabled[24] = 0;
  SetOem(QvOrder(numbers, {}, enabled, 1, 300), QvOrder({}), BootOptions(0, 0));
  ASSERT_TRUE(LoadOemBootVariables(TRUE));
  EXPECT_TRUE(IsOptionDisabledByOemOrder(uefi4.get()));

  // The legacy table is present and disables 3, yet without the UEFI table nothing is cached, so
  // the check finds no table to consult.
  SetOem(std::nullopt, QvOrder({3}, {}, {0}), BootOptions(0, 0));
  ASSERT_FALSE(LoadOemBootVariables(TRUE));
  EXPECT_FALSE(IsOptionDisabledByOemOrder(legacy3.get()));  // no cache: nothing is disabled
}

// ---- BootPermitted ----------------------------------------------------------------

TEST_F(BootPermissionTest, BootPermission) {
  // The rows name a kind and the switch below turns it into a path, index and flags, which keeps
  // the table to one line per rule.
  enum Kind { kDisk, kAppDisk, kRemovableDisk, kUsbDisk, kUsbNic, kLegacyHdd, kLegacyUsb, kLegacyUsbNet, kLegacyIdx17 };
  // "on" is an enabled table without entries, "off" has its table switch cleared, and disables_2
  // is enabled but turns off entry 2, the number given to every option built below.
  const Bytes on = QvOrder({});
  const Bytes off = QvOrder({}, {}, {}, 0);
  const Bytes disables_2 = QvOrder({2}, {}, {0});
  // The table switch belongs to the option's own kind, UEFI or legacy. Applications pass with that
  // switch off or with no variables, but a disabled entry, the removable switch and the denial
  // flag still stop them. USB disks follow the USB switch even when flagged removable: with
  // removable 0 and USB 1 such a disk is permitted. Network options are exempt from the USB
  // switch.
  struct Case {
    const char *what;
    std::optional<Bytes> uefi, legacy, options;
    Kind kind;
    UINT32 extra_flags;
    bool permitted;
  } cases[] = {
      {"disk, tables on", on, on, BootOptions(0, 0), kDisk, 0, true},
      {"disk, no variables", std::nullopt, std::nullopt, std::nullopt, kDisk, 0, false},
      {"application, no variables", std::nullopt, std::nullopt, std::nullopt, kAppDisk, 0, true},
      {"disk, UEFI table off", off, on, BootOptions(0, 0), kDisk, 0, false},
      {"legacy disk, UEFI table off", off, on, BootOptions(0, 0), kLegacyHdd, 0, true},
      {"legacy disk, legacy table off", on, off, BootOptions(0, 0), kLegacyHdd, 0, false},
      {"application, UEFI table off", off, on, BootOptions(0, 0), kAppDisk, 0, true},
      {"disk, its entry disabled", disables_2, on, BootOptions(1, 1), kDisk, 0, false},
      {"application, its entry disabled", disables_2, on, BootOptions(1, 1), kAppDisk, 0, false},
      {"legacy disk, a UEFI entry of its number disabled", disables_2, on, BootOptions(0, 0), kLegacyHdd, 0, true},
      {"USB disk, USB off", on, on, BootOptions(1, 0), kUsbDisk, 0, false},
      {"USB disk, USB on", on, on, BootOptions(0, 1), kUsbDisk, 0, true},
      {"USB network adapter, USB off", on, on, BootOptions(0, 0), kUsbNic, 0, true},
      {"legacy USB (index 19), USB off", on, on, BootOptions(0, 0), kLegacyUsb, 0, false},
      {"legacy USB (index 19), USB on", on, on, BootOptions(0, 1), kLegacyUsb, 0, true},
      {"legacy USB network (type 6), USB off", on, on, BootOptions(0, 0), kLegacyUsbNet, 0, true},
      {"legacy index 17 with a USB node, USB off", on, on, BootOptions(0, 0), kLegacyIdx17, 0, true},
      {"removable disk, removable off", on, on, BootOptions(0, 1), kRemovableDisk, 0, false},
      {"removable disk, removable on", on, on, BootOptions(1, 0), kRemovableDisk, 0, true},
      {"removable application, no variables", std::nullopt, std::nullopt, std::nullopt, kRemovableDisk,
       LOAD_OPTION_CATEGORY_APP, false},
      {"boot denied", on, on, BootOptions(1, 1), kDisk, OPTION_FLAG_BOOT_DENIED, false},
      {"boot denied application", std::nullopt, std::nullopt, std::nullopt, kAppDisk, OPTION_FLAG_BOOT_DENIED, false},
  };
  for (const Case &c : cases) {
    SetOem(c.uefi, c.legacy, c.options);
    // Loading fails by design in the rows without variables, so the result is dropped; the forced
    // read matters because it also empties the cache of the previous row.
    IgnoreStatus(LoadOemBootVariables(TRUE));
    UINT32 attributes = LOAD_OPTION_ACTIVE;
    // extra_flags carries two kinds of bits. LOAD_OPTION_CATEGORY_APP belongs in the attributes,
    // so it is taken out of the record flags here and moved over below.
    UINT32 flags = c.extra_flags & ~LOAD_OPTION_CATEGORY_APP;
    if ((c.extra_flags & LOAD_OPTION_CATEGORY_APP) != 0) attributes |= LOAD_OPTION_CATEGORY_APP;
    Bytes path, optional;
    switch (c.kind) {
      case kDisk: path = DiskPath(); flags |= OPTION_CLASS_FIXED; break;
      case kAppDisk: path = DiskPath(); attributes |= LOAD_OPTION_CATEGORY_APP; break;
      case kRemovableDisk: path = DiskPath(); flags |= OPTION_CLASS_REMOVABLE; break;
      case kUsbDisk: path = UsbDiskPath(); flags |= OPTION_CLASS_REMOVABLE; break;
      case kUsbNic: path = UsbNicPath(); break;
      case kLegacyHdd: path = LegacyPath(BBS_TYPE_HARDDRIVE); optional = BbsIndex(1); break;
      case kLegacyUsb: path = LegacyPath(BBS_TYPE_HARDDRIVE, true); optional = BbsIndex(19); break;
      case kLegacyUsbNet: path = LegacyPath(BBS_TYPE_EMBEDDED_NETWORK, true); optional = BbsIndex(19); break;
      case kLegacyIdx17: path = LegacyPath(BBS_TYPE_HARDDRIVE, true); optional = BbsIndex(17); break;
    }
    Option option(2, path, optional, flags, attributes);
    EXPECT_EQ(BootPermitted(option.get()), c.permitted) << c.what;
  }
  EXPECT_FALSE(BootPermitted(nullptr));
  // Asking for permission must not alter the stored configuration, not even when the answer is no.
  EXPECT_EQ(Counters().writes, 0u);
}

// The denial flag counts only in a record that carries this system's signature.
TEST_F(BootPermissionTest, TheDenialFlagNeedsTheSignature) {
  SetOem(QvOrder({}), QvOrder({}), BootOptions(0, 0));
  Option option(1, DiskPath(), {}, OPTION_FLAG_BOOT_DENIED);
  EXPECT_FALSE(BootPermitted(option.get()));
  // Building has put the signature in place. Without it the flag bits mean nothing, so the same
  // record is now judged by the remaining checks, which it passes.
  option.get()->Signature = 0;
  EXPECT_TRUE(BootPermitted(option.get()));
}

// The permission check loads the cache on first use and keeps it.
TEST_F(BootPermissionTest, ThePermissionCheckLoadsTheCacheOnce) {
  SetOem(QvOrder({}), QvOrder({}), BootOptions(0, 0));
  Option option(1, DiskPath());
  EXPECT_TRUE(BootPermitted(option.get()));
  // Switches the UEFI table off in the store alone. Code that changes these variables has to
  // reload the cache, or permission checks keep answering from the old copies.
  SetOem(QvOrder({}, {}, {}, 0), QvOrder({}), BootOptions(0, 0));
  EXPECT_TRUE(BootPermitted(option.get()));  // the cached table is still on
  ASSERT_TRUE(LoadOemBootVariables(TRUE));
  EXPECT_FALSE(BootPermitted(option.get()));
}

TEST_F(BootPermissionTest, ReadBootOptionByNumberNamesTheVariableInUpperCase) {
  // 0xAB contains letters on purpose: variable names are case-sensitive, so a lookup of Boot00ab
  // would miss Boot00AB.
  PutOption(0xAB, OptionData(1, u"Eleven", DiskPath(), {}, 0u));
  OwnedOption option;
  ASSERT_EQ(ReadBootOptionByNumber(0xAB, option.get()), EFI_SUCCESS);
  EXPECT_EQ(option->OptionNumber, 0xABu);
  EXPECT_EQ(DescriptionOf(option.option), u"Eleven");
  // The neighbouring number has no variable, and the missing option is reported by status rather
  // than by an empty record.
  EXPECT_EQ(ReadBootOptionByNumber(0xAC, option.get()), EFI_NOT_FOUND);
}

// ---- PlatformType --------------------------------------------------------------

nlohmann::json LpcBridge(uint16_t device_id) {
  nlohmann::json bridge = {{"device", "0x1F"}, {"function", 0u}, {"vendor_id", "0x8086"}, {"device_id", device_id}};
  nlohmann::json description;
  // json::array keeps the list an array even though it has one element, where plain braces could
  // be taken for the element itself.
  description["pci"] = nlohmann::json::array({bridge});
  return description;
}

TEST_F(BootPermissionTest, ThePlatformTypeComesFromTheBridgeDeviceId) {
  // Identifiers are matched one by one and not by range: 0xA14B and 0xA14D give 1, while 0xA14C
  // between them gives 3. Type 3 is also the answer for an unrelated identifier such as 0x1234.
  const struct {
    uint16_t id;
    UINTN type;
  } cases[] = {
      {0xA141, 1}, {0xA14B, 1}, {0xA14C, 3}, {0xA14D, 1}, {0xA14E, 1}, {0xA14F, 3}, {0xA150, 1}, {0xA154, 1},
      {0xA155, 3}, {0xA156, 1}, {0xA2C0, 1}, {0xA2C1, 1}, {0xA2C2, 3}, {0xA2C5, 1}, {0xA2CA, 1}, {0xA2CB, 3},
      {0xA2CC, 1}, {0xA2CD, 3}, {0xA2CE, 1}, {0xA2D4, 1}, {0xA2D5, 3}, {0x9D41, 2}, {0x9D43, 2}, {0x9D44, 3},
      {0x9D46, 2}, {0x9D48, 2}, {0x9D4B, 2}, {0x9D4E, 2}, {0x9D50, 2}, {0x9D53, 2}, {0x9D56, 2}, {0x9D58, 2},
      {0x9D57, 3}, {0x1234, 3},
  };
  for (const auto &c : cases) {
    // Every identifier gets a newly built platform, so neither the previous bridge nor an earlier
    // answer carries over.
    Rebuild(LpcBridge(c.id));
    EXPECT_EQ(PlatformType(), c.type) << std::hex << c.id;
  }
}

TEST_F(BootPermissionTest, TypeThreeIsLookedUpAgain) {
  // Type 3 also stands for "not recognised", so it must not be remembered as a final answer.
  EXPECT_EQ(PlatformType(), 3u);  // no bridge: the identifier reads as all ones
  hostsim::PciFunctionSpec bridge;
  bridge.device = 0x1F;
  bridge.device_id = 0x9D48;
  // Added to the running platform without a rebuild, so whatever the first call remembered is
  // still there. Only a second look at the bridge can turn the answer into 2.
  P().Get<hostsim::PciConfigSpace>().AddFunction(bridge);
  EXPECT_EQ(PlatformType(), 2u);
}

}  // namespace
}  // namespace option_test
