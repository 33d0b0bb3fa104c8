/*
 * Checks the pool helpers for allocation, growth and release against the simulated platform's
 * pool. Each test calls a helper and then asks firmware_ what the pool holds: whether a block is
 * live, its size and type, and how many allocations were made. Tests free what they allocate,
 * because the fixture's TearDown fails a test that leaves a block live or causes a platform
 * defect. Refusals are provoked by arming FailAllocation just before the call under test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/support_fixture.h"
#include "support/pool.h"

namespace {

using PoolTest = SupportTest;

// An empty range gives true, so callers pass the exact number of bytes they mean to check.
bool AllBytesAre(const void *block, size_t size, unsigned char value) {
  const unsigned char *p = static_cast<const unsigned char *>(block);
  for (size_t i = 0; i < size; ++i)
    if (p[i] != value) return false;
  return true;
}

TEST_F(PoolTest, AllocGivesBootServicesDataOfTheSize) {
  void *block = PoolAlloc(24);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(firmware_.IsLive(block));
  EXPECT_EQ(firmware_.BlockSize(block), 24u);
  EXPECT_EQ(firmware_.BlockType(block), UINT32{EfiBootServicesData});
  PoolFree(block);
  EXPECT_FALSE(firmware_.IsLive(block));
}

TEST_F(PoolTest, AllocZeroedClearsThePoison) {
  void *block = PoolAllocZeroed(40);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AllBytesAre(block, 40, 0));
  PoolFree(block);
}

TEST_F(PoolTest, AllocCopyHoldsTheSourceBytes) {
  const unsigned char source[] = {1, 2, 3, 4, 5, 6};
  // The size comes first and is smaller than the source: 4 of the 6 bytes are copied, and the
  // block is 4 bytes long.
  void *block = PoolAllocCopy(4, source);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(firmware_.BlockSize(block), 4u);
  EXPECT_EQ(std::memcmp(block, source, 4), 0);
  PoolFree(block);
}

TEST_F(PoolTest, AllocCopyOfNullSourceAllocatesNothing) {
  EXPECT_EQ(PoolAllocCopy(8, nullptr), nullptr);
  // The count is of allocations made since the fixture's baseline, not of live blocks, so a block
  // allocated and freed again would show up here too.
  EXPECT_EQ(firmware_.Allocations(), 0u);
}

TEST_F(PoolTest, EveryAllocatorGivesNullWhenThePoolRefuses) {
  const unsigned char source[4] = {};
  // Lambdas without captures convert to plain function pointers, which lets helpers with different
  // parameters share one loop. Only the copying one uses its argument.
  void *(*const allocators[])(const void *) = {
      [](const void *) { return PoolAlloc(8); },
      [](const void *) { return PoolAllocZeroed(8); },
      [](const void *s) { return PoolAllocCopy(4, s); },
      [](const void *) { return PoolGrow(0, 8, nullptr); },
  };
  for (auto allocate : allocators) {
    // Armed again in each round, because a count of 1 means just the next allocation.
    firmware_.FailAllocation(1);
    EXPECT_EQ(allocate(source), nullptr);
    EXPECT_EQ(firmware_.LiveBlocks(), 0u);
  }
}

TEST_F(PoolTest, GrowKeepsThePrefixZeroFillsTheRestAndFreesTheOld) {
  unsigned char *old_block = static_cast<unsigned char *>(PoolAlloc(4));
  ASSERT_NE(old_block, nullptr);
  std::memcpy(old_block, "\x11\x22\x33\x44", 4);
  unsigned char *grown = static_cast<unsigned char *>(PoolGrow(4, 10, old_block));
  ASSERT_NE(grown, nullptr);
  // The old address is dead while the grown block is live, so growing moves the data to a new
  // block and the old pointer must not be used again.
  EXPECT_FALSE(firmware_.IsLive(old_block));
  EXPECT_EQ(firmware_.BlockSize(grown), 10u);
  EXPECT_EQ(std::memcmp(grown, "\x11\x22\x33\x44", 4), 0);
  // Growing from 4 to 10 bytes leaves bytes 4 to 9, six in all, to be cleared.
  EXPECT_TRUE(AllBytesAre(grown + 4, 6, 0));
  PoolFree(grown);
}

TEST_F(PoolTest, GrowToASmallerSizeCopiesOnlyTheNewSize) {
  unsigned char *old_block = static_cast<unsigned char *>(PoolAllocCopy(6, "abcdef"));
  ASSERT_NE(old_block, nullptr);
  // The copy length is the smaller of the two sizes, here 3 of 6. Copying the old size would run
  // past the end of the new block.
  unsigned char *shrunk = static_cast<unsigned char *>(PoolGrow(6, 3, old_block));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(firmware_.BlockSize(shrunk), 3u);
  EXPECT_EQ(std::memcmp(shrunk, "abc", 3), 0);
  EXPECT_EQ(firmware_.LiveBlocks(), 1u);
  PoolFree(shrunk);
}

TEST_F(PoolTest, GrowWithoutAnOldBlockGivesAZeroBlock) {
  // The old size of 16 counts for nothing when there is no old block: nothing is copied and all 8
  // bytes are zero.
  void *block = PoolGrow(16, 8, nullptr);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AllBytesAre(block, 8, 0));
  PoolFree(block);
}

TEST_F(PoolTest, FailedGrowLeavesTheOldBlockLiveAndIntact) {
  void *old_block = PoolAllocCopy(5, "hello");
  ASSERT_NE(old_block, nullptr);
  firmware_.FailAllocation(1);
  EXPECT_EQ(PoolGrow(5, 50, old_block), nullptr);
  // The old block may be released only once the new one exists. After a failure the caller still
  // owns it and has to free it.
  ASSERT_TRUE(firmware_.IsLive(old_block));
  EXPECT_EQ(std::memcmp(old_block, "hello", 5), 0);
  PoolFree(old_block);
}

TEST_F(PoolTest, FreeAndClearReleasesAndNullsThePointer) {
  char *block = static_cast<char *>(PoolAlloc(8));
  ASSERT_NE(block, nullptr);
  // Keeps the address, since the call sets block to null and the pool must still be asked about
  // it.
  char *const was = block;
  PoolFreeAndClear(&block);
  EXPECT_EQ(block, nullptr);
  EXPECT_FALSE(firmware_.IsLive(was));
}

TEST_F(PoolTest, FreeAndClearOfNothingDoesNotCallFreePool) {
  void *empty = nullptr;
  PoolFreeAndClear(&empty);
  PoolFreeAndClear(static_cast<void **>(nullptr));
  PoolFree(nullptr);
  // The fixture fails the test if FreePool saw a null or unknown pointer.
}

TEST_F(PoolTest, AllocIntoSlotRefusesBadArgumentsAndChangesNothing) {
  int occupant = 0;
  struct Case {
    bool null_slot;
    void *initial;
    UINTN size;
  };
  const Case cases[] = {
      {true, nullptr, 8},       // no slot
      {false, &occupant, 8},    // slot already holds a block
      {false, nullptr, 0},      // size 0
  };
  for (const Case &c : cases) {
    void *slot = c.initial;
    // A refusal must leave the slot as it was. Overwriting an occupied slot would lose the only
    // pointer to the block it holds.
    EXPECT_EQ(PoolAllocIntoSlot(c.null_slot ? nullptr : &slot, c.size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(slot, c.initial);
  }
  EXPECT_EQ(firmware_.Allocations(), 0u);
}

TEST_F(PoolTest, AllocIntoSlotStoresAZeroBlock) {
  // The slot has to start as null, or the call is refused as already occupied.
  UINT32 *slot = nullptr;
  ASSERT_EQ(PoolAllocIntoSlot(&slot, 12), EFI_SUCCESS);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(firmware_.BlockSize(slot), 12u);
  EXPECT_TRUE(AllBytesAre(slot, 12, 0));
  PoolFreeAndClear(&slot);
}

TEST_F(PoolTest, AllocIntoSlotReportsOutOfResources) {
  void *slot = nullptr;
  firmware_.FailAllocation(1);
  EXPECT_EQ(PoolAllocIntoSlot(&slot, 12), EFI_OUT_OF_RESOURCES);
  // On failure the slot stays null, so the same slot can be used for another attempt.
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
