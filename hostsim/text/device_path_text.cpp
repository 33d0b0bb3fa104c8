/*
 * Converts UEFI device paths between their packed binary form and their text form. Going to text,
 * DevicePathToText steps over the nodes by their length fields and hands each to AppendNode, which
 * tries a printer for the node's type and falls back to a generic Path(type,subtype,hex) spelling.
 * Going to binary, DevicePathFromText splits the text into instances and nodes, and BuildNode
 * looks the name up in kNodeKinds, whose function checks arguments through Args and writes bytes
 * through NodeBuilder. The printers and builders share the name tables and must agree on field
 * offsets and argument order.
 */
#include "hostsim/text/device_path_text.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "hostsim/text/guid_text.h"
#include "hostsim/text/text_encoding.h"
#include "platform/device_path.h"
#include "platform/terminal.h"

namespace hostsim {

namespace {

// Terminal types named by vendor-defined messaging nodes.
struct TerminalName {
  const char *name;
  // Held by address; MessagingText compares the GUID it points at with the one in the node.
  const EFI_GUID *guid;
};
// Used for printing only. The way back goes through the BuildTerminal rows of kNodeKinds, so a new
// terminal type needs an entry in both tables under the same name.
constexpr TerminalName kTerminals[] = {
    {"VenPcAnsi", &gEfiPcAnsiGuid},
    {"VenVt100", &gEfiVT100Guid},
    {"VenVt100Plus", &gEfiVT100PlusGuid},
    {"VenUtf8", &gEfiVTUTF8Guid},
};

// One name and code pair, searched by code in BbsText and by name in BuildBbs. The table is a list
// of pairs and not an array indexed by code, unlike the name arrays below.
struct BbsTypeName {
  const char *name;
  uint16_t type;
};
constexpr BbsTypeName kBbsTypes[] = {
    {"Floppy", BBS_TYPE_FLOPPY}, {"HD", BBS_TYPE_HARDDRIVE}, {"CDROM", BBS_TYPE_CDROM},
    {"PCMCIA", BBS_TYPE_PCMCIA}, {"USB", BBS_TYPE_USB},      {"Network", BBS_TYPE_EMBEDDED_NETWORK},
};

// In this and the next four arrays the position of a name is the code stored in the node, so the
// order must not change. AppendNameOrHex indexes them by code and Args::NameOrNumber returns the
// position of the matching name.
const char *const kAtaChannelNames[] = {"Primary", "Secondary"};
const char *const kAtaDriveNames[] = {"Master", "Slave"};
const char *const kParityNames[] = {"D", "N", "E", "O", "M", "S"};
// The names look like numbers but are not their own codes: "1.5" is code 2 and "2" is code 3.
// BuildUart has its own parsing because of this.
const char *const kStopBitNames[] = {"D", "1", "1.5", "2"};
const char *const kIpv6OriginNames[] = {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"};

// PNP0A03 and PNP0A08 in compressed EISA form, the PCI and PCI Express root bridges. An ACPI node
// with one of these identifiers prints as PciRoot or PcieRoot instead of Acpi(...).
constexpr uint32_t kPciRootHid = EISA_PNP_ID(0x0A03);
constexpr uint32_t kPcieRootHid = EISA_PNP_ID(0x0A08);

std::string InvalidMarker(size_t offset) { return "<invalid node at offset " + std::to_string(offset) + ">"; }

// ---- Binary to text ------------------------------------------------------

// One node whose `len` bytes (header included) are all readable.
struct NodeView {
  // Points into the caller's path and owns nothing, so a view must not outlive that buffer. The
  // accessors take offsets from the start of the node, header included, and do not check them
  // against len; a printer has to test the length first.
  const uint8_t *p;
  size_t len;
  uint8_t Type() const { return p[0]; }
  uint8_t SubType() const { return p[1]; }
  uint8_t U8(size_t off) const { return p[off]; }
  // Nodes are packed back to back at any byte offset, so multi-byte fields go through the
  // unaligned readers and not through a cast pointer.
  uint16_t U16(size_t off) const { return ReadUnaligned16(p + off); }
  uint32_t U32(size_t off) const { return ReadUnaligned32(p + off); }
  uint64_t U64(size_t off) const { return ReadUnaligned64(p + off); }
  EFI_GUID Guid(size_t off) const {
    EFI_GUID g;
    std::memcpy(&g, p + off, sizeof g);
    return g;
  }
};

void AppendHex(std::string &out, uint64_t v) {
  // The longest result is "0x" with 16 digits and the terminating NUL, 19 bytes. Digits come out
  // in capitals, so 255 gives "0xFF".
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  out += buf;
}

void AppendDec(std::string &out, uint64_t v) { out += std::to_string(v); }

void AppendHexBytes(std::string &out, const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so the byte 0x1F becomes "1F". There is no prefix or separator, which is
    // the form ParseHexBytes takes back.
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xF]);
  }
}

// "Name(v1,v2,...)": a node shown as its numbers, each written by `append`.
void AppendNumbers(std::string &out, const char *name, std::initializer_list<uint64_t> values,
                   void (*append)(std::string &, uint64_t) = AppendHex) {
  out += name;
  out += '(';
  bool first = true;
  for (uint64_t v : values) {
    if (!first) out += ',';
    first = false;
    append(out, v);
  }
  out += ')';
}

// A count, or DEFAULT for 0.
void AppendDecOrDefault(std::string &out, uint64_t v) {
  if (v == 0) {
    out += "DEFAULT";
  } else {
    AppendDec(out, v);
  }
}

// The name a code has in `names`, or the code in hex when it has none.
template <size_t N>
void AppendNameOrHex(std::string &out, const char *const (&names)[N], uint64_t v) {
  // The comparison with N also guards the array access: a code past the table, such as parity 9,
  // is printed as "0x9", which NameOrNumber accepts as a raw number.
  if (v < N) {
    out += names[v];
  } else {
    AppendHex(out, v);
  }
}

// Characters a quoted argument can carry so that it reads back unchanged.
bool QuotableChar(uint32_t c) { return c >= 0x20 && c <= 0x7E && c != '"'; }

// Fallback for a node without a named form. It keeps the type, subtype and the bytes after the
// 4-byte header, the three arguments BuildPath reads; a node that is only a header prints without
// the third.
void AppendGeneric(std::string &out, const NodeView &n) {
  out += "Path(";
  AppendDec(out, n.Type());
  out += ',';
  AppendDec(out, n.SubType());
  if (n.len > 4) {
    out += ',';
    AppendHexBytes(out, n.p + 4, n.len - 4);
  }
  out += ')';
}

// Vendor-defined nodes of all three types: GUID, then the vendor's bytes.
void AppendVendor(std::string &out, const char *name, const NodeView &n) {
  out += name;
  out += '(';
  // The GUID fills bytes 4 to 19, so vendor data starts at 20. Callers have checked that the node
  // is at least that long.
  out += GuidToText(n.Guid(4));
  if (n.len > 20) {
    out += ',';
    AppendHexBytes(out, n.p + 20, n.len - 20);
  }
  out += ')';
}

