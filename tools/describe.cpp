#include "tools/describe.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <vector>

#include "hostsim/pe/pe_header.h"
#include "hostsim/pi/dependency_expression.h"
#include "hostsim/pi/volume_image.h"
#include "hostsim/text/guid_names.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/text/text_encoding.h"
#include "platform/unaligned.h"

namespace {

constexpr int kExitInvalid = 2;

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

std::string Named(const EFI_GUID &guid) {
  const std::string text = hostsim::GuidToText(guid), name = hostsim::GuidName(guid);
  return name == text ? text : text + " (" + name + ")";
}

std::string MachineName(uint16_t machine) {
  switch (machine) {
    case hostsim::kPeMachineX64: return "x86-64";
    case hostsim::kPeMachineIa32: return "IA-32";
    case hostsim::kPeMachineArm64: return "AArch64";
    case hostsim::kPeMachineArm: return "ARM";
    case hostsim::kPeMachineRiscV64: return "RISC-V 64";
    case hostsim::kPeMachineEbc: return "EFI byte code";
  }
  return "unknown";
}

std::string SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case hostsim::kPeSubsystemEfiApplication: return "EFI application";
    case hostsim::kPeSubsystemEfiBootServiceDriver: return "EFI boot service driver";
    case hostsim::kPeSubsystemEfiRuntimeDriver: return "EFI runtime driver";
  }
  return "not an EFI subsystem";
}

std::string FileTypeName(uint8_t type) {
  switch (type) {
    case EFI_FV_FILETYPE_RAW: return "raw";
    case EFI_FV_FILETYPE_FREEFORM: return "freeform";
    case EFI_FV_FILETYPE_PEIM: return "PEIM";
    case EFI_FV_FILETYPE_DXE_CORE: return "DXE core";
    case EFI_FV_FILETYPE_DRIVER: return "DXE driver";
    case EFI_FV_FILETYPE_APPLICATION: return "application";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE: return "firmware volume image";
  }
  return "other";
}

std::string SectionTypeName(uint8_t type) {
  switch (type) {
    case EFI_SECTION_COMPRESSION: return "compression";
    case EFI_SECTION_GUID_DEFINED: return "GUID-defined";
    case EFI_SECTION_PE32: return "PE32";
    case EFI_SECTION_TE: return "TE";
    case EFI_SECTION_DXE_DEPEX: return "DXE dependency";
    case EFI_SECTION_VERSION: return "version";
    case EFI_SECTION_USER_INTERFACE: return "user interface";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: return "firmware volume image";
    case EFI_SECTION_RAW: return "raw";
  }
  return "other";
}

// A UCS-2 string of `size` bytes, up to its NUL.
std::string Ucs2Text(const uint8_t *data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(ReadUnaligned16(data + i));
    if (c == 0) break;
    text.push_back(c);
  }
  return hostsim::Utf16ToUtf8Lossy(text);
}

bool DescribePe(const std::vector<uint8_t> &bytes, const std::string &indent, std::string *why) {
  hostsim::PeImageDetails d;
  if (!hostsim::ReadPeDetails(bytes.data(), bytes.size(), &d, why)) return false;
  const auto &h = d.header;
  std::cout << indent << "format: " << (h.magic == hostsim::kPeMagicPe32Plus ? "PE32+" : "PE32") << ", "
            << bytes.size() << " bytes\n"
            << indent << "machine: " << MachineName(h.machine) << " (" << Hex(h.machine) << ")\n"
            << indent << "subsystem: " << SubsystemName(h.subsystem) << " (" << h.subsystem << ")\n"
            << indent << "image version: " << d.major_image_version << "." << d.minor_image_version << "\n"
            << indent << "size of image: " << Hex(h.size_of_image) << ", headers " << Hex(d.size_of_headers)
            << ", image base " << Hex(d.image_base) << ", section alignment " << Hex(d.section_alignment)
            << ", file alignment " << Hex(d.file_alignment) << "\n"
            << indent << "entry RVA: " << Hex(h.entry_point_rva) << "\n";
  for (const auto &s : d.sections)
    std::cout << indent << "section " << (s.name.empty() ? "(unnamed)" : s.name) << ": RVA " << Hex(s.virtual_address)
              << ", virtual size " << s.virtual_size << ", raw size " << s.raw_size << " at " << Hex(s.raw_offset)
              << ", flags " << Hex(s.characteristics) << "\n";
  std::cout << indent << "relocations: " << d.relocations;
  if (d.relocation_size != 0)
    std::cout << " (directory at RVA " << Hex(d.relocation_rva) << ", " << d.relocation_size << " bytes)";
  std::cout << "\n" << indent << "signature: ";
  if (d.security_size != 0) {
    std::cout << "present (security directory, " << d.security_size << " bytes at " << Hex(d.security_offset) << ")\n";
  } else {
    std::cout << "none (no security directory)\n";
  }
  return true;
}

