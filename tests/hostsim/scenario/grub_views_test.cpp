// Real GRUB's view of the platform against the platform's own: the rows
// `lsefimmap` prints are the descriptors GetMemoryMap handed it, in order,
// `lsefisystab` and `lsefi` the platform's tables and handles, and `ls`
// names one GRUB disk per Block I/O device that is not a partition.
// GRUB is a grub-mkstandalone image the media fixture makes (grub/NAME.efi on
// grub-disk.img); the platform's boot manager starts it from Boot0001.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/driver_entry.h"
#include "hostsim/core/platform.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/scenario_runner.h"
#include "tests/common/media.h"

namespace {

using nlohmann::json;

constexpr const char *kEsp = "HD(1,GPT,6A7B8C9D-0E1F-4A2B-8C3D-4E5F60718294,0x800,0x20000)";

// A machine with grub-disk.img whose Boot0001 starts \EFI\NAME\BOOTX64.EFI.
json GrubMachine(const std::string &name) {
  const std::string path = std::string(kEsp) + "/\\EFI\\" + name + "\\BOOTX64.EFI";
  return {{"name", "GRUB " + name},
          {"platform",
           {{"variables",
             {{{"name", "BootOrder"}, {"data", {{"u16_list", {1}}}}},
              {{"name", "Boot0001"},
               {"data", {{"load_option", {{"attributes", 1}, {"description", "GRUB"}, {"path", path}}}}}}}},
            {"images", {{{"name", "grub-" + name}, {"file", "media:grub/" + name + ".efi"}}}},
            {"devices",
             {{{"kind", "disk"}, {"name", "GRUB disk"}, {"path", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)"},
               {"image", "media:grub-disk.img"}}}}}},
          {"boots", {{{"actions", {{{"do", "boot_order"}}}}}}}};
}

// The maps GetMemoryMap handed to callers, in order, through a wrapper the
// boot's platform gets in its boot services table.
std::vector<std::vector<EFI_MEMORY_DESCRIPTOR>> *gMaps = nullptr;
EFI_GET_MEMORY_MAP gRealGetMemoryMap = nullptr;

EFI_STATUS EFIAPI RecordingGetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                                        UINT32 *version) {
  EFI_STATUS status = gRealGetMemoryMap(size, map, key, descriptor_size, version);
  if (status == EFI_SUCCESS && gMaps != nullptr && map != nullptr && descriptor_size != nullptr) {
    std::vector<EFI_MEMORY_DESCRIPTOR> copy;
    for (UINTN at = 0; at + *descriptor_size <= *size; at += *descriptor_size)
      copy.push_back(*reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<const uint8_t *>(map) + at));
    gMaps->push_back(std::move(copy));
  }
  return status;
}

// The handle buffers LocateHandle(AllHandles) filled, in order, and the
// system table's configuration entries when GRUB was loaded.
std::vector<std::vector<EFI_HANDLE>> *gHandleBuffers = nullptr;
EFI_LOCATE_HANDLE gRealLocateHandle = nullptr;
std::vector<std::string> *gTablesAtLoad = nullptr;
EFI_IMAGE_LOAD gRealLoadImage = nullptr;
EFI_SYSTEM_TABLE *gSystemTable = nullptr;

EFI_STATUS EFIAPI RecordingLocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                        UINTN *size, EFI_HANDLE *buffer) {
  EFI_STATUS status = gRealLocateHandle(type, protocol, key, size, buffer);
  if (status == EFI_SUCCESS && type == AllHandles && gHandleBuffers != nullptr)
    gHandleBuffers->emplace_back(buffer, buffer + *size / sizeof(EFI_HANDLE));
  return status;
}

std::string Hex(const void *p) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

