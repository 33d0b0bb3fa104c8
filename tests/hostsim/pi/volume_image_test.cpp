// Reading a firmware volume image into the files of the volume model, and
// the malformed volumes refused with their reason.
#include "hostsim/pi/volume_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/unaligned.h"
#include "tests/common/bytes.h"

namespace hostsim {
namespace {

// Builds a small firmware volume byte by byte, reads it with ReadVolumeImage and checks the files
// found or the reason for refusal. Volume makes a valid image, and the other tests damage or alter
// a fresh copy of it. Both headers carry checksums, so a change inside one must be followed by
// SealVolume or SealFile unless the test wants the checksum, or a check made before it, to fail.
constexpr EFI_GUID kFileName = EFI_GUID_INIT(0xD77C900D, 0xA1C7, 0x41C5, 0xB9, 0x89, 0x0C, 0x3D, 0x37, 0xFC, 0xA4, 0x32);
constexpr uint8_t kFfs2[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                               0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};

// A header checksum byte that makes the 24 file header bytes (state and the
// file checksum left out) sum to 0.
void SealFile(uint8_t *h) {
  // The old checksum is cleared first, or sealing a file again would count it in the new sum.
  h[16] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < 24; ++i)
    if (i != 17 && i != 23) sum = static_cast<uint8_t>(sum + h[i]);
  // The negated sum brings the total to 0 modulo 256: a sum of 0x30 gives 0xD0.
  h[16] = static_cast<uint8_t>(-sum);
}

// Does for the volume header what SealFile does for a file, but in 16-bit words over its 72 bytes,
// with the checksum at offset 50. It must run after the last change to the header.
void SealVolume(Bytes &v) {
  WriteUnaligned16(&v[50], 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < 72; i += 2) sum = static_cast<uint16_t>(sum + ReadUnaligned16(&v[i]));
  WriteUnaligned16(&v[50], static_cast<uint16_t>(-sum));
}

// A 4 KiB volume, erase polarity 1, holding one DRIVER file with a PE32
// section ("MZ..") and a UI section, then a pad file, then free space.
Bytes Volume() {
  // With erase polarity 1 an erased byte is 0xFF, so whatever is not written below counts as free
  // space.
  Bytes v(0x1000, 0xFF);
  std::memset(v.data(), 0, 72);
  std::memcpy(&v[16], kFfs2, 16);
  WriteUnaligned64(&v[32], v.size());
  std::memcpy(&v[40], "_FVH", 4);
  WriteUnaligned32(&v[44], 0x00000805);
  WriteUnaligned16(&v[48], 72);
  v[55] = 2;
  // The block map has one entry, 1 block of 0x1000 bytes, which matches the volume length. The
  // zeros left at offsets 64 to 71 end the map and complete the 72-byte header.
  WriteUnaligned32(&v[56], 1);
  WriteUnaligned32(&v[60], 0x1000);
  SealVolume(v);
  // Section sizes include their 4-byte headers: 8 for the PE32 section and 6 for the UI section.
  // The last two zeros are padding outside the second section.
  const Bytes body = {8, 0, 0, 0x10, 'M', 'Z', 1, 2, 6, 0, 0, 0x15, 'A', 0, 0, 0};
  uint8_t *f = &v[72];
  std::memcpy(f, &kFileName, 16);
  f[17] = 0xAA;
  f[18] = 0x07;
  f[19] = 0;
  // The size is a 24-bit little-endian number that includes the header: 24 + 16 = 40.
  f[20] = static_cast<uint8_t>(24 + body.size());
  f[21] = f[22] = 0;
  f[23] = 0xF8;  // header and data valid, inverted
  std::memcpy(f + 24, body.data(), body.size());
  SealFile(f);
  uint8_t *pad = &v[72 + 24 + body.size()];  // 8-byte aligned: 112
  std::memset(pad, 0xFF, 16);
  pad[17] = 0xAA;
  pad[18] = 0xF0;
  pad[19] = 0;
  // The pad file is a 24-byte header and 8 bytes left at 0xFF, so it ends at offset 144.
  pad[20] = 32;
  pad[21] = pad[22] = 0;
  pad[23] = 0xF8;
  SealFile(pad);
  return v;
}

TEST(VolumeImageTest, ReadsTheFilesAndTheirSections) {
  const Bytes v = Volume();
  std::string why;
  auto files = ReadVolumeImage(v.data(), v.size(), &why);
  ASSERT_TRUE(files) << why;
  ASSERT_EQ(files->size(), 1u) << "the pad file is left out";
  const FirmwareVolume::File &f = (*files)[0];
  EXPECT_EQ(std::memcmp(&f.name, &kFileName, 16), 0);
  EXPECT_EQ(f.type, 0x07);
  ASSERT_EQ(f.sections.size(), 2u);
  EXPECT_EQ(f.sections[0].type, EFI_SECTION_PE32);
  // The data comes without the section header and, for the UI section below, without the padding
  // after it.
  EXPECT_EQ(f.sections[0].data, (Bytes{'M', 'Z', 1, 2}));
  EXPECT_EQ(f.sections[1].type, EFI_SECTION_USER_INTERFACE);
  EXPECT_EQ(f.sections[1].data, (Bytes{'A', 0}));
}

TEST(VolumeImageTest, RefusesMalformedVolumesWithTheirReason) {
  struct Case {
    const char *name;
    std::function<void(Bytes &)> change;
    const char *reason;
  };
  // Most changes are sealed again so that the intended check is the one that fails. The odd header
  // length is left unsealed and still gives its own reason, so that check comes before the
  // checksum. The file past the volume gets size 0x1028, more than the whole 0x1000.
  const std::vector<Case> cases = {
      {"short", [](Bytes &v) { v.resize(40); }, "shorter than a firmware volume header"},
      {"no signature", [](Bytes &v) { v[40] = 'X'; }, "no _FVH signature"},
      {"other file system", [](Bytes &v) { v[16] ^= 1; SealVolume(v); }, "not the FFS2 file system"},
      {"FvLength past the file", [](Bytes &v) { WriteUnaligned64(&v[32], 0x2000); SealVolume(v); },
       "FvLength lies outside the file"},
      {"odd header length", [](Bytes &v) { WriteUnaligned16(&v[48], 71); }, "the header length lies outside the volume"},
      {"header checksum", [](Bytes &v) { v[44] ^= 0x10; }, "the volume header checksum does not sum to 0"},
      {"file past the volume", [](Bytes &v) { v[72 + 21] = 0x10; SealFile(&v[72]); },
       "a file's size lies outside the volume"},
      {"file smaller than its header", [](Bytes &v) { v[72 + 20] = 8; SealFile(&v[72]); },
       "a file's size lies outside the volume"},
      {"file header checksum", [](Bytes &v) { v[72 + 18] = 0x09; }, "a file header checksum does not sum to 0"},
      {"large file", [](Bytes &v) { v[72 + 19] = 0x01; SealFile(&v[72]); }, "a large file (FFS3), which is not read"},
  };
  for (const Case &c : cases) {
    Bytes v = Volume();
    c.change(v);
    std::string why;
    EXPECT_FALSE(ReadVolumeImage(v.data(), v.size(), &why)) << c.name;
    EXPECT_EQ(why, c.reason) << c.name;
  }
}

TEST(VolumeImageTest, LeavesOutDeletedFiles) {
  Bytes v = Volume();
  // This gives 0xE8. The state byte is not part of the header checksum, so the file need not be
  // sealed again.
  v[72 + 23] = static_cast<uint8_t>(~(0x07 | 0x10));  // valid, then deleted
  std::string why;
  auto files = ReadVolumeImage(v.data(), v.size(), &why);
  // Success and an empty list are different things: the volume is read, but it holds only a
  // deleted file and a pad file.
  ASSERT_TRUE(files) << why;
  EXPECT_TRUE(files->empty());
}

// A lone FFS file (an .ffs) is read with the checks a volume's file gets,
// and refused when it is not exactly one valid file.
TEST(VolumeImageTest, ReadsALoneFfsFile) {
  const Bytes v = Volume();
  const size_t size = 24 + 16;
  const Bytes lone(v.begin() + 72, v.begin() + 72 + size);
  std::string why;
  auto file = ReadFfsFile(lone.data(), lone.size(), &why);
  ASSERT_TRUE(file) << why;
  EXPECT_EQ(std::memcmp(&file->name, &kFileName, 16), 0);
  ASSERT_EQ(file->sections.size(), 2u);
  EXPECT_EQ(file->sections[0].type, EFI_SECTION_PE32);

  struct Case {
    const char *name;
    std::function<void(Bytes &)> change;
    const char *reason;
  };
  const std::vector<Case> cases = {
      {"short", [](Bytes &f) { f.resize(20); }, "shorter than a file header"},
      {"cut", [](Bytes &f) { f.resize(30); }, "a file's size lies outside the volume"},
      {"longer", [](Bytes &f) { f.push_back(0xFF); }, "the file's size is 40 bytes, the file holds 41"},
      {"header checksum", [](Bytes &f) { f[18] = 0x09; }, "a file header checksum does not sum to 0"},
      {"deleted", [](Bytes &f) { f[23] = static_cast<uint8_t>(~(0x07 | 0x10)); },
       "the file is not a valid file (its state, or a pad file)"},
  };
  for (const Case &c : cases) {
    Bytes f = lone;
    c.change(f);
    EXPECT_FALSE(ReadFfsFile(f.data(), f.size(), &why)) << c.name;
    EXPECT_EQ(why, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace hostsim
