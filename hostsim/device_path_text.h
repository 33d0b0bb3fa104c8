// Device paths in the UEFI text notation, both ways.
//
// Binary to text gives the display form of each node ("PciRoot(0x0)",
// "Pci(0x14,0x0)", "USB(11,0)", "HD(1,GPT,<guid>,0x800,0x100000)", a file
// path node as its bare path "\EFI\BOOT\BOOTX64.EFI"), nodes joined by "/",
// instances by ",", the end node left out. A node whose contents the named
// form cannot carry exactly (a length other than its layout's, a serial
// number with a quote, an unknown kind) is printed as Path(type,subtype,hex)
// so that the text always parses back to the same bytes.
//
// The binary side reads only inside the size it is given. A path that is not
// well formed (a node shorter than its header, a length running past the
// size, an end node whose length is not 4, no end node before the size runs
// out) prints as the text of its valid prefix followed by
// "<invalid node at offset N>".
#ifndef AMTBOOT_HOSTSIM_DEVICE_PATH_TEXT_H
#define AMTBOOT_HOSTSIM_DEVICE_PATH_TEXT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

// The whole path at `path`, reading at most `max_size` bytes. A null path
// prints as "<invalid node at offset 0>".
std::string DevicePathToText(const void *path, size_t max_size);

// One node (not an end node) of which `available` bytes may be read; the
// node's own length field says how many of them belong to it.
std::string DevicePathNodeToText(const void *node, size_t available);

// Text to binary, ending with the end-of-path node. Strict: an unknown node
// name, a wrong number of arguments or an argument out of range gives
// nullopt, and *error (when given) says which node and what is wrong. The
// empty text is the empty path (an end node alone).
std::optional<std::vector<uint8_t>> DevicePathFromText(std::string_view text, std::string *error);

}  // namespace hostsim

#endif
