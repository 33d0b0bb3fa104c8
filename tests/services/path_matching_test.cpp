// AllNodesOccurIn and DiskPathMatches: pure comparisons of two paths.
#include <gtest/gtest.h>

#include "services/connect.h"
#include "tests/services/connect_fixture.h"

namespace connect_test {
namespace {

// One row for both parameterized suites. The order of a and b matters, because neither function is
// symmetric: the nodes of a are looked for in b, and b may hold more.
struct MatchCase {
  const char *name;
  const char *a;
  const char *b;
  bool expected;
};

// The row name becomes part of the test's name, and GoogleTest accepts only letters, digits and
// underscores there, each name once per suite.
std::string CaseName(const ::testing::TestParamInfo<MatchCase> &info) { return info.param.name; }

class NodesOccur : public ::testing::TestWithParam<MatchCase> {};

TEST_P(NodesOccur, AnswersAsThePairingDoes) {
  // The vectors own the path bytes, so they are named locals that outlive the call below.
  std::vector<uint8_t> a = Path(GetParam().a);
  std::vector<uint8_t> b = Path(GetParam().b);
  // The comparison is with exactly TRUE or FALSE, so some other nonzero BOOLEAN would fail too.
  EXPECT_EQ(AllNodesOccurIn(AsPath(a), AsPath(b)), GetParam().expected ? TRUE : FALSE);
}

// Each node of a needs a partner of its own in b, in whatever order. With USB(1,0) twice in a and
// once in b, the first takes the only partner and the second finds none. Partners agree in length
// as well as content, so \EFI (14 bytes) does not pair with \EFIX (16 bytes). A comma starts a new
// instance, and nodes after it count on neither side.
INSTANTIATE_TEST_SUITE_P(
    Paths, NodesOccur,
    ::testing::Values(
        MatchCase{"ReverseOrderInLongerPath", "Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)",
                  "Sata(0x0,0xFFFF,0x0)/PciRoot(0x0)/Pci(0x1F,0x2)", true},
        MatchCase{"SamePath", "PciRoot(0x0)/Pci(0x1F,0x2)", "PciRoot(0x0)/Pci(0x1F,0x2)", true},
        MatchCase{"RepeatedNodeNeedsTwoPartners", "USB(1,0)/USB(1,0)", "PciRoot(0x0)/USB(1,0)/USB(2,0)", false},
        MatchCase{"RepeatedNodeWithTwoPartners", "USB(1,0)/USB(1,0)", "USB(1,0)/PciRoot(0x0)/USB(1,0)", true},
        MatchCase{"MoreNodesThanB", "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)", "PciRoot(0x0)/Pci(0x1F,0x2)",
                  false},
        MatchCase{"SameKindOtherBytes", "Pci(0x1F,0x2)", "PciRoot(0x0)/Pci(0x1F,0x3)", false},
        MatchCase{"SameStartOtherLength", "\\EFI", "PciRoot(0x0)/\\EFIX", false},
        MatchCase{"EmptyOccursEverywhere", "", "PciRoot(0x0)", true},
        MatchCase{"OnlyFirstInstanceOfA", "USB(1,0),Pci(0x2,0x0)", "USB(1,0)", true},
        MatchCase{"OnlyFirstInstanceOfB", "Pci(0x2,0x0)", "USB(1,0),Pci(0x2,0x0)", false}),
    CaseName);

class DiskPaths : public ::testing::TestWithParam<MatchCase> {};

// The rows below differ from plain node occurrence in two ways: PCI nodes are also paired by
// position, and an empty a does not match.
TEST_P(DiskPaths, MatchAcrossRoutes) {
  std::vector<uint8_t> a = Path(GetParam().a);
  std::vector<uint8_t> b = Path(GetParam().b);
  EXPECT_EQ(DiskPathMatches(AsPath(a), AsPath(b)), GetParam().expected ? TRUE : FALSE);
}

const char kNvmeDisk[] = "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/NVMe(0x1,01-02-03-04-05-06-07-08)";
// The disk's own nodes come first and the partition and file nodes follow, so a match has to
// tolerate extra nodes at the end of b.
const char kNvmeOption[] =
    "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/NVMe(0x1,01-02-03-04-05-06-07-08)/"
    "HD(1,GPT,6E0B9F1A-2C4D-4E5F-8011-223344556601,0x800,0x8000)/\\EFI\\BOOT\\BOOTX64.EFI";

// The first PCI node of a is held against the first of b, the second against the second. With a
// bridge in front, b starts with 0x1C's parent 0x1B, so the pairing fails although 0x1C does occur
// later. Nodes of other kinds between them do not disturb the pairing. Equal PCI nodes are not
// enough, as the differing PciRoot shows, and without PCI nodes in a the occurrence of its nodes
// decides.
INSTANTIATE_TEST_SUITE_P(
    Paths, DiskPaths,
    ::testing::Values(
        MatchCase{"OptionOnThatDisk", kNvmeDisk, kNvmeOption, true},
        MatchCase{"OtherFunctionSameDevice", "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)",
                  "PciRoot(0x0)/Pci(0x1F,0x3)/Sata(0x0,0xFFFF,0x0)/\\EFI", false},
        MatchCase{"ExtraNodesBetweenPciNodesOfB", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)",
                  "PciRoot(0x0)/Ctrl(0x0)/Pci(0x17,0x0)/Ctrl(0x1)/Sata(0x0,0xFFFF,0x0)", true},
        MatchCase{"BridgeInFrontInB", "PciRoot(0x0)/Pci(0x1C,0x0)/NVMe(0x1,01-02-03-04-05-06-07-08)",
                  "PciRoot(0x0)/Pci(0x1B,0x0)/Pci(0x1C,0x0)/NVMe(0x1,01-02-03-04-05-06-07-08)", false},
        MatchCase{"BRunsOutOfPciNodes", kNvmeDisk,
                  "PciRoot(0x0)/Pci(0x1C,0x0)/NVMe(0x1,01-02-03-04-05-06-07-08)", false},
        MatchCase{"PciMatchesButRootDiffers", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)",
                  "PciRoot(0x1)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)", false},
        MatchCase{"NoPciNodeInA", "Sata(0x0,0xFFFF,0x0)", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)", true},
        MatchCase{"EmptyA", "", "PciRoot(0x0)", false}),
    CaseName);