// "PNP0A03" for a compressed EISA identifier, else the number.
void AppendEisaId(std::string &out, uint32_t id) {
  // The low 16 bits pack three letters of 5 bits each, with 'A' as 1, and the high 16 bits hold
  // the product number. For 0x0A0341D0 the low half 0x41D0 splits into 16, 14 and 16, which gives
  // "PNP", and the high half prints as "0A03".
  uint32_t vendor = id & 0xFFFF;
  char letters[3] = {static_cast<char>('@' + ((vendor >> 10) & 0x1F)), static_cast<char>('@' + ((vendor >> 5) & 0x1F)),
                     static_cast<char>('@' + (vendor & 0x1F))};
  // Five bits can also hold 0 and 27 to 31, which are no letters, and bit 15 has no place in the
  // three-letter form. Such identifiers are printed as plain numbers so that no bit is lost.
  bool are_letters = (vendor & 0x8000) == 0;
  for (char c : letters) are_letters = are_letters && c >= 'A' && c <= 'Z';
  if (!are_letters) {
    AppendHex(out, id);
    return;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%c%c%04X", letters[0], letters[1], letters[2], id >> 16);
  out += buf;
}

// Characters a bare file path can carry: no separators, no parentheses or
// quotes (they would make it read as another node), no controls, no halves
// of surrogate pairs.
bool FilePathChar(uint32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c == '/' || c == ',' || c == '(' || c == ')' || c == '"') return false;
  return c < 0xD800 || c > 0xDFFF;
}

void AppendIpv4(std::string &out, const uint8_t *a, uint16_t port) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  out += buf;
  // A zero port is left out, and ParseIpv4 sets the port to 0 when there is none, so both
  // directions agree.
  if (port != 0) {
    out += ':';
    AppendDec(out, port);
  }
}

void AppendIpv6(std::string &out, const uint8_t *a, uint16_t port) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a, buf, sizeof buf);
  if (port != 0) {
    // The brackets are needed because the address itself contains colons; without them the port
    // could not be told from the last group. ParseIpv6 expects the same form.
    out += '[';
    out += buf;
    out += "]:";
    AppendDec(out, port);
  } else {
    out += buf;
  }
}

void AppendProtocol(std::string &out, uint16_t protocol) {
  // 6 and 17 are the IP protocol numbers of TCP and UDP. ParseProtocol holds the same pairs, and
  // other values pass through both functions as plain numbers.
  if (protocol == 6) {
    out += "TCP";
  } else if (protocol == 17) {
    out += "UDP";
  } else {
    AppendDec(out, protocol);
  }
}

// Each returns false when the node's bytes do not fit the named form
// exactly; the caller then prints the generic form.
bool HardwareText(std::string &out, const NodeView &n) {
  switch (n.SubType()) {
    case HW_PCI_DP:
      if (n.len != sizeof(PCI_DEVICE_PATH)) return false;
      // The function is stored at byte 4 and the device at byte 5, but the text gives the device
      // first. BuildPci swaps them back.
      AppendNumbers(out, "Pci", {n.U8(5), n.U8(4)});
      return true;
    case HW_MEMMAP_DP:
      if (n.len != sizeof(MEMMAP_DEVICE_PATH)) return false;
      AppendNumbers(out, "MemoryMapped", {n.U32(4), n.U64(8), n.U64(16)});
      return true;
    case HW_VENDOR_DP:
      // A minimum and not an exact length, since vendor data of any size may follow the GUID.
      if (n.len < sizeof(VENDOR_DEVICE_PATH)) return false;
      AppendVendor(out, "VenHw", n);
      return true;
    case HW_CONTROLLER_DP:
      if (n.len != sizeof(CONTROLLER_DEVICE_PATH)) return false;
      AppendNumbers(out, "Ctrl", {n.U32(4)});
      return true;
  }
  return false;
}

bool AcpiText(std::string &out, const NodeView &n) {
  switch (n.SubType()) {
    case ACPI_DP: {
      if (n.len != sizeof(ACPI_HID_DEVICE_PATH)) return false;
      uint32_t hid = n.U32(4);
      // Only the identifier decides the spelling. Acpi(PNP0A03,0x0) builds the same bytes as
      // PciRoot(0x0) and therefore prints as the latter.
      if (hid == kPciRootHid || hid == kPcieRootHid) {
        out += hid == kPciRootHid ? "PciRoot(" : "PcieRoot(";
      } else {
        out += "Acpi(";
        AppendEisaId(out, hid);
        out += ',';
      }
      AppendHex(out, n.U32(8));
      out += ')';
      return true;
    }
    case ACPI_ADR_DP:
      // The node holds one or more 32-bit values after the header. A remainder that is not a
      // multiple of four would be cut off by the loop below, so it goes to the generic form.
      if (n.len < sizeof(ACPI_ADR_DEVICE_PATH) || (n.len - 4) % 4 != 0) return false;
      out += "AcpiAdr(";
      for (size_t off = 4; off < n.len; off += 4) {
        if (off != 4) out += ',';
        AppendHex(out, n.U32(off));
      }
      out += ')';
      return true;
  }
  return false;
}

