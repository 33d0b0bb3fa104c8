#include "hostsim/pe/pe_loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "hostsim/pe/image_calls.h"
#include "hostsim/pe/pe_header.h"
#include "platform/pe_image.h"
#include "platform/unaligned.h"

namespace hostsim {

namespace {

constexpr uint16_t kRelocsStripped = 0x0001;  // COFF characteristics
constexpr unsigned kRelAbsolute = 0;
constexpr unsigned kRelHighLow = 3;
constexpr unsigned kRelDir64 = 10;
constexpr size_t kRelocBlockHeader = 8;

// The most memory one image may ask for (SizeOfImage).
constexpr uint64_t kMaxImageSize = 256ull << 20;

// The images loaded now, for ImageAt.
std::vector<const LoadedPe *> &Loaded() {
  static std::vector<const LoadedPe *> loaded;
  return loaded;
}

struct AllocatedCode {
  const LoadedPe *owner;
  size_t size;
  void *unwind;
};

// Code pages images allocated, by start address.
std::map<uintptr_t, AllocatedCode> &Allocated() {
  static std::map<uintptr_t, AllocatedCode> allocated;
  return allocated;
}

void Forget(std::map<uintptr_t, AllocatedCode>::iterator it) {
  UnregisterImageCode(it->second.unwind);
  mprotect(reinterpret_cast<void *>(it->first), it->second.size, PROT_READ | PROT_WRITE);
  Allocated().erase(it);
}

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// The header fields the layout needs, the same for PE32 and PE32+.
struct Layout {
  uint16_t sections = 0;
  uint16_t characteristics = 0;
  uint64_t section_table = 0;  // file offset
  uint64_t image_base = 0;
  uint32_t section_alignment = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t entry = 0;
  EFI_IMAGE_DATA_DIRECTORY relocations{};
};

Layout ReadLayout(const uint8_t *file, size_t size, const PeHeaderInfo &info) {
  Layout l;
  const uint64_t lfanew = ReadUnaligned32(file + 0x3C);
  EFI_IMAGE_FILE_HEADER coff;
  std::memcpy(&coff, file + lfanew + 4, sizeof(coff));
  l.sections = coff.NumberOfSections;
  l.characteristics = coff.Characteristics;
  l.section_table = lfanew + 4 + sizeof(coff) + coff.SizeOfOptionalHeader;
  const PeOptionalHeader o = ReadPeOptionalHeader(file, size, info);
  l.image_base = o.image_base;
  l.section_alignment = o.section_alignment;
  l.size_of_image = o.size_of_image;
  l.size_of_headers = o.size_of_headers;
  l.entry = o.entry;
  l.relocations = EFI_IMAGE_DATA_DIRECTORY{o.relocation_rva, o.relocation_size};
  return l;
}

std::string SectionName(const EFI_IMAGE_SECTION_HEADER &s) {
  std::string name(reinterpret_cast<const char *>(s.Name), EFI_IMAGE_SIZEOF_SHORT_NAME);
  name.resize(std::strlen(name.c_str()));
  return name.empty() ? std::string("(unnamed)") : name;
}

// The bytes a section occupies in the image: VirtualSize, or the raw size
// when VirtualSize is 0 (as some linkers leave it).
uint64_t SectionSpan(const EFI_IMAGE_SECTION_HEADER &s) {
  return s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
}

// Applies the relocation blocks of `dir` to the image at `base`.
bool Relocate(uint8_t *base, uint64_t size_of_image, const EFI_IMAGE_DATA_DIRECTORY &dir, uint64_t delta,
              size_t *applied, std::string *reason) {
  if (dir.Size == 0) return true;
  if (static_cast<uint64_t>(dir.VirtualAddress) + dir.Size > size_of_image) {
    *reason = "the relocation directory lies outside the image";
    return false;
  }
  uint64_t offset = 0;
  while (offset < dir.Size) {
    if (offset + kRelocBlockHeader > dir.Size) {
      *reason = "a relocation block runs past its directory";
      return false;
    }
    const uint8_t *block = base + dir.VirtualAddress + offset;
    const uint32_t page = ReadUnaligned32(block);
    const uint32_t block_size = ReadUnaligned32(block + 4);
    if (block_size < kRelocBlockHeader) {
      *reason = "a relocation block is shorter than its header";
      return false;
    }
    if (offset + block_size > dir.Size) {
      *reason = "a relocation block runs past its directory";
      return false;
    }
    for (uint64_t at = kRelocBlockHeader; at + 2 <= block_size; at += 2) {
      const uint16_t entry = ReadUnaligned16(block + at);
      const unsigned type = entry >> 12;
      const uint64_t target = static_cast<uint64_t>(page) + (entry & 0xFFF);
      if (type == kRelAbsolute) continue;
      const uint64_t width = type == kRelDir64 ? 8 : 4;
      if (type != kRelHighLow && type != kRelDir64) {
        *reason = "relocation type " + std::to_string(type) + " is not supported";
        return false;
      }
      if (target + width > size_of_image) {
        *reason = "a relocation patches bytes outside the image";
        return false;
      }
      if (type == kRelDir64) {
        WriteUnaligned64(base + target, ReadUnaligned64(base + target) + delta);
      } else {
        WriteUnaligned32(base + target, static_cast<uint32_t>(ReadUnaligned32(base + target) + delta));
      }
      ++*applied;
    }
    offset += block_size;
  }
  return true;
}

int Protection(uint32_t characteristics) {
  int prot = PROT_READ;
  if (characteristics & EFI_IMAGE_SCN_MEM_WRITE) prot |= PROT_WRITE;
  if (characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) prot |= PROT_EXEC;
  return prot;
}

}  // namespace

LoadedPe::~LoadedPe() {
  auto &loaded = Loaded();
  loaded.erase(std::remove(loaded.begin(), loaded.end(), this), loaded.end());
  // Code pages the image allocated and left behind are data now: nothing
  // may run from them once their owner is gone.
  for (auto it = Allocated().begin(); it != Allocated().end();) {
    auto next = std::next(it);
    if (it->second.owner == this) Forget(it);
    it = next;
  }
  if (unwind_ != nullptr) UnregisterImageCode(unwind_);
  munmap(base_, mapped_);
}

std::optional<CodeRange> CodeRangeAt(uintptr_t address) {
  for (const LoadedPe *image : Loaded())
    if (image->Contains(address))
      return CodeRange{image, reinterpret_cast<uintptr_t>(image->Base()), image->Size(), false};
  auto &allocated = Allocated();
  auto it = allocated.upper_bound(address);
  if (it == allocated.begin()) return std::nullopt;
  --it;
  if (address - it->first >= it->second.size) return std::nullopt;
  return CodeRange{it->second.owner, it->first, it->second.size, true};
}

const LoadedPe *ImageAt(uintptr_t address) {
  std::optional<CodeRange> range = CodeRangeAt(address);
  return range ? range->owner : nullptr;
}

void AddAllocatedCode(const LoadedPe *owner, uint8_t *start, size_t size) {
  ForgetAllocatedCode(start);
  mprotect(start, size, PROT_READ | PROT_WRITE | PROT_EXEC);
  Allocated()[reinterpret_cast<uintptr_t>(start)] = AllocatedCode{owner, size, RegisterImageCode(start, size)};
}

void ForgetAllocatedCode(const void *start) {
  auto it = Allocated().find(reinterpret_cast<uintptr_t>(start));
  if (it != Allocated().end()) Forget(it);
}

std::unique_ptr<LoadedPe> LoadPe(const uint8_t *file, size_t size, std::string *reason, const ImageMemory &place) {
  PeHeaderInfo info;
  if (PeHeaderError error = CheckPeHeader(file, size, &info); error != PeHeaderError::None) {
    *reason = PeHeaderErrorName(error);
    return nullptr;
  }
  const Layout l = ReadLayout(file, size, info);
  const uint64_t table_end = l.section_table + uint64_t{l.sections} * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (table_end > size) {
    *reason = "the section table runs past the file";
    return nullptr;
  }
  if (l.size_of_image == 0) {
    *reason = "SizeOfImage is 0";
    return nullptr;
  }
  if (l.size_of_image < l.size_of_headers) {
    *reason = "SizeOfImage is smaller than the headers";
    return nullptr;
  }
  if (l.size_of_headers > size || l.size_of_headers < table_end) {
    *reason = "SizeOfHeaders does not cover the headers in the file";
    return nullptr;
  }
  if (l.size_of_image > kMaxImageSize) {
    *reason = "SizeOfImage is larger than the loader provides";
    return nullptr;
  }
  if (l.entry == 0 || l.entry < l.size_of_headers || l.entry >= l.size_of_image) {
    *reason = "the entry point lies outside the image";
    return nullptr;
  }

  std::vector<EFI_IMAGE_SECTION_HEADER> sections(l.sections);
  if (l.sections != 0) std::memcpy(sections.data(), file + l.section_table, sections.size() * sizeof(sections[0]));
  for (const EFI_IMAGE_SECTION_HEADER &s : sections) {
    if (s.SizeOfRawData != 0 && uint64_t{s.PointerToRawData} + s.SizeOfRawData > size) {
      *reason = "the raw data of section " + SectionName(s) + " runs past the file";
      return nullptr;
    }
    if (uint64_t{s.VirtualAddress} + SectionSpan(s) > l.size_of_image) {
      *reason = "section " + SectionName(s) + " lies outside SizeOfImage";
      return nullptr;
    }
    if (s.VirtualAddress < l.size_of_headers && SectionSpan(s) != 0) {
      *reason = "section " + SectionName(s) + " overlaps the headers";
      return nullptr;
    }
  }
  std::vector<const EFI_IMAGE_SECTION_HEADER *> by_address;
  for (const auto &s : sections)
    if (SectionSpan(s) != 0) by_address.push_back(&s);
  std::sort(by_address.begin(), by_address.end(),
            [](auto *a, auto *b) { return a->VirtualAddress < b->VirtualAddress; });
  for (size_t i = 1; i < by_address.size(); ++i) {
    const auto &prev = *by_address[i - 1];
    if (uint64_t{prev.VirtualAddress} + SectionSpan(prev) > by_address[i]->VirtualAddress) {
      *reason = "sections " + SectionName(prev) + " and " + SectionName(*by_address[i]) + " overlap";
      return nullptr;
    }
  }

  const size_t page = PageSize();
  const size_t mapped = (l.size_of_image + page - 1) / page * page;
  void *memory = place ? place(mapped) : nullptr;
  if (memory == nullptr) memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    *reason = "no memory for the image";
    return nullptr;
  }
  std::unique_ptr<LoadedPe> image(new LoadedPe(static_cast<uint8_t *>(memory), l.size_of_image, mapped));
  uint8_t *base = image->base_;
  std::memcpy(base, file, l.size_of_headers);
  for (const EFI_IMAGE_SECTION_HEADER &s : sections) {
    const uint64_t copy = std::min<uint64_t>(s.SizeOfRawData, SectionSpan(s));
    if (copy != 0) std::memcpy(base + s.VirtualAddress, file + s.PointerToRawData, copy);
  }

