// The DOS/PE header check of the host platform's loader.
#include "hostsim/pe/pe_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace hostsim {
namespace {

void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(PeHeader, BuiltImagesPassWithTheirFields) {
  struct Case {
    uint16_t machine, subsystem, magic;
  } cases[] = {
      {kPeMachineX64, kPeSubsystemEfiApplication, kPeMagicPe32Plus},
      {kPeMachineX64, kPeSubsystemEfiBootServiceDriver, kPeMagicPe32Plus},
      {kPeMachineEbc, kPeSubsystemEfiRuntimeDriver, kPeMagicPe32},
      {kPeMachineIa32, kPeSubsystemEfiApplication, kPeMagicPe32},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> file = BuildPeImage({c.machine, c.subsystem, "x"});
    PeHeaderInfo info;
    ASSERT_EQ(CheckPeHeader(file.data(), file.size(), &info), PeHeaderError::None) << c.machine;
    EXPECT_EQ(info.machine, c.machine);
    EXPECT_EQ(info.subsystem, c.subsystem);
    EXPECT_EQ(info.magic, c.magic);
    EXPECT_EQ(info.entry_point_rva, 0x1000u);
  }
}

TEST(PeHeader, TagsMakeDistinctFiles) {
  EXPECT_NE(BuildPeImage({kPeMachineX64, 10, "a"}), BuildPeImage({kPeMachineX64, 10, "b"}));
}

TEST(PeHeader, MalformedHeadersAreNamed) {
  const std::vector<uint8_t> good = BuildPeImage({kPeMachineX64, kPeSubsystemEfiApplication, "t"});
  struct Case {
    const char *name;
    std::vector<uint8_t> file;
    PeHeaderError error;
  };
  std::vector<Case> cases;
  auto with = [&](const char *name, PeHeaderError error, auto edit) {
    std::vector<uint8_t> f = good;
    edit(f);
    cases.push_back({name, std::move(f), error});
  };
  with("no MZ", PeHeaderError::NoDosHeader, [](auto &f) { f[0] = 'Z'; });
  with("shorter than a DOS header", PeHeaderError::NoDosHeader, [](auto &f) { f.resize(63); });
  with("e_lfanew past the end", PeHeaderError::NtHeaderOutside,
       [](auto &f) { Put32(f, kBuiltPeLfanewOffset, static_cast<uint32_t>(f.size())); });
  with("e_lfanew so large it wraps", PeHeaderError::NtHeaderOutside,
       [](auto &f) { Put32(f, kBuiltPeLfanewOffset, 0xFFFFFFF0u); });
  with("COFF header cut off", PeHeaderError::NtHeaderOutside,
       [](auto &f) { f.resize(kBuiltPeHeaderOffset + 10); });
  with("no PE signature", PeHeaderError::NoPeSignature, [](auto &f) { f[kBuiltPeHeaderOffset + 2] = 'X'; });
  with("optional header cut off", PeHeaderError::OptionalHeaderShort,
       [](auto &f) { f.resize(kBuiltPeOptionalOffset + 60); });
  with("optional header declared too short", PeHeaderError::OptionalHeaderShort, [](auto &f) {
    f[kBuiltPeHeaderOffset + 20] = 68;
    f[kBuiltPeHeaderOffset + 21] = 0;
  });
  with("ROM image magic", PeHeaderError::BadOptionalMagic, [](auto &f) {
    f[kBuiltPeOptionalOffset] = 0x07;
    f[kBuiltPeOptionalOffset + 1] = 0x01;
  });
  for (const Case &c : cases) {
    PeHeaderInfo info;
    info.machine = 0x1234;
    EXPECT_EQ(CheckPeHeader(c.file.data(), c.file.size(), &info), c.error) << c.name;
    EXPECT_EQ(info.machine, 0x1234) << c.name << ": info is written only on success";
  }
}

TEST(PeHeader, HeadersEndingExactlyAtTheSubsystemPass) {
  std::vector<uint8_t> f = BuildPeImage({kPeMachineX64, kPeSubsystemEfiApplication, ""});
  f.resize(kBuiltPeSubsystemOffset + 2);
  f[kBuiltPeHeaderOffset + 20] = 70;
  f[kBuiltPeHeaderOffset + 21] = 0;
  PeHeaderInfo info;
  ASSERT_EQ(CheckPeHeader(f.data(), f.size(), &info), PeHeaderError::None);
  EXPECT_EQ(info.subsystem, kPeSubsystemEfiApplication);
  f.pop_back();
  EXPECT_EQ(CheckPeHeader(f.data(), f.size(), &info), PeHeaderError::OptionalHeaderShort);
}

// The driver image as the linker makes it: AMTBOOT_IMAGE names it, or the
// uefi preset's output in this source tree. Skipped when it was not built.
TEST(PeHeader, TheDriverImageIsABootServiceDriverForX64) {
  std::string path;
  if (const char *env = std::getenv("AMTBOOT_IMAGE")) {
    path = env;
  } else {
    const std::string here = __FILE__;
    path = here.substr(0, here.rfind("/tests/")) + "/build/uefi/AmtBootDxe.efi";
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << path << " not built";
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PeHeaderInfo info;
  ASSERT_EQ(CheckPeHeader(file.data(), file.size(), &info), PeHeaderError::None);
  EXPECT_EQ(info.machine, kPeMachineX64);
  EXPECT_EQ(info.magic, kPeMagicPe32Plus);
  EXPECT_EQ(info.subsystem, kPeSubsystemEfiBootServiceDriver);
  EXPECT_NE(info.entry_point_rva, 0u);
}

}  // namespace
}  // namespace hostsim
