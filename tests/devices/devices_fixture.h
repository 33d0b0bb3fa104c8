// The device path expansion tests run driver code on a host platform with
// disks and USB controllers added before it starts, the driver holding its
// tables and the DXE services table as start-up leaves them
// (tests/common/host_fixture.h).
#ifndef AMTBOOT_TESTS_DEVICES_DEVICES_FIXTURE_H
#define AMTBOOT_TESTS_DEVICES_DEVICES_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/path_expansion.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/pi/dxe_services.h"
#include "hostsim/storage/fat_image.h"
#include "hostsim/storage/file_system.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/storage/partition_driver.h"
#include "hostsim/pe/pe_header.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/storage/usb.h"
#include "hostsim/core/variables.h"
#include "platform/firmware.h"
#include "services/startup_state.h"
#include "tests/common/host_fixture.h"

namespace devices_test {

using host_test::Path;
using host_test::Text;

// Instances joined into one multi-instance path.
inline std::vector<uint8_t> MultiPath(const std::vector<std::vector<uint8_t>> &instances) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < instances.size(); ++i) {
    out.insert(out.end(), instances[i].begin(), instances[i].end() - 4);
    out.push_back(0x7F);
    out.push_back(i + 1 == instances.size() ? 0xFF : 0x01);
    out.push_back(4);
    out.push_back(0);
  }
  return out;
}

inline EFI_GUID PartitionGuid(uint8_t n) {
  return EFI_GUID_INIT(0x1D2C3B4A, 0x5E6F, 0x4A7B, 0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, n);
}

inline std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// An x64 EFI application as the host platform's image builder makes it.
inline std::vector<uint8_t> App(uint16_t machine = hostsim::kPeMachineX64,
                                uint16_t subsystem = hostsim::kPeSubsystemEfiApplication, const std::string &tag = "") {
  hostsim::PeImageSpec spec;
  spec.machine = machine;
  spec.subsystem = subsystem;
  spec.tag = tag;
  return hostsim::BuildPeImage(spec);
}

inline std::optional<std::vector<uint8_t>> HostFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DevicesTest : public host_test::HostTest {
 protected:
  // A pool copy of a path, as a caller hands its own block to the expansion.
  EFI_DEVICE_PATH_PROTOCOL *PoolPath(const std::vector<uint8_t> &bytes) {
    VOID *block = nullptr;
    EXPECT_EQ(P().BootServices()->AllocatePool(EfiBootServicesData, bytes.size(), &block), EFI_SUCCESS);
    std::memcpy(block, bytes.data(), bytes.size());
    return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
  }
  void Free(void *block) {
    if (block != nullptr) P().BootServices()->FreePool(block);
  }
  Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
    return std::vector<uint8_t>(p, p + hostsim::path_bytes::Size(path, 0x100000));
  }

  // GetBootFileBuffer on a pool copy of Option: the file, and the path it
  // was read from in *Expanded (text; "(null)" when nothing was found).
  std::optional<std::vector<uint8_t>> BootFile(const std::vector<uint8_t> &option, std::string *expanded) {
    EFI_DEVICE_PATH_PROTOCOL *path = PoolPath(option);
    UINTN size = 12345;
    VOID *buffer = GetBootFileBuffer(&path, &size);
    *expanded = Text(path);
    std::optional<std::vector<uint8_t>> file;
    if (buffer != nullptr) {
      file = std::vector<uint8_t>(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
    } else {
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(path, nullptr);
    }
    Free(buffer);
    Free(path);
    return file;
  }

  const hostsim::VariableRecord *Hddp() { return Store().Find(u"HDDP", gHddpVariableGuid); }
  void PutHddp(std::vector<uint8_t> value) {
    hostsim::VariableRecord record;
    record.name = u"HDDP";
    record.guid = gHddpVariableGuid;
    record.attributes = HDDP_VARIABLE_ATTRIBUTES;
    record.data = std::move(value);
    Store().Put(record);
  }

  size_t DispatchCount() { return P().Get<hostsim::DxeServices>().DispatchCalls().size(); }
};

// A GPT disk on a SATA port with one partition per GUID (2048 blocks each
// from LBA 2048), partition i holding a FAT volume of `trees[i]` when given.
inline void AddGptDisk(hostsim::Platform &p, const std::string &path, const std::vector<EFI_GUID> &partitions,
                       const std::vector<std::shared_ptr<hostsim::FileTree>> &trees = {}) {
  std::vector<hostsim::GptPartitionSpec> specs;
  std::vector<hostsim::ScenarioVolume> volumes;
  uint64_t start = 2048;
  for (const EFI_GUID &g : partitions) {
    if (specs.size() < trees.size() && trees[specs.size()]) volumes.push_back({start, 2048, trees[specs.size()]});
    hostsim::GptPartitionSpec spec;
    spec.type = EFI_GUID_INIT(0xC12A7328, 0xF81F, 0x11D2, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B);
    spec.unique = g;
    spec.start = start;
    spec.size = 2048;
    start += 2048;
    specs.push_back(spec);
  }
  hostsim::BlockDevice::Config config;
  config.name = path;
  config.device_path = Path(path);
  config.blocks = start + 64;
  config.contents = hostsim::MakeGptDisk(512, config.blocks, PartitionGuid(0xEE), specs);
  hostsim::WriteScenarioVolumes(config.contents, 512, volumes);  // FAT volumes the platform's FAT driver reads
  p.Add<hostsim::BlockDevice>(config);
}

inline std::string HdText(uint32_t number, const EFI_GUID &guid) {
  char range[64];
  std::snprintf(range, sizeof(range), ",0x%x,0x800)", 2048u * number);
  return "HD(" + std::to_string(number) + ",GPT," + GuidText(guid) + range;
}

inline std::shared_ptr<hostsim::FileTree> TreeWith(const std::string &file, std::vector<uint8_t> data) {
  auto tree = std::make_shared<hostsim::FileTree>();
  tree->AddFile(file, std::move(data));
  return tree;
}

}  // namespace devices_test

#endif