bool MessagingText(std::string &out, const NodeView &n) {
  switch (n.SubType()) {
    case MSG_ATAPI_DP: {
      if (n.len != sizeof(ATAPI_DEVICE_PATH)) return false;
      out += "Ata(";
      AppendNameOrHex(out, kAtaChannelNames, n.U8(4));
      out += ',';
      AppendNameOrHex(out, kAtaDriveNames, n.U8(5));
      out += ',';
      AppendHex(out, n.U16(6));
      out += ')';
      return true;
    }
    case MSG_SCSI_DP:
      if (n.len != sizeof(SCSI_DEVICE_PATH)) return false;
      AppendNumbers(out, "Scsi", {n.U16(4), n.U16(6)});
      return true;
    case MSG_USB_DP:
      if (n.len != sizeof(USB_DEVICE_PATH)) return false;
      AppendNumbers(out, "USB", {n.U8(4), n.U8(5)}, AppendDec);
      return true;
    case MSG_VENDOR_DP:
      if (n.len < sizeof(VENDOR_DEVICE_PATH)) return false;
      // The short terminal names have no argument to carry data, so they are used only when
      // nothing follows the GUID. A terminal GUID with extra bytes prints as VenMsg, which keeps
      // them.
      if (n.len == sizeof(VENDOR_DEVICE_PATH)) {
        EFI_GUID g = n.Guid(4);
        for (const TerminalName &t : kTerminals) {
          if (GuidEqual(g, *t.guid)) {
            out += t.name;
            out += "()";
            return true;
          }
        }
      }
      AppendVendor(out, "VenMsg", n);
      return true;
    case MSG_MAC_ADDR_DP: {
      if (n.len != sizeof(MAC_ADDR_DEVICE_PATH)) return false;
      uint8_t if_type = n.U8(36);
      // The address field always has 32 bytes, of which interface types 0 and 1 use 6. The loop
      // widens the output to all 32 when one of the remaining bytes is not zero, because BuildMac
      // pads with zeros and would otherwise lose it.
      size_t shown = (if_type == 0 || if_type == 1) ? 6 : 32;
      for (size_t i = shown; i < 32; ++i) {
        if (n.U8(4 + i) != 0) shown = 32;
      }
      out += "MAC(";
      AppendHexBytes(out, n.p + 4, shown);
      out += ',';
      AppendHex(out, if_type);
      out += ')';
      return true;
    }
    case MSG_IPv4_DP: {
      if (n.len != sizeof(IPv4_DEVICE_PATH)) return false;
      uint8_t is_static = n.U8(18);
      // The text can say only Static or DHCP, so another value in this byte would not survive and
      // the generic form is used.
      if (is_static > 1) return false;
      out += "IPv4(";
      // The text starts with the remote end (bytes 8 and 14), although the node stores the local
      // end first (bytes 4 and 12). Gateway and mask at bytes 19 and 23 have no port, hence the 0.
      AppendIpv4(out, n.p + 8, n.U16(14));
      out += ',';
      AppendProtocol(out, n.U16(16));
      out += is_static ? ",Static," : ",DHCP,";
      AppendIpv4(out, n.p + 4, n.U16(12));
      out += ',';
      AppendIpv4(out, n.p + 19, 0);
      out += ',';
      AppendIpv4(out, n.p + 23, 0);
      out += ')';
      return true;
    }
    case MSG_IPv6_DP: {
      if (n.len != sizeof(IPv6_DEVICE_PATH)) return false;
      uint8_t origin = n.U8(42);
      out += "IPv6(";
      // As with IPv4, the remote address is printed first but stored second. The origin needs no
      // range check, because AppendNameOrHex writes an unknown code as a number.
      AppendIpv6(out, n.p + 20, n.U16(38));
      out += ',';
      AppendProtocol(out, n.U16(40));
      out += ',';
      AppendNameOrHex(out, kIpv6OriginNames, origin);
      out += ',';
      AppendIpv6(out, n.p + 4, n.U16(36));
      out += ',';
      AppendDec(out, n.U8(43));
      out += ',';
      AppendIpv6(out, n.p + 44, 0);
      out += ')';
      return true;
    }
    case MSG_UART_DP: {
      // Bytes 4 to 7 are reserved and have no argument in the text; BuildUart writes them as zero,
      // so a node with other content there must take the generic form.
      if (n.len != sizeof(UART_DEVICE_PATH) || n.U32(4) != 0) return false;
      uint64_t baud = n.U64(8);
      uint8_t data_bits = n.U8(16), parity = n.U8(17), stop = n.U8(18);
      out += "Uart(";
      // Zero in the baud rate or the data bits means the default, and BuildUart turns the word
      // DEFAULT back into 0.
      AppendDecOrDefault(out, baud);
      out += ',';
      AppendDecOrDefault(out, data_bits);
      out += ',';
      AppendNameOrHex(out, kParityNames, parity);
      out += ',';
      AppendNameOrHex(out, kStopBitNames, stop);
      out += ')';
      return true;
    }
    case MSG_USB_CLASS_DP:
      if (n.len != sizeof(USB_CLASS_DEVICE_PATH)) return false;
      AppendNumbers(out, "UsbClass", {n.U16(4), n.U16(6), n.U8(8), n.U8(9), n.U8(10)});
      return true;
    case MSG_USB_WWID_DP: {
      // The serial number is UTF-16 without a terminator and fills the rest of the node, so what
      // follows the fixed part must be a whole number of 2-byte units.
      if (n.len < sizeof(USB_WWID_DEVICE_PATH) || (n.len - sizeof(USB_WWID_DEVICE_PATH)) % 2 != 0) return false;
      for (size_t off = sizeof(USB_WWID_DEVICE_PATH); off < n.len; off += 2) {
        if (!QuotableChar(n.U16(off))) return false;
      }
      out += "UsbWwid(";
      // Stored order is interface, then the two identifiers; the text puts the interface third, as
      // BuildUsbWwid reads it.
      AppendHex(out, n.U16(6));
      out += ',';
      AppendHex(out, n.U16(8));
      out += ',';
      AppendHex(out, n.U16(4));
      out += ",\"";
      // The cast loses nothing, since the loop above has already refused characters beyond 0x7E.
      for (size_t off = sizeof(USB_WWID_DEVICE_PATH); off < n.len; off += 2) out.push_back(static_cast<char>(n.U16(off)));
      out += "\")";
      return true;
    }
    case MSG_SATA_DP:
      if (n.len != sizeof(SATA_DEVICE_PATH)) return false;
      AppendNumbers(out, "Sata", {n.U16(4), n.U16(6), n.U16(8)});
      return true;
    case MSG_NVME_NAMESPACE_DP: {
      if (n.len != sizeof(NVME_NAMESPACE_DEVICE_PATH)) return false;
      out += "NVMe(";
      AppendHex(out, n.U32(4));
      out += ',';
      // The EUI-64 in the order its bytes are stored, as it is written.
      for (size_t i = 0; i < 8; ++i) {
        if (i != 0) out += '-';
        AppendHexBytes(out, n.p + 8 + i, 1);
      }
      out += ')';
      return true;
    }
    case MSG_URI_DP: {
      // The URI is printed raw, without quotes or escapes, so it must not upset SplitTop when read
      // back. Parentheses have to balance and never close before they open: "a(b)c" passes, while
      // "a)b(c" goes to the generic form although it has one of each.
      int depth = 0;
      for (size_t i = 4; i < n.len; ++i) {
        uint8_t c = n.U8(i);
        if (c <= 0x20 || c >= 0x7F || c == '"') return false;
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) return false;
      }
      if (depth != 0) return false;
      out += "Uri(";
      out.append(reinterpret_cast<const char *>(n.p + 4), n.len - 4);
      out += ')';
      return true;
    }
  }
  return false;
}

bool MediaText(std::string &out, const NodeView &n) {
  switch (n.SubType()) {
    case MEDIA_HARDDRIVE_DP: {
      if (n.len != sizeof(HARDDRIVE_DEVICE_PATH)) return false;
      uint8_t mbr_type = n.U8(40), sig_type = n.U8(41);
      std::string signature;
      // Both type bytes must agree, because the text has a single word, GPT or MBR, for the pair.
      // A mixed or unknown pair is printed in the generic form.
      if (sig_type == SIGNATURE_TYPE_GUID && mbr_type == MBR_TYPE_EFI_PARTITION_TABLE_HEADER) {
        signature = "GPT," + GuidToText(n.Guid(24));
      } else if (sig_type == SIGNATURE_TYPE_MBR && mbr_type == MBR_TYPE_PCAT) {
        // An MBR signature takes 4 of the 16 signature bytes and only those are printed. BuildHd
        // fills the other 12 with zeros, so anything else there would be lost.
        for (size_t i = 4; i < 16; ++i) {
          if (n.U8(24 + i) != 0) return false;
        }
        char buf[24];
        std::snprintf(buf, sizeof buf, "MBR,0x%08X", n.U32(24));
        signature = buf;
      } else {
        return false;
      }
      out += "HD(";
      AppendDec(out, n.U32(4));
      out += ',';
      // The signature string brings its own comma, so the text has five arguments, which is the
      // count BuildHd expects.
      out += signature;
      out += ',';
      AppendHex(out, n.U64(8));
      out += ',';
      AppendHex(out, n.U64(16));
      out += ')';
      return true;
    }
    case MEDIA_CDROM_DP:
      if (n.len != sizeof(CDROM_DEVICE_PATH)) return false;
      AppendNumbers(out, "CDROM", {n.U32(4), n.U64(8), n.U64(16)});
      return true;
    case MEDIA_VENDOR_DP:
      if (n.len < sizeof(VENDOR_DEVICE_PATH)) return false;
      AppendVendor(out, "VenMedia", n);
      return true;
    case MEDIA_FILEPATH_DP: {
      // At least one character and the NUL that ends it, nothing after.
      if (n.len < 8 || n.len % 2 != 0 || n.U16(n.len - 2) != 0) return false;
      for (size_t off = 4; off + 2 < n.len; off += 2) {
        if (!FilePathChar(n.U16(off))) return false;
      }
      std::u16string name;
      for (size_t off = 4; off + 2 < n.len; off += 2) name.push_back(static_cast<char16_t>(n.U16(off)));
      // The name stands bare, without File(...), because FilePathChar has ruled out everything
      // that would split it or make it look like another node.
      out += Utf16ToUtf8Lossy(name);
      return true;
    }
    case MEDIA_PIWG_FW_FILE_DP:
    case MEDIA_PIWG_FW_VOL_DP:
      if (n.len != sizeof(MEDIA_FW_VOL_DEVICE_PATH)) return false;
      out += n.SubType() == MEDIA_PIWG_FW_FILE_DP ? "FvFile(" : "Fv(";
      out += GuidToText(n.Guid(4));
      out += ')';
      return true;
  }
  return false;
}

