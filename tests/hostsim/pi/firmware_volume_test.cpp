/*
 * Publishes a small firmware volume on a simulated platform and reads it back through the Firmware
 * Volume 2 protocol, the way a driver would. One volume description feeds most tests: the fixture
 * adds it, starts the platform and fetches the protocol from the volume's handle. Reads are then
 * checked for content, size, status and for who owns the returned buffer, with the pool's live
 * block count and the leak defects as evidence. The last two tests work without the fixture, on an
 * unnamed volume's device path and on raw section streams.
 */
#include "hostsim/pi/firmware_volume.h"

#include <gtest/gtest.h>

#include "hostsim/core/pool.h"
#include "platform/efi_system_table.h"
#include "tests/hostsim/storage/storage_fixture.h"

namespace {

using hostsim::FirmwareVolume;
using hostsim::FvSection;
using storage_test::Guid;
using storage_test::Pattern;

constexpr EFI_GUID kApp = EFI_GUID_INIT(0x9D8243E8, 0x8381, 0x453D, 0xAC, 0xEB, 0xC3, 0x50, 0xEE, 0x77, 0x57, 0xCA);
constexpr EFI_GUID kRawFile = Guid(0x5A5A);
constexpr EFI_GUID kVolumeName = Guid(0xF00D);

// Describes a volume with an application made of four sections and a raw file without any. The
// sizes 301, 4, 17, 5 and 40 all differ, so a read that returns the wrong piece shows up by its
// size alone. Tests also call this again to obtain the expected data.
FirmwareVolume::Config MainVolume() {
  FirmwareVolume::Config c;
  c.name = "main";
  c.fv_name = kVolumeName;
  // Makes this the volume that the static DriverVolume lookup returns.
  c.driver_volume = true;
  FirmwareVolume::File app;
  app.name = kApp;
  app.type = EFI_FV_FILETYPE_APPLICATION;
  app.attributes = EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  app.authentication_status = EFI_AUTH_STATUS_IMAGE_SIGNED;
  // The order matters: the PE32 section is second among all sections, and the two raw sections are
  // told apart only by their instance number.
  app.sections = {FvSection{EFI_SECTION_USER_INTERFACE, {'A', 0, 0, 0}}, FvSection{EFI_SECTION_PE32, Pattern(301, 1)},
                  FvSection{EFI_SECTION_RAW, Pattern(17, 2)}, FvSection{EFI_SECTION_RAW, Pattern(5, 3)}};
  FirmwareVolume::File raw;
  raw.name = kRawFile;
  raw.type = EFI_FV_FILETYPE_RAW;
  // The body of a raw file is given directly, so there is no section in it to find.
  raw.raw = Pattern(40, 4);
  // GetNextFile is expected to return the files in this order.
  c.files = {app, raw};
  return c;
}

class FirmwareVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fv = &platform.Add<FirmwareVolume>(MainVolume());
    platform.StartComponents();
    VOID *iface = nullptr;
    ASSERT_EQ(platform.BootServices()->HandleProtocol(fv->Handle(), &gEfiFirmwareVolume2ProtocolGuid, &iface),
              EFI_SUCCESS);
    proto = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(iface);
  }
  // Comparing this count before and after a call shows whether the call left an allocation behind.
  size_t LiveBlocks() { return platform.Get<hostsim::Pool>().Stats().live_blocks; }

  hostsim::Platform platform;
  FirmwareVolume *fv = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *proto = nullptr;
};

TEST_F(FirmwareVolumeTest, ReadSectionAllocatesForTheCallerWhoFreesIt) {
  size_t before = LiveBlocks();
  // A null buffer asks the protocol to allocate. The caller then owns the result and has to free
  // it.
  VOID *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  ASSERT_EQ(proto->ReadSection(proto, &kApp, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_SUCCESS);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 301u);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size),
            Pattern(301, 1));
  EXPECT_EQ(auth, EFI_AUTH_STATUS_IMAGE_SIGNED);
  EXPECT_EQ(LiveBlocks(), before + 1);
  // Looks the buffer up in the pool's records to confirm that it is pool memory of the boot
  // services data type.
  const hostsim::Pool::BlockInfo *block = platform.Get<hostsim::Pool>().Block(buffer);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->type, static_cast<UINT32>(EfiBootServicesData));

  EXPECT_EQ(platform.BootServices()->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(LiveBlocks(), before);
  // Ending the boot triggers the leak check, so it must come after the free.
  platform.FinishBoot(false);
  EXPECT_EQ(storage_test::DefectCount(platform, hostsim::DefectKind::Leak), 0u);
}