  const uint64_t delta = reinterpret_cast<uintptr_t>(base) - l.image_base;
  if (delta != 0 && (l.characteristics & kRelocsStripped) != 0) {
    *reason = "the relocations are stripped and the image cannot sit at its preferred base";
    return nullptr;
  }
  if (!Relocate(base, l.size_of_image, l.relocations, delta, &image->relocations_, reason)) return nullptr;
  image->entry_rva_ = l.entry;
  image->preferred_base_ = l.image_base;

  // Page-aligned sections get their own protection; the headers become
  // read-only. Otherwise the whole image stays readable, writable and
  // executable, as firmware without memory protection leaves it.
  bool aligned = l.section_alignment != 0 && l.section_alignment % page == 0;
  for (const auto &s : sections) aligned = aligned && s.VirtualAddress % page == 0;
  if (aligned) {
    mprotect(base, (l.size_of_headers + page - 1) / page * page, PROT_READ);
    for (const auto &s : sections) {
      const uint64_t span = (SectionSpan(s) + page - 1) / page * page;
      if (span != 0) mprotect(base + s.VirtualAddress, span, Protection(s.Characteristics));
    }
  } else {
    mprotect(base, mapped, PROT_READ | PROT_WRITE | PROT_EXEC);
  }
  image->unwind_ = RegisterImageCode(base, l.size_of_image);
  Loaded().push_back(image.get());
  return image;
}

}  // namespace hostsim