bool BbsText(std::string &out, const NodeView &n) {
  // The description is a byte string that must end in NUL at the last byte of the node. The
  // smallest node that passes has an empty description.
  if (n.SubType() != BBS_BBS_DP || n.len < SIZE_OF_BBS_BBS_DEVICE_PATH + 1 || n.U8(n.len - 1) != 0) return false;
  for (size_t i = SIZE_OF_BBS_BBS_DEVICE_PATH; i + 1 < n.len; ++i) {
    if (!QuotableChar(n.U8(i))) return false;
  }
  uint16_t type = n.U16(4);
  out += "BBS(";
  const char *name = nullptr;
  for (const BbsTypeName &t : kBbsTypes) {
    if (t.type == type) name = t.name;
  }
  if (name != nullptr) {
    out += name;
  } else {
    AppendHex(out, type);
  }
  out += ",\"";
  out.append(reinterpret_cast<const char *>(n.p + SIZE_OF_BBS_BBS_DEVICE_PATH), n.len - SIZE_OF_BBS_BBS_DEVICE_PATH - 1);
  out += "\",";
  // The flags word is stored before the description, at byte 6, but printed after it; BuildBbs
  // reverses this.
  AppendHex(out, n.U16(6));
  out += ')';
  return true;
}

void AppendNode(std::string &out, const NodeView &n) {
  // Remembers where this node's text starts, so that whatever a printer wrote before it returned
  // false can be cut off again before the generic form is added.
  size_t mark = out.size();
  bool named = false;
  // Node types not listed here leave named false and get the generic form, so this function
  // produces some text for every node it is given.
  switch (n.Type()) {
    case HARDWARE_DEVICE_PATH: named = HardwareText(out, n); break;
    case ACPI_DEVICE_PATH: named = AcpiText(out, n); break;
    case MESSAGING_DEVICE_PATH: named = MessagingText(out, n); break;
    case MEDIA_DEVICE_PATH: named = MediaText(out, n); break;
    case BBS_DEVICE_PATH: named = BbsText(out, n); break;
  }
  if (!named) {
    out.resize(mark);
    AppendGeneric(out, n);
  }
}

