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
// Node forms (numbers print in hex with 0x unless noted; text accepts either
// 0x-hex or decimal for any number):
//   PciRoot(uid) PcieRoot(uid) Acpi(HID,uid) with HID as PNP0303 or a number,
//   AcpiAdr(adr[,adr...]), Pci(device,function), Ctrl(n),
//   MemoryMapped(type,start,end), VenHw/VenMsg/VenMedia(GUID[,hexbytes]),
//   VenPcAnsi() VenVt100() VenVt100Plus() VenUtf8(),
//   Ata(Primary|Secondary,Master|Slave,lun), Scsi(pun,lun),
//   USB(port,interface) in decimal, UsbClass(vid,pid,class,subclass,protocol),
//   UsbWwid(vid,pid,interface,"serial"), Sata(hba,multiplier,lun),
//   NVMe(nsid,XX-XX-XX-XX-XX-XX-XX-XX) with the EUI-64 bytes in stored order,
//   MAC(hexaddress,iftype),
//   IPv4(remote[:port],TCP|UDP|n,Static|DHCP,local[:port],gateway,mask),
//   IPv6(remote,TCP|UDP|n,Static|StatelessAutoConfigure|StatefulAutoConfigure,
//        local,prefixlength,gateway) with "[address]:port" when a port is set,
//   Uart(baud|DEFAULT,databits|DEFAULT,D|N|E|O|M|S,D|1|1.5|2) baud and data
//   bits in decimal, Uri(text), HD(n,GPT,GUID,start,size) and
//   HD(n,MBR,0xSIGNATURE,start,size) with n in decimal,
//   CDROM(entry,start,size), Fv(GUID), FvFile(GUID),
//   BBS(Floppy|HD|CDROM|PCMCIA|USB|Network|n,"description",flags),
//   a file path as the bare path (text also reads File(path)), and
//   Path(type,subtype[,hexbytes]) with type and subtype in decimal.
// Text is read strictly: no spaces around arguments, names as written here.
//
// The binary side reads only inside the size it is given. A path that is not
// well formed (a node shorter than its header, a length running past the
// size, an end node whose length is not 4, no end node before the size runs
// out) prints as the text of its valid prefix followed by
// "<invalid node at offset N>".
#ifndef AMTBOOT_HOSTSIM_TEXT_DEVICE_PATH_TEXT_H
#define AMTBOOT_HOSTSIM_TEXT_DEVICE_PATH_TEXT_H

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
