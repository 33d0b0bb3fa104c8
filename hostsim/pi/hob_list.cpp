#include "hostsim/pi/hob_list.h"

#include <cstring>
#include <stdexcept>

#include "hostsim/text/guid_text.h"

namespace hostsim {

namespace {
size_t RoundUp8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }
}  // namespace

HobList::HobList(Platform &platform, EFI_BOOT_MODE boot_mode) : Component(platform), boot_mode_(boot_mode) {}

void HobList::AddGuidHob(const EFI_GUID &name, std::vector<uint8_t> data) {
  // 0xFFF8 (65528) is the largest multiple of 8 that the 16-bit HobLength can hold. 24 header
  // bytes plus 65504 data bytes reach it exactly; one byte more would round up to 65536 and be
  // stored as 0.
  if (RoundUp8(sizeof(EFI_HOB_GUID_TYPE) + data.size()) > 0xFFF8)
    throw std::invalid_argument("a GUID HOB holds at most 65504 data bytes");
  // The name goes in front of the data, so a GUID block is stored like one from AddHob: all that
  // follows the generic header.
  std::vector<uint8_t> body(sizeof(EFI_GUID));
  std::memcpy(body.data(), &name, sizeof name);
  body.insert(body.end(), data.begin(), data.end());
  blocks_.push_back(Block{EFI_HOB_TYPE_GUID_EXTENSION, std::move(body)});
}

void HobList::AddHob(UINT16 type, std::vector<uint8_t> body) {
  if (RoundUp8(sizeof(EFI_HOB_GENERIC_HEADER) + body.size()) > 0xFFF8)
    throw std::invalid_argument("a HOB is at most 65528 bytes long");
  blocks_.push_back(Block{type, std::move(body)});
}

void HobList::Build() {
  size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  for (const Block &b : blocks_) total += RoundUp8(sizeof(EFI_HOB_GENERIC_HEADER) + b.body.size());
  word_count_ = total / sizeof(uint64_t);
  words_ = static_cast<uint64_t *>(
      platform_.GetFirmwareMemory().Allocate(FirmwareMemory::Range::BootServicesData, total, alignof(uint64_t)));
  auto *base = reinterpret_cast<uint8_t *>(words_);

  auto *phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(base);
  phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit->BootMode = boot_mode_;

  size_t offset = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const Block &b : blocks_) {
    size_t length = RoundUp8(sizeof(EFI_HOB_GENERIC_HEADER) + b.body.size());
    auto *header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(base + offset);
    header->HobType = b.type;
    header->HobLength = static_cast<UINT16>(length);
    if (!b.body.empty()) std::memcpy(base + offset + sizeof(EFI_HOB_GENERIC_HEADER), b.body.data(), b.body.size());
    offset += length;
  }
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(base + offset);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);

  // The memory the list describes is the list itself: PEI's free memory
  // starts right after the end block.
  const auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(base);
  phit->EfiMemoryBottom = address;
  phit->EfiMemoryTop = address + total;
  phit->EfiFreeMemoryBottom = address + total;
  phit->EfiFreeMemoryTop = address + total;
  phit->EfiEndOfHobList = address + offset;
}

void HobList::Start() {
  Build();
  EFI_STATUS status = platform_.BootServices()->InstallConfigurationTable(&gEfiHobListGuid, words_);
  if (EFI_ERROR(status)) {
    platform_.ReportDefect(DefectKind::Other, "HOB list could not be installed as a configuration table");
    return;
  }
  nlohmann::json guids = nlohmann::json::array();
  for (const Block &b : blocks_) {
    if (b.type != EFI_HOB_TYPE_GUID_EXTENSION) continue;
    EFI_GUID name;
    std::memcpy(&name, b.body.data(), sizeof name);
    guids.push_back(GuidToText(name));
  }
  platform_.GetTrace().Add("boot",
                           "HOB list: boot mode " + std::to_string(boot_mode_) + ", " +
                               std::to_string(blocks_.size()) + " blocks after the PHIT",
                           {{"boot_mode", boot_mode_}, {"guid_hobs", guids}, {"bytes", SizeInBytes()}});
}

const EFI_HOB_GENERIC_HEADER *HobList::First() const {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(words_);
}

EFI_HOB_GENERIC_HEADER *HobList::First() {
  return reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(words_);
}

// The padding comes back with the data, since HobLength counts it: 5 bytes added as data return as
// 8.
std::vector<uint8_t> HobList::GuidHobData(const EFI_GUID &name) const {
  const auto *p = reinterpret_cast<const uint8_t *>(First());
  if (p == nullptr) return {};
  const uint8_t *limit = p + SizeInBytes();
  while (p + sizeof(EFI_HOB_GENERIC_HEADER) <= limit) {
    const auto *h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(p);
    // A length below the header size, above all 0, would keep the walk from reaching the next
    // block, so it ends the search as the end block does.
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && h->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidEqual(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(p)->Name, name)) {
      return std::vector<uint8_t>(p + sizeof(EFI_HOB_GUID_TYPE), p + h->HobLength);
    }
    p += h->HobLength;
  }
  return {};
}

// ---- Scenario configuration ------------------------------------------------------

void ConfigureBootMode(const Node &n, Platform *p, const BuildContext &) {
  uint64_t mode = n.Unsigned(0xFFFFFFFFu);
  if (p) p->Get<HobList>().SetBootMode(static_cast<EFI_BOOT_MODE>(mode));
}

void ConfigureHobs(const Node &n, Platform *p, const BuildContext &) {
  // The items are read even with a null platform, which checks the description without building
  // anything.
  for (const Node &h : n.Items()) {
    h.OnlyKeys({"guid", "data"});
    EFI_GUID guid = h.At("guid").Guid();
    Bytes data = h.At("data").Data();
    if (data.size() > 0xFFFF - 24) h.At("data").Fail("a hand-off block holds at most 65511 bytes of data");
    if (p) p->Get<HobList>().AddGuidHob(guid, std::move(data));
  }
}

}  // namespace hostsim