// ---- Text to binary ------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// Splits at `sep` where it stands outside parentheses and double quotes.
// False when the parentheses or quotes do not balance.
bool SplitTop(std::string_view s, char sep, std::vector<std::string_view> *parts) {
  parts->clear();
  int depth = 0;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Inside quotes nothing but the closing quote counts, so a separator or parenthesis in a
    // description does not split it. There is no escape for a quote, which is why QuotableChar
    // refuses that character.
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Catches a closing parenthesis before its opening one, which the final depth test alone
      // would miss for text like "a)(b".
      if (--depth < 0) return false;
    } else if (c == sep && depth == 0) {
      parts->push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0 || quoted) return false;
  // The last part is added even when it is empty, so an empty text gives one empty part and "a,"
  // gives "a" and "". Callers treat that case themselves. The parts are views into s.
  parts->push_back(s.substr(start));
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x1F" (hex) or "31" (decimal), no sign, no spaces, at most `max`.
bool ParseNumber(std::string_view s, uint64_t max, uint64_t *out) {
  uint64_t v = 0;
  // A lone "0x" is too short for this branch and fails in the decimal one at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    if (s.size() > 16) {
      // Sixteen hex digits fill 64 bits, so a longer number is accepted only if its excess digits
      // are leading zeros. With 17 digits one zero is dropped if it is there; otherwise the number
      // is refused instead of losing its top bits in the shift.
      size_t zeros = 0;
      while (zeros < s.size() - 16 && s[zeros] == '0') ++zeros;
      s.remove_prefix(zeros);
      if (s.size() > 16) return false;
    }
    for (char c : s) {
      int d = HexDigit(c);
      if (d < 0) return false;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
  } else {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying. With v at 1844674407370955161 the digit 5 still
      // fits and gives exactly UINT64_MAX, while for 6 the limit drops to 1844674407370955160 and
      // the number is refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// An even number of hex digits, two per byte.
bool ParseHexBytes(std::string_view s, Bytes *out) {
  // The qualified name selects the function of the enclosing namespace; an unqualified call would
  // find this wrapper itself. The output is left alone on failure.
  std::optional<Bytes> bytes = hostsim::ParseHexBytes(s);
  if (!bytes) return false;
  *out = std::move(*bytes);
  return true;
}

// A node being built: header first, length patched when done.
class NodeBuilder {
 public:
  NodeBuilder(uint8_t type, uint8_t subtype) : bytes_{type, subtype, 0, 0} {}
  // This and the other integer writers keep only the low bytes of v. Callers limit the value
  // beforehand, usually through the maximum given to Args::Number.
  void U8(uint64_t v) { bytes_.push_back(static_cast<uint8_t>(v)); }
  void U16(uint64_t v) { Put(v, 2); }
  void U32(uint64_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  void Field(uint64_t v, int width) { Put(v, width); }
  void Guid(const EFI_GUID &g) { Append(&g, sizeof g); }
  void Append(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  void Zeros(size_t n) { bytes_.insert(bytes_.end(), n, 0); }
  size_t Size() const { return bytes_.size(); }
  // Writes the total size, header included, into bytes 2 and 3, low byte first. Callers that can
  // exceed 0xFFFF must test Size() before, since a larger size would be cut to 16 bits. The bytes
  // are moved out, so the builder is finished after this call.
  Bytes Finish() {
    bytes_[2] = static_cast<uint8_t>(bytes_.size());
    bytes_[3] = static_cast<uint8_t>(bytes_.size() >> 8);
    return std::move(bytes_);
  }

 private:
  void Put(uint64_t v, int n) {
    // Writes the low byte first whatever the host's byte order: 0x0A03 with n = 2 gives 03 0A.
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes bytes_;
};

// The arguments of one node, with checks that leave a message on failure.
class Args {
 public:
  // The values are views into the text being parsed, which has to outlive this object.
  Args(std::vector<std::string_view> values, std::string *error) : values_(std::move(values)), error_(error) {}
  size_t Count() const { return values_.size(); }
  // No bounds check here or in the checking methods below, so a builder must call Expect, or look
  // at Count() for optional arguments, before it uses an index.
  std::string_view operator[](size_t i) const { return values_[i]; }

  bool Expect(size_t min, size_t max) {
    // The message has no subject, because BuildNode puts the node name in front: "Pci takes 2
    // arguments, got 1".
    if (values_.size() >= min && values_.size() <= max) return true;
    std::string want = min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max);
    return Fail("takes " + want + " argument" + (max == 1 ? "" : "s") + ", got " + std::to_string(values_.size()));
  }
  bool Number(size_t i, uint64_t max, uint64_t *out) {
    if (ParseNumber(values_[i], max, out)) return true;
    return Bad(i, "a number up to " + Hex(max));
  }
  bool Guid(size_t i, EFI_GUID *out) {
    auto g = GuidFromText(values_[i]);
    if (!g) return Bad(i, "a GUID");
    *out = *g;
    return true;
  }
  bool HexData(size_t i, Bytes *out) {
    if (ParseHexBytes(values_[i], out)) return true;
    return Bad(i, "hex bytes");
  }
  // A double-quoted string of printable ASCII characters.
  bool Quoted(size_t i, std::string *out) {
    std::string_view v = values_[i];
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return Bad(i, "a quoted string");
    v = v.substr(1, v.size() - 2);
    for (char c : v) {
      if (!QuotableChar(static_cast<unsigned char>(c))) return Bad(i, "a quoted string of printable characters");
    }
    *out = std::string(v);
    return true;
  }
  // One of `names` (its index), or a number.
  template <size_t N>
  bool NameOrNumber(size_t i, const char *const (&names)[N], uint64_t max, uint64_t *out) {
    // Names are compared exactly, case included, and come before numbers. The limit applies to
    // numbers only.
    for (size_t k = 0; k < N; ++k) {
      if (values_[i] == names[k]) {
        *out = k;
        return true;
      }
    }
    if (ParseNumber(values_[i], max, out)) return true;
    return Bad(i, "a name or a number");
  }
  bool Bad(size_t i, const std::string &what) {
    // Counts arguments from 1 for the reader, while i counts from 0. Like Fail, it returns false,
    // so a check can end with a return of this call.
    return Fail("argument " + std::to_string(i + 1) + " '" + std::string(values_[i]) + "' is not " + what);
  }
  bool Fail(const std::string &message) {
    if (error_ != nullptr) *error_ = message;
    return false;
  }
  static std::string Hex(uint64_t v) {
    std::string s;
    AppendHex(s, v);
    return s;
  }

 private:
  std::vector<std::string_view> values_;
  std::string *error_;
};

using BuildFn = bool (*)(Args &, NodeBuilder &);

// Ties a node name to its header bytes and to the function that writes what follows the header.
// BuildNode supplies the header and the length, so a build function appends only the payload.
struct NodeKind {
  const char *name;
  uint8_t type;
  uint8_t subtype;
  BuildFn build;
};

bool BuildPci(Args &a, NodeBuilder &b) {
  uint64_t dev, fn;
  if (!a.Expect(2, 2) || !a.Number(0, 0xFF, &dev) || !a.Number(1, 0xFF, &fn)) return false;
  // Function before device, the reverse of the text. Pci(0x14,0x0) becomes the bytes 01 01 06 00
  // 00 14.
  b.U8(fn);
  b.U8(dev);
  return true;
}

// Nodes that are only numbers, written in the order they are given: each
// argument fills a field of `Widths` bytes and may be up to its largest value.
// MemoryMapped(type,start,end) and CDROM(entry,start,size) share one layout.
template <int... Widths>
bool BuildNumbers(Args &a, NodeBuilder &b) {
  constexpr int kWidths[] = {Widths...};
  constexpr size_t kCount = sizeof...(Widths);
  uint64_t values[kCount];
  if (!a.Expect(kCount, kCount)) return false;
  for (size_t i = 0; i < kCount; ++i) {
    // A 2-byte field gives (1 << 16) - 1 = 0xFFFF. Eight bytes need their own case, because
    // shifting a 64-bit value by 64 is undefined.
    const uint64_t max = kWidths[i] >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * kWidths[i])) - 1;
    if (!a.Number(i, max, &values[i])) return false;
  }
  for (size_t i = 0; i < kCount; ++i) b.Field(values[i], kWidths[i]);
  return true;
}

bool BuildVendor(Args &a, NodeBuilder &b) {
  EFI_GUID g;
  Bytes data;
  if (!a.Expect(1, 2) || !a.Guid(0, &g)) return false;
  // The second argument is optional; without it data stays empty and the node ends after the GUID.
  if (a.Count() == 2 && !a.HexData(1, &data)) return false;
  b.Guid(g);
  b.Append(data.data(), data.size());
  return true;
}

bool BuildPciRootLike(Args &a, NodeBuilder &b, uint32_t hid) {
  uint64_t uid;
  // A single argument, the unique ID; the hardware ID is fixed by the node name. The result is an
  // ordinary ACPI node, the same that Acpi(...) makes.
  if (!a.Expect(1, 1) || !a.Number(0, 0xFFFFFFFF, &uid)) return false;
  b.U32(hid);
  b.U32(uid);
  return true;
}
bool BuildPciRoot(Args &a, NodeBuilder &b) { return BuildPciRootLike(a, b, kPciRootHid); }
bool BuildPcieRoot(Args &a, NodeBuilder &b) { return BuildPciRootLike(a, b, kPcieRootHid); }

// "PNP0A03" (three capitals and four hex digits) or a number.
bool ParseEisaId(std::string_view s, uint64_t *out) {
  // A text starting with three capitals cannot be a number, so the two forms never compete, and a
  // bad digit after the letters is a final failure.
  if (s.size() == 7 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z' && s[2] >= 'A' && s[2] <= 'Z') {
    uint64_t product = 0;
    for (size_t i = 3; i < 7; ++i) {
      int d = HexDigit(s[i]);
      if (d < 0) return false;
      product = product << 4 | static_cast<uint64_t>(d);
    }
    // The reverse of AppendEisaId, with each letter as its distance from '@'. For "PNP0A03" that
    // is 16 << 10 | 14 << 5 | 16 = 0x41D0, and with the product number in the high half
    // 0x0A0341D0.
    uint64_t vendor = static_cast<uint64_t>(s[0] - '@') << 10 | static_cast<uint64_t>(s[1] - '@') << 5 |
                      static_cast<uint64_t>(s[2] - '@');
    *out = product << 16 | vendor;
    return true;
  }
  return ParseNumber(s, 0xFFFFFFFF, out);
}

bool BuildAcpi(Args &a, NodeBuilder &b) {
  uint64_t hid, uid;
  if (!a.Expect(2, 2)) return false;
  if (!ParseEisaId(a[0], &hid)) return a.Bad(0, "an EISA identifier such as PNP0A03 or a number");
  if (!a.Number(1, 0xFFFFFFFF, &uid)) return false;
  b.U32(hid);
  b.U32(uid);
  return true;
}

bool BuildAcpiAdr(Args &a, NodeBuilder &b) {
  // A thousand values make a node of 4004 bytes, well inside the 16-bit length field.
  if (!a.Expect(1, 1000)) return false;
  for (size_t i = 0; i < a.Count(); ++i) {
    uint64_t adr;
    if (!a.Number(i, 0xFFFFFFFF, &adr)) return false;
    b.U32(adr);
  }
  return true;
}

bool BuildAta(Args &a, NodeBuilder &b) {
  uint64_t channel, drive, lun;
  if (!a.Expect(3, 3) || !a.NameOrNumber(0, kAtaChannelNames, 0xFF, &channel) ||
      !a.NameOrNumber(1, kAtaDriveNames, 0xFF, &drive) || !a.Number(2, 0xFFFF, &lun))
    return false;
  b.U8(channel);
  b.U8(drive);
  b.U16(lun);
  return true;
}

template <const EFI_GUID *Guid>
bool BuildTerminal(Args &a, NodeBuilder &b) {
  // The name alone stands for the GUID, so an argument is an error. Vendor data after a terminal
  // GUID has to be written with VenMsg.
  if (!a.Expect(0, 0)) return false;
  b.Guid(*Guid);
  return true;
}

bool BuildMac(Args &a, NodeBuilder &b) {
  Bytes mac;
  uint64_t if_type;
  if (!a.Expect(2, 2)) return false;
  if (!ParseHexBytes(a[0], &mac) || mac.empty() || mac.size() > 32) return a.Bad(0, "an address of 1 to 32 hex bytes");
  if (!a.Number(1, 0xFF, &if_type)) return false;
  b.Append(mac.data(), mac.size());
  // The address field has a fixed width of 32 bytes, so a shorter address is filled up with zeros
  // and the interface type lands at byte 36, where MessagingText reads it.
  b.Zeros(32 - mac.size());
  b.U8(if_type);
  return true;
}

bool ParseProtocol(std::string_view s, uint64_t *out) {
  if (s == "TCP") {
    *out = 6;
  } else if (s == "UDP") {
    *out = 17;
  } else {
    return ParseNumber(s, 0xFFFF, out);
  }
  return true;
}

// "a.b.c.d" with an optional ":port".
bool ParseIpv4(std::string_view s, bool port_allowed, uint8_t addr[4], uint64_t *port) {
  *port = 0;
  // An IPv4 address contains no colon, so the first one can only start the port. Where no port is
  // allowed, as for the gateway and the mask, a colon makes the text invalid.
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    if (!port_allowed || !ParseNumber(s.substr(colon + 1), 0xFFFF, port)) return false;
    s = s.substr(0, colon);
  }
  // inet_pton needs a NUL-terminated string, which a view into a longer text is not.
  std::string text(s);
  return inet_pton(AF_INET, text.c_str(), addr) == 1;
}