EFI_STATUS EFIAPI RecordingLoadImage(BOOLEAN policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *buffer,
                                     UINTN size, EFI_HANDLE *image) {
  if (gTablesAtLoad != nullptr && gTablesAtLoad->empty()) {
    *gTablesAtLoad = {"Address: " + Hex(gSystemTable), std::to_string(gSystemTable->NumberOfTableEntries) + " tables:"};
    for (UINTN i = 0; i < gSystemTable->NumberOfTableEntries; ++i)
      gTablesAtLoad->push_back(Hex(gSystemTable->ConfigurationTable[i].VendorTable));
  }
  return gRealLoadImage(policy, parent, path, buffer, size, image);
}

// Puts `recording` in the boot's table in place of the service at `slot`,
// keeping the platform's own in `real`.
template <class Fn>
void Replace(hostsim::Platform &p, Fn EFI_BOOT_SERVICES::*slot, Fn recording, Fn *real) {
  *real = p.BootServices()->*slot;
  p.BootServices()->*slot = recording;
  p.UpdateTableCrcs();
}

std::vector<std::string> ConsoleLines(const hostsim::RunResult &result) {
  std::vector<std::string> lines;
  for (const auto &boot : result.boots)
    for (const auto &e : boot.trace)
      if (e.category == "console" && e.data.contains("line")) lines.push_back(e.data["line"].get<std::string>());
  return lines;
}

hostsim::RunResult RunGrub(const json &scenario, hostsim::RunOptions options = {}) {
  ::setenv("AMTBOOT_MEDIA_DIR", AMTBOOT_MEDIA_DIR, 0);
  options.driver_entry = &DriverEntry;
  hostsim::RunResult result = hostsim::RunScenario(hostsim::ParseScenario(scenario, "grub"), options);
  for (const auto &f : result.failures) ADD_FAILURE() << f;
  return result;
}

// GRUB's short names of the memory types, as lsefimmap prints them.
const std::map<UINT32, std::string> kTypeNames = {
    {EfiReservedMemoryType, "reserved"}, {EfiLoaderCode, "ldr-code"},     {EfiLoaderData, "ldr-data"},
    {EfiBootServicesCode, "BS-code"},    {EfiBootServicesData, "BS-data"}, {EfiRuntimeServicesCode, "RT-code"},
    {EfiRuntimeServicesData, "RT-data"}, {EfiConventionalMemory, "conv-mem"}, {EfiUnusableMemory, "unusable"},
    {EfiACPIReclaimMemory, "ACPI-rec"},  {EfiACPIMemoryNVS, "ACPI-nvs"},   {EfiMemoryMappedIO, "MMIO"},
    {EfiMemoryMappedIOPortSpace, "IO-ports"}, {EfiPalCode, "pal-code"},
};

TEST(GrubViewsTest, LsefimmapPrintsTheMapGetMemoryMapHandedIt) {
  std::vector<std::vector<EFI_MEMORY_DESCRIPTOR>> maps;
  gMaps = &maps;
  hostsim::RunOptions options;
  options.boot_built = [](hostsim::Platform &p, unsigned) {
    Replace<EFI_GET_MEMORY_MAP>(p, &EFI_BOOT_SERVICES::GetMemoryMap, &RecordingGetMemoryMap, &gRealGetMemoryMap);
  };
  hostsim::RunResult result = RunGrub(GrubMachine("mmap"), options);
  gMaps = nullptr;
  std::vector<std::string> rows;
  bool in_table = false;
  for (const std::string &line : ConsoleLines(result)) {
    if (line.rfind("Type ", 0) == 0) in_table = true;
    else if (line == "end of the memory map") in_table = false;
    else if (in_table) rows.push_back(line);
  }
  ASSERT_FALSE(rows.empty()) << "lsefimmap printed no rows";
  // The map it printed is one GetMemoryMap handed out, descriptor by descriptor.
  bool matched = false;
  for (const auto &map : maps) {
    if (map.size() != rows.size()) continue;
    bool same = true;
    for (size_t i = 0; i < map.size() && same; ++i) {
      const EFI_MEMORY_DESCRIPTOR &d = map[i];
      auto name = kTypeNames.find(d.Type);
      char want[96];
      std::snprintf(want, sizeof want, "%-9s %016llx-%016llx %08llx",
                    name == kTypeNames.end() ? "?" : name->second.c_str(),
                    static_cast<unsigned long long>(d.PhysicalStart),
                    static_cast<unsigned long long>(d.PhysicalStart + d.NumberOfPages * 4096 - 1),
                    static_cast<unsigned long long>(d.NumberOfPages));
      same = rows[i].rfind(want, 0) == 0;
    }
    matched = matched || same;
  }
  std::ostringstream printed;
  for (const auto &r : rows) printed << r << "\n";
  EXPECT_TRUE(matched) << "no map of the " << maps.size() << " GetMemoryMap handed out is what lsefimmap printed:\n"
                       << printed.str();
}

