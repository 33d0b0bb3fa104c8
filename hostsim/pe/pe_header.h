// The DOS and PE/COFF header check the host platform's image loader applies
// to every file it is asked to load, and a builder for small well-formed
// image files that tests and scenarios register.
//
// The checked bytes come from outside (files on simulated media, buffers
// passed to LoadImage): every field is read only after its offset has been
// checked against the buffer size.
#ifndef AMTBOOT_HOSTSIM_PE_PE_HEADER_H
#define AMTBOOT_HOSTSIM_PE_PE_HEADER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostsim {

inline constexpr uint16_t kPeMachineIa32 = 0x014C;
inline constexpr uint16_t kPeMachineX64 = 0x8664;
inline constexpr uint16_t kPeMachineEbc = 0x0EBC;
inline constexpr uint16_t kPeMachineArm = 0x01C2;
inline constexpr uint16_t kPeMachineArm64 = 0xAA64;
inline constexpr uint16_t kPeMachineRiscV64 = 0x5064;

inline constexpr uint16_t kPeMagicPe32 = 0x010B;
inline constexpr uint16_t kPeMagicPe32Plus = 0x020B;

inline constexpr uint16_t kPeSubsystemEfiApplication = 10;
inline constexpr uint16_t kPeSubsystemEfiBootServiceDriver = 11;
inline constexpr uint16_t kPeSubsystemEfiRuntimeDriver = 12;

enum class PeHeaderError {
  None,
  NoDosHeader,          // shorter than a DOS header, or no "MZ"
  NtHeaderOutside,      // e_lfanew points past the buffer (or the COFF header does not fit)
  NoPeSignature,        // no "PE\0\0" at e_lfanew
  OptionalHeaderShort,  // SizeOfOptionalHeader too small, or it runs past the buffer
  BadOptionalMagic,     // neither PE32 nor PE32+
};
const char *PeHeaderErrorName(PeHeaderError error);

struct PeHeaderInfo {
  uint16_t machine = 0;
  uint16_t magic = 0;
  uint16_t subsystem = 0;
  uint32_t entry_point_rva = 0;
  uint32_t size_of_image = 0;
};

// Checks the DOS header, the PE signature, the COFF file header and the part
// of the optional header up to the subsystem field. Fills *info on success.
// Reads no byte outside [data, data + size).
PeHeaderError CheckPeHeader(const uint8_t *data, size_t size, PeHeaderInfo *info);

// What a file's headers say beyond the check above, for tools that describe
// an image: read only after CheckPeHeader accepted the headers, each table
// only as far as SizeOfOptionalHeader, NumberOfRvaAndSizes and the file go.
struct PeSectionInfo {
  std::string name;
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;
};
// The optional header's fields (PE32 or PE32+) that the loader and the
// image description read. CheckPeHeader has accepted the headers (`info`
// is its answer), so the header up to its subsystem lies inside the file;
// the rest is read only as far as SizeOfOptionalHeader and the file go, and a
// field or data directory the header does not hold (NumberOfRvaAndSizes)
// reads 0.
struct PeOptionalHeader {
  uint64_t image_base = 0;
  uint16_t major_image_version = 0, minor_image_version = 0;
  uint32_t section_alignment = 0, file_alignment = 0, size_of_image = 0, size_of_headers = 0, entry = 0;
  uint32_t relocation_rva = 0, relocation_size = 0;
  uint32_t security_offset = 0, security_size = 0;  // a file offset, not an RVA
};
PeOptionalHeader ReadPeOptionalHeader(const uint8_t *data, size_t size, const PeHeaderInfo &info);

struct PeImageDetails {
  PeHeaderInfo header;
  uint64_t image_base = 0;
  uint16_t major_image_version = 0, minor_image_version = 0;
  uint32_t section_alignment = 0, file_alignment = 0, size_of_headers = 0;
  std::vector<PeSectionInfo> sections;
  uint32_t relocation_rva = 0, relocation_size = 0;
  size_t relocations = 0;  // entries other than ABSOLUTE padding
  // The security directory (a file offset, not an RVA): the signature.
  uint32_t security_offset = 0, security_size = 0;
};
// False with *why set when the headers are refused, the section table runs
// past the file, the relocation directory lies in no section's raw data or
// one of its blocks runs past it, or the security directory lies outside
// the file.
bool ReadPeDetails(const uint8_t *data, size_t size, PeImageDetails *details, std::string *why);

// What a test or scenario image looks like. The tag is written into the DOS
// stub, so two images of the same kind but different tags differ in content
// (images are told apart by their bytes).
struct PeImageSpec {
  uint16_t machine = kPeMachineX64;
  uint16_t subsystem = kPeSubsystemEfiApplication;
  std::string tag;
};

// Builds a small PE32+ (PE32 for ia32 and EBC) file with a DOS header,
// stub, COFF header, a full optional header and one .text section.
std::vector<uint8_t> BuildPeImage(const PeImageSpec &spec);

// Offsets inside what BuildPeImage produces, for tests that corrupt it.
inline constexpr size_t kBuiltPeLfanewOffset = 0x3C;
inline constexpr size_t kBuiltPeHeaderOffset = 0x80;
inline constexpr size_t kBuiltPeMachineOffset = kBuiltPeHeaderOffset + 4;
inline constexpr size_t kBuiltPeOptionalOffset = kBuiltPeHeaderOffset + 24;
inline constexpr size_t kBuiltPeSubsystemOffset = kBuiltPeOptionalOffset + 68;

}  // namespace hostsim

#endif
