// The partition short form: HD() options resolved through the "HDDP" cache
// or a full search, the cache's order and bound, damaged values, and the
// node comparison.
#include "tests/devices/devices_fixture.h"

namespace devices_test {
namespace {

const std::string kDiskA = "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0,0,0)";
const std::string kDiskB = "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(1,0,0)";
// The tests add this after a "/" to a device path text, where it becomes the file node at the end
// of the path.
const std::string kFile = "\\EFI\\debian\\grubx64.efi";

class PartitionExpansionTest : public DevicesTest {
 protected:
  // Disk A holds partition GUID 1 with the boot file; disk B holds GUID 2.
  void BootTwoDisks() {
    // Only disk A has a volume, so a boot file can come from nowhere else. Starting the platform
    // does not connect the disks; the tests depend on this to see how much the expansion connects.
    Boot([&](hostsim::Platform &p) {
      AddGptDisk(p, kDiskA, {PartitionGuid(1)}, {TreeWith(kFile, App())});
      AddGptDisk(p, kDiskB, {PartitionGuid(2)});
    });
  }
  // The full path and the short option describe the same partition: HdText gives number 1 the
  // range 0x800,0x800, which is where AddGptDisk places the first partition. If the two drifted
  // apart, the comparisons with the cache would fail.
  std::vector<uint8_t> PartitionA() { return Path(kDiskA + "/" + HdText(1, PartitionGuid(1))); }
  std::vector<uint8_t> Option() { return Path(HdText(1, PartitionGuid(1)) + "/" + kFile); }
  // The partition driver makes one child per partition once a disk is connected. With one
  // partition on each disk, the count is also the number of disks connected so far.
  size_t Partitions() { return P().Get<hostsim::PartitionDriver>().Children().size(); }
};

TEST_F(PartitionExpansionTest, CachedFirstInstanceResolvesWithoutConnectingEverything) {
  BootTwoDisks();
  PutHddp(PartitionA());
  // The counter is read after the cache has been prepared, so any difference at the end comes from
  // the expansion.
  const uint64_t writes = P().Get<hostsim::Variables>().Counters().writes;
  std::string expanded;
  auto file = BootFile(Option(), &expanded);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, App());
  EXPECT_EQ(expanded, Text(PartitionA()) + "/" + kFile);
  // Disk B was never connected, and nothing was dispatched.
  EXPECT_EQ(Partitions(), 1u);
  EXPECT_EQ(DispatchCount(), 0u);
  ASSERT_NE(Hddp(), nullptr);
  // The data is compared byte for byte, not as text, because an untouched cache must be exactly
  // what was stored.
  EXPECT_EQ(Hddp()->data, PartitionA());
  // The winner was first already: the cache is not written.
  EXPECT_EQ(P().Get<hostsim::Variables>().Counters().writes, writes);
}

TEST_F(PartitionExpansionTest, MatchingThirdInstanceMovesToTheFrontOthersKeepTheirOrder) {
  BootTwoDisks();
  // The two other instances name GUIDs 7 and 8, which no disk has. They must be passed over by
  // comparing nodes, and must still be kept in the cache although nothing answers to them.
  std::vector<uint8_t> other1 = Path(kDiskB + "/" + HdText(1, PartitionGuid(7)));
  std::vector<uint8_t> other2 = Path(kDiskB + "/" + HdText(1, PartitionGuid(8)));
  PutHddp(MultiPath({other1, other2, PartitionA()}));
  std::string expanded;
  ASSERT_TRUE(BootFile(Option(), &expanded).has_value());
  EXPECT_EQ(expanded, Text(PartitionA()) + "/" + kFile);
  ASSERT_NE(Hddp(), nullptr);
  // [7, 8, A] becomes [A, 7, 8]: the match moves to the front and the rest shift back by one, so
  // the order keeps showing how recently each was used.
  EXPECT_EQ(Text(Hddp()->data), Text(MultiPath({PartitionA(), other1, other2})));
  EXPECT_EQ(Hddp()->attributes, HDDP_VARIABLE_ATTRIBUTES);
  // A match in any place of the cache is enough to avoid the full search; not just the first
  // instance counts.
  EXPECT_EQ(DispatchCount(), 0u);
}

// A cache an earlier firmware left with runtime access: the rewrite keeps
// those attributes, in one write, so that a power loss at any point keeps
// every instance (a delete and a new write would lose them all at a cut
// between the two). Both rewrites: the reorder and the full search's.
struct OtherAttributesCase {
  const char *name;
  bool cached;  // the option's partition is in the cache (reorder), else a full search
};

class OtherAttributesTest : public PartitionExpansionTest,
                            public ::testing::WithParamInterface<OtherAttributesCase> {
 protected:
  static constexpr uint32_t kOld =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  std::vector<uint8_t> Other() { return Path(kDiskB + "/" + HdText(1, PartitionGuid(7))); }
  void BootWithOldCache() {
    BootTwoDisks();
    std::vector<std::vector<uint8_t>> cache = {Other()};
    if (GetParam().cached) cache.push_back(PartitionA());
    Store().Put(hostsim::VariableRecord{u"HDDP", gHddpVariableGuid, kOld, MultiPath(cache)});
  }
  // Whether the expansion lost power.
  bool ExpandCut(uint64_t k, hostsim::PowerLossPoint point) {
    auto &variables = P().Get<hostsim::Variables>();
    if (k != 0) variables.PowerLossAtNonVolatileWrite(variables.NonVolatileWriteAttempts() + k, point);
    std::string expanded;
    try {
      EXPECT_TRUE(BootFile(Option(), &expanded).has_value());
    } catch (const hostsim::BootEnded &) {
      P().FinishBoot(true);  // as the cold reset that follows a power loss
      return true;
    }
    EXPECT_EQ(expanded, Text(PartitionA()) + "/" + kFile);
    return false;
  }
};

TEST_P(OtherAttributesTest, RewriteKeepsThemAndNoPowerLossCostsAnInstance) {
  BootWithOldCache();
  ASSERT_FALSE(ExpandCut(0, hostsim::PowerLossPoint::BeforeWrite));
  ASSERT_NE(Hddp(), nullptr);
  EXPECT_EQ(Text(Hddp()->data), Text(MultiPath({PartitionA(), Other()})));
  EXPECT_EQ(Hddp()->attributes, kOld);

  const std::string before = Text(MultiPath(GetParam().cached ? std::vector<std::vector<uint8_t>>{Other(), PartitionA()}
                                                              : std::vector<std::vector<uint8_t>>{Other()}));
  const std::string after = Text(MultiPath({PartitionA(), Other()}));
  unsigned cuts = 0;
  for (auto point : {hostsim::PowerLossPoint::BeforeWrite, hostsim::PowerLossPoint::AfterWrite}) {
    for (uint64_t k = 1;; ++k) {
      BootWithOldCache();
      if (!ExpandCut(k, point)) break;
      ++cuts;
      const hostsim::VariableRecord *cache = Hddp();
      ASSERT_NE(cache, nullptr) << "cut at write " << k;
      EXPECT_TRUE(Text(cache->data) == before || Text(cache->data) == after) << "cut at write " << k << ": "
                                                                             << Text(cache->data);
      EXPECT_EQ(cache->attributes, kOld);
    }
  }
  EXPECT_GE(cuts, 2u) << "every rewrite was cut before and after it landed";
}

INSTANTIATE_TEST_SUITE_P(Cases, OtherAttributesTest,
                         ::testing::Values(OtherAttributesCase{"Reorder", true}, OtherAttributesCase{"FullSearch", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PartitionExpansionTest, CacheMissConnectsAllControllersAndWritesTheCache) {
  BootTwoDisks();
  ASSERT_EQ(Hddp(), nullptr);
  std::string expanded;
  auto file = BootFile(Option(), &expanded);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(expanded, Text(PartitionA()) + "/" + kFile);
  EXPECT_EQ(Partitions(), 2u);  // both disks connected
  // With no cached path to connect, the expansion has to make every partition appear before it can
  // compare them, and that includes dispatching drivers. This is the costly route that the cached
  // cases above avoid.
  EXPECT_GE(DispatchCount(), 1u);
  ASSERT_NE(Hddp(), nullptr);
  EXPECT_EQ(Hddp()->data, PartitionA());
  EXPECT_EQ(Hddp()->attributes, HDDP_VARIABLE_ATTRIBUTES);
}

TEST_F(PartitionExpansionTest, ThirteenthPartitionDropsTheLeastRecentlyUsed) {
  BootTwoDisks();
  std::vector<std::vector<uint8_t>> old;
  // The twelve instances differ from one another in their GUID alone, 0x40 to 0x4B, and none has
  // GUID 1, so the option misses the whole cache.
  for (uint8_t i = 0; i < 12; ++i) old.push_back(Path(kDiskB + "/" + HdText(1, PartitionGuid(0x40 + i))));
  PutHddp(MultiPath(old));
  std::string expanded;
  ASSERT_TRUE(BootFile(Option(), &expanded).has_value());
  std::vector<std::vector<uint8_t>> expected = {PartitionA()};
  // The new partition takes the first place and the first eleven old ones follow, 1 + 11 = 12. The
  // instance with GUID 0x4B was last and is the one dropped.
  expected.insert(expected.end(), old.begin(), old.begin() + 11);
  ASSERT_NE(Hddp(), nullptr);
  EXPECT_EQ(Text(Hddp()->data), Text(MultiPath(expected)));
}

TEST_F(PartitionExpansionTest, ExpandPartitionPathGivesTheCachedPartitionAndReordersOnce) {
  BootTwoDisks();
  std::vector<uint8_t> other = Path(kDiskB + "/" + HdText(1, PartitionGuid(9)));
  PutHddp(MultiPath({other, PartitionA()}));
  // The path has no file node, so the result must end at the partition. The pool copy belongs to
  // the PoolPtr, and the call replaces its content with the expanded path.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(PoolPath(Path(HdText(1, PartitionGuid(1)))));
  ExpandPartitionPath(path);
  ASSERT_TRUE(path);
  EXPECT_EQ(Text(path.Get()), Text(PartitionA()));
  path.Reset();
  EXPECT_EQ(Text(Hddp()->data), Text(MultiPath({PartitionA(), other})));
}

struct DamagedCase {
  const char *name;
  std::vector<uint8_t> value;
};

// Every damaged value runs through both tests below, once with an option that can be found and
// once with one that cannot.
class DamagedHddpTest : public PartitionExpansionTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedHddpTest, IsDeletedAndTheSearchGoesOn) {
  BootTwoDisks();
  PutHddp(GetParam().value);
  std::string expanded;
  ASSERT_TRUE(BootFile(Option(), &expanded).has_value());
  EXPECT_EQ(expanded, Text(PartitionA()) + "/" + kFile);
  ASSERT_NE(Hddp(), nullptr);
  // The result must be the same as after a search with no cache at all: one instance, with nothing
  // of the damaged value carried over. Some of these values even begin with the right disk, but a
  // value that fails the check is not used in part.
  EXPECT_EQ(Hddp()->data, PartitionA());
}

TEST_P(DamagedHddpTest, IsDeletedEvenWhenNothingMatches) {
  BootTwoDisks();
  PutHddp(GetParam().value);
  std::string expanded;
  // No disk has GUID 0x77, so the search ends without a partition to store. An empty variable
  // afterwards shows that the deletion stands by itself and is not a side effect of writing a new
  // cache.
  EXPECT_FALSE(BootFile(Path(HdText(1, PartitionGuid(0x77)) + "/" + kFile), &expanded).has_value());
  EXPECT_EQ(Hddp(), nullptr);
}

std::vector<uint8_t> Truncated() {
  std::vector<uint8_t> v = Path(kDiskA + "/" + HdText(1, PartitionGuid(1)));
  // Ten bytes are the 4-byte end node and the last 6 bytes of the hard drive node. That node still
  // announces its full length, which now reaches beyond the value.
  v.resize(v.size() - 10);
  return v;
}
std::vector<uint8_t> ZeroLengthNode() {
  std::vector<uint8_t> v = Path(kDiskA);
  // Bytes 2 and 3 are the length of the first node. A walk that adds a length of zero would stay
  // on the same node for ever.
  v[2] = 0;
  v[3] = 0;
  return v;
}
std::vector<uint8_t> TrailingBytes() {
  std::vector<uint8_t> v = Path(kDiskA + "/" + HdText(1, PartitionGuid(1)));
  // The path itself is whole; the two bytes after its end node make the stored size disagree with
  // the size found by walking the nodes.
  v.push_back(0);
  v.push_back(0);
  return v;
}
std::vector<uint8_t> NoEndNode() {
  std::vector<uint8_t> v = Path(kDiskA + "/" + HdText(1, PartitionGuid(1)));
  // The last four bytes are the end node. Every node left is well formed, so the fault shows only
  // when the walk reaches the end of the data without finding an end.
  v.resize(v.size() - 4);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Values, DamagedHddpTest,
                         ::testing::Values(DamagedCase{"truncated", Truncated()},
                                           DamagedCase{"zero_length_node", ZeroLengthNode()},
                                           DamagedCase{"trailing_bytes", TrailingBytes()},
                                           DamagedCase{"no_end_node", NoEndNode()},
                                           DamagedCase{"one_byte", {0x7F}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A path arrives without its size (its load option checked it against the
// stored length); malformed nodes inside it end the expansion at once.
TEST_F(PartitionExpansionTest, MalformedOptionPathsYieldNothing) {
  BootTwoDisks();
  std::vector<uint8_t> good = Option();
  std::vector<std::vector<uint8_t>> cases;
  std::vector<uint8_t> zero = good;
  // The option starts with the hard drive node, so bytes 2 and 3 are that node's length.
  zero[2] = 0;
  zero[3] = 0;  // HD node of length 0
  cases.push_back(zero);
  std::vector<uint8_t> header_only = good;
  header_only[2] = 3;  // shorter than a node header
  header_only[3] = 0;
  cases.push_back(header_only);
  cases.push_back(Path("Path(4,1,0102030405060708)/" + kFile));  // HD node without its fields
  std::vector<uint8_t> long_end = good;
  // The second byte from the end is the low byte of the end node's length. Four more bytes are
  // added so that the node lies fully inside the buffer and its unusual length is the one thing
  // wrong with it.
  long_end[long_end.size() - 2] = 8;  // an end node of 8 bytes
  long_end.insert(long_end.end(), {0, 0, 0, 0});
  cases.push_back(long_end);
  cases.push_back(Path(kFile));  // a file node and no device
  for (const auto &bytes : cases) {
    std::string expanded;
    EXPECT_FALSE(BootFile(bytes, &expanded).has_value()) << Text(bytes);
  }
  // Nothing is cached and nothing dispatched: these paths have to be turned down before the full
  // search starts. BootFile also checks that a failed call leaves a null path and a size of 0.
  EXPECT_EQ(Hddp(), nullptr);
  EXPECT_EQ(DispatchCount(), 0u);
}

TEST_F(PartitionExpansionTest, ExpandHardDrivePathLeavesTheCallersPath) {
  BootTwoDisks();
  std::vector<uint8_t> option = Option();
  // The input lies in a vector and not in pool memory, so the function must neither free nor
  // replace it. Its result is a new pool block that the caller frees.
  EFI_DEVICE_PATH_PROTOCOL *expanded = ExpandHardDrivePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(option.data()));
  ASSERT_NE(expanded, nullptr);
  EXPECT_EQ(Text(expanded), Text(PartitionA()) + "/" + kFile);
  Free(expanded);
  EXPECT_EQ(option, Option());
  // This path holds a hard drive node too, but behind the PCI and SATA nodes. Just a path that
  // starts with the node is a short form.
  std::vector<uint8_t> not_hd = Path(kDiskA + "/" + HdText(1, PartitionGuid(1)));
  EXPECT_EQ(ExpandHardDrivePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(not_hd.data())), nullptr);
  EXPECT_EQ(ExpandHardDrivePath(nullptr), nullptr);
}

// ---- PartitionNodeMatches ----------------------------------------------------------

struct NodeCase {
  const char *name;
  std::string path;
  std::string node;
  bool matches;
};

// The comparison works on bytes alone, so these cases run without a platform.
class PartitionNodeMatchesTest : public ::testing::TestWithParam<NodeCase> {};

TEST_P(PartitionNodeMatchesTest, ComparesTypesSignatureAndMbrPartitionNumber) {
  std::vector<uint8_t> path = Path(GetParam().path);
  std::vector<uint8_t> node = Path(GetParam().node);
  EXPECT_EQ(PartitionNodeMatches(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                 reinterpret_cast<HARDDRIVE_DEVICE_PATH *>(node.data())),
            GetParam().matches);
}

// The payload in hex: partition number 1, start 0x800 and size 0x800 as little-endian values, 16
// zero signature bytes, then the partition table type 1 and the signature type 0.
const std::string kNoSignature =
    std::string("Path(4,1,") + "01000000" + "0008000000000000" + "0008000000000000" + std::string(32, '0') + "0100)";
const std::string kGuid1 = "1D2C3B4A-5E6F-4A7B-8C9D-AEBFC0D1E201";
const std::string kGuid2 = "1D2C3B4A-5E6F-4A7B-8C9D-AEBFC0D1E202";

// For GPT the GUID alone decides, so number 3 with another range still matches number 1. The MBR
// signature 0x1D2C3B4A in "mbr_against_gpt" equals the first four bytes of the GUID, so comparing
// signature bytes without the types would match wrongly. In the last case the second node would
// match, but the first one already settles it.
INSTANTIATE_TEST_SUITE_P(
    Table, PartitionNodeMatchesTest,
    ::testing::Values(
        NodeCase{"gpt_same_guid_other_number_and_range", kDiskA + "/HD(1,GPT," + kGuid1 + ",0x800,0x800)",
                 "HD(3,GPT," + kGuid1 + ",0x10,0x20)", true},
        NodeCase{"gpt_other_guid", kDiskA + "/HD(1,GPT," + kGuid1 + ",0x800,0x800)",
                 "HD(1,GPT," + kGuid2 + ",0x800,0x800)", false},
        // Every partition of an MBR disk carries the disk's signature: the
        // number tells them apart.
        NodeCase{"mbr_same_signature_other_partition", kDiskA + "/HD(2,MBR,0x12345678,0x1000,0x800)",
                 "HD(1,MBR,0x12345678,0x800,0x800)", false},
        NodeCase{"mbr_same_signature_same_partition_other_range", kDiskA + "/HD(2,MBR,0x12345678,0x1000,0x800)",
                 "HD(2,MBR,0x12345678,0x10,0x20)", true},
        NodeCase{"mbr_other_signature", kDiskA + "/HD(1,MBR,0x12345678,0x800,0x800)",
                 "HD(1,MBR,0x12345679,0x800,0x800)", false},
        NodeCase{"mbr_against_gpt", kDiskA + "/HD(1,GPT," + kGuid1 + ",0x800,0x800)",
                 "HD(1,MBR,0x1D2C3B4A,0x800,0x800)", false},
        // MBR type 1, signature type 0: no signature, never a match, even with itself.
        NodeCase{"no_signature_never_matches", kDiskA + "/" + kNoSignature, kNoSignature, false},
        NodeCase{"no_hard_drive_node", kDiskA, "HD(1,GPT," + kGuid1 + ",0x800,0x800)", false},
        NodeCase{"first_hard_drive_node_decides", kDiskA + "/HD(1,GPT," + kGuid2 + ",0x800,0x800)/HD(1,GPT," + kGuid1 + ",0x800,0x800)",
                 "HD(1,GPT," + kGuid1 + ",0x800,0x800)", false}),
    [](const auto &info) { return std::string(info.param.name); });

// An MBR disk as a partitioning tool leaves it: the disk signature at byte
// 440, primary entries from byte 446 (status, CHS, type, CHS, first LBA,
// count), 0x55AA at byte 510.
std::vector<uint8_t> MbrDiskBytes(uint32_t signature, const std::vector<std::pair<uint32_t, uint32_t>> &partitions,
                                  uint64_t blocks) {
  std::vector<uint8_t> disk(blocks * 512, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) disk[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(440, signature);
  for (size_t i = 0; i < partitions.size(); ++i) {
    // The second entry starts at 446 + 16 = 462, so its first block is written at 470 and its
    // count at 474. Four entries end at byte 509; a fifth would run into the two marker bytes at
    // 510.
    const size_t entry = 446 + 16 * i;
    disk[entry + 4] = 0x0C;  // FAT32 (LBA)
    put32(entry + 8, partitions[i].first);
    put32(entry + 12, partitions[i].second);
  }
  disk[510] = 0x55;
  disk[511] = 0xAA;
  return disk;
}

TEST_F(PartitionExpansionTest, MbrShortFormForPartitionTwoBootsPartitionTwo) {
  const std::vector<uint8_t> one = {'o', 'n', 'e'}, two = {'t', 'w', 'o'};
  Boot([&](hostsim::Platform &p) {
    hostsim::BlockDevice::Config config;
    config.name = kDiskA;
    config.device_path = Path(kDiskA);
    // 6144 is 0x1800, exactly where the second partition ends (0x1000 + 0x800).
    config.blocks = 6144;
    config.contents = MbrDiskBytes(0x12345678, {{0x800, 0x800}, {0x1000, 0x800}}, config.blocks);
    p.Add<hostsim::BlockDevice>(config);
    auto &fs = p.Add<hostsim::FileSystemDriver>();
    // The disk image holds no file systems, so the volumes are attached by partition number. Both
    // have the same file name with different content, which makes the bytes read tell which
    // partition was booted.
    fs.Attach(config.device_path, 1, TreeWith(kFile, one));
    fs.Attach(config.device_path, 2, TreeWith(kFile, two));
  });
  const std::string second = kDiskA + "/HD(2,MBR,0x12345678,0x1000,0x800)";
  // The first pass finds no cache and leaves one behind; the second must reach the same partition
  // through it.
  for (const char *pass : {"full search", "from the cache"}) {
    std::string expanded;
    auto file = BootFile(Path("HD(2,MBR,0x12345678,0x1000,0x800)/" + kFile), &expanded);
    ASSERT_TRUE(file.has_value()) << pass;
    EXPECT_EQ(*file, two) << pass;
    EXPECT_EQ(expanded, Text(Path(second)) + "/" + kFile) << pass;
  }
  // Partition 1 in front of the cache does not stand in for partition 2.
  PutHddp(MultiPath({Path(kDiskA + "/HD(1,MBR,0x12345678,0x800,0x800)"), Path(second)}));
  std::string expanded;
  auto file = BootFile(Path("HD(2,MBR,0x12345678,0x1000,0x800)/" + kFile), &expanded);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, two);
  // Asking for partition 1 straight after partition 2 checks the other direction: the cache now
  // holds both with the same signature, and the one used last must not win.
  file = BootFile(Path("HD(1,MBR,0x12345678,0x800,0x800)/" + kFile), &expanded);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, one);
}

TEST(PartitionNodeMatches, InvalidArgumentsNeverMatch) {
  std::vector<uint8_t> node = Path("HD(1,GPT," + kGuid1 + ",0x800,0x800)");
  std::vector<uint8_t> path = Path(kDiskA + "/HD(1,GPT," + kGuid1 + ",0x800,0x800)");
  auto *hd = reinterpret_cast<HARDDRIVE_DEVICE_PATH *>(node.data());
  // The valid pair has to match first; otherwise the refusals below would prove nothing.
  EXPECT_TRUE(PartitionNodeMatches(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), hd));
  EXPECT_FALSE(PartitionNodeMatches(nullptr, hd));
  EXPECT_FALSE(PartitionNodeMatches(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr));
  std::vector<uint8_t> broken = path;
  // The rest of the path still holds the matching node, so the refusal comes from the bad length
  // in front of it.
  broken[2] = 2;  // first node shorter than its header
  EXPECT_FALSE(PartitionNodeMatches(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(broken.data()), hd));
}

}  // namespace
}  // namespace devices_test
