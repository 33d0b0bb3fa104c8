// The PE/COFF loader: layout at the RVAs, relocations for the address the
// image landed at, and every malformed layout refused with its reason.
#include "hostsim/pe/pe_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/pe_image.h"
#include "platform/unaligned.h"
#include "tests/common/bytes.h"

namespace hostsim {
namespace {

struct Section {
  const char *name;
  uint32_t va, virtual_size, raw_pointer, raw_size, flags;
};

// A PE32+ file: headers in the first 0x200 bytes (DOS header, PE header at
// 0x80, optional header, up to three section headers at 0x188), then raw data.
struct Spec {
  uint64_t image_base = 0x10000000;
  uint32_t size_of_image = 0x4000;
  uint32_t size_of_headers = 0x200;
  uint32_t entry = 0x1000;
  uint16_t characteristics = 0x0022;
  std::optional<uint16_t> number_of_sections;  // else sections.size()
  std::vector<Section> sections = {
      {".text", 0x1000, 0x100, 0x200, 0x200, 0x60000020},
      {".data", 0x2000, 0x400, 0x400, 0x200, 0xC0000040},  // 0x200 bytes more than its raw data: zeroed
      {".reloc", 0x3000, 0x10, 0x600, 0x200, 0x42000040},
  };
  uint32_t reloc_rva = 0x3000, reloc_size = 0x10;
  // The relocation block at file offset 0x600: page, size, entries.
  uint32_t block_page = 0x2000, block_size = 0x10;
  std::vector<uint16_t> entries = {0xA000, 0x3008, 0x0000, 0x0000};  // DIR64 at +0, HIGHLOW at +8, padding
  size_t file_size = 0x800;
};

constexpr uint64_t kCodeRva = 0x1000;

Bytes Build(const Spec &spec) {
  Bytes b(std::max<size_t>(spec.file_size, 0x800), 0);
  b[0] = 'M';
  b[1] = 'Z';
  WriteUnaligned32(&b[0x3C], 0x80);
  std::memcpy(&b[0x80], "PE\0\0", 4);
  EFI_IMAGE_FILE_HEADER coff{};
  coff.Machine = IMAGE_FILE_MACHINE_X64;
  coff.NumberOfSections = spec.number_of_sections.value_or(static_cast<uint16_t>(spec.sections.size()));
  coff.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
  coff.Characteristics = spec.characteristics;
  std::memcpy(&b[0x84], &coff, sizeof(coff));
  EFI_IMAGE_OPTIONAL_HEADER64 opt{};
  opt.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  opt.AddressOfEntryPoint = spec.entry;
  opt.ImageBase = spec.image_base;
  opt.SectionAlignment = 0x1000;
  opt.FileAlignment = 0x200;
  opt.SizeOfImage = spec.size_of_image;
  opt.SizeOfHeaders = spec.size_of_headers;
  opt.Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  opt.NumberOfRvaAndSizes = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
  opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {spec.reloc_rva, spec.reloc_size};
  std::memcpy(&b[0x98], &opt, sizeof(opt));
  for (size_t i = 0; i < spec.sections.size(); ++i) {
    const Section &s = spec.sections[i];
    EFI_IMAGE_SECTION_HEADER h{};
    std::memcpy(h.Name, s.name, std::strlen(s.name));
    h.VirtualAddress = s.va;
    h.VirtualSize = s.virtual_size;
    h.PointerToRawData = s.raw_pointer;
    h.SizeOfRawData = s.raw_size;
    h.Characteristics = s.flags;
    std::memcpy(&b[0x188 + 40 * i], &h, sizeof(h));
  }
  b[0x200] = 0xC3;                                                          // ret
  std::memset(&b[0x201], 0xCC, 0xFF);                                       // the rest of .text
  std::memset(&b[0x410], 0x5A, 0x1F0);                                      // .data after the pointers
  WriteUnaligned64(&b[0x400], spec.image_base + kCodeRva);                  // DIR64 target
  WriteUnaligned32(&b[0x408], static_cast<uint32_t>(spec.image_base + 0x1010));  // HIGHLOW target
  WriteUnaligned32(&b[0x600], spec.block_page);
  WriteUnaligned32(&b[0x604], spec.block_size);
  for (size_t i = 0; i < spec.entries.size() && 0x608 + 2 * i + 2 <= b.size(); ++i)
    WriteUnaligned16(&b[0x608 + 2 * i], spec.entries[i]);
  b.resize(spec.file_size);
  return b;
}

TEST(PeLoaderTest, LaysOutSectionsAndRelocatesForTheLoadAddress) {
  const Bytes file = Build(Spec{});
  std::string why;
  std::unique_ptr<LoadedPe> pe = LoadPe(file.data(), file.size(), &why);
  ASSERT_NE(pe, nullptr) << why;
  const uint8_t *base = pe->Base();
  const uintptr_t at = reinterpret_cast<uintptr_t>(base);
  EXPECT_EQ(pe->Size(), 0x4000u);
  EXPECT_EQ(pe->EntryPoint(), base + 0x1000);
  EXPECT_EQ(pe->PreferredBase(), 0x10000000u);
  EXPECT_NE(at, 0x10000000u) << "the test needs the image away from its preferred base";
  EXPECT_EQ(std::memcmp(base, file.data(), 0x200), 0) << "the headers";
  EXPECT_EQ(base[0x1000], 0xC3) << ".text at its RVA";
  EXPECT_EQ(base[0x10FF], 0xCC);
  EXPECT_EQ(base[0x1100], 0) << "raw data beyond VirtualSize is not copied";
  EXPECT_EQ(ReadUnaligned64(base + 0x2000), at + kCodeRva) << "DIR64 relocated";
  EXPECT_EQ(ReadUnaligned32(base + 0x2008), static_cast<uint32_t>(at + 0x1010)) << "HIGHLOW relocated";
  EXPECT_EQ(base[0x2010], 0x5A);
  EXPECT_EQ(base[0x2200], 0) << ".data beyond its raw data is zero";
  EXPECT_EQ(base[0x23FF], 0);
  EXPECT_EQ(pe->RelocationsApplied(), 2u) << "ABSOLUTE entries are padding";
  EXPECT_EQ(ImageAt(at + 0x2345), pe.get());
  EXPECT_EQ(ImageAt(at + 0x4000), nullptr);
  pe.reset();
  EXPECT_EQ(ImageAt(at + 0x2345), nullptr) << "an unloaded image is forgotten";
}

TEST(PeLoaderTest, RefusesMalformedLayoutsWithTheirReason) {
  struct Case {
    const char *name;
    std::function<void(Spec &)> change;
    const char *reason;
  };
  const std::vector<Case> cases = {
      {"section table past the file", [](Spec &s) { s.number_of_sections = 600; },
       "the section table runs past the file"},
      {"raw data past the file", [](Spec &s) { s.sections[1].raw_size = 0x1000; },
       "the raw data of section .data runs past the file"},
      {"SizeOfImage 0", [](Spec &s) { s.size_of_image = 0; }, "SizeOfImage is 0"},
      {"SizeOfImage below the headers", [](Spec &s) { s.size_of_image = 0x100; },
       "SizeOfImage is smaller than the headers"},
      {"headers past the file", [](Spec &s) { s.size_of_headers = 0x1000; s.size_of_image = 0x5000; },
       "SizeOfHeaders does not cover the headers in the file"},
      {"entry point past the image", [](Spec &s) { s.entry = 0x4000; }, "the entry point lies outside the image"},
      {"entry point 0", [](Spec &s) { s.entry = 0; }, "the entry point lies outside the image"},
      {"entry point in the headers", [](Spec &s) { s.entry = 0x10; }, "the entry point lies outside the image"},
      {"overlapping sections", [](Spec &s) { s.sections[1].va = 0x1080; }, "sections .text and .data overlap"},
      {"section past SizeOfImage", [](Spec &s) { s.size_of_image = 0x3008; s.reloc_size = 8; },
       "section .reloc lies outside SizeOfImage"},
      {"section over the headers", [](Spec &s) { s.sections[0].va = 0x100; },
       "section .text overlaps the headers"},
      {"relocation block past its directory", [](Spec &s) { s.reloc_size = 0xC; },
       "a relocation block runs past its directory"},
      {"relocation block shorter than its header", [](Spec &s) { s.block_size = 4; },
       "a relocation block is shorter than its header"},
      {"relocation directory outside the image", [](Spec &s) { s.reloc_rva = 0x3FF8; },
       "the relocation directory lies outside the image"},
      {"unsupported relocation type", [](Spec &s) { s.entries[1] = 0x5008; }, "relocation type 5 is not supported"},
      {"relocation outside the image", [](Spec &s) { s.block_page = 0x3000; s.entries[0] = 0xAFFC; },
       "a relocation patches bytes outside the image"},
      {"relocations stripped", [](Spec &s) { s.characteristics |= 0x0001; },
       "the relocations are stripped and the image cannot sit at its preferred base"},
      {"no PE header", [](Spec &s) { s.file_size = 0x40; }, "PE header outside the file"},
  };
  for (const Case &c : cases) {
    Spec spec;
    c.change(spec);
    const Bytes file = Build(spec);
    std::string why;
    EXPECT_EQ(LoadPe(file.data(), file.size(), &why), nullptr) << c.name;
    EXPECT_EQ(why, c.reason) << c.name;
  }
}

TEST(PeLoaderTest, LoadsAnImageWithoutRelocationsAnywhere) {
  Spec spec;
  spec.reloc_rva = spec.reloc_size = 0;
  const Bytes file = Build(spec);
  std::string why;
  std::unique_ptr<LoadedPe> pe = LoadPe(file.data(), file.size(), &why);
  ASSERT_NE(pe, nullptr) << why;
  EXPECT_EQ(pe->RelocationsApplied(), 0u);
  EXPECT_EQ(ReadUnaligned64(pe->Base() + 0x2000), spec.image_base + kCodeRva) << "left as linked";
}

}  // namespace
}  // namespace hostsim
