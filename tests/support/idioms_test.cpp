/*
 * Checks the small ownership and control-flow helpers: PoolPtr, ScopeGuard and RETURN_IF_ERROR.
 * The pool tests take real blocks from PoolAlloc and ask the fixture's firmware_ whether an
 * address is still live, so they see the free itself and not just the state of the pointer object.
 * The macro is tested through a function that counts how many of its steps ran.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/support_fixture.h"
#include "support/pool_ptr.h"
#include "support/scope_guard.h"
#include "support/status.h"
#include "support/utility.h"

namespace {

using IdiomsTest = SupportTest;

TEST_F(IdiomsTest, PoolPtrFreesItsBlockAtScopeEnd) {
  void *raw = nullptr;
  {
    PoolPtr<UINT8> block(static_cast<UINT8 *>(PoolAlloc(8)));
    // The address is kept outside the scope, since the owner is gone when the block is checked
    // again.
    raw = block.Get();
    ASSERT_TRUE(block);
    EXPECT_TRUE(firmware_.IsLive(raw));
  }
  EXPECT_FALSE(firmware_.IsLive(raw));
}

TEST_F(IdiomsTest, PoolPtrReleaseHandsTheBlockOver) {
  PoolPtr<UINT8> block(static_cast<UINT8 *>(PoolAlloc(8)));
  UINT8 *raw = block.Release();
  EXPECT_FALSE(block);
  EXPECT_TRUE(firmware_.IsLive(raw));
  // After Release the pointer object no longer frees the block, so the test has to.
  PoolFree(raw);
}

TEST_F(IdiomsTest, PoolPtrMoveTransfersOwnershipAndAssignmentFreesTheTarget) {
  PoolPtr<UINT8> a(static_cast<UINT8 *>(PoolAlloc(1)));
  PoolPtr<UINT8> b(static_cast<UINT8 *>(PoolAlloc(2)));
  UINT8 *a_raw = a.Get();
  UINT8 *b_raw = b.Get();
  // The block b held must be freed here, or nothing would point to it any more.
  b = Move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.Get(), a_raw);
  EXPECT_FALSE(firmware_.IsLive(b_raw));
  PoolPtr<UINT8> c(Move(b));
  EXPECT_EQ(c.Get(), a_raw);
  // Of the two blocks allocated, just the one that began in a is left, now owned by c.
  EXPECT_EQ(firmware_.LiveBlocks(), 1u);
}

TEST_F(IdiomsTest, PoolPtrOutFreesTheCurrentBlockBeforeRefilling) {
  PoolPtr<VOID> slot(PoolAlloc(4));
  void *first = slot.Get();
  // Out frees the old block before it gives the slot's address away; otherwise the refill would
  // overwrite the last pointer to it.
  ASSERT_EQ(PoolAllocIntoSlot(slot.Out(), 16), EFI_SUCCESS);
  EXPECT_FALSE(firmware_.IsLive(first));
  EXPECT_TRUE(firmware_.IsLive(slot.Get()));
  slot.Reset();
  EXPECT_EQ(firmware_.LiveBlocks(), 0u);
}

TEST_F(IdiomsTest, ScopeGuardsRunInReverseOrderUnlessDismissed) {
  std::vector<int> order;
  {
    ScopeGuard first([&] { order.push_back(1); });
    ScopeGuard second([&] { order.push_back(2); });
    // This guard would run first if it were still armed, so a 3 at the front would show that
    // Dismiss had failed.
    ScopeGuard dismissed([&] { order.push_back(3); });
    dismissed.Dismiss();
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

EFI_STATUS Step(EFI_STATUS result, int *calls) {
  ++*calls;
  return result;
}

EFI_STATUS TwoSteps(EFI_STATUS first, int *calls) {
  RETURN_IF_ERROR(Step(first, calls));
  // Reaching the second step gives a status that no case passes in, so the result alone tells
  // whether the macro returned early or went on.
  return Step(EFI_SUCCESS, calls) == EFI_SUCCESS ? EFI_ALREADY_STARTED : EFI_ABORTED;
}

TEST(StatusMacros, ReturnIfErrorStopsAtErrorsAndPassesWarnings) {
  struct Case {
    EFI_STATUS first;
    EFI_STATUS result;
    int calls;
  };
  const Case cases[] = {
      {EFI_NOT_FOUND, EFI_NOT_FOUND, 1},
      {EFI_SUCCESS, EFI_ALREADY_STARTED, 2},
      {EFI_WARN_BUFFER_TOO_SMALL, EFI_ALREADY_STARTED, 2},
  };
  for (const Case &c : cases) {
    int calls = 0;
    EXPECT_EQ(TwoSteps(c.first, &calls), c.result);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