TEST_F(FirmwareVolumeTest, ASectionTheCallerNeverFreesIsALeak) {
  VOID *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  ASSERT_EQ(proto->ReadSection(proto, &kApp, EFI_SECTION_RAW, 1, &buffer, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  // The buffer is deliberately still allocated here, and exactly one leak must be reported.
  platform.FinishBoot(false);
  EXPECT_EQ(storage_test::DefectCount(platform, hostsim::DefectKind::Leak), 1u);
}

// One lookup and its outcome. The size is compared only when the lookup should succeed, so failing
// rows carry 0.
struct SectionCase {
  const char *name;
  EFI_GUID file;
  EFI_SECTION_TYPE type;
  UINTN instance;
  EFI_STATUS expected;
  size_t size;
};

// Combines the volume fixture with the table of cases, so each row runs on a freshly built
// platform.
class ReadSectionCases : public FirmwareVolumeTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(ReadSectionCases, FindsTheInstanceOfTheTypeOrNothing) {
  const SectionCase &c = GetParam();
  uint8_t out[512];
  // A non-null buffer means the caller supplies the memory. The pointer must come back unchanged,
  // in failing cases too, and 512 bytes are enough for the largest section.
  VOID *buffer = out;
  UINTN size = sizeof out;
  UINT32 auth = 0xFFFF;
  EXPECT_EQ(proto->ReadSection(proto, &c.file, c.type, c.instance, &buffer, &size, &auth), c.expected);
  EXPECT_EQ(buffer, static_cast<VOID *>(out));
  if (c.expected == EFI_SUCCESS) EXPECT_EQ(size, c.size);
}

// Instances count from 0 among sections of the requested type. With EFI_SECTION_ALL every section
// counts, so instance 1 is the 301-byte PE32 section that follows the user interface section. The
// name field becomes the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadSectionCases,
    ::testing::Values(SectionCase{"pe32", kApp, EFI_SECTION_PE32, 0, EFI_SUCCESS, 301},
                      SectionCase{"ui", kApp, EFI_SECTION_USER_INTERFACE, 0, EFI_SUCCESS, 4},
                      SectionCase{"raw_first", kApp, EFI_SECTION_RAW, 0, EFI_SUCCESS, 17},
                      SectionCase{"raw_second", kApp, EFI_SECTION_RAW, 1, EFI_SUCCESS, 5},
                      SectionCase{"raw_third_absent", kApp, EFI_SECTION_RAW, 2, EFI_NOT_FOUND, 0},
                      SectionCase{"any_type_second", kApp, EFI_SECTION_ALL, 1, EFI_SUCCESS, 301},
                      SectionCase{"type_absent", kApp, EFI_SECTION_TE, 0, EFI_NOT_FOUND, 0},
                      SectionCase{"raw_file_has_no_sections", kRawFile, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, 0},
                      SectionCase{"file_absent", Guid(0xBAD), EFI_SECTION_PE32, 0, EFI_NOT_FOUND, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FirmwareVolumeTest, CallersBufferTooSmallGetsTheStartAndAWarning) {
  uint8_t out[16];
  std::memset(out, 0, sizeof out);
  VOID *buffer = out;
  // The protocol is told of 10 bytes although the array has 16, which leaves room to detect a
  // write past the stated size.
  UINTN size = 10;
  UINT32 auth = 0;
  EXPECT_EQ(proto->ReadSection(proto, &kApp, EFI_SECTION_PE32, 0, &buffer, &size, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  // The size stays at the 10 bytes delivered and does not report the 301 that a full read would
  // need.
  EXPECT_EQ(size, 10u);
  std::vector<uint8_t> want = Pattern(301, 1);
  EXPECT_EQ(0, std::memcmp(out, want.data(), 10));
  // The first byte after the stated size still has its initial zero.
  EXPECT_EQ(out[10], 0);
}

TEST_F(FirmwareVolumeTest, ReadFileGivesTypeAndSizeOnlyOrTheWholeBody) {
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  UINTN size = 0;
  // A null buffer argument asks for type, attributes and size only. This differs from passing the
  // address of a null pointer, as done further down, which requests an allocation.
  ASSERT_EQ(proto->ReadFile(proto, &kApp, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_FV_FILETYPE_APPLICATION);
  EXPECT_EQ(attributes, EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
  // A sectioned file's size covers the whole stream, including section headers and the padding
  // between sections, so it is computed with the same builder.
  std::vector<uint8_t> stream = hostsim::BuildSectionStream(MainVolume().files[0].sections);
  EXPECT_EQ(size, stream.size());

  size_t before = LiveBlocks();
  VOID *buffer = nullptr;
  ASSERT_EQ(proto->ReadFile(proto, &kRawFile, &buffer, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size),
            Pattern(40, 4));
  EXPECT_EQ(platform.BootServices()->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(LiveBlocks(), before);

  buffer = nullptr;
  const EFI_GUID absent = Guid(0xBAD);
  EXPECT_EQ(proto->ReadFile(proto, &absent, &buffer, &size, &type, &attributes, &auth), EFI_NOT_FOUND);
  // A failed read must not hand out a pointer the caller might try to free.
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(FirmwareVolumeTest, GetNextFileWalksTheFilesThenStops) {
  // The key holds the position of the walk between calls, and zero starts at the first file. The
  // protocol states how large this memory must be.
  UINT64 key = 0;
  ASSERT_EQ(proto->KeySize, sizeof key);
  std::vector<EFI_GUID> seen;
  for (;;) {
    // The type is a filter on input and the found file's type on output, so it is set again before
    // each call. Otherwise the second search would be narrowed to the first file's type.
    EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
    EFI_GUID name{};
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    UINTN size = 0;
    EFI_STATUS status = proto->GetNextFile(proto, &key, &type, &name, &attributes, &size);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    seen.push_back(name);
    // Stops a walk that never ends: the volume has two files, so a third result is already an
    // error.
    ASSERT_LT(seen.size(), 3u);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(0, std::memcmp(&seen[0], &kApp, 16));
  EXPECT_EQ(0, std::memcmp(&seen[1], &kRawFile, 16));

  // Resetting the key restarts the walk. The raw filter must skip the application and return the
  // second file at once.
  key = 0;
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_RAW;
  EFI_GUID name{};
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINTN size = 0;
  ASSERT_EQ(proto->GetNextFile(proto, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(&name, &kRawFile, 16));
  EXPECT_EQ(size, 40u);
}

TEST_F(FirmwareVolumeTest, HandleCarriesTheFvNodeAndIsTheDriversVolume) {
  VOID *path = nullptr;
  ASSERT_EQ(platform.BootServices()->HandleProtocol(fv->Handle(), &gEfiDevicePathProtocolGuid, &path), EFI_SUCCESS);
  auto *node = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path);
  EXPECT_EQ(node->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(node->SubType, MEDIA_PIWG_FW_VOL_DP);
  EXPECT_EQ(0, std::memcmp(&reinterpret_cast<const MEDIA_FW_VOL_DEVICE_PATH *>(node)->FvName, &kVolumeName, 16));
  // The volume's path is a single node, with the end node directly behind it.
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(node)));
  EXPECT_EQ(FirmwareVolume::DriverVolume(platform), fv);

  // A file's path must end in a node that carries the file's own name.
  std::vector<uint8_t> file = fv->FilePath(kApp);
  const EFI_DEVICE_PATH_PROTOCOL *last = storage_test::LastNode(file.data());
  EXPECT_EQ(last->SubType, MEDIA_PIWG_FW_FILE_DP);
  EXPECT_EQ(0, std::memcmp(&reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(last)->FvFileName, &kApp, 16));
  // Writing is refused, so the contents stay as configured.
  EXPECT_EQ(proto->WriteFile(proto, 0, EFI_FV_RELIABLE_WRITE, nullptr), EFI_WRITE_PROTECTED);
}

// Without a volume name the device path describes the address range instead. The platform is never
// started here, so the path must be ready as soon as the volume is added.
TEST(FirmwareVolumeUnnamed, PathIsMemoryMappedOverTheVolumesRange) {
  hostsim::Platform platform;
  FirmwareVolume::Config c;
  c.base = 0xFF800000;
  c.length = 0x200000;
  FirmwareVolume &fv = platform.Add<FirmwareVolume>(c);
  const auto *mm = reinterpret_cast<const MEMMAP_DEVICE_PATH *>(fv.DevicePath().data());
  EXPECT_EQ(mm->Header.Type, HARDWARE_DEVICE_PATH);
  EXPECT_EQ(mm->Header.SubType, HW_MEMMAP_DP);
  // Device path nodes are packed, so their wider fields may be misaligned and are read through the
  // unaligned helpers.
  EXPECT_EQ(ReadUnaligned32(&mm->MemoryType), static_cast<UINT32>(EfiMemoryMappedIO));
  EXPECT_EQ(ReadUnaligned64(&mm->StartingAddress), 0xFF800000u);
  // The end address is inclusive: 0xFF800000 + 0x200000 - 1 = 0xFF9FFFFF.
  EXPECT_EQ(ReadUnaligned64(&mm->EndingAddress), 0xFF9FFFFFu);
  EXPECT_EQ(FirmwareVolume::DriverVolume(platform), nullptr);
}

TEST(SectionStream, MalformedHeadersEndTheWalkWithoutReadingPastTheStream) {
  std::vector<uint8_t> stream =
      hostsim::BuildSectionStream({FvSection{EFI_SECTION_RAW, {1, 2, 3}}, FvSection{EFI_SECTION_PE32, {9}}});
  // The first section is a 4-byte header plus 3 bytes, padded from 7 to 8 so that the next one is
  // aligned. The second takes 4 + 1 = 5 bytes with no padding after it, and its data starts at 8 +
  // 4 = 12.
  ASSERT_EQ(stream.size(), 8u + 5u);
  auto pe = hostsim::FindSection(stream.data(), stream.size(), EFI_SECTION_PE32, 0);
  ASSERT_TRUE(pe.has_value());
  EXPECT_EQ(pe->offset, 12u);
  EXPECT_EQ(pe->size, 1u);

  std::vector<uint8_t> too_long = stream;
  // Byte 8 is the low byte of the second section's size. Only 5 bytes remain there, so the section
  // must be rejected.
  too_long[8] = 0x40;  // second section claims 64 bytes
  EXPECT_FALSE(hostsim::FindSection(too_long.data(), too_long.size(), EFI_SECTION_PE32, 0));
  std::vector<uint8_t> too_short = stream;
  // A size below the 4-byte header cannot lead to the next section, so the walk ends before the
  // PE32 section is reached.
  too_short[0] = 2;  // smaller than its own header
  EXPECT_FALSE(hostsim::FindSection(too_short.data(), too_short.size(), EFI_SECTION_PE32, 0));
  // A 24-bit size of all ones means that a 32-bit size follows the normal header. Here it is 9: an
  // 8-byte header and one byte of data.
  std::vector<uint8_t> extended = {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 9, 0, 0, 0, 0xAB};
  auto raw = hostsim::FindSection(extended.data(), extended.size(), EFI_SECTION_RAW, 0);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->offset, 8u);
  EXPECT_EQ(raw->size, 1u);
  // With 6 bytes the extended size field itself is cut off and must not be read.
  EXPECT_FALSE(hostsim::FindSection(extended.data(), 6, EFI_SECTION_RAW, 0));
}

}  // namespace
