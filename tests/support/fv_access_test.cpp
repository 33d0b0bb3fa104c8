// OwnFirmwareVolume, ReadFvSection, ReadRawSectionFromAnyFv,
// FindFvApplicationPath and LaunchFvApplication.
#include <gtest/gtest.h>

#include "tests/support/fv_fixture.h"
#include "platform/protocols/loaded_image.h"
#include "support/device_path_lib.h"
#include "support/fv_access.h"
#include "support/pool.h"

namespace fv_test {
namespace {

// The two data sets differ in length and in bytes, so a result shows which volume it came from.
const std::vector<uint8_t> kOwnData = {0x11, 0x22, 0x33};
const std::vector<uint8_t> kOtherData = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

TEST_F(FvTest, OwnVolumeIsTheDeviceOfTheDriversImage) {
  Boot();
  ASSERT_NE(own_, nullptr);
  EXPECT_EQ(OwnFirmwareVolume(), own_->Handle());
}

// Each case picks the handle to read from and the section type to ask for; the file itself always
// holds one raw section.
struct SectionCase {
  const char *name;
  bool on_volume;  // else on the driver's image handle (no volume protocol)
  EFI_SECTION_TYPE type;
  EFI_STATUS status;
};

class ReadSection : public FvTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(ReadSection, HandsOutTheSectionOrNothing) {
  Boot([&](hostsim::Platform &) { own_->AddFile(RawSectionFile(kDataFile, kOwnData)); });
  // The outputs start with a non-null pointer and a nonzero size, so the failing cases prove that
  // the function clears both.
  VOID *buffer = reinterpret_cast<VOID *>(0x1);
  UINTN size = 77;
  const size_t live = LiveBlocks();

  EXPECT_EQ(ReadFvSection(GetParam().on_volume ? own_->Handle() : image_, &kDataFile, GetParam().type, &buffer, &size),
            GetParam().status);

