// Shared helpers of the storage model tests: a platform with the core
// services, device paths of a SATA disk and a NIC, and small buffer tools
// (the defect count is tests/common/platform_fixture.h's).
#ifndef AMTBOOT_TESTS_HOSTSIM_STORAGE_STORAGE_FIXTURE_H
#define AMTBOOT_TESTS_HOSTSIM_STORAGE_STORAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/storage/block_device.h"
#include "hostsim/storage/fat_driver.h"
#include "hostsim/core/platform.h"
#include "hostsim/core/pool.h"
#include "tests/common/platform_fixture.h"

namespace storage_test {

inline std::vector<uint8_t> PciPath(uint8_t device, uint8_t function) {
  ACPI_HID_DEVICE_PATH root{};
  root.HID = EISA_PNP_ID(0x0A03);
  root.UID = 0;
  PCI_DEVICE_PATH pci{};
  pci.Function = function;
  pci.Device = device;
  std::vector<uint8_t> path =
      hostsim::path_bytes::Node(ACPI_DEVICE_PATH, ACPI_DP, reinterpret_cast<uint8_t *>(&root) + 4, 8);
  std::vector<uint8_t> node =
      hostsim::path_bytes::Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, reinterpret_cast<uint8_t *>(&pci) + 4, 2);
  path.insert(path.end(), node.begin(), node.end());
  std::vector<uint8_t> end = hostsim::path_bytes::End();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

// PciRoot(0x0)/Pci(0x17,0x0)/Sata(port,0xFFFF,0x0)
inline std::vector<uint8_t> SataPath(uint16_t port = 0) {
  SATA_DEVICE_PATH sata{};
  sata.HBAPortNumber = port;
  sata.PortMultiplierPortNumber = 0xFFFF;
  sata.Lun = 0;
  return hostsim::path_bytes::Append(
      PciPath(0x17, 0),
      hostsim::path_bytes::Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, reinterpret_cast<uint8_t *>(&sata) + 4, 6));
}

// The last node before the end node of a well-formed path.
inline const EFI_DEVICE_PATH_PROTOCOL *LastNode(const void *path) {
  const auto *node = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path);
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
  while (!IsDevicePathEnd(node)) {
    last = node;
    node = NextDevicePathNode(node);
  }
  return last;
}

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

inline constexpr EFI_GUID Guid(uint32_t n) {
  return EFI_GUID_INIT(n, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA);
}

using host_test::DefectCount;

// A FAT medium over bytes in memory; every read is checked to lie on them.
inline hostsim::FatMedium FatMediumOver(const std::vector<uint8_t> &bytes) {
  hostsim::FatMedium m;
  m.size = bytes.size();
  m.read = [&bytes](uint64_t offset, uint64_t size, uint8_t *out) {
    EXPECT_LE(offset + size, bytes.size()) << "the FAT reader asked for bytes off the medium";
    std::memcpy(out, bytes.data() + offset, size);
    return true;
  };
  return m;
}

}  // namespace storage_test

#endif
