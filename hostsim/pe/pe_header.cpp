#include "hostsim/pe/pe_header.h"

#include <algorithm>
#include <cstring>

#include "platform/pe_image.h"

namespace hostsim {

namespace {

constexpr size_t kDosHeaderSize = 64;
constexpr size_t kLfanewOffset = 0x3C;
constexpr size_t kCoffHeaderSize = 20;
// The optional header must reach at least through Subsystem (offset 68, 2 bytes).
constexpr size_t kOptionalMinimum = 70;

uint16_t Read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace

const char *PeHeaderErrorName(PeHeaderError error) {
  switch (error) {
    case PeHeaderError::None: return "none";
    case PeHeaderError::NoDosHeader: return "no DOS header";
    case PeHeaderError::NtHeaderOutside: return "PE header outside the file";
    case PeHeaderError::NoPeSignature: return "no PE signature";
    case PeHeaderError::OptionalHeaderShort: return "optional header too short";
    case PeHeaderError::BadOptionalMagic: return "bad optional header magic";
  }
  return "unknown";
}

PeHeaderError CheckPeHeader(const uint8_t *data, size_t size, PeHeaderInfo *info) {
  if (data == nullptr || size < kDosHeaderSize || data[0] != 'M' || data[1] != 'Z') return PeHeaderError::NoDosHeader;
  // 64-bit arithmetic: e_lfanew is a 32-bit value written by whoever made the file.
  const uint64_t lfanew = Read32(data + kLfanewOffset);
  if (lfanew + 4 + kCoffHeaderSize > size) return PeHeaderError::NtHeaderOutside;
  const uint8_t *nt = data + lfanew;
  if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) return PeHeaderError::NoPeSignature;
  const uint8_t *coff = nt + 4;
  const uint16_t machine = Read16(coff);
  const uint16_t optional_size = Read16(coff + 16);
  const uint64_t optional_offset = lfanew + 4 + kCoffHeaderSize;
  if (optional_size < kOptionalMinimum || optional_offset + optional_size > size)
    return PeHeaderError::OptionalHeaderShort;
  const uint8_t *optional = data + optional_offset;
  const uint16_t magic = Read16(optional);
  if (magic != kPeMagicPe32 && magic != kPeMagicPe32Plus) return PeHeaderError::BadOptionalMagic;
  if (info != nullptr) {
    info->machine = machine;
    info->magic = magic;
    info->entry_point_rva = Read32(optional + 16);
    info->size_of_image = Read32(optional + 56);
    info->subsystem = Read16(optional + 68);
  }
  return PeHeaderError::None;
}

std::vector<uint8_t> BuildPeImage(const PeImageSpec &spec) {
  const bool plus = spec.machine != kPeMachineIa32 && spec.machine != kPeMachineEbc;
  const size_t optional_size = plus ? 240 : 224;
  const size_t section_table = kBuiltPeOptionalOffset + optional_size;
  const size_t headers_size = AlignUp(section_table + 40, 0x200);
  const size_t text_size = AlignUp(1 + spec.tag.size(), 0x200);
  std::vector<uint8_t> b(headers_size + text_size, 0);

  // DOS header and stub.
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, kBuiltPeLfanewOffset, static_cast<uint32_t>(kBuiltPeHeaderOffset));
  static const char kStub[] = "This program cannot be run in DOS mode.";
  std::memcpy(&b[0x40], kStub, sizeof(kStub) - 1);

  // Signature and COFF file header.
  const size_t h = kBuiltPeHeaderOffset;
  b[h] = 'P';
  b[h + 1] = 'E';
  Put16(b, h + 4, spec.machine);
  Put16(b, h + 6, 1);  // one section
  Put16(b, h + 20, static_cast<uint16_t>(optional_size));
  Put16(b, h + 22, 0x0022);  // executable, large-address aware

  // Optional header.
  const size_t o = kBuiltPeOptionalOffset;
  Put16(b, o, plus ? kPeMagicPe32Plus : kPeMagicPe32);
  Put32(b, o + 4, static_cast<uint32_t>(text_size));    // SizeOfCode
  Put32(b, o + 16, 0x1000);                             // AddressOfEntryPoint
  Put32(b, o + 20, 0x1000);                             // BaseOfCode
  if (plus) {
    Put64(b, o + 24, 0x10000000ull);                    // ImageBase
  } else {
    Put32(b, o + 28, 0x10000000u);
  }
  Put32(b, o + 32, 0x1000);                             // SectionAlignment
  Put32(b, o + 36, 0x200);                              // FileAlignment
  Put32(b, o + 56, static_cast<uint32_t>(0x1000 + AlignUp(text_size, 0x1000)));  // SizeOfImage
  Put32(b, o + 60, static_cast<uint32_t>(headers_size));  // SizeOfHeaders
  Put16(b, o + 68, spec.subsystem);
  Put32(b, o + (plus ? 108 : 92), 16);                  // NumberOfRvaAndSizes

  // One .text section holding a return instruction and the tag.
  const size_t s = section_table;
  std::memcpy(&b[s], ".text", 5);
  Put32(b, s + 8, static_cast<uint32_t>(1 + spec.tag.size()));  // VirtualSize
  Put32(b, s + 12, 0x1000);                                     // VirtualAddress
  Put32(b, s + 16, static_cast<uint32_t>(text_size));           // SizeOfRawData
  Put32(b, s + 20, static_cast<uint32_t>(headers_size));        // PointerToRawData
  Put32(b, s + 36, 0x60000020u);                                // code, execute, read
  b[headers_size] = 0xC3;
  std::memcpy(&b[headers_size + 1], spec.tag.data(), spec.tag.size());
  return b;
}