  if (GetParam().status == EFI_SUCCESS) {
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(BytesOf(buffer, size), kOwnData);
    EXPECT_EQ(LiveBlocks(), live + 1);  // the volume's allocation, now the caller's
    PoolFree(buffer);
  } else {
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
  }
  // After the free, or after a failure, the pool is back where it was, so neither way leaves a
  // block behind.
  EXPECT_EQ(LiveBlocks(), live);
}

INSTANTIATE_TEST_SUITE_P(Sections, ReadSection,
                         ::testing::Values(SectionCase{"Raw", true, EFI_SECTION_RAW, EFI_SUCCESS},
                                           SectionCase{"NoPe32", true, EFI_SECTION_PE32, EFI_NOT_FOUND},
                                           SectionCase{"NotAVolume", false, EFI_SECTION_RAW, EFI_NOT_FOUND}),
                         [](const auto &info) { return std::string(info.param.name); });

// A null volume handle counts as a volume that is not there and gives EFI_NOT_FOUND, while a null
// name or output pointer is a caller's mistake and gives EFI_INVALID_PARAMETER.
TEST_F(FvTest, ReadSectionRefusesMissingArguments) {
  Boot();
  VOID *buffer = nullptr;
  UINTN size = 0;
  EXPECT_EQ(ReadFvSection(nullptr, &kDataFile, EFI_SECTION_RAW, &buffer, &size), EFI_NOT_FOUND);
  EXPECT_EQ(ReadFvSection(own_->Handle(), nullptr, EFI_SECTION_RAW, &buffer, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFvSection(own_->Handle(), &kDataFile, EFI_SECTION_RAW, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFvSection(own_->Handle(), &kDataFile, EFI_SECTION_RAW, &buffer, nullptr), EFI_INVALID_PARAMETER);
}

// The flags say which of three volumes hold the file; listings is the number of LocateHandleBuffer
// calls the read may make.
struct AnyFvCase {
  const char *name;
  bool in_own;
  bool in_first;
  bool in_second;
  EFI_STATUS status;
  std::vector<uint8_t> data;
  size_t listings;
};

class RawFromAnyVolume : public FvTest, public ::testing::WithParamInterface<AnyFvCase> {};

TEST_P(RawFromAnyVolume, TakesTheOwnVolumeFirstThenThePlatformOrder) {
  const AnyFvCase &c = GetParam();
  Boot([&](hostsim::Platform &p) {
    if (c.in_own) own_->AddFile(RawSectionFile(kDataFile, kOwnData));
    AddVolume(p, "first", 0xFF000000, {});
    // This needs Find to give the volume added just before, so the file must go in before the
    // second volume is added.
    if (c.in_first) p.Find<hostsim::FirmwareVolume>()->AddFile(RawSectionFile(kDataFile, kOtherData));
    AddVolume(p, "second", 0xFF100000, {});
    if (c.in_second) p.Find<hostsim::FirmwareVolume>()->AddFile(RawSectionFile(kDataFile, {0x5E}));
  });
  // The counter is installed after Boot, so handle listings made while the platform starts are not
  // counted. Its destructor puts the service back.
  LocateHandleBufferCounter listings(P());
  VOID *buffer = nullptr;
  UINTN size = 0;

  EXPECT_EQ(ReadRawSectionFromAnyFv(&kDataFile, &buffer, &size), c.status);

  EXPECT_EQ(BytesOf(buffer, size), c.data);
  EXPECT_EQ(listings.Calls(), c.listings);
  PoolFree(buffer);
}

// In OwnWithoutListing all three volumes hold the file, and the own volume's data must come back
// with no listing at all. In FirstOther the own volume lacks it, so one listing is made and the
// first volume's five bytes win over the second's 0x5E. Nowhere still costs one listing.
INSTANTIATE_TEST_SUITE_P(
    Volumes, RawFromAnyVolume,
    ::testing::Values(AnyFvCase{"OwnWithoutListing", true, true, true, EFI_SUCCESS, kOwnData, 0},
                      AnyFvCase{"FirstOther", false, true, true, EFI_SUCCESS, kOtherData, 1},
                      AnyFvCase{"SecondOther", false, false, true, EFI_SUCCESS, {0x5E}, 1},
                      AnyFvCase{"Nowhere", false, false, false, EFI_NOT_FOUND, {}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// The other volume does hold the file, so a failed listing must be returned as itself and not be
// mistaken for a file that does not exist.
TEST_F(FvTest, RawFromAnyVolumeReturnsTheListingFailure) {
  Boot([&](hostsim::Platform &p) { AddVolume(p, "other", 0xFF000000, {RawSectionFile(kDataFile, kOtherData)}); });
  VOID *buffer = nullptr;
  UINTN size = 0;
  // The own volume answers without allocating; the listing is the next allocation.
  P().Get<hostsim::Pool>().FailAllocation(1);

  EXPECT_EQ(ReadRawSectionFromAnyFv(&kDataFile, &buffer, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
}

// raw_in_own puts a file with the application's name but no PE32 section into the own volume.
// from_other says which volume's path is expected and has no meaning when the status is a failure.
struct AppPathCase {
  const char *name;
  bool pe32_in_own;
  bool raw_in_own;
  bool in_other;
  EFI_STATUS status;
  bool from_other;
};

class ApplicationPath : public FvTest, public ::testing::WithParamInterface<AppPathCase> {};

TEST_P(ApplicationPath, IsTheVolumesPathWithTheFileNode) {
  const AppPathCase &c = GetParam();
  hostsim::FirmwareVolume *other = nullptr;
  Boot([&](hostsim::Platform &p) {
    if (c.pe32_in_own) own_->AddFile(Pe32File(FvApplicationGuid, ApplicationImage()));
    if (c.raw_in_own) own_->AddFile(RawSectionFile(FvApplicationGuid, {1, 2, 3}));
    other = &AddVolume(p, "other", 0xFF000000, {});
    if (c.in_other) other->AddFile(Pe32File(FvApplicationGuid, ApplicationImage()));
  });
  // A non-null start value shows that a failed search sets the output to null.
  EFI_DEVICE_PATH_PROTOCOL *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(0x1);
  const size_t live = LiveBlocks();

  EXPECT_EQ(FindFvApplicationPath(&path), c.status);

  if (c.status != EFI_SUCCESS) {
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(LiveBlocks(), live);
    return;
  }
  // The expected path is built by the volume model and compared byte for byte, including its end
  // node.
  std::vector<uint8_t> expected = (c.from_other ? other : own_)->FilePath(FvApplicationGuid);
  EXPECT_EQ(BytesOf(path, DevicePathSize(path)), expected);
  EXPECT_EQ(LiveBlocks(), live + 1);  // the path only: the section read for the test is gone
  PoolFree(path);
}

// OwnHasNoPe32 shows that the name alone does not decide: the own volume's file has just a raw
// section, so the search goes on and gives the other volume's path. With no other copy, as in
// Nowhere, the same file leads to EFI_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(Volumes, ApplicationPath,
                         ::testing::Values(AppPathCase{"OwnVolume", true, false, true, EFI_SUCCESS, false},
                                           AppPathCase{"OtherVolume", false, false, true, EFI_SUCCESS, true},
                                           AppPathCase{"OwnHasNoPe32", false, true, true, EFI_SUCCESS, true},
                                           AppPathCase{"Nowhere", false, true, false, EFI_NOT_FOUND, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FvTest, ApplicationPathNeedsAnOutput) {
  Boot();
  EXPECT_EQ(FindFvApplicationPath(nullptr), EFI_INVALID_PARAMETER);
}

// What the application saw when it ran.
struct ApplicationRun {
  int runs = 0;
  // The options are copied while the application runs, because the launch frees its own copy
  // before it returns.
  std::vector<uint8_t> options;
  UINT32 options_size = 0;
  EFI_HANDLE device = nullptr;
  EFI_HANDLE parent = nullptr;
};

class Launch : public FvTest {
 protected:
  // Registers code to run for the same image bytes that Pe32File puts into a volume, so starting
  // that file fills run_. It needs the booted platform, so tests call it after Boot. The result
  // passed in becomes the application's exit status.
  void RegisterApplication(EFI_STATUS result) {
    P().Get<hostsim::Images>().Register("fv application", ApplicationImage(), [this, result](hostsim::ImageContext &ctx) {
      ++run_.runs;
      run_.options = ctx.LoadOptions();
      run_.options_size = ctx.LoadedImage()->LoadOptionsSize;
      run_.device = ctx.LoadedImage()->DeviceHandle;
      run_.parent = ctx.LoadedImage()->ParentHandle;
      return result;
    });
  }
  ApplicationRun run_;
};

// The options are the bytes the application must see; an empty list also means a LoadOptionsSize
// of 0.
struct LaunchCase {
  const char *name;
  bool with_word;
  std::vector<uint8_t> options;
};

class LaunchWithOptions : public Launch, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchWithOptions, StartsTheApplicationWithItsOptionWord) {
  Boot([&](hostsim::Platform &) { own_->AddFile(Pe32File(FvApplicationGuid, ApplicationImage())); });
  // An error status is used as the application's result, so that the launch returning it shows
  // that the exit status is handed through unchanged.
  RegisterApplication(EFI_ABORTED);
  const UINT16 word = FV_APPLICATION_OPTION_MANAGEMENT;
  const size_t live = LiveBlocks();

  EXPECT_EQ(LaunchFvApplication(GetParam().with_word ? &word : nullptr), EFI_ABORTED);

  EXPECT_EQ(run_.runs, 1);
  EXPECT_EQ(run_.options, GetParam().options);
  EXPECT_EQ(run_.options_size, GetParam().options.size());
  EXPECT_EQ(run_.device, own_->Handle());
  // The driver's image must be the parent of the one it loads.
  EXPECT_EQ(run_.parent, image_);
  EXPECT_EQ(LiveBlocks(), live);  // the path and the options copy are released
}

// The option word arrives as its two bytes, low byte first, with no terminator or other data
// around it.
INSTANTIATE_TEST_SUITE_P(Words, LaunchWithOptions,
                         ::testing::Values(LaunchCase{"Management", true, {0xF0, 0x00}},
                                           LaunchCase{"NoWord", false, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

// The own volume has no application here, so the load has to fall back to the path found on the
// other volume. The device handle proves where the image came from, and the option word must still
// reach it.
TEST_F(Launch, SecondLoadUsesTheOtherVolumesPath) {
  hostsim::FirmwareVolume *other = nullptr;
  Boot([&](hostsim::Platform &p) {
    other = &AddVolume(p, "other", 0xFF000000, {Pe32File(FvApplicationGuid, ApplicationImage())});
  });
  RegisterApplication(EFI_SUCCESS);
  const UINT16 word = FV_APPLICATION_OPTION_PREBOOT_AUTH;

  EXPECT_EQ(LaunchFvApplication(&word), EFI_SUCCESS);

  EXPECT_EQ(run_.runs, 1);
  EXPECT_EQ(run_.device, other->Handle());
  EXPECT_EQ(run_.options, (std::vector<uint8_t>{0xF9, 0x00}));
}

// The other volume holds a file under a different name, so listing the volumes succeeds and still
// finds no application.
TEST_F(Launch, ApplicationNowhereIsNotFound) {
  Boot([&](hostsim::Platform &p) { AddVolume(p, "other", 0xFF000000, {RawSectionFile(kDataFile, kOtherData)}); });
  RegisterApplication(EFI_SUCCESS);

  EXPECT_EQ(LaunchFvApplication(nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(run_.runs, 0);
}

TEST_F(Launch, RefusedImageIsNotLeftLoaded) {
  Boot([&](hostsim::Platform &) { own_->AddFile(Pe32File(FvApplicationGuid, ApplicationImage())); });
  RegisterApplication(EFI_SUCCESS);
  // The verdict is set for the image by the name it was registered under, so the file is found and
  // read but may not be loaded. The launch returns that status, and the run count shows that the
  // application never started.
  P().Get<hostsim::Images>().SetImageVerdict("fv application", EFI_SECURITY_VIOLATION);

  // Both loads are refused; TearDown finds no image left loaded.
  EXPECT_EQ(LaunchFvApplication(nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(run_.runs, 0);
}

TEST_F(Launch, OptionsThatCannotBeCopiedLeaveNoImage) {
  Boot([&](hostsim::Platform &) { own_->AddFile(Pe32File(FvApplicationGuid, ApplicationImage())); });
  RegisterApplication(EFI_SUCCESS);
  const UINT16 word = FV_APPLICATION_OPTION_MANAGEMENT;
  // The options copy is the last allocation before the start: a first launch
  // counts them.
  const uint64_t before = Allocations();
  // This launch must succeed, or the count taken from it would not reach the options copy.
  ASSERT_EQ(LaunchFvApplication(&word), EFI_SUCCESS);
  ASSERT_EQ(run_.runs, 1);
  // FailAllocation(1) fails the next allocation, so passing the number the first launch made fails
  // the last one of an identical second launch.
  P().Get<hostsim::Pool>().FailAllocation(Allocations() - before);

  EXPECT_EQ(LaunchFvApplication(&word), EFI_OUT_OF_RESOURCES);
  // The count stays at 1: an image whose options could not be set must not be started without
  // them.
  EXPECT_EQ(run_.runs, 1);
}

}  // namespace
}  // namespace fv_test