bool BuildIpv4(Args &a, NodeBuilder &b) {
  // The position is the value of the stored byte, 0 for DHCP and 1 for Static, matching the test
  // in MessagingText.
  static const char *const kTypes[] = {"DHCP", "Static"};
  uint8_t remote[4] = {}, local[4] = {}, gateway[4] = {}, mask[4] = {};
  uint64_t remote_port = 0, local_port = 0, protocol = 0, is_static = 0, unused;
  // Only the remote address is required. Arguments may be left off from the end and then keep
  // their zero defaults, which means protocol 0, DHCP and zero addresses.
  if (!a.Expect(1, 6)) return false;
  if (!ParseIpv4(a[0], true, remote, &remote_port)) return a.Bad(0, "an IPv4 address with an optional :port");
  if (a.Count() > 1 && !ParseProtocol(a[1], &protocol)) return a.Bad(1, "TCP, UDP or a protocol number");
  if (a.Count() > 2 && !a.NameOrNumber(2, kTypes, 1, &is_static)) return false;
  if (a.Count() > 3 && !ParseIpv4(a[3], true, local, &local_port)) return a.Bad(3, "an IPv4 address with an optional :port");
  if (a.Count() > 4 && !ParseIpv4(a[4], false, gateway, &unused)) return a.Bad(4, "an IPv4 address");
  if (a.Count() > 5 && !ParseIpv4(a[5], false, mask, &unused)) return a.Bad(5, "an IPv4 address");
  // From here on the order is that of the node, local before remote, and not that of the
  // arguments. The offsets that MessagingText reads depend on it.
  b.Append(local, 4);
  b.Append(remote, 4);
  b.U16(local_port);
  b.U16(remote_port);
  b.U16(protocol);
  b.U8(is_static);
  b.Append(gateway, 4);
  b.Append(mask, 4);
  return true;
}

// An IPv6 address, or "[address]:port" when a port is allowed.
bool ParseIpv6(std::string_view s, bool port_allowed, uint8_t addr[16], uint64_t *port) {
  *port = 0;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    // The order of the tests matters: the position of the bracket and the text after it are
    // checked before s[close + 1] is read. A bracketed address without a port is refused.
    if (!port_allowed || close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':' ||
        !ParseNumber(s.substr(close + 2), 0xFFFF, port))
      return false;
    // Drops both brackets: the address starts at 1 and is close - 1 characters long.
    s = s.substr(1, close - 1);
  }
  std::string text(s);
  return inet_pton(AF_INET6, text.c_str(), addr) == 1;
}

bool BuildIpv6(Args &a, NodeBuilder &b) {
  uint8_t remote[16] = {}, local[16] = {}, gateway[16] = {};
  uint64_t remote_port = 0, local_port = 0, protocol = 0, origin = 0, prefix = 0, unused;
  // Like IPv4, only the remote address is required and the rest defaults to zero, so a missing
  // origin is code 0, Static.
  if (!a.Expect(1, 6)) return false;
  if (!ParseIpv6(a[0], true, remote, &remote_port)) return a.Bad(0, "an IPv6 address or [address]:port");
  if (a.Count() > 1 && !ParseProtocol(a[1], &protocol)) return a.Bad(1, "TCP, UDP or a protocol number");
  if (a.Count() > 2 && !a.NameOrNumber(2, kIpv6OriginNames, 0xFF, &origin)) return false;
  if (a.Count() > 3 && !ParseIpv6(a[3], true, local, &local_port)) return a.Bad(3, "an IPv6 address or [address]:port");
  if (a.Count() > 4 && !a.Number(4, 0xFF, &prefix)) return false;
  if (a.Count() > 5 && !ParseIpv6(a[5], false, gateway, &unused)) return a.Bad(5, "an IPv6 address");
  b.Append(local, 16);
  b.Append(remote, 16);
  b.U16(local_port);
  b.U16(remote_port);
  b.U16(protocol);
  b.U8(origin);
  b.U8(prefix);
  b.Append(gateway, 16);
  return true;
}

bool BuildUart(Args &a, NodeBuilder &b) {
  uint64_t baud = 0, data_bits = 0, parity, stop;
  if (!a.Expect(4, 4)) return false;
  if (a[0] != "DEFAULT" && !a.Number(0, UINT64_MAX, &baud)) return false;
  if (a[1] != "DEFAULT" && !a.Number(1, 0xFF, &data_bits)) return false;
  if (!a.NameOrNumber(2, kParityNames, 0xFF, &parity)) return false;
  // Stop bits: the names "1", "1.5", "2" stand for the codes 1 to 3, so a
  // raw code is only accepted in hex.
  stop = 4;
  // The value 4 set above marks "no name matched", since the names cover only 0 to 3.
  // Uart(115200,8,N,1) finds "1" at position 1.
  for (uint64_t k = 0; k < 4; ++k) {
    if (a[3] == kStopBitNames[k]) stop = k;
  }
  // The second character must be 'x', so a plain "3" is an error and not code 3. "0x2" is accepted
  // and means the same as "1.5".
  if (stop == 4 && !(a[3].size() > 2 && a[3][1] == 'x' && ParseNumber(a[3], 0xFF, &stop)))
    return a.Bad(3, "D, 1, 1.5, 2 or a hex code");
  b.U32(0);
  b.U64(baud);
  b.U8(data_bits);
  b.U8(parity);
  b.U8(stop);
  return true;
}

bool BuildUsbWwid(Args &a, NodeBuilder &b) {
  uint64_t vid, pid, iface;
  std::string serial;
  if (!a.Expect(4, 4) || !a.Number(0, 0xFFFF, &vid) || !a.Number(1, 0xFFFF, &pid) || !a.Number(2, 0xFFFF, &iface) ||
      !a.Quoted(3, &serial))
    return false;
  // The interface goes first in the node although it is the third argument.
  b.U16(iface);
  b.U16(vid);
  b.U16(pid);
  // One 16-bit unit per character and no terminator; the node length tells where the serial number
  // ends.
  for (char c : serial) b.U16(static_cast<unsigned char>(c));
  return true;
}

bool BuildNvme(Args &a, NodeBuilder &b) {
  uint64_t nsid;
  if (!a.Expect(2, 2) || !a.Number(0, 0xFFFFFFFF, &nsid)) return false;
  std::string_view eui = a[1];
  uint8_t bytes[8];
  // Eight bytes of two digits and seven dashes make 23 characters. Testing the size first keeps
  // the indexing in the loop, whose last access is eui[22], inside the text.
  bool ok = eui.size() == 23;
  for (size_t i = 0; ok && i < 8; ++i) {
    int hi = HexDigit(eui[3 * i]), lo = HexDigit(eui[3 * i + 1]);
    ok = hi >= 0 && lo >= 0 && (i == 7 || eui[3 * i + 2] == '-');
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!ok) return a.Bad(1, "an EUI-64 written as 8 hex bytes joined by '-'");
  b.U32(nsid);
  b.Append(bytes, 8);
  return true;
}