bool DescribeFile(const hostsim::FirmwareVolume::File &file, const std::string &indent, std::string *why) {
  std::cout << indent << "file: " << Named(file.name) << ", type " << FileTypeName(file.type) << " ("
            << Hex(file.type) << ")\n";
  for (const auto &s : file.sections) {
    const uint8_t *data = s.data.data();
    std::cout << indent << "section " << SectionTypeName(s.type) << " (" << Hex(s.type) << "), " << s.data.size()
              << " bytes";
    switch (s.type) {
      case EFI_SECTION_USER_INTERFACE: std::cout << ": name \"" << Ucs2Text(data, s.data.size()) << "\"\n"; break;
      case EFI_SECTION_VERSION:
        if (s.data.size() < 2) {
          *why = "a version section shorter than its build number";
          return false;
        }
        std::cout << ": version \"" << Ucs2Text(data + 2, s.data.size() - 2) << "\", build "
                  << ReadUnaligned16(data) << "\n";
        break;
      case EFI_SECTION_DXE_DEPEX: {
        std::string reason;
        auto ops = hostsim::DecodeDependencyExpression(data, s.data.size(), &reason);
        if (!ops) {
          *why = "the dependency expression: " + reason;
          return false;
        }
        std::cout << ": dependency expression\n";
        for (const auto &line : hostsim::DependencyExpressionText(*ops)) std::cout << indent << "  " << line << "\n";
        break;
      }
      case EFI_SECTION_PE32:
        std::cout << ": image\n";
        if (!DescribePe(s.data, indent + "  ", why)) {
          *why = "the PE32 section: " + *why;
          return false;
        }
        break;
      default: std::cout << "\n";
    }
  }
  return true;
}

bool DescribeVolume(const std::vector<uint8_t> &bytes, std::string *why) {
  auto files = hostsim::ReadVolumeImage(bytes.data(), bytes.size(), why);
  if (!files) return false;
  EFI_GUID fs;
  std::memcpy(&fs, bytes.data() + 16, sizeof fs);
  std::cout << "format: firmware volume, " << bytes.size() << " bytes, FvLength " << ReadUnaligned64(bytes.data() + 32)
            << ", file system " << hostsim::GuidToText(fs) << ", erase polarity "
            << ((ReadUnaligned32(bytes.data() + 44) & 0x800) ? 1 : 0) << ", " << files->size() << " files\n";
  for (const auto &file : *files)
    if (!DescribeFile(file, "  ", why)) return false;
  return true;
}

}  // namespace

std::optional<std::string> NotADriverImage(const std::vector<uint8_t> &image) {
  hostsim::PeHeaderInfo header;
  if (hostsim::PeHeaderError error = hostsim::CheckPeHeader(image.data(), image.size(), &header);
      error != hostsim::PeHeaderError::None)
    return std::string("not a PE image (") + hostsim::PeHeaderErrorName(error) + ")";
  if (header.machine != hostsim::kPeMachineX64)
    return "a PE image for " + MachineName(header.machine) + " (machine " + Hex(header.machine) + "), not x86-64";
  if (header.subsystem != hostsim::kPeSubsystemEfiBootServiceDriver)
    return "an image of subsystem " + std::to_string(header.subsystem) + " (" + SubsystemName(header.subsystem) +
           "), not an EFI boot service driver (11)";
  return std::nullopt;
}

CLI::App *AddDescribeCommand(CLI::App &app, DescribeCommand *command) {
  CLI::App *describe = app.add_subcommand(
      "describe", "describe a driver image (.efi), FFS file (.ffs) or firmware volume (.fv); exit 2 when refused");
  describe->add_option("file", command->file, "the file")->required()->type_name("FILE");
  return describe;
}

int RunDescribe(const DescribeCommand &command) {
  std::ifstream in(command.file, std::ios::binary);
  if (!in) {
    std::cerr << command.file << ": cannot read the file\n";
    return kExitInvalid;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::cout << command.file << "\n";
  std::string why;
  bool ok;
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
    ok = DescribePe(bytes, "", &why);
  } else if (bytes.size() >= 44 && std::memcmp(bytes.data() + 40, "_FVH", 4) == 0) {
    ok = DescribeVolume(bytes, &why);
  } else {
    std::optional<hostsim::FirmwareVolume::File> file = hostsim::ReadFfsFile(bytes.data(), bytes.size(), &why);
    ok = file.has_value();
    if (ok) {
      std::cout << "format: FFS file, " << bytes.size() << " bytes\n";
      ok = DescribeFile(*file, "", &why);
    } else {
      why = "neither a PE image (no MZ), a firmware volume (no _FVH) nor an FFS file: " + why;
    }
  }
  if (!ok) {
    std::cerr << command.file << ": " << why << "\n";
    return kExitInvalid;
  }
  return 0;
}
