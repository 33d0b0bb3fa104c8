// The store diff: every group of change as text and as data.
#include "hostsim/scenario/store_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostsim/scenario/variable_decoder.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/text/text_encoding.h"
#include "tests/common/bytes.h"
#include "tests/common/variables.h"

namespace hostsim {
namespace {

constexpr EFI_GUID kVendor = EFI_GUID_INIT(0xFB3B9ECE, 0x4ABA, 0x4933, 0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51);
// Shown as NV+BS+RT in the diff text.
constexpr uint32_t kNvBsRt = 7;

// Low byte first, the byte order of UEFI variable data.
void Append16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, so 0x51565349 ends up as the bytes 49 53 56 51.
void Append32(Bytes &out, uint32_t v) {
  Append16(out, static_cast<uint16_t>(v));
  Append16(out, static_cast<uint16_t>(v >> 16));
}

// Builds a load option: attributes, length of the device path, description in UTF-16 with its
// terminator, device path, optional data and, if asked for, a trailer of two 32-bit words. Without
// trailer_flags no trailer is written at all, which is not the same as flags of 0.
Bytes Option(uint32_t attributes, const std::u16string &description, const std::string &path, Bytes optional = {},
             std::optional<uint32_t> trailer_flags = std::nullopt) {
  std::string error;
  Bytes dp = DevicePathFromText(path, &error).value();
  Bytes out;
  Append32(out, attributes);
  // Counts the device path alone. Whatever lies beyond it is optional data and trailer.
  Append16(out, static_cast<uint16_t>(dp.size()));
  for (char16_t c : description + u'\0') Append16(out, c);
  out.insert(out.end(), dp.begin(), dp.end());
  out.insert(out.end(), optional.begin(), optional.end());
  // The trailer must come last. The diff then reports it as flags and leaves it out of the
  // optional data, as in "optional data 2 bytes abcd flags 0x10".
  if (trailer_flags) {
    Append32(out, *trailer_flags);
    Append32(out, 0x51565349);
  }
  return out;
}

using host_test::QvOrder;

// Defaults to the global GUID and attributes 7; vendor variables and other attributes are named at
// the call.
void Put(VariableStore &s, std::u16string name, Bytes data, EFI_GUID guid = kEfiGlobalVariableGuid,
         uint32_t attributes = kNvBsRt) {
  s.Put({std::move(name), guid, attributes, std::move(data)});
}

// Fills two stores so that each kind of change occurs, then checks the full text. The groups
// follow a fixed order: boot options, BootOrder, the QV order, backups, and then the remaining
// variables.
TEST(StoreDiff, ShowsEachGroupAsEfibootmgrWouldAndAsData) {
  const std::string disk = "HD(1,GPT,6E0B9F1A-2C4D-4E5F-8011-223344556601,0x800,0x100000)/\\EFI\\debian\\shimx64.efi";
  const std::string usb = "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)";
  VariableStore before, after;
  Put(before, u"Boot0000", Option(1, u"debian", disk));
  Put(after, u"Boot0000", Option(1, u"debian", disk));  // unchanged: not shown
  Put(before, u"Boot0001", Option(1, u"ubuntu", disk));
  // Clears the active bit and adds flags, so the change is listed as "active, flags" and the star
  // after the name disappears.
  Put(after, u"Boot0001", Option(0, u"ubuntu", disk, {}, 0x8));
  Put(after, u"Boot0004", Option(1, u"USB stick", usb, {0xAB, 0xCD}, 0x10));
  // 9 is the active bit plus 8. The text shows the star and also the raw attributes, which it does
  // not print for a plain 1.
  Put(before, u"Boot0003", Option(9, u"Windows Boot Manager", disk));
  Put(before, u"BootOrder", {0, 0, 1, 0});
  // Pairs of bytes, low one first: this reads as 0004,0000.
  Put(after, u"BootOrder", {4, 0, 0, 0});
  Put(before, u"QV_UefiBootOrder", QvOrder({1, 2}), kVendor);
  Put(after, u"QV_UefiBootOrder", QvOrder({2}), kVendor);
  // Eight hex digits under the vendor GUID make this a backup; an ordinary option has four digits.
  Put(after, u"Boot0000000a", Option(1, u"ubuntu", disk), kVendor);
  Put(before, u"Boot00000003", Option(1, u"old", usb), kVendor);
  Put(after, u"HDDP", Bytes(74, 1), kVendor, 3);
  Put(before, u"Timeout", {1, 0});
  // Length and attributes both change, 2 to 4 bytes and 7 to 3, and the one line reports both.
  Put(after, u"Timeout", {1, 0, 0, 0}, kEfiGlobalVariableGuid, 3);
  Put(before, u"Gone", {1, 2, 3}, kVendor);

  std::vector<StoreChange> changes = DiffStores(before, after);
  EXPECT_EQ(StoreDiffText(changes),
            "~ Boot0001 changed (active, flags)\n"
            "    before: Boot0001* ubuntu\t" + disk + "\n"
            "    after:  Boot0001  ubuntu\t" + disk + " flags 0x8\n"
            "- Boot0003* Windows Boot Manager\t" + disk + " (attributes 0x9)\n"
            "+ Boot0004* USB stick\t" + usb + " optional data 2 bytes abcd flags 0x10\n"
            "BootOrder: 0000,0001 → 0004,0000\n"
            "QV_UefiBootOrder {FB3B9ECE-4ABA-4933-B49D-B4D67D892351}: 0001,0002 → 0002\n"
            "- backup Boot00000003 {FB3B9ECE-4ABA-4933-B49D-B4D67D892351} deleted\n"
            "+ backup Boot0000000a {FB3B9ECE-4ABA-4933-B49D-B4D67D892351} written: Boot0000000a* ubuntu\t" + disk + "\n"
            "- Gone {FB3B9ECE-4ABA-4933-B49D-B4D67D892351} removed: 3 bytes\n"
            "+ HDDP {FB3B9ECE-4ABA-4933-B49D-B4D67D892351} added: 74 bytes\n"
            "~ Timeout {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} changed: 2 → 4 bytes, attributes NV+BS+RT → NV+BS\n");

  // The data has one element per change, in the order of the text: 0 is Boot0001, 2 is Boot0004, 3
  // is BootOrder, and 5 and 6 are the backups.
  nlohmann::json data = StoreDiffJson(changes);
  ASSERT_EQ(data.size(), changes.size());
  EXPECT_EQ(data[0]["group"], "boot_option");
  EXPECT_EQ(data[0]["fields"], nlohmann::json({"active", "flags"}));
  EXPECT_EQ(data[0]["after"]["flags"], 8);
  EXPECT_EQ(data[0]["after"]["path"], disk);
  EXPECT_EQ(data[2]["change"], "added");
  EXPECT_EQ(data[2]["after"]["optional_data"], "abcd");
  // An added option has no earlier side, which is null and not an empty object.
  EXPECT_EQ(data[2]["before"], nullptr);
  EXPECT_EQ(data[3]["before"], nlohmann::json({"0000", "0001"}));
  EXPECT_EQ(data[5]["change"], "deleted");
  EXPECT_EQ(data[6]["change"], "written");

  // Equal stores still give one line of text, while the data is an empty list.
  EXPECT_EQ(StoreDiffText(DiffStores(before, before)), "no changes\n");
  EXPECT_TRUE(StoreDiffJson(DiffStores(after, after)).empty());
}

TEST(StoreDiff, AMalformedOptionIsShownAsSuch) {
  VariableStore before, after;
  // The header claims a 40-byte device path, but the 10 bytes are used up by the 6-byte header and
  // the description "x" with its terminator. The reason is shown in place of the option's fields.
  Put(after, u"Boot0005", {1, 0, 0, 0, 40, 0, 'x', 0, 0, 0});
  std::vector<StoreChange> changes = DiffStores(before, after);
  EXPECT_EQ(StoreDiffText(changes), "+ Boot0005  (malformed load option: file path list runs past the data)\n");
}

}  // namespace
}  // namespace hostsim

namespace {

// The setup program's variables in words, as a write or a read of them is
// traced (the trace showed them as hex before).
TEST(VariableDecoder, TheSetupProgramsVariablesInWords) {
  const struct {
    std::u16string name;
    Bytes data;
    std::string text;
  } cases[] = {
      {u"QV_BootOptions", {1, 0, 0, 0, 0, 1}, "network boot on, removable boot off, USB boot on"},
      {u"QV_BootOptions", {0, 0, 0, 0, 1, 0}, "network boot off, removable boot on, USB boot off"},
      {u"QV_BootOptions", {1, 0}, "2 bytes, shorter than QV_BootOptions 0100"},
      {u"QV_UefiBootOrder", host_test::QvOrder({1, 3}), "display order 0001,0003 (\"-\": may not boot)"},
      {u"QV_LegacyBootOrder", Bytes(10, 0), "10 bytes, shorter than an order table 00000000000000000000"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hostsim::DecodeVariable({c.name, hostsim::kVendor, 7, c.data}), c.text) << hostsim::Utf16ToUtf8Lossy(c.name);
}

}  // namespace
