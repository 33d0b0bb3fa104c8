// The option index: candidates for a key in ascending record order, keys
// that collide in a bucket kept apart, and without memory every record a
// candidate; the path keys.
#include <gtest/gtest.h>

#include <vector>

#include "boot_manager/option_index.h"
#include "tests/boot_manager/option_fixture.h"

namespace option_test {
namespace {

class OptionIndexTest : public OptionTest {
 protected:
  std::vector<UINTN> Candidates(const OptionIndex &index, UINT64 key) {
    std::vector<UINTN> out;
    for (UINTN i = index.First(key); i < index.End(); i = index.Next(i, key)) out.push_back(i);
    return out;
  }
};

TEST_F(OptionIndexTest, CandidatesComeInRecordOrderAndOtherKeysStayApart) {
  Boot();
  // Keys 1 and 1 + 64 share a bucket of a 64-bucket table (32 records).
  std::vector<UINT64> keys(32, 7);
  keys[3] = 1;
  keys[9] = 65;
  keys[20] = 1;
  keys[31] = 1;
  OptionIndex index;
  index.Build(keys.size(), [&](UINTN i) { return keys[i]; });
  EXPECT_EQ(Candidates(index, 1), (std::vector<UINTN>{3, 20, 31}));
  EXPECT_EQ(Candidates(index, 65), (std::vector<UINTN>{9}));
  EXPECT_EQ(Candidates(index, 2), std::vector<UINTN>{});
  EXPECT_EQ(Candidates(index, 7).size(), 28u);

  // Without memory every record is a candidate: callers that compare each
  // candidate in full find the same first match.
  PoolModel().FailAllocation(1);
  OptionIndex unindexed;
  unindexed.Build(keys.size(), [&](UINTN i) { return keys[i]; });
  std::vector<UINTN> all;
  for (UINTN i = 0; i < keys.size(); ++i) all.push_back(i);
  EXPECT_EQ(Candidates(unindexed, 1), all);

  OptionIndex empty;
  empty.Build(0, [&](UINTN i) { return keys[i]; });
  EXPECT_EQ(Candidates(empty, 1), std::vector<UINTN>{});
}

TEST_F(OptionIndexTest, PathKeysFollowTheBytesAndTheLastNode) {
  Boot();
  const Bytes disk0 = DiskPath(0), disk1 = DiskPath(1);
  auto path = [](const Bytes &b) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(b.data()); };
  EXPECT_EQ(PathKey(path(disk0)), PathKey(path(Bytes(disk0))));
  EXPECT_NE(PathKey(path(disk0)), PathKey(path(disk1)));
  EXPECT_EQ(PathKey(nullptr), 0u);
  // The last node before the end: the SATA node of each disk.
  Bytes sata0 = SataNode(0);
  EXPECT_EQ(LastNodeKey(path(disk0)), NodeKey(path(sata0)));
  EXPECT_EQ(LastNodeKey(path(EndNode())), 0u);
  Bytes broken = disk0;
  broken[2] = 1;  // a node shorter than its header
  EXPECT_EQ(PathKey(path(broken)), 0u);
  EXPECT_EQ(LastNodeKey(path(broken)), 0u);
}

}  // namespace
}  // namespace option_test