// lsefisystab prints the system table's address and each configuration
// table's address as the platform holds them; lsefi one "Handle" line per
// handle of the buffer LocateHandle filled for it, in order.
TEST(GrubViewsTest, LsefisystabAndLsefiPrintThePlatformsTablesAndHandles) {
  std::vector<std::string> expected_systab;
  gTablesAtLoad = &expected_systab;
  hostsim::RunOptions options;
  options.boot_built = [](hostsim::Platform &p, unsigned) {
    gSystemTable = p.SystemTable();
    Replace<EFI_IMAGE_LOAD>(p, &EFI_BOOT_SERVICES::LoadImage, &RecordingLoadImage, &gRealLoadImage);
  };
  hostsim::RunResult systab = RunGrub(GrubMachine("systab"), options);
  gTablesAtLoad = nullptr;
  std::vector<std::string> printed;
  for (const std::string &line : ConsoleLines(systab))
    if (line.rfind("Address: ", 0) == 0 || line.find(" tables:") != std::string::npos || line.rfind("0x", 0) == 0)
      printed.push_back(line.substr(0, line.find("  ")));
  EXPECT_EQ(printed, expected_systab);

  std::vector<std::vector<EFI_HANDLE>> buffers;
  gHandleBuffers = &buffers;
  options.boot_built = [](hostsim::Platform &p, unsigned) {
    Replace<EFI_LOCATE_HANDLE>(p, &EFI_BOOT_SERVICES::LocateHandle, &RecordingLocateHandle, &gRealLocateHandle);
  };
  hostsim::RunResult handles = RunGrub(GrubMachine("handles"), options);
  gHandleBuffers = nullptr;
  std::vector<std::string> listed;
  for (const std::string &line : ConsoleLines(handles))
    if (line.rfind("Handle ", 0) == 0) listed.push_back(line.substr(7));
  ASSERT_FALSE(listed.empty()) << "lsefi printed no handles";
  bool matched = false;
  for (const auto &buffer : buffers) {
    std::vector<std::string> want;
    for (EFI_HANDLE h : buffer) want.push_back(Hex(h));
    matched = matched || want == listed;
  }
  EXPECT_TRUE(matched) << "no buffer of the " << buffers.size() << " LocateHandle filled is what lsefi printed";
}

TEST(GrubViewsTest, LsNamesEveryDiskAndPartitionThePlatformHas) {
  json scenario = GrubMachine("ls");
  scenario["platform"]["devices"].push_back({{"kind", "disk"}, {"name", "MBR disk"},
                                             {"path", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x1,0xFFFF,0x0)"},
                                             {"image", "media:mbr-logical.img"}});
  hostsim::RunResult result = RunGrub(scenario);
  std::string listed;
  bool next = false;
  for (const std::string &line : ConsoleLines(result)) {
    if (next) listed = line;
    next = line == "GRUB lists its devices:";
  }
  // grub-disk.img: GPT with two partitions; mbr-logical.img: primary 1,
  // the extended 2 (which GRUB does not list) and logical 5.
  EXPECT_EQ(listed, "(memdisk) (hd0) (hd0,gpt2) (hd0,gpt1) (hd1) (hd1,msdos5) (hd1,msdos1)");
}

}  // namespace
