// The firmware volume and file access tests run driver code on a host
// platform: the driver's own volume (the one its Loaded Image names), other
// volumes, file systems and Load File devices added before the platform
// starts. TearDown ends the boot and fails the test on any defect (a leaked
// section buffer, a file left open, an image left loaded;
// tests/common/host_fixture.h).
#ifndef AMTBOOT_TESTS_FV_ACCESS_FV_FIXTURE_H
#define AMTBOOT_TESTS_FV_ACCESS_FV_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hostsim/text/device_path_text.h"
#include "hostsim/pi/firmware_volume.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/images/images.h"
#include "hostsim/pe/pe_header.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "platform/amt/driver_identity.h"
#include "platform/firmware.h"
#include "tests/common/call_counter.h"
#include "tests/common/host_fixture.h"

namespace fv_test {

inline constexpr EFI_GUID kDataFile =
    EFI_GUID_INIT(0x3F1C2B4A, 0x5D6E, 0x4F70, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8);

using host_test::Path;

inline EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

using host_test::BytesOf;

// A file of one section.
inline hostsim::FirmwareVolume::File OneSectionFile(const EFI_GUID &name, EFI_FV_FILETYPE type,
                                                    EFI_SECTION_TYPE section, std::vector<uint8_t> data) {
  hostsim::FirmwareVolume::File file;
  file.name = name;
  file.type = type;
  file.sections.push_back({section, std::move(data)});
  return file;
}
inline hostsim::FirmwareVolume::File RawSectionFile(const EFI_GUID &name, std::vector<uint8_t> data) {
  return OneSectionFile(name, EFI_FV_FILETYPE_FREEFORM, EFI_SECTION_RAW, std::move(data));
}
inline hostsim::FirmwareVolume::File Pe32File(const EFI_GUID &name, std::vector<uint8_t> image) {
  return OneSectionFile(name, EFI_FV_FILETYPE_APPLICATION, EFI_SECTION_PE32, std::move(image));
}

// The PE file of the firmware-resident application in these tests.
inline std::vector<uint8_t> ApplicationImage() {
  hostsim::PeImageSpec spec;
  spec.tag = "fv application";
  return hostsim::BuildPeImage(spec);
}

class FvTest : public host_test::HostTest {
 protected:
  // Builds the platform, lets the test add its devices and the files of the
  // driver's own volume, starts it and hands the driver its tables.
  void Boot(const host_test::PlatformBuilder::AddModels &add) {
    HostTest::Boot(host_test::PlatformBuilder()
                       .Models([this](hostsim::Platform &p) { own_ = hostsim::FirmwareVolume::DriverVolume(p); })
                       .Models(add));
  }
  void Boot() {
    Boot([](hostsim::Platform &) {});
  }

  uint64_t Allocations() { return P().Get<hostsim::Pool>().Stats().total_allocations; }
  hostsim::FirmwareVolume &AddVolume(hostsim::Platform &p, std::string name, uint64_t base,
                                     std::vector<hostsim::FirmwareVolume::File> files) {
    hostsim::FirmwareVolume::Config config;
    config.name = std::move(name);
    config.base = base;
    config.files = std::move(files);
    return p.Add<hostsim::FirmwareVolume>(config);
  }

  hostsim::FirmwareVolume *own_ = nullptr;
};

// Counts LocateHandleBuffer calls on the way to the platform's service.
using LocateHandleBufferCounter = host_test::CallCounter<&EFI_BOOT_SERVICES::LocateHandleBuffer>;

}  // namespace fv_test

#endif
