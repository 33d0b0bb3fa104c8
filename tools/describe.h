// `amtboot-sim describe FILE`: what a driver file holds, read as the host
// platform's loader and firmware volume reader read it. A PE32/PE32+ image
// (.efi): machine, subsystem, version, sizes, sections, relocations, entry
// RVA, whether it carries a signature (the security directory). An FFS file
// (.ffs): its GUID, type, name, version, dependency expression with GUID
// names, and its sections, the PE32 image described as above. A firmware
// volume (.fv): its header and every file in it. Exit 0, or 2 with the
// reason when the file is not one of these or is refused.
#ifndef AMTBOOT_TOOLS_DESCRIBE_H
#define AMTBOOT_TOOLS_DESCRIBE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

struct DescribeCommand {
  std::string file;
};

CLI::App *AddDescribeCommand(CLI::App &app, DescribeCommand *command);
int RunDescribe(const DescribeCommand &command);

// Why `image` cannot be this driver's image as the platform loads it (not
// a PE file, a PE32 for another machine, an EFI application or runtime
// driver rather than a boot service driver), or nullopt when it can.
std::optional<std::string> NotADriverImage(const std::vector<uint8_t> &image);

#endif