bool BuildUri(Args &a, NodeBuilder &b) {
  // BuildNode passes the whole text between the parentheses as one argument, or none when it is
  // empty, so there is no count to check. Commas in the URI are kept, and Uri() gives a node of
  // only the header.
  if (a.Count() == 1) b.Append(a[0].data(), a[0].size());
  return true;
}

bool BuildHd(Args &a, NodeBuilder &b) {
  uint64_t number, start, size;
  if (!a.Expect(5, 5) || !a.Number(0, 0xFFFFFFFF, &number)) return false;
  // Starts as zeros because an MBR signature sets only the first 4 bytes, and MediaText requires
  // the other 12 to be zero.
  uint8_t signature[16] = {};
  uint8_t mbr_type, sig_type;
  if (a[1] == "GPT") {
    EFI_GUID g;
    if (!a.Guid(2, &g)) return false;
    std::memcpy(signature, &g, sizeof g);
    mbr_type = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    sig_type = SIGNATURE_TYPE_GUID;
  } else if (a[1] == "MBR") {
    uint64_t sig;
    if (!a.Number(2, 0xFFFFFFFF, &sig)) return false;
    WriteUnaligned32(signature, static_cast<UINT32>(sig));
    mbr_type = MBR_TYPE_PCAT;
    sig_type = SIGNATURE_TYPE_MBR;
  } else {
    return a.Bad(1, "GPT or MBR");
  }
  // Start and size follow the signature in the text but are stored before it, so they are checked
  // here and written below in the order of the node.
  if (!a.Number(3, UINT64_MAX, &start) || !a.Number(4, UINT64_MAX, &size)) return false;
  b.U32(number);
  b.U64(start);
  b.U64(size);
  b.Append(signature, sizeof signature);
  b.U8(mbr_type);
  b.U8(sig_type);
  return true;
}

bool BuildGuidOnly(Args &a, NodeBuilder &b) {
  EFI_GUID g;
  if (!a.Expect(1, 1) || !a.Guid(0, &g)) return false;
  b.Guid(g);
  return true;
}

bool BuildBbs(Args &a, NodeBuilder &b) {
  uint64_t type = 0, flags;
  std::string description;
  if (!a.Expect(3, 3)) return false;
  bool named = false;
  for (const BbsTypeName &t : kBbsTypes) {
    if (a[0] == t.name) {
      type = t.type;
      named = true;
    }
  }
  // A name from kBbsTypes wins; a number is tried only without one, so an unknown device type can
  // still be given as its code.
  if (!named && !a.Number(0, 0xFFFF, &type)) return false;
  if (!a.Quoted(1, &description) || !a.Number(2, 0xFFFF, &flags)) return false;
  b.U16(type);
  b.U16(flags);
  b.Append(description.data(), description.size());
  // The description ends in a NUL, unlike the serial number of a UsbWwid node; BbsText refuses a
  // node without it.
  b.U8(0);
  return true;
}

// Names must match what the printers write, because BuildNode finds a row by exact comparison.
// Several names may share a type and subtype, as PciRoot, PcieRoot and Acpi do. Path and File are
// handled in BuildNode before this table is searched.
constexpr NodeKind kNodeKinds[] = {
    {"Pci", HARDWARE_DEVICE_PATH, HW_PCI_DP, BuildPci},
    {"MemoryMapped", HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, BuildNumbers<4, 8, 8>},
    {"VenHw", HARDWARE_DEVICE_PATH, HW_VENDOR_DP, BuildVendor},
    {"Ctrl", HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, BuildNumbers<4>},
    {"PciRoot", ACPI_DEVICE_PATH, ACPI_DP, BuildPciRoot},
    {"PcieRoot", ACPI_DEVICE_PATH, ACPI_DP, BuildPcieRoot},
    {"Acpi", ACPI_DEVICE_PATH, ACPI_DP, BuildAcpi},
    {"AcpiAdr", ACPI_DEVICE_PATH, ACPI_ADR_DP, BuildAcpiAdr},
    {"Ata", MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, BuildAta},
    {"Scsi", MESSAGING_DEVICE_PATH, MSG_SCSI_DP, BuildNumbers<2, 2>},
    {"USB", MESSAGING_DEVICE_PATH, MSG_USB_DP, BuildNumbers<1, 1>},
    {"VenMsg", MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, BuildVendor},
    {"VenPcAnsi", MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, BuildTerminal<&gEfiPcAnsiGuid>},
    {"VenVt100", MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, BuildTerminal<&gEfiVT100Guid>},
    {"VenVt100Plus", MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, BuildTerminal<&gEfiVT100PlusGuid>},
    {"VenUtf8", MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, BuildTerminal<&gEfiVTUTF8Guid>},
    {"MAC", MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, BuildMac},
    {"IPv4", MESSAGING_DEVICE_PATH, MSG_IPv4_DP, BuildIpv4},
    {"IPv6", MESSAGING_DEVICE_PATH, MSG_IPv6_DP, BuildIpv6},
    {"Uart", MESSAGING_DEVICE_PATH, MSG_UART_DP, BuildUart},
    {"UsbClass", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, BuildNumbers<2, 2, 1, 1, 1>},
    {"UsbWwid", MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, BuildUsbWwid},
    {"Sata", MESSAGING_DEVICE_PATH, MSG_SATA_DP, BuildNumbers<2, 2, 2>},
    {"NVMe", MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, BuildNvme},
    {"Uri", MESSAGING_DEVICE_PATH, MSG_URI_DP, BuildUri},
    {"HD", MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, BuildHd},
    {"CDROM", MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, BuildNumbers<4, 8, 8>},
    {"VenMedia", MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, BuildVendor},
    {"Fv", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, BuildGuidOnly},
    {"FvFile", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, BuildGuidOnly},
    {"BBS", BBS_DEVICE_PATH, BBS_BBS_DP, BuildBbs},
};

// Path(type,subtype[,hex]): any node but the two end nodes, which the text
// writes as "," and as its end.
bool BuildPath(Args &a, Bytes *out) {
  uint64_t type, subtype;
  Bytes data;
  if (!a.Expect(2, 3) || !a.Number(0, 0xFF, &type) || !a.Number(1, 0xFF, &subtype)) return false;
  if (a.Count() == 3 && !a.HexData(2, &data)) return false;
  // An end node in the middle would cut the path short or split it for every reader that walks it
  // by its nodes, so it cannot be spelled out here.
  if (type == END_DEVICE_PATH_TYPE && (subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE || subtype == END_INSTANCE_DEVICE_PATH_SUBTYPE))
    return a.Fail("end nodes are written as ',' between instances and by the end of the text");
  NodeBuilder b(static_cast<uint8_t>(type), static_cast<uint8_t>(subtype));
  b.Append(data.data(), data.size());
  // The hex data can have any length, so the size is tested before Finish stores it in 16 bits.
  if (b.Size() > 0xFFFF) return a.Fail("the node is longer than 65535 bytes");
  *out = b.Finish();
  return true;
}