namespace {

template <typename OptionalHeader>
PeOptionalHeader ReadOptional(const uint8_t *at, size_t available) {
  OptionalHeader h{};
  const size_t present = std::min(available, sizeof(h));
  std::memcpy(&h, at, present);
  PeOptionalHeader o;
  o.image_base = h.ImageBase;
  o.major_image_version = h.MajorImageVersion;
  o.minor_image_version = h.MinorImageVersion;
  o.section_alignment = h.SectionAlignment;
  o.file_alignment = h.FileAlignment;
  o.size_of_image = h.SizeOfImage;
  o.size_of_headers = h.SizeOfHeaders;
  o.entry = h.AddressOfEntryPoint;
  constexpr size_t kDirectories = offsetof(OptionalHeader, DataDirectory);
  auto directory = [&](unsigned index, uint32_t *address, uint32_t *dir_size) {
    if (present >= kDirectories + (index + 1) * sizeof(EFI_IMAGE_DATA_DIRECTORY) && h.NumberOfRvaAndSizes > index) {
      *address = h.DataDirectory[index].VirtualAddress;
      *dir_size = h.DataDirectory[index].Size;
    }
  };
  directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC, &o.relocation_rva, &o.relocation_size);
  directory(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY, &o.security_offset, &o.security_size);
  return o;
}

}  // namespace

PeOptionalHeader ReadPeOptionalHeader(const uint8_t *data, size_t size, const PeHeaderInfo &info) {
  const uint64_t lfanew = Read32(data + kLfanewOffset);
  const uint16_t optional_size = Read16(data + lfanew + 4 + 16);
  const uint64_t optional = lfanew + 4 + kCoffHeaderSize;
  const size_t available = static_cast<size_t>(std::min<uint64_t>(optional_size, size - optional));
  return info.magic == kPeMagicPe32Plus ? ReadOptional<EFI_IMAGE_OPTIONAL_HEADER64>(data + optional, available)
                                        : ReadOptional<EFI_IMAGE_OPTIONAL_HEADER32>(data + optional, available);
}

bool ReadPeDetails(const uint8_t *data, size_t size, PeImageDetails *d, std::string *why) {
  *d = PeImageDetails{};
  if (const PeHeaderError e = CheckPeHeader(data, size, &d->header); e != PeHeaderError::None) {
    *why = PeHeaderErrorName(e);
    return false;
  }
  const uint64_t lfanew = Read32(data + kLfanewOffset);
  const uint8_t *coff = data + lfanew + 4;
  const uint16_t sections = Read16(coff + 2);
  const uint16_t optional_size = Read16(coff + 16);
  const uint64_t optional = lfanew + 4 + kCoffHeaderSize;
  const PeOptionalHeader o = ReadPeOptionalHeader(data, size, d->header);
  d->image_base = o.image_base;
  d->major_image_version = o.major_image_version;
  d->minor_image_version = o.minor_image_version;
  d->section_alignment = o.section_alignment;
  d->file_alignment = o.file_alignment;
  d->size_of_headers = o.size_of_headers;
  d->relocation_rva = o.relocation_rva;
  d->relocation_size = o.relocation_size;
  d->security_offset = o.security_offset;
  d->security_size = o.security_size;
  const uint64_t table = optional + optional_size;
  if (table + uint64_t{sections} * sizeof(EFI_IMAGE_SECTION_HEADER) > size) {
    *why = "the section table runs past the file";
    return false;
  }
  for (uint16_t i = 0; i < sections; ++i) {
    EFI_IMAGE_SECTION_HEADER h;
    std::memcpy(&h, data + table + i * sizeof(h), sizeof(h));
    PeSectionInfo s;
    s.name.assign(reinterpret_cast<const char *>(h.Name), EFI_IMAGE_SIZEOF_SHORT_NAME);
    s.name.resize(std::strlen(s.name.c_str()));
    s.virtual_address = h.VirtualAddress;
    s.virtual_size = h.VirtualSize;
    s.raw_offset = h.PointerToRawData;
    s.raw_size = h.SizeOfRawData;
    s.characteristics = h.Characteristics;
    d->sections.push_back(std::move(s));
  }
  if (d->security_size != 0 && uint64_t{d->security_offset} + d->security_size > size) {
    *why = "the security directory lies outside the file";
    return false;
  }
  if (d->relocation_size == 0) return true;
  // The relocation blocks, read where the file holds them.
  const PeSectionInfo *holder = nullptr;
  for (const auto &s : d->sections)
    if (d->relocation_rva >= s.virtual_address &&
        uint64_t{d->relocation_rva} + d->relocation_size <= uint64_t{s.virtual_address} + s.raw_size)
      holder = &s;
  if (holder == nullptr || uint64_t{holder->raw_offset} + holder->raw_size > size) {
    *why = "the relocation directory lies in no section's data";
    return false;
  }
  const uint8_t *dir = data + holder->raw_offset + (d->relocation_rva - holder->virtual_address);
  for (uint32_t at = 0; at < d->relocation_size;) {
    if (d->relocation_size - at < 8) {
      *why = "a relocation block runs past its directory";
      return false;
    }
    const uint32_t block = Read32(dir + at + 4);
    if (block < 8 || block > d->relocation_size - at) {
      *why = "a relocation block runs past its directory";
      return false;
    }
    for (uint32_t e = 8; e + 2 <= block; e += 2)
      if ((Read16(dir + at + e) >> 12) != 0) ++d->relocations;
    at += block;
  }
  return true;
}

}  // namespace hostsim
