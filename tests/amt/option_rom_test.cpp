// Which option ROM images qualify for a PCI function: the signature, a PC-AT
// data structure for the vendor, the device ID in the structure or in its
// device list; nothing is read past the image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "amt/hooks.h"

namespace option_rom_test {
namespace {

// Builds small ROM images in memory and checks which of them OptionRomServesDevice accepts for one
// vendor and device pair. A case starts from the defaults of Rom, With changes the fields it is
// about, Build lays them out as bytes, and the parameterised test compares the answer with the
// case's flag. The defaults alone must be refused, because they name another device and no list.
constexpr uint16_t kVendor = 0x8086;
constexpr uint16_t kDevice = 0x2826;

struct Rom {
  size_t pcir = 0x1C;
  uint16_t vendor = kVendor;
  uint16_t device = 0x2822;
  uint8_t revision = 3;
  uint16_t list_offset = 0;
  std::vector<uint16_t> list;
  uint8_t code_type = 0;
  size_t size = 0x80;
  uint16_t signature = 0xAA55;
};

// Stores the low byte first. A value that does not fit whole is dropped, so Build can describe
// truncated images: with size 0x19 the pointer at 0x18 would also need byte 0x19, so it stays
// zero.
void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  if (at + 2 > b.size()) return;
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

std::vector<uint8_t> Build(const Rom &r) {
  std::vector<uint8_t> b(r.size, 0);
  Put16(b, 0, r.signature);
  Put16(b, 0x18, static_cast<uint16_t>(r.pcir));
  Put16(b, r.pcir + 4, r.vendor);
  Put16(b, r.pcir + 6, r.device);
  Put16(b, r.pcir + 8, r.list_offset);
  if (r.pcir + 0x0C < b.size()) b[r.pcir + 0x0C] = r.revision;
  if (r.pcir + 0x14 < b.size()) b[r.pcir + 0x14] = r.code_type;
  // The list offset counts from the structure, not from the image: 0x1C + 28 puts the first ID at
  // 0x38.
  size_t at = r.pcir + r.list_offset;
  for (uint16_t id : r.list) {
    Put16(b, at, id);
    at += 2;
  }
  return b;
}

struct Case {
  const char *name;
  Rom rom;
  bool served;
};

class OptionRomTest : public ::testing::TestWithParam<Case> {};

TEST_P(OptionRomTest, QualifiesOnlyAWholeMatchingImage) {
  const Case &c = GetParam();
  const std::vector<uint8_t> image = Build(c.rom);
  EXPECT_EQ(OptionRomServesDevice(image.data(), image.size(), kVendor, kDevice), c.served ? TRUE : FALSE);
}

Rom With(void (*change)(Rom &)) {
  Rom r;
  change(r);
  return r;
}

// Where the vendor, code type or signature is wrong, the structure still names kDevice, so only
// that field can cause the refusal. With the structure at 0x70 the device ID (0x76) lies inside
// the 0x80 bytes but the code type (0x84) does not. The unterminated list fills 0x38 to 0x3B, the
// last bytes of its image.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionRomTest,
    ::testing::Values(
        Case{"DeviceInTheStructure", With([](Rom &r) { r.device = kDevice; }), true},
        Case{"DeviceInTheList", With([](Rom &r) { r.list_offset = 28, r.list = {0x2824, kDevice, 0}; }), true},
        Case{"ListWithoutTheDevice", With([](Rom &r) { r.list_offset = 28, r.list = {0x2824, 0}; }), false},
        Case{"ListBeforeRevision3IsNotRead",
             With([](Rom &r) { r.revision = 2, r.list_offset = 28, r.list = {kDevice, 0}; }), false},
        Case{"NoList", With([](Rom &r) { r.list_offset = 0; }), false},
        Case{"OtherVendor", With([](Rom &r) { r.device = kDevice, r.vendor = 0x1002; }), false},
        Case{"EfiImage", With([](Rom &r) { r.device = kDevice, r.code_type = 3; }), false},
        Case{"NoSignature", With([](Rom &r) { r.device = kDevice, r.signature = 0x55AA; }), false},
        Case{"StructurePastTheImage", With([](Rom &r) { r.device = kDevice, r.pcir = 0x70; }), false},
        Case{"StructureOffsetBeyondTheImage", With([](Rom &r) { r.pcir = 0x4000; }), false},
        Case{"ListRunningOffTheImageUnterminated",
             With([](Rom &r) { r.size = 0x1C + 28 + 4, r.list_offset = 28, r.list = {0x2824, 0x2825}; }), false},
        Case{"ListOffsetBeyondTheImage", With([](Rom &r) { r.list_offset = 0x8000; }), false},
        Case{"ImageShorterThanTheHeader", With([](Rom &r) { r.size = 0x19; }), false}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(OptionRomNullTest, NoImageQualifies) {
  EXPECT_EQ(OptionRomServesDevice(nullptr, 0x1000, kVendor, kDevice), FALSE);
}

}  // namespace
}  // namespace option_rom_test
