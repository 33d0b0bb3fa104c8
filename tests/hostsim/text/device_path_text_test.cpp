/*
 * Checks the conversion between binary device paths and their text form in both directions.
 * FromHex turns the readable hex of the tables into bytes, WithEnd closes a single node into a
 * whole path, and TextOf prints a path from a block of exactly its size. One table pins the text
 * and the bytes of single nodes; the other tests cover whole paths, alternative spellings, refused
 * text, nodes that only the generic Path() form can carry, and damaged buffers. Text and bytes are
 * compared exactly, so a change in the printer's format shows up here even when parser and printer
 * still agree with each other.
 */
#include "hostsim/text/device_path_text.h"
#include "tests/common/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace hostsim {
namespace {

// Spaces only group the digits for the reader and are dropped before pairing, so "0201 0C" gives
// 02 01 0C. Pairs may therefore straddle a space.
Bytes FromHex(const std::string &hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  // The bound i + 1 makes the loop take whole pairs, so a single digit left at the end is dropped
  // rather than read as a byte. A pair that does not start with a hex digit makes stoul throw,
  // which fails the test using it.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The node that ends a whole path: type 0x7F, subtype 0xFF and the length 4 in little-endian
// order. Subtype 0x01 in its place ends just one instance of a path with several.
const Bytes kEnd = {0x7F, 0xFF, 0x04, 0x00};

// Takes its argument by value, so the caller's node stays without an end node and can still be
// used alone.
Bytes WithEnd(Bytes b) {
  b.insert(b.end(), kEnd.begin(), kEnd.end());
  return b;
}

// The text of exactly `bytes.size()` bytes held in a heap block of that size,
// so that AddressSanitizer sees any read past the end.
std::string TextOf(const Bytes &bytes) {
  // A vector may own more memory than it has elements, and a read into that spare room could go
  // unnoticed; the exact block leaves none. Empty input still gets a one-byte block, passed on
  // with size 0.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() == 0 ? 1 : bytes.size()]);
  // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
  // zero bytes, hence the check.
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  return DevicePathToText(exact.get(), bytes.size());
}

// The guid 8BE4DF61-93CA-11D2-AA0D-00E098032B8C as stored.
const std::string kGuidHex = "61DFE48B CA93 D211 AA0D00E098032B8C";
// The first three fields are stored little-endian, the last eight bytes in reading order: 61DFE48B
// is printed as 8BE4DF61, CA93 as 93CA and D211 as 11D2, while AA0D00E098032B8C keeps its order.
const std::string kGuid = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";

// One row of the table below. The hex starts with the four-byte node header (type, subtype, 16-bit
// little-endian length) and has no end node; the tests add that. The text must be the form the
// printer chooses, not just one the parser accepts, because it is compared in both directions.
struct NodeCase {
  std::string text;  // canonical display text of one node
  std::string hex;   // its bytes
};

// Every node kind the system prints, with its exact binary layout.
const NodeCase kNodes[] = {
    {"PciRoot(0x0)", "02010C00 D041030A 00000000"},
    {"PcieRoot(0x1)", "02010C00 D041080A 01000000"},
    {"Acpi(PNP0303,0x0)", "02010C00 D0410303 00000000"},
    {"Acpi(PNP0501,0x1)", "02010C00 D0410105 01000000"},
    {"Acpi(0xA5A5,0x2)", "02010C00 A5A50000 02000000"},  // not an EISA identifier
    {"AcpiAdr(0x80013400)", "02030800 00340180"},
    {"AcpiAdr(0x80010100,0x80010200)", "02030C00 00010180 00020180"},
    {"Pci(0x14,0x0)", "01010600 0014"},
    {"Pci(0x1F,0x6)", "01010600 061F"},
    {"Ctrl(0x0)", "01050800 00000000"},
    {"MemoryMapped(0xB,0xFED00000,0xFED003FF)", "01031800 0B000000 0000D0FE00000000 FF03D0FE00000000"},
    {"VenHw(" + kGuid + ")", "01041400" + kGuidHex},
    {"VenHw(" + kGuid + ",0102AB)", "01041700" + kGuidHex + "0102AB"},
    {"VenMsg(" + kGuid + ",00)", "030A1500" + kGuidHex + "00"},
    {"VenPcAnsi()", "030A1400 5347C1E0 BEF9 D211 9A0C0090273FC14D"},
    {"VenVt100()", "030A1400 6560A6DF 19B4 D311 9A2D0090273FC14D"},
    {"VenVt100Plus()", "030A1400 0BC7AE7B E057 764C 8E872F9E28088343"},
    {"VenUtf8()", "030A1400 D6A015AD EC8B CF4A A073D01DE77E2D88"},
    {"Ata(Primary,Master,0x0)", "03010800 00 00 0000"},
    {"Ata(Secondary,Slave,0x1)", "03010800 01 01 0100"},
    {"Scsi(0x2,0x3)", "03020800 0200 0300"},
    {"USB(11,0)", "03050600 0B00"},
    {"USB(15,1)", "03050600 0F01"},
    {"UsbClass(0x8086,0x1234,0x8,0x6,0x50)", "030F0B00 8680 3412 08 06 50"},
    {"UsbWwid(0x8086,0x1234,0x0,\"AB1\")", "03101000 0000 8680 3412 4100 4200 3100"},
    {"Sata(0x0,0xFFFF,0x0)", "03120A00 0000 FFFF 0000"},
    {"NVMe(0x1,01-02-03-04-05-06-07-08)", "03171000 01000000 0102030405060708"},
    {"Scsi(0x0,0x0)", "03020800 0000 0000"},
    {"Uart(115200,8,N,1)", "030E1300 00000000 00C2010000000000 08 01 01"},
    {"Uart(DEFAULT,DEFAULT,D,D)", "030E1300 00000000 0000000000000000 00 00 00"},
    {"Uart(9600,7,E,1.5)", "030E1300 00000000 8025000000000000 07 02 02"},
    {"MAC(001122334455,0x1)", "030B2500 001122334455" + std::string(52, '0') + "01"},
    {"IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.255.0)",
     "030C1B00 C0A80002 C0A80001 0000 0000 0600 01 C0A800FE FFFFFF00"},
    {"IPv4(10.0.0.1:69,UDP,DHCP,10.0.0.2:1024,0.0.0.0,0.0.0.0)",
     "030C1B00 0A000002 0A000001 0004 4500 1100 00 00000000 00000000"},
    {"IPv6(fe80::1,TCP,Static,fe80::2,64,::)",
     "030D3C00 FE800000000000000000000000000002 FE800000000000000000000000000001 0000 0000 0600 00 40"
     "00000000000000000000000000000000"},
    {"Uri(http://192.168.0.1/boot.efi)", "03181F00 687474703A2F2F3139322E3136382E302E312F626F6F742E656669"},
    {"HD(1,GPT," + kGuid + ",0x800,0x100000)",
     "04012A00 01000000 0008000000000000 0000100000000000" + kGuidHex + "02 02"},
    {"HD(2,MBR,0x12345678,0x3F,0x1000)",
     "04012A00 02000000 3F00000000000000 0010000000000000 78563412 000000000000000000000000 01 01"},
    {"CDROM(0x0,0x1A4,0x2000)", "04021800 00000000 A401000000000000 0020000000000000"},
    {"\\EFI\\BOOT\\BOOTX64.EFI",
     "04043000 5C00 4500 4600 4900 5C00 4200 4F00 4F00 5400 5C00 4200 4F00 4F00 5400 5800 3600 3400 2E00 4500 4600 "
     "4900 0000"},
    {"VenMedia(" + kGuid + ")", "04031400" + kGuidHex},
    {"FvFile(" + kGuid + ")", "04061400" + kGuidHex},
    {"Fv(" + kGuid + ")", "04071400" + kGuidHex},
    {"BBS(HD,\"SATA Disk\",0x0)", "05011200 0200 0000 5341544120446973 6B 00"},
    {"BBS(Network,\"a/b,(c)\",0x0)", "05011000 0600 0000 612F622C28632900"},
    {"BBS(0x80,\"x\",0x1)", "05010A00 8000 0100 7800"},
    {"Path(1,6,0102)", "01060600 0102"},  // a hardware subtype without a name
    {"Path(9,1)", "09010400"},            // an unknown type
    {"Path(2,1,D041030A0000000000)", "02010D00 D041030A0000000000"},  // an ACPI node one byte too long
    {"Path(1,1,00)", "01010500 00"},      // a PCI node one byte short
    {"Path(4,4,0000)", "04040600 0000"},  // an empty file name
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NodeCase. A failing case is then shown by its text instead of a dump of the struct's bytes.
void PrintTo(const NodeCase &c, std::ostream *os) { *os << c.text; }

// Needs no state of its own; it just carries the row under test to the test body.
class NodeText : public testing::TestWithParam<NodeCase> {};

TEST_P(NodeText, PrintsAndParsesTheExactBytes) {
  const NodeCase &c = GetParam();
  Bytes node = FromHex(c.hex);
  // Guards the table itself: bytes 2 and 3 hold the length, so 0C 00 must go with a row of 12
  // bytes. A mistyped row stops here instead of looking like a fault of the printer.
  ASSERT_EQ(node.size(), static_cast<size_t>(node[2] | node[3] << 8)) << "table entry's own length field";
  // The node is printed alone first, then as a path with its end node. Both give the same text,
  // since the end node adds nothing to it.
  EXPECT_EQ(DevicePathNodeToText(node.data(), node.size()), c.text);
  EXPECT_EQ(TextOf(WithEnd(node)), c.text);
  std::string error;
  auto parsed = DevicePathFromText(c.text, &error);
  ASSERT_TRUE(parsed.has_value()) << error;
  // The parser returns a whole path, so the end node is expected even though the text does not
  // mention it.
  EXPECT_EQ(*parsed, WithEnd(node));
}

// Without a name generator the cases are numbered by their position in kNodes, so a row inserted
// in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(AllKinds, NodeText, testing::ValuesIn(kNodes));

// Paths the system uses, whole: they read back as the same text.
TEST(DevicePathText, PathsTheSystemUsesRoundTrip) {
  // A slash separates nodes and a comma outside parentheses separates instances. The last two
  // entries are the smallest paths: "" is an end node alone, and "," is an end-instance node
  // followed by the end node.
  const std::string paths[] = {
      "PciRoot(0x0)/Pci(0x14,0x0)/USB(11,0)",
      "PciRoot(0x0)/Pci(0x14,0x0)/USB(15,1)/UsbClass(0x8086,0x1234,0x8,0x6,0x50)",
      "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT," + kGuid + ",0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI",
      "PciRoot(0x0)/Pci(0x1D,0x0)/Pci(0x0,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)/HD(2,MBR,0x12345678,0x3F,0x1000)",
      "Fv(" + kGuid + ")/FvFile(9D8243E8-8381-453D-ACEB-C350EE7757CA)",
      "PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x0),PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,0x1)",
      "PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0501,0x0)/Uart(115200,8,N,1)/VenPcAnsi()",
      "PciRoot(0x0)/Pci(0x16,0x3)/Uart(115200,8,N,1)/VenVt100Plus()",
      "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80013400)",
      "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/MAC(001122334455,0x1)/IPv4(0.0.0.0,0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)",
      "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/MAC(001122334455,0x1)/IPv6(::,0,Static,::,0,::)/Uri(http://x/y.efi)",
      "BBS(HD,\"P0: SAMSUNG SSD\",0x0)",
      "BBS(CDROM,\"\",0x0)",
      "MemoryMapped(0xB,0xFF000000,0xFFFFFFFF)/FvFile(" + kGuid + ")",
      "PciRoot(0x0)/Pci(0x1F,0x2)/Ata(Primary,Master,0x0)/CDROM(0x0,0x1A4,0x2000)",
      "PciRoot(0x0)/Pci(0x1F,0x2)/Scsi(0x0,0x0)/Ctrl(0x0)",
      "VenHw(" + kGuid + ",00112233)/\\EFI/\\BOOT/\\BOOTX64.EFI",  // one file path node per part
      "PciRoot(0x0)/Pci(0x14,0x0)/USB(3,0)/UsbWwid(0x781,0x5567,0x0,\"4C530001\")",
      "",   // the empty path
      ",",  // two empty instances
  };
  for (const std::string &text : paths) {
    std::string error;
    auto bytes = DevicePathFromText(text, &error);
    ASSERT_TRUE(bytes.has_value()) << text << ": " << error;
    // Text is the start and the end of this trip, so it proves that nothing is lost or respelled
    // on the way. The byte layout of the nodes is pinned by the table test above.
    EXPECT_EQ(TextOf(*bytes), text);
  }
}

// The comma becomes a node 7F 01 04 00 between the instances, and 7F FF 04 00 appears just once,
// at the very end. A null error pointer is accepted by the parser.
TEST(DevicePathText, InstancesAreSeparatedByEndInstanceNodes) {
  auto bytes = DevicePathFromText("PciRoot(0x0),PciRoot(0x1)", nullptr);
  ASSERT_TRUE(bytes.has_value());
  Bytes expected = FromHex("02010C00 D041030A 00000000 7F010400 02010C00 D041030A 01000000 7FFF0400");
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(*DevicePathFromText("", nullptr), kEnd);
}

TEST(DevicePathText, ShortcutAndGenericFormsParseToTheSameNodes) {
  // Left is an accepted spelling, right the one the printer produces. Numbers may be decimal or
  // hex (20 is 0x14, 0x1C200 is 115200), names may be given as numbers, and left-out IP arguments
  // get defaults: DHCP for IPv4, Static for IPv6. File() keeps slashes and commas inside one node;
  // such a name has no bare spelling, so it prints as Path(4,4,...).
  const std::pair<std::string, std::string> same[] = {
      {"Acpi(PNP0A03,0x0)", "PciRoot(0x0)"},
      {"Pci(20,0)", "Pci(0x14,0x0)"},
      {"USB(0xB,0x0)", "USB(11,0)"},
      {"VenMsg(E0C14753-F9BE-11D2-9A0C-0090273FC14D)", "VenPcAnsi()"},
      {"Path(1,1,0014)", "Pci(0x14,0x0)"},
      {"Path(0x3,0x5,0B00)", "USB(11,0)"},
      {"Ata(0,1,0x0)", "Ata(Primary,Slave,0x0)"},
      {"Uart(0x1C200,8,0x1,0x1)", "Uart(115200,8,N,1)"},
      {"IPv4(192.168.0.1)", "IPv4(192.168.0.1,0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {"HD(1,GPT,{" + std::string("8BE4DF61-93CA-11D2-AA0D-00E098032B8C") + "},0x800,0x100000)",
       "HD(1,GPT,8BE4DF61-93CA-11D2-AA0D-00E098032B8C,0x800,0x100000)"},
      {"MAC(0011223344550000,0x1)", "MAC(001122334455,0x1)"},
      {"IPv6(0:0:0:0:0:0:0:1)", "IPv6(::1,0,Static,::,0,::)"},
      {"Pci(0x000000000000000014,0x0)", "Pci(0x14,0x0)"},
      {"Sata(0,65535,0)/File(\\EFI\\BOOT\\BOOTX64.EFI)", "Sata(0x0,0xFFFF,0x0)/\\EFI\\BOOT\\BOOTX64.EFI"},
      {"File(\\a/b,c)", "Path(4,4,5C0061002F0062002C0063000000)"},
  };
  for (const auto &[input, canonical] : same) {
    std::string error;
    auto a = DevicePathFromText(input, &error);
    ASSERT_TRUE(a.has_value()) << input << ": " << error;
    auto b = DevicePathFromText(canonical, &error);
    ASSERT_TRUE(b.has_value()) << canonical << ": " << error;
    // Two separate claims: both spellings give the same bytes, and those bytes print as the
    // right-hand spelling. The first alone would not show which spelling the printer prefers.
    EXPECT_EQ(*a, *b) << input;
    EXPECT_EQ(TextOf(*a), canonical) << input;
  }
}

TEST(DevicePathText, BadTextNamesTheNodeAndWhatIsWrong) {
  // The second string is searched for anywhere in the error, so it may be a fragment, such as just
  // the argument number. The rows cover wrong counts, values too wide for their field (0x100 for a
  // byte, nine hex digits for a 32-bit MBR signature), blanks inside arguments, nesting, and file
  // names that are not valid UTF-8 or contain quotes.
  const std::pair<std::string, std::string> bad[] = {
      {"PciRoot(0x0)/Foo(1)", "node 'Foo(1)': unknown node name 'Foo'"},
      {"Pci(0x14)", "node 'Pci(0x14)': Pci takes 2 arguments, got 1"},
      {"Pci(0x100,0x0)", "Pci argument 1 '0x100' is not a number up to 0xFF"},
      {"Pci(0x14, 0x0)", "argument 2 ' 0x0' is not a number"},
      {"Pci(0x1G,0x0)", "argument 1 '0x1G' is not a number"},
      {"Pci(-1,0x0)", "argument 1 '-1' is not a number"},
      {"USB(11,0)/", "node '': empty node"},
      {"PciRoot(0x0)//Pci(0x1,0x0)", "empty node"},
      {"Pci(0x1,0x0", "unbalanced parentheses or quotes"},
      {"Pci(0x1,0x0))", "unbalanced parentheses or quotes"},
      {"Pci(0x1)(0x0)", "node 'Pci(0x1)(0x0)': unbalanced"},
      {"1Pci(0x1,0x0)", "not of the form Name(arguments)"},
      {"Pci(0x1,0x0)x", "not of the form Name(arguments)"},
      {"HD(1,XYZ,0,0x0,0x0)", "HD argument 2 'XYZ' is not GPT or MBR"},
      {"HD(1,GPT,0x1234,0x0,0x0)", "HD argument 3 '0x1234' is not a GUID"},
      {"HD(1,MBR,0x123456789,0x0,0x0)", "HD argument 3"},
      {"Fv(8BE4DF61-93CA-11D2-AA0D-00E098032B8)", "Fv argument 1"},
      {"Uart(115200,8,X,1)", "Uart argument 3 'X' is not a name or a number"},
      {"Uart(115200,8,N,3)", "Uart argument 4 '3'"},
      {"BBS(HD,noquote,0x0)", "BBS argument 2 'noquote' is not a quoted string"},
      {"BBS(HD,\"unterminated,0x0)", "unbalanced"},
      {"UsbWwid(0x1,0x2,0x3,\"caf\xc3\xa9\")", "UsbWwid argument 4"},
      {"NVMe(0x1,01-02-03)", "NVMe argument 2 '01-02-03' is not an EUI-64"},
      {"MAC(00112233445,0x1)", "MAC argument 1"},
      {"IPv4(1.2.3)", "IPv4 argument 1"},
      {"IPv4(1.2.3.4,TCP,Static,1.2.3.5,1.2.3.6:80,0.0.0.0)", "IPv4 argument 5"},
      {"VenHw(" + kGuid + ",ABC)", "VenHw argument 2 'ABC' is not hex bytes"},
      {"VenPcAnsi(00)", "VenPcAnsi takes 0 arguments, got 1"},
      {"Path(127,255)", "end nodes are written as ','"},
      {"Path(127,1,00)", "end nodes are written as ','"},
      {"Path(256,1)", "argument 1 '256'"},
      {"\\EFI\\caf\xff", "not a valid file path"},
      {"\\EFI\\\"x\"", "not a valid file path"},
      {"File()", "node 'File()': not a valid file path"},
  };
  for (const auto &[text, message] : bad) {
    std::string error;
    // One bad node refuses the whole text; no path is returned for the good nodes before it, as
    // with PciRoot(0x0)/Foo(1).
    EXPECT_FALSE(DevicePathFromText(text, &error).has_value()) << text;
    EXPECT_NE(error.find(message), std::string::npos) << text << " gave: " << error;
    // Parsed again without an error string, because the failure path must not write through a null
    // pointer.
    EXPECT_FALSE(DevicePathFromText(text, nullptr).has_value()) << text;
  }
}

TEST(DevicePathText, NodesThatCannotBeNamedExactlyFallBackToTheGenericForm) {
  // A serial number with a quote, a URI with a space, a BBS string with no
  // NUL, a GPT signature with an MBR disk type: the named form would lose or
  // change bytes.
  const char *cases[] = {
      "03100C00 0000 8680 3412 2200",         // UsbWwid serial "\""
      "03180600 6120",                        // Uri "a "
      "05010900 0200 0000 41",                // BBS "A" without its NUL
      "04012A00 01000000 0008000000000000 0000100000000000 61DFE48BCA93D211AA0D00E098032B8C 01 02",
      "04012A00 01000000 0000000000000000 0000000000000000 78563412 010000000000000000000000 01 01",
      "030E1300 01000000 00C2010000000000 08 01 01",  // Uart with its reserved word set
      "03050700 0B0000",                              // USB node one byte long
      "04040800 2F00 0000",                           // a file name "/"
      "04040700 410000",                              // file path of odd length
  };
  // Each hex string is one node without its end node. The USB node 03050700 0B0000, for instance,
  // has three data bytes where USB(port,interface) accounts for two, so it can only be kept as
  // type, subtype and raw data.
  for (const char *hex : cases) {
    Bytes node = FromHex(hex);
    std::string text = TextOf(WithEnd(node));
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // "Path(".
    EXPECT_EQ(text.rfind("Path(", 0), 0u) << hex << " gave " << text;
    auto back = DevicePathFromText(text, nullptr);
    ASSERT_TRUE(back.has_value()) << text;
    // This is the reason for the fallback: the odd bytes have to survive the trip, which the named
    // form could not promise.
    EXPECT_EQ(*back, WithEnd(node)) << text;
  }
}

TEST(DevicePathText, FilePathsCarryNonAsciiCharactersAsUtf8) {
  // Names are stored as 16-bit little-endian units, so E9 00 is U+00E9, and its UTF-8 form is the
  // two bytes C3 A9. The length 0A covers the header, two characters and the terminating NUL.
  Bytes node = FromHex("04040A00 5C00 E900 0000");  // "\é"
  std::string text = TextOf(WithEnd(node));
  EXPECT_EQ(text, "\\\xc3\xa9");
  EXPECT_EQ(*DevicePathFromText(text, nullptr), WithEnd(node));
}

// The hex is a whole buffer here, with an end node only where the case wants one, unlike the
// single nodes of NodeCase.
struct InvalidCase {
  const char *name;
  std::string hex;
  std::string text;
};

// Offsets in the marker count bytes from the start of the buffer. The root node is 12 bytes long,
// so a bad node behind it is at 12, and behind a further end-instance node at 16. The separator is
// already printed by then: a slash after a node, a comma after an instance. A length below 4 has
// to stop the walk, since a length of 0 would never move it forward.
TEST(DevicePathText, InvalidPathsPrintTheValidPrefixAndAMarkerWithoutOverreading) {
  const std::string root = "02010C00 D041030A 00000000";
  const InvalidCase cases[] = {
      {"empty buffer", "", "<invalid node at offset 0>"},
      {"header cut short", "0201", "<invalid node at offset 0>"},
      {"zero-length node", root + "01010000 0014", "PciRoot(0x0)/<invalid node at offset 12>"},
      {"length below the header", root + "01010300 0014", "PciRoot(0x0)/<invalid node at offset 12>"},
      {"length past the buffer", root + "01012000 0014", "PciRoot(0x0)/<invalid node at offset 12>"},
      {"end node of length 5", root + "7FFF0500 00", "PciRoot(0x0)/<invalid node at offset 12>"},
      {"end-instance node of length 8", root + "7F010800 00000000 7FFF0400",
       "PciRoot(0x0)/<invalid node at offset 12>"},
      {"no end node", root, "PciRoot(0x0)/<invalid node at offset 12>"},
      {"no end node after an instance", root + "7F010400", "PciRoot(0x0),<invalid node at offset 16>"},
      {"half an end node", root + "7FFF04", "PciRoot(0x0)/<invalid node at offset 12>"},
  };
  for (const InvalidCase &c : cases) EXPECT_EQ(TextOf(FromHex(c.hex)), c.text) << c.name;
  // A null pointer gives the marker at offset 0 whatever size is claimed with it.
  EXPECT_EQ(DevicePathToText(nullptr, 100), "<invalid node at offset 0>");
  // The node printer checks its own header against what may be read.
  Bytes pci = FromHex("01010600 0014");
  // The node says it is 6 bytes long. With 5 readable bytes its data is cut short, and with 3 not
  // even the four-byte header is complete.
  EXPECT_EQ(DevicePathNodeToText(pci.data(), 5), "<invalid node at offset 0>");
  EXPECT_EQ(DevicePathNodeToText(pci.data(), 3), "<invalid node at offset 0>");
}

// The size given is an upper limit, not the length of the path: the two FF bytes behind the end
// node are neither printed nor reported as invalid.
TEST(DevicePathText, ReadsStopAtTheEndNodeEvenWhenMoreBytesFollow) {
  Bytes bytes = FromHex("01010600 0014 7FFF0400 FFFF");  // trailing garbage after the end
  EXPECT_EQ(TextOf(bytes), "Pci(0x14,0x0)");
}

}  // namespace
}  // namespace hostsim