// Each bad path is tried on both sides, since a check of one argument would not cover the other. A
// length of 0 matters most: a walk that trusted it would never advance.
TEST(PathMatching, InvalidOrNullPathsNeverMatch) {
  std::vector<uint8_t> good = Path("PciRoot(0x0)/Pci(0x1F,0x2)");
  // A node of length 0, and an end node of the wrong length.
  std::vector<uint8_t> zero = {0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  // A well-formed PCI node comes first, so the fault shows only once the walk reaches the end
  // node. Its stated 6 bytes are all present, which leaves the length itself as the reason to
  // refuse.
  std::vector<uint8_t> short_end = {0x01, 0x01, 0x06, 0x00, 0x02, 0x1F, 0x7F, 0xFF, 0x06, 0x00, 0x00, 0x00};
  for (EFI_DEVICE_PATH_PROTOCOL *bad :
       {AsPath(zero), AsPath(short_end), static_cast<EFI_DEVICE_PATH_PROTOCOL *>(nullptr)}) {
    EXPECT_FALSE(AllNodesOccurIn(bad, AsPath(good)));
    EXPECT_FALSE(AllNodesOccurIn(AsPath(good), bad));
    EXPECT_FALSE(DiskPathMatches(bad, AsPath(good)));
    EXPECT_FALSE(DiskPathMatches(AsPath(good), bad));
  }
}

TEST(PathMatching, PciNodeTooShortForItsNumbersDoesNotMatch) {
  // A 4-byte PCI node, then the end: no device or function bytes to compare.
  std::vector<uint8_t> short_pci = {0x01, 0x01, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  std::vector<uint8_t> b = Path("PciRoot(0x0)/Pci(0x7F,0xFF)");
  std::vector<uint8_t> same = short_pci;

  EXPECT_FALSE(DiskPathMatches(AsPath(short_pci), AsPath(b)));
  // Even identical bytes do not match here, because there are no PCI numbers to compare.
  EXPECT_FALSE(DiskPathMatches(AsPath(short_pci), AsPath(same)));
  // Node occurrence compares whole nodes without looking at PCI fields, so the same 4-byte node
  // finds its equal.
  EXPECT_TRUE(AllNodesOccurIn(AsPath(short_pci), AsPath(same)));
}

}  // namespace
}  // namespace connect_test
