#include "hostsim/pi/memory_type_information.h"

#include <cstring>

#include "hostsim/pi/hob_list.h"
#include "hostsim/config/build_context.h"

namespace hostsim {

MemoryTypeInformation::MemoryTypeInformation(Platform &platform, std::optional<Entries> hob,
                                             std::optional<Entries> table)
    : Component(platform), table_(std::move(table)) {
  // The terminator goes in before Start hands out the vector's storage; growing the vector later
  // could move it and leave the installed pointer dangling.
  if (table_) table_->push_back({EfiMaxMemoryType, 0});
  if (hob) platform.Get<HobList>().AddGuidHob(gEfiMemoryTypeInformationGuid, Encode(*hob));
}

void MemoryTypeInformation::Start() {
  if (!table_) return;
  // The table lies in the firmware's boot-services data.
  const size_t bytes = table_->size() * sizeof(EFI_MEMORY_TYPE_INFORMATION);
  void *table = platform_.GetFirmwareMemory().Allocate(FirmwareMemory::Range::BootServicesData, bytes,
                                                       alignof(EFI_MEMORY_TYPE_INFORMATION));
  std::memcpy(table, table_->data(), bytes);
  if (EFI_ERROR(platform_.BootServices()->InstallConfigurationTable(&gEfiMemoryTypeInformationGuid, table))) {
    platform_.ReportDefect(DefectKind::Other, "the memory type information table could not be installed");
  }
}

MemoryTypeInformation::Entries MemoryTypeInformation::HobEntries() const {
  std::vector<uint8_t> data = platform_.Get<HobList>().GuidHobData(gEfiMemoryTypeInformationGuid);
  // Only whole entries count: at 8 bytes each, 20 bytes of data would give 2.
  Entries entries(data.size() / sizeof(EFI_MEMORY_TYPE_INFORMATION));
  if (!entries.empty()) std::memcpy(entries.data(), data.data(), entries.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION));
  return entries;
}

std::vector<uint8_t> MemoryTypeInformation::Encode(const Entries &entries) {
  // Works on a copy, so the caller's list stays without a terminator; an empty list still encodes
  // to one entry.
  Entries all = entries;
  all.push_back({EfiMaxMemoryType, 0});
  std::vector<uint8_t> out(all.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION));
  std::memcpy(out.data(), all.data(), out.size());
  return out;
}

namespace {

MemoryTypeInformation::Entries ParseEntries(const Node &list) {
  MemoryTypeInformation::Entries entries;
  for (const Node &e : list.Items()) {
    e.OnlyKeys({"type", "pages"});
    const UINT32 type = static_cast<UINT32>(e.At("type").Unsigned(0xFFFFFFFFu));
    // A terminator inside the list would hide the entries after it from a reader.
    if (type == EfiMaxMemoryType) e.At("type").Fail("type 15 ends the list; the model adds it");
    entries.push_back({type, static_cast<UINT32>(e.At("pages").Unsigned(0xFFFFFFFFu))});
  }
  return entries;
}

}  // namespace

void ConfigureMemoryTypeInformation(const Node &node, Platform *platform, const BuildContext &) {
  node.OnlyKeys({"hob", "table"});
  // A missing key leaves its list unset and nothing is published for it, whereas an empty list is
  // published as a lone terminator.
  std::optional<MemoryTypeInformation::Entries> hob, table;
  if (auto h = node.Get("hob")) hob = ParseEntries(*h);
  if (auto t = node.Get("table")) table = ParseEntries(*t);
  if (platform != nullptr) platform->Add<MemoryTypeInformation>(std::move(hob), std::move(table));
}

}  // namespace hostsim