// UTF-8 to UCS-2; `allowed` says which characters the node may carry (none
// of them a surrogate half, so nothing beyond the BMP passes).
bool DecodeUtf8(std::string_view s, bool (*allowed)(uint32_t), std::u16string *out) {
  std::optional<std::u16string> text = Utf8ToUtf16(s);
  if (!text) return false;
  for (char16_t c : *text)
    if (!allowed(c)) return false;
  *out = std::move(*text);
  return true;
}

// Wider than FilePathChar: separators, parentheses and quotes are allowed, because File(...) marks
// where the name ends. Such a name cannot be printed bare and comes back from AppendNode in the
// generic form.
bool QuotedFileChar(uint32_t c) { return c >= 0x20 && c != 0x7F && (c < 0xD800 || c > 0xDFFF); }

bool FileNode(const std::u16string &name, Bytes *out) {
  NodeBuilder b(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP);
  for (char16_t c : name) b.U16(c);
  b.U16(0);
  // Header and NUL take 6 bytes, which leaves room for 32764 characters.
  if (b.Size() > 0xFFFF) return false;
  *out = b.Finish();
  return true;
}

bool BuildNode(std::string_view text, Bytes *out, std::string *error) {
  std::string detail;
  auto fail = [&](const std::string &message) {
    // Puts the text of the whole node in front of each message, so the reader can find it in a
    // long path. It returns false, which lets a failing branch return the call directly.
    if (error != nullptr) *error = "device path node '" + std::string(text) + "': " + message;
    return false;
  };
  if (text.empty()) return fail("empty node");
  size_t open = text.find('(');
  if (open == std::string_view::npos) {
    // A bare path is a file path node.
    std::u16string name;
    if (!DecodeUtf8(text, FilePathChar, &name)) return fail("not a valid file path");
    // FileNode sets no message of its own; the right side runs only when it fails, and its false
    // becomes the result.
    return FileNode(name, out) || fail("the node is longer than 65535 bytes");
  }
  std::string_view name = text.substr(0, open);
  bool identifier = !name.empty();
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Letters first, then letters or digits, as in VenVt100. This rejects text where a parenthesis
    // follows something that is not a name.
    identifier = identifier && (alpha || (i > 0 && c >= '0' && c <= '9'));
  }
  if (!identifier || text.back() != ')') return fail("not of the form Name(arguments)");
  // Takes what lies between the first '(' and the final ')'. A text like "Pci(0)(1)" gives "0)(1"
  // here and is refused by SplitTop.
  std::string_view inner = text.substr(open + 1, text.size() - open - 2);
  std::vector<std::string_view> values;
  if (!SplitTop(inner, ',', &values)) return fail("unbalanced parentheses or quotes");
  // SplitTop returns one empty part for an empty text, which would count as an argument and make
  // VenVt100() fail.
  if (inner.empty()) values.clear();
  // A URI may contain commas, so the split is undone and the text between the parentheses stays
  // one argument.
  if (name == "Uri") values = inner.empty() ? std::vector<std::string_view>{} : std::vector<std::string_view>{inner};

  if (name == "File") {
    // The spelling other tools print, File(\EFI\BOOT\BOOTX64.EFI): inside
    // the parentheses the name may hold separators too.
    std::u16string file;
    if (inner.empty() || !DecodeUtf8(inner, QuotedFileChar, &file)) return fail("not a valid file path");
    return FileNode(file, out) || fail("the node is longer than 65535 bytes");
  }

  Args args(std::move(values), &detail);
  if (name == "Path") {
    if (!BuildPath(args, out)) return fail(detail);
    return true;
  }
  for (const NodeKind &kind : kNodeKinds) {
    if (name != kind.name) continue;
    NodeBuilder b(kind.type, kind.subtype);
    // The build function left its message in detail through args; the node name goes in front of
    // it to complete the sentence.
    if (!kind.build(args, b)) return fail(std::string(kind.name) + " " + detail);
    if (b.Size() > 0xFFFF) return fail("the node is longer than 65535 bytes");
    *out = b.Finish();
    return true;
  }
  return fail("unknown node name '" + std::string(name) + "'");
}

}  // namespace

std::string DevicePathNodeToText(const void *node, size_t available) {
  const uint8_t *p = static_cast<const uint8_t *>(node);
  // The header must be readable before its length field is, and the length must then fit in what
  // is available. An end node is no special case here and prints in the generic form.
  if (p == nullptr || available < END_DEVICE_PATH_LENGTH) return InvalidMarker(0);
  size_t len = ReadUnaligned16(p + 2);
  if (len < END_DEVICE_PATH_LENGTH || len > available) return InvalidMarker(0);
  std::string out;
  AppendNode(out, NodeView{p, len});
  return out;
}

std::string DevicePathToText(const void *path, size_t max_size) {
  const uint8_t *p = static_cast<const uint8_t *>(path);
  std::string out;
  if (p == nullptr) return InvalidMarker(0);
  size_t offset = 0;
  bool instance_start = true;
  for (;;) {
    // Cannot wrap around, because offset grows only by lengths that were found to be no larger
    // than what was left.
    size_t left = max_size - offset;
    // The length is read only when a full header is left; 0 stands for unreadable and fails the
    // validity test. The minimum of 4 also keeps a zero length from looping forever.
    size_t len = left >= END_DEVICE_PATH_LENGTH ? ReadUnaligned16(p + offset + 2) : 0;
    bool valid = left >= END_DEVICE_PATH_LENGTH && len >= END_DEVICE_PATH_LENGTH && len <= left;
    if (valid && p[offset] == END_DEVICE_PATH_TYPE &&
        (p[offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE || p[offset + 1] == END_INSTANCE_DEVICE_PATH_SUBTYPE)) {
      // An end node has no payload, so one with another length is reported as invalid instead of
      // being taken as the end.
      if (len != END_DEVICE_PATH_LENGTH) {
        valid = false;
      } else if (p[offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        return out;
      } else {
        // Another instance follows. The flag keeps a '/' from being written after the comma, as it
        // does at the very start.
        out += ',';
        instance_start = true;
        offset += len;
        continue;
      }
    }
    // For PciRoot(0x0)/Pci(0x14,0x0) the nodes lie at offsets 0 and 12 and the end node at 18; the
    // slash is written when the node at 12 is reached.
    if (!instance_start) out += '/';
    if (!valid) {
      // Without a valid length the next node cannot be found, so the text ends here, keeping the
      // nodes printed so far and the offset of the bad one.
      out += InvalidMarker(offset);
      return out;
    }
    AppendNode(out, NodeView{p + offset, len});
    instance_start = false;
    offset += len;
  }
}

std::optional<std::vector<uint8_t>> DevicePathFromText(std::string_view text, std::string *error) {
  std::vector<std::string_view> instances;
  if (!SplitTop(text, ',', &instances)) {
    if (error != nullptr) *error = "device path '" + std::string(text) + "': unbalanced parentheses or quotes";
    return std::nullopt;
  }
  Bytes out;
  std::vector<std::string_view> nodes;
  for (size_t i = 0; i < instances.size(); ++i) {
    // A comma becomes an end-of-instance node of 4 bytes between the instances.
    if (i != 0) out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0});
    // An empty instance is allowed and adds no nodes, so an empty text gives a path of only the
    // end node. An empty node, as in "a//b", is an error reported by BuildNode.
    if (instances[i].empty()) continue;
    // The result needs no test: the outer split cut only outside parentheses and quotes, so each
    // instance is balanced by itself.
    SplitTop(instances[i], '/', &nodes);
    for (std::string_view node_text : nodes) {
      Bytes node;
      if (!BuildNode(node_text, &node, error)) return std::nullopt;
      out.insert(out.end(), node.begin(), node.end());
    }
  }
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

}  // namespace hostsim
