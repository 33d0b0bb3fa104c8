// The redirection device template, the prefix test and the choice of the
// redirection boot option in UEFI and in legacy form.
#include <gtest/gtest.h>

#include "amt_boot/asf_record.h"
#include "amt_boot/redirection_option.h"
#include "tests/amt_boot/asf_fixture.h"

namespace asf_test {
namespace {

// Turns device path text into its binary form. Text that doesn't parse records a failure and
// yields the bare end node 7F FF 04 00, so the rest of the test still has a well-formed, empty
// path to walk.
Bytes PathBytes(const std::string &text) {
  std::string error;
  auto bytes = hostsim::DevicePathFromText(text, &error);
  EXPECT_TRUE(bytes.has_value()) << text << ": " << error;
  return bytes.value_or(Bytes{0x7F, 0xFF, 4, 0});
}
// Borrows the bytes without copying them, so the buffer has to outlive every use of the returned
// pointer.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &b) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(b.data());
}

// ---- PathIsPrefixOf ---------------------------------------------------------------

TEST(PathIsPrefixOf, ComparesTheBytesBeforeTheEndNode) {
  // A node header alone takes four bytes, so a node length of 0 is invalid. A walk that advanced
  // by that length would never reach the end node behind it.
  const Bytes zero_length_node = {0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  struct Case {
    const char *what;
    // An absent value becomes a null pointer in the call below, which is a different input from
    // PathBytes(""), a path holding just its end node. The empty path is a prefix of every valid
    // path in the table, while null is a prefix of none.
    std::optional<Bytes> a, b;
    bool prefix;
  } cases[] = {
      {"a device and a partition on it", PathBytes("PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"),
       PathBytes("PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)/HD(1,MBR,0x12345678,0x800,0x1000)"), true},
      {"equal paths", PathBytes("PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"), PathBytes("PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"),
       true},
      {"b shorter than a", PathBytes("PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"), PathBytes("PciRoot(0x0)/Pci(0x14,0x0)"),
       false},
      {"another port", PathBytes("PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"),
       PathBytes("PciRoot(0x0)/Pci(0x14,0x0)/USB(12,0)/HD(1,MBR,0x12345678,0x800,0x1000)"), false},
      {"another interface", PathBytes("PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"), PathBytes("PciRoot(0x0)/Pci(0x14,0x0)/USB(11,1)"),
       false},
      {"a is the empty path", PathBytes(""), PathBytes("PciRoot(0x0)"), true},
      {"both empty", PathBytes(""), PathBytes(""), true},
      {"a null", std::nullopt, PathBytes("PciRoot(0x0)"), false},
      {"b null", PathBytes("PciRoot(0x0)"), std::nullopt, false},
      {"a empty, b null", PathBytes(""), std::nullopt, false},
      {"a invalid", zero_length_node, PathBytes("PciRoot(0x0)/Pci(0x14,0x0)"), false},
      {"b invalid", PathBytes("PciRoot(0x0)"), zero_length_node, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(PathIsPrefixOf(c.a ? AsPath(*c.a) : nullptr, c.b ? AsPath(*c.b) : nullptr), c.prefix ? TRUE : FALSE)
        << c.what;
  }
  // The same pointer is a prefix of itself without being measured.
  EXPECT_EQ(PathIsPrefixOf(AsPath(zero_length_node), AsPath(zero_length_node)), TRUE);
}

// ---- The template ---------------------------------------------------------------------

json AsfRecord(unsigned parameter, unsigned special_command = 0) {
  // Answer 2 is the policy answer that the secure boot tests set for a redirection request. The
  // parameter's high byte carries the interface number that the template picks up.
  return {{"policy", {{"answers", {{"2", true}}}}},
          {"asf_boot_options", {{"special_command", special_command}, {"parameter", parameter}}}};
}

// One PCI function at device 0x1F, function 0. The callers vary just the device ID, which decides
// the port: 0xA2C5 leads to port 15, while 0x9D48 and the unrecognised 0x1234 lead to port 11.
json PchPci(const char *device_id) {
  return json::array({{{"device", "0x1F"}, {"function", 0}, {"vendor_id", "0x8086"}, {"device_id", device_id},
                       {"class_code", "0x060100"}}});
}

// Parameter 0x0300 has the high byte 0x03 with bit 0 set, which gives interface 1. Parameter
// 0xFEFF has the high byte 0xFE with bit 0 clear, which gives interface 0 although the other bits
// around it are set.
TEST_F(AsfTest, TheTemplateTakesPortFromThePlatformAndInterfaceFromTheRecord) {
  struct Case {
    const char *device_id;
    unsigned parameter;
    const char *path;
  } cases[] = {
      {"0xA2C5", 0x0100, "PciRoot(0x0)/Pci(0x14,0x0)/USB(15,1)"},
      {"0xA2C5", 0x0000, "PciRoot(0x0)/Pci(0x14,0x0)/USB(15,0)"},
      {"0x9D48", 0x0100, "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,1)"},
      // Only bit 0 of the parameter's high byte counts.
      {"0x9D48", 0xFEFF, "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"},
      {"0x9D48", 0x0300, "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,1)"},
      // Type 3 keeps the default port.
      {"0x1234", 0x0100, "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,1)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.device_id) + " " + std::to_string(c.parameter));
    Boot({{"pci", PchPci(c.device_id)}, {"amt", AsfRecord(c.parameter)}});
    // The record has to be loaded before the template is read, because the interface number comes
    // from it.
    AmtRefresh();
    const EFI_DEVICE_PATH_PROTOCOL *path = RedirectionDevicePath();
    // The 64 is an upper bound on the bytes to read, not the length of the path. The path takes 12
    // + 6 + 6 bytes for its three nodes and 4 for the end node, 28 in all, and the conversion
    // stops there.
    EXPECT_EQ(hostsim::DevicePathToText(path, 64), Canonical(c.path));
    // One test body boots several platforms in turn, so each is ended and dropped before the next
    // case boots its own.
    TearDown();
    host_.reset();
  }
}

// There is no amt section and no AmtRefresh call here, so no record has been loaded. The template
// must still be a complete path, with port 11 and interface 0.
TEST_F(AsfTest, WithoutARecordTheTemplateUsesInterfaceZero) {
  Boot({{"pci", PchPci("0x9D48")}});
  EXPECT_EQ(hostsim::DevicePathToText(RedirectionDevicePath(), 64), Canonical("PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"));
}

// ---- SelectRedirectionOption -----------------------------------------------------------

struct OptionSpec {
  std::u16string description;
  std::string path;
  // When set, the index becomes two bytes of optional data. Without it the option is built with no
  // optional data at all, as the UEFI options below are.
  std::optional<uint16_t> bbs_index;
};

// Records built in driver memory, released with the array.
class OptionArray {
 public:
  // The vector gets its full size up front and never grows, so the records stay at the same
  // address for as long as the array lives.
  explicit OptionArray(const std::vector<OptionSpec> &specs) : options_(specs.size()) {
    for (size_t i = 0; i < specs.size(); ++i) {
      const Bytes path = PathBytes(specs[i].path);
      uint8_t index[2] = {};
      if (specs[i].bbs_index) {
        // The index is stored low byte first, so 18 becomes the bytes 12 00.
        index[0] = static_cast<uint8_t>(*specs[i].bbs_index);
        index[1] = static_cast<uint8_t>(*specs[i].bbs_index >> 8);
      }
      EXPECT_EQ(BuildLoadOption(&options_[i], i, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, specs[i].description.c_str(),
                                AsPath(path), specs[i].bbs_index ? index : nullptr, specs[i].bbs_index ? 2 : 0, nullptr),
                EFI_SUCCESS);
    }
  }
  ~OptionArray() {
    for (LoadOption &o : options_) ReleaseLoadOption(&o);
  }
  // The pointer is valid only while this object lives, since the destructor releases every record
  // behind it.
  const LoadOption *Get() const { return options_.data(); }
  UINTN Count() const { return options_.size(); }

 private:
  std::vector<LoadOption> options_;
};

// This is the template's path for device ID 0x9D48 and parameter 0x0000, the platform on which the
// selection test runs.
const char kRedirectionDevice[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)";
const char kOtherUsbDevice[] = "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)";

// The volume on the redirection device comes second and is a partition, so it is found only by
// comparing prefixes, not by equality or by taking the first volume. Port 3 and interface 1 have
// volumes too, so options on them are turned down for their address and not for want of a file
// system.
json FileSystems() {
  return json::array({
      {{"kind", "file_system"}, {"path", std::string(kOtherUsbDevice) + "/HD(1,MBR,0x0BADF00D,0x800,0x1000)"}},
      {{"kind", "file_system"}, {"path", std::string(kRedirectionDevice) + "/HD(1,MBR,0x12345678,0x800,0x1000)"}},
      {{"kind", "file_system"}, {"path", "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,1)"}},
      {{"kind", "file_system"}, {"path", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)"}},
  });
}

// Meets all the conditions of the UEFI form: the ten-character description prefix, the template's
// device path and a volume beneath it.
const OptionSpec kUefiMatch = {u"Intel USBr CD/DVD", kRedirectionDevice, std::nullopt};
// The prefix "Intel USBr" has ten characters, and this description stops one short of it.
const OptionSpec kNineCharacters = {u"Intel USB", kRedirectionDevice, std::nullopt};
const OptionSpec kExactPrefix = {u"Intel USBr", kRedirectionDevice, std::nullopt};
// The description fits and there is a volume under the device, so just the port rules this one
// out.
const OptionSpec kOtherPort = {u"Intel USBr Floppy", kOtherUsbDevice, std::nullopt};
const OptionSpec kOtherDescription = {u"USB CD/DVD", kRedirectionDevice, std::nullopt};
// No volume in FileSystems lies on port 12.
const OptionSpec kNoFileSystem = {u"Intel USBr CD/DVD", "PciRoot(0x0)/Pci(0x14,0x0)/USB(12,0)", std::nullopt};
// Its path has no USB node, although the first file system under it lies
// on the redirection port.
const OptionSpec kNotUsb = {u"Intel USBr CD/DVD", "PciRoot(0x0)/Pci(0x14,0x0)", std::nullopt};
const OptionSpec kInterfaceOne = {u"Intel USBr CD/DVD", "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,1)", std::nullopt};
// The legacy form goes by the description, the CD-ROM device type and the BBS index. The three
// options after this one each break one of these: the type, the index (17 instead of 18) and the
// description.
const OptionSpec kLegacyCdrom = {u"Intel USBr CD/DVD", "BBS(CDROM,\"USBr\",0x0)", 18};
const OptionSpec kLegacyHardDisk = {u"Intel USBr HDD", "BBS(HD,\"USBr\",0x0)", 18};
const OptionSpec kLegacyNotUsbIndex = {u"Intel USBr CD/DVD", "BBS(CDROM,\"USBr\",0x0)", 17};
const OptionSpec kLegacyOtherDescription = {u"SATA CD/DVD", "BBS(CDROM,\"SATA\",0x0)", 19};

// The result is a position in the whole mixed array, not among the options of one form. In the
// "both forms" case the UEFI search passes over the legacy option at 0 and returns 1, and the
// legacy search returns 0; the later matches at 2 and 3 are not reported.
TEST_F(AsfTest, SelectionFindsTheFirstMatchInEachForm) {
  struct Case {
    const char *what;
    std::vector<OptionSpec> options;
    UINTN uefi, legacy;
  } cases[] = {
      {"one UEFI match", {kUefiMatch}, 0, REDIRECTION_OPTION_NONE},
      {"exactly the prefix", {kExactPrefix}, 0, REDIRECTION_OPTION_NONE},
      {"nine characters of the prefix", {kNineCharacters}, REDIRECTION_OPTION_NONE, REDIRECTION_OPTION_NONE},
      {"the match after others", {kOtherDescription, kOtherPort, kNoFileSystem, kNotUsb, kUefiMatch}, 4,
       REDIRECTION_OPTION_NONE},
      {"interface 1 while the record asks for 0", {kInterfaceOne}, REDIRECTION_OPTION_NONE, REDIRECTION_OPTION_NONE},
      {"a legacy CD-ROM on a USB BBS entry", {kLegacyCdrom}, REDIRECTION_OPTION_NONE, 0},
      {"legacy entries that are not it", {kLegacyHardDisk, kLegacyNotUsbIndex, kLegacyOtherDescription},
       REDIRECTION_OPTION_NONE, REDIRECTION_OPTION_NONE},
      {"both forms, first in array order", {kLegacyCdrom, kUefiMatch, kExactPrefix, kLegacyCdrom}, 1, 0},
      {"no options", {}, REDIRECTION_OPTION_NONE, REDIRECTION_OPTION_NONE},
  };
  // One platform serves all the cases, since they differ only in the options handed over.
  // Parameter 0x0000 asks for interface 0.
  Boot({{"pci", PchPci("0x9D48")}, {"amt", AsfRecord(0x0000)}, {"devices", FileSystems()}});
  AmtRefresh();
  for (const Case &c : cases) {
    OptionArray options(c.options);
    EXPECT_EQ(SelectRedirectionOption(options.Get(), options.Count(), TRUE), c.uefi) << c.what;
    EXPECT_EQ(SelectRedirectionOption(options.Get(), options.Count(), FALSE), c.legacy) << c.what;
  }
  // A null array gives no match even though the count claims three options.
  EXPECT_EQ(SelectRedirectionOption(nullptr, 3, TRUE), REDIRECTION_OPTION_NONE);
}

// Device ID 0xA2C5 and parameter 0x0100 move the template to port 15, interface 1. Both options
// have a fitting description and a volume of their own, so a search still using port 11 and
// interface 0 would return 0 instead of 1.
TEST_F(AsfTest, OnATypeOnePlatformTheMatchSitsOnPortFifteen) {
  Boot({{"pci", PchPci("0xA2C5")},
        {"amt", AsfRecord(0x0100)},
        {"devices", json::array({{{"kind", "file_system"}, {"path", "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)"}},
                                 {{"kind", "file_system"}, {"path", "PciRoot(0x0)/Pci(0x14,0x0)/USB(15,1)"}}})}});
  AmtRefresh();
  OptionArray options({kUefiMatch, {u"Intel USBr CD/DVD", "PciRoot(0x0)/Pci(0x14,0x0)/USB(15,1)", std::nullopt}});
  EXPECT_EQ(SelectRedirectionOption(options.Get(), options.Count(), TRUE), 1u);
}

}  // namespace
}  // namespace asf_test
