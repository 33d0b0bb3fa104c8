// BootOrder, DriverOrder, BootNext and QV_UefiBootOrder kept in step with the
// option variables; the boot option list; finding existing options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot_manager/boot_order.h"
#include "boot_manager/oem_variables.h"
#include "platform/global_variable.h"
#include "tests/boot_manager/option_fixture.h"

namespace option_test {
namespace {

// Tests seed variables straight into a simulated store, call the boot-order functions and compare
// the stored bytes afterwards. PutOptions supplies well-formed Boot#### variables whose number,
// label and port agree. Numbers and BootNextFlags reduce a returned LoadOption array to plain
// vectors, so a single comparison covers order, duplicates and length. The write, read and
// pool-block counters show what a function did besides producing its result.
class BootOrderTest : public OptionTest {
 protected:
  // Boot#### for each number: "Option N" on SATA port N.
  void PutOptions(std::initializer_list<unsigned> numbers) {
    // The SATA port follows the option number, so no two of these options share a device path and
    // a mixed-up record shows in the comparison.
    for (unsigned n : numbers) PutOption(n, OptionData(1, Label(n), DiskPath(static_cast<uint16_t>(n)), {}, 0u));
  }
  // Widens the text one char at a time, which is enough because it holds nothing but ASCII;
  // Label(4) gives "Option 4".
  static std::u16string Label(unsigned n) {
    std::string s = "Option " + std::to_string(n);
    return std::u16string(s.begin(), s.end());
  }
  // A null list is fine as long as count is 0: the loop does not run and the result is an empty
  // vector.
  std::vector<UINT64> Numbers(const LoadOption *list, UINTN count) {
    std::vector<UINT64> out;
    for (UINTN i = 0; i < count; ++i) out.push_back(list[i].OptionNumber);
    return out;
  }
  // Compares against FALSE rather than TRUE, so a nonzero flag of whatever value counts as set.
  std::vector<bool> BootNextFlags(const LoadOption *list, UINTN count) {
    std::vector<bool> out;
    for (UINTN i = 0; i < count; ++i) out.push_back(list[i].BootNext != FALSE);
    return out;
  }
};

// ---- FindFreeOptionNumber -------------------------------------------------------

TEST_F(BootOrderTest, TheFreeNumberIsTheLowestNoOrderBootNextOrOptionVariableHolds) {
  // An empty optional means the variable does not exist, which differs from a variable with
  // unusable bytes. The row "BootNext takes 2" shows the rule: the order holds 0, 1 and 3,
  // BootNext holds 2, so 4 is the lowest number left. BootNext and Boot#### count for BootOrder,
  // while DriverOrder looks at Driver#### instead.
  struct Case {
    const char *what;
    const char16_t *order_name;
    std::optional<Bytes> order;
    std::optional<Bytes> boot_next;
    std::vector<std::u16string> variables;  // option variables that exist
    UINTN expected;
  } cases[] = {
      {"gap at 2", u"BootOrder", U16List({0, 1, 3}), std::nullopt, {}, 2},
      {"BootNext takes 2", u"BootOrder", U16List({0, 1, 3}), U16List({2}), {}, 4},
      {"BootNext does not count for DriverOrder", u"DriverOrder", U16List({0, 1, 3}), U16List({2}), {}, 2},
      {"BootNext of one byte is no BootNext", u"BootOrder", U16List({0, 1, 3}), Bytes{2}, {}, 2},
      {"no order", u"BootOrder", std::nullopt, std::nullopt, {}, 0},
      {"unordered", u"BootOrder", U16List({5, 0, 2, 1}), std::nullopt, {}, 3},
      {"odd trailing byte is not an entry", u"BootOrder", Bytes{0, 0, 1}, std::nullopt, {}, 1},
      // An option the operating system keeps out of the order is still its own.
      {"Boot0001 outside the order", u"BootOrder", U16List({0, 2}), std::nullopt, {u"Boot0001"}, 3},
      {"Boot#### beyond the first window", u"BootOrder", U16List({0}), std::nullopt,
       {u"Boot0001", u"Boot0002", u"Boot0003"}, 4},
      {"no order, Boot0000 exists", u"BootOrder", std::nullopt, std::nullopt, {u"Boot0000"}, 1},
      {"Driver#### counts for DriverOrder", u"DriverOrder", U16List({1}), std::nullopt, {u"Driver0000"}, 2},
      {"Boot#### does not count for DriverOrder", u"DriverOrder", U16List({1}), std::nullopt, {u"Boot0000"}, 0},
  };
  for (const Case &c : cases) {
    // The cases share one store. Without the reset, a Boot0001 left by one case would take number
    // 1 from the cases after it.
    Store().Clear();
    if (c.order) PutVar(c.order_name, *c.order);
    if (c.boot_next) PutVar(u"BootNext", *c.boot_next);
    for (const std::u16string &name : c.variables) PutVar(name, OptionData(1, u"os", DiskPath(9), {}, 0u));
    // A start value that no case expects, so a call that reports success without storing a number
    // fails the comparison.
    UINTN number = 0xDEAD;
    EXPECT_EQ(FindFreeOptionNumber(reinterpret_cast<const CHAR16 *>(c.order_name), &number), EFI_SUCCESS) << c.what;
    EXPECT_EQ(number, c.expected) << c.what;
    // Seeding with PutVar does not raise this counter, so zero means that the search reserves
    // nothing. A number stays free until a later call puts it into an order or an option variable.
    EXPECT_EQ(Counters().writes, 0u) << c.what;
  }
  // The buffers read during the searches have to be back in the pool by now, whatever the case
  // found.
  EXPECT_EQ(LiveBlocks(), 0u);
}

// Fills the order with all 65536 possible numbers, 131072 bytes in total, so the search has to
// stop at 0xFFFF instead of wrapping round to 0.
TEST_F(BootOrderTest, EveryNumberTakenLeavesNoFreeNumber) {
  Bytes all;
  // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (unsigned n = 0; n <= 0xFFFF; ++n) Put16(all, static_cast<uint16_t>(n));
  PutVar(u"BootOrder", all);
  UINTN number = 0xDEAD;
  EXPECT_EQ(FindFreeOptionNumber(u"BootOrder", &number), EFI_OUT_OF_RESOURCES);
  // On failure the output keeps its old value, so callers must look at the status before they use
  // the number.
  EXPECT_EQ(number, 0xDEADu);
  EXPECT_EQ(FindFreeOptionNumber(nullptr, &number), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindFreeOptionNumber(u"BootOrder", nullptr), EFI_INVALID_PARAMETER);
}

// ---- AppendToOrderVariable, AddLoadOptionVariable ------------------------------------

TEST_F(BootOrderTest, AppendingWritesTheOrderWithTheNumberAtItsEnd) {
  EXPECT_EQ(AppendToOrderVariable(u"BootOrder", 7), EFI_SUCCESS);
  EXPECT_EQ(Data(u"BootOrder"), U16List({7}));
  EXPECT_EQ(Store().Find(u"BootOrder", hostsim::kEfiGlobalVariableGuid)->attributes, kNvBsRt);
  EXPECT_EQ(AppendToOrderVariable(u"BootOrder", 0xFFFF), EFI_SUCCESS);
  EXPECT_EQ(Data(u"BootOrder"), U16List({7, 0xFFFF}));

  const uint64_t writes = Counters().writes;
  EXPECT_EQ(AppendToOrderVariable(u"BootOrder", 7), EFI_ALREADY_STARTED);
  EXPECT_EQ(AppendToOrderVariable(u"BootOrder", 0x10000), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AppendToOrderVariable(nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Counters().writes, writes);
  EXPECT_EQ(Data(u"BootOrder"), U16List({7, 0xFFFF}));
}

// An order that could not be read is never rewritten as if it were empty.
TEST_F(BootOrderTest, AnOrderThatCannotBeReadIsNotReplaced) {
  PutVar(u"BootOrder", U16List({0, 1, 2}));
  PoolModel().FailAllocation(1);
  EXPECT_EQ(AppendToOrderVariable(u"BootOrder", 9), EFI_OUT_OF_RESOURCES);
  PoolModel().FailAllocation(1);
  EXPECT_EQ(RemoveFromOrderVariable(u"BootOrder", 1), EFI_OUT_OF_RESOURCES);
  UINTN number = 0;
  PoolModel().FailAllocation(1);
  EXPECT_EQ(FindFreeOptionNumber(u"BootOrder", &number), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Data(u"BootOrder"), U16List({0, 1, 2}));
  EXPECT_EQ(Counters().writes, 0u);
}

TEST_F(BootOrderTest, AddingGivesTheLowestFreeNumberAndGoesToTheEnd) {
  PutVar(u"BootOrder", U16List({3, 0, 1}));
  const Bytes path = DiskPath(9);
  OwnedOption option;
  ASSERT_EQ(BuildLoadOption(option.get(), LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, 1, u"New",
                            reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(AddLoadOptionVariable(option.get()), EFI_SUCCESS);
  EXPECT_EQ(option->OptionNumber, 2u);
  EXPECT_EQ(Data(u"BootOrder"), U16List({3, 0, 1, 2}));
  EXPECT_EQ(Data(u"Boot0002"), OptionData(1, u"New", path, {}, 0u));

  // A driver option with its own number goes to DriverOrder.
  option->OptionType = LOAD_OPTION_TYPE_DRIVER;
  option->OptionNumber = 0x40;
  ASSERT_EQ(AddLoadOptionVariable(option.get()), EFI_SUCCESS);
  EXPECT_EQ(Data(u"DriverOrder"), U16List({0x40}));
  EXPECT_TRUE(Data(u"Driver0040"));
  EXPECT_EQ(Data(u"BootOrder"), U16List({3, 0, 1, 2}));
}

// Both arguments and duplicates have to be checked before the first write, because a refusal must
// leave neither a new order entry nor an orphaned option variable.
TEST_F(BootOrderTest, AddingRefusalsWriteNothing) {
  PutVar(u"BootOrder", U16List({5}));
  const Bytes path = DiskPath();
  struct Case {
    const char *what;
    UINT32 type;
    // The number is 64 bits wide in the record. 0x10001 cut to 16 bits would be 1, a free number
    // here, so the range check has to look at the full value.
    UINT64 number;
    EFI_STATUS status;
  } cases[] = {
      {"type 2", 2, LOAD_OPTION_NUMBER_UNASSIGNED, EFI_INVALID_PARAMETER},
      {"number above 0xFFFF", LOAD_OPTION_TYPE_BOOT, 0x10001, EFI_INVALID_PARAMETER},
      {"number already in the order", LOAD_OPTION_TYPE_BOOT, 5, EFI_ALREADY_STARTED},
  };
  for (const Case &c : cases) {
    OwnedOption option;
    // Building accepts the odd type and the large number, which places the refusal in
    // AddLoadOptionVariable.
    ASSERT_EQ(BuildLoadOption(option.get(), c.number, c.type, 1, u"X",
                              reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(AddLoadOptionVariable(option.get()), c.status) << c.what;
  }
  EXPECT_EQ(AddLoadOptionVariable(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Counters().writes, 0u);
  // The one variable left is the seeded BootOrder.
  EXPECT_EQ(Store().Size(), 1u);
}

TEST_F(BootOrderTest, AnOptionThatCannotBeWrittenLeavesTheOrderAgain) {
  PutVar(u"BootOrder", U16List({0, 1}));
  PutVar(u"QV_UefiBootOrder", QvOrder({0, 1}), gQvVendorGuid);
  Store().MarkReadOnly(u"Boot0002", hostsim::kEfiGlobalVariableGuid);
  const Bytes path = DiskPath();
  OwnedOption option;
  ASSERT_EQ(BuildLoadOption(option.get(), LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, 1, u"X",
                            reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(AddLoadOptionVariable(option.get()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(option->OptionNumber, 2u);
  EXPECT_EQ(Data(u"BootOrder"), U16List({0, 1}));
  EXPECT_FALSE(Data(u"Boot0002"));
  EXPECT_EQ(QvUefi(), QvOrder({0, 1}));
}

// ---- RemoveFromOrderVariable, RemoveOptionNumber ---------------------------------------

TEST_F(BootOrderTest, RemovingTheOnlyNumberDeletesTheOrder) {
  PutVar(u"BootOrder", U16List({4}));
  EXPECT_EQ(RemoveFromOrderVariable(u"BootOrder", 4), EFI_SUCCESS);
  EXPECT_FALSE(Data(u"BootOrder"));
}

TEST_F(BootOrderTest, RemovingTakesTheFirstOccurrence) {
  PutVar(u"BootOrder", U16List({1, 4, 2, 4}));
  EXPECT_EQ(RemoveFromOrderVariable(u"BootOrder", 4), EFI_SUCCESS);
  EXPECT_EQ(Data(u"BootOrder"), U16List({1, 2, 4}));
}

TEST_F(BootOrderTest, RemovingAnAbsentNumberWritesNothing) {
  PutVar(u"BootOrder", U16List({1, 2}));
  // The setup list holds a 3 that BootOrder lacks. It has to stay there, since the setup list is
  // edited after a successful removal from the order and not on its own.
  const Bytes qv = QvOrder({1, 2, 3});
  PutVar(u"QV_UefiBootOrder", qv, gQvVendorGuid);
  EXPECT_EQ(RemoveFromOrderVariable(u"BootOrder", 3), EFI_NOT_FOUND);
  // DriverOrder does not exist at all, which gives the same status as an order without the number.
  EXPECT_EQ(RemoveFromOrderVariable(u"DriverOrder", 1), EFI_NOT_FOUND);
  EXPECT_EQ(RemoveFromOrderVariable(u"BootOrder", 0x10000), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RemoveFromOrderVariable(nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Counters().writes, 0u);
  EXPECT_EQ(QvUefi(), qv);
}

// The setup program's list follows: count 3, numbers {0002, 0005, 0007},
// positions {2, 3, 1}; removing 0005 leaves count 2, numbers {0002, 0007},
// positions {2, 1, 0}, and the enable bytes move with their entries.
TEST_F(BootOrderTest, TheSetupListLosesTheSameNumber) {
  PutVar(u"BootOrder", U16List({2, 5, 7}));
  PutVar(u"QV_UefiBootOrder", QvOrder({2, 5, 7}, {2, 3, 1}, {1, 1, 0}), gQvVendorGuid);
  EXPECT_EQ(RemoveFromOrderVariable(u"BootOrder", 5), EFI_SUCCESS);
  EXPECT_EQ(Data(u"BootOrder"), U16List({2, 7}));

  const std::optional<Bytes> after = QvUefi();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), sizeof(QvBootOrder));
  const auto *order = reinterpret_cast<const QvBootOrder *>(after->data());
  EXPECT_EQ(static_cast<int>(order->EntryCount), 2);
  EXPECT_EQ(static_cast<int>(order->OptionNumbers[0]), 2);
  EXPECT_EQ(static_cast<int>(order->OptionNumbers[1]), 7);
  EXPECT_THAT(std::vector<uint8_t>(order->Positions, order->Positions + 3), ::testing::ElementsAre(2, 1, 0));
  EXPECT_EQ(static_cast<int>(order->EntryEnabled[0]), 1);
  EXPECT_EQ(static_cast<int>(order->EntryEnabled[1]), 0);
  EXPECT_EQ(static_cast<int>(order->TableEnabled), 1);
  EXPECT_EQ(Store().Find(u"QV_UefiBootOrder", gQvVendorGuid)->attributes, kNvBsRt);
}

// Whichever order a number leaves, QV_UefiBootOrder loses it too, unless it
// is not the table this system edits.
TEST_F(BootOrderTest, TheSetupListIsEditedOnlyWhenItIsIntact) {
  struct Case {
    const char *what;
    const char16_t *order_name;
    Bytes qv;
    bool edited;
  } cases[] = {
      {"DriverOrder removal", u"DriverOrder", QvOrder({4, 6}), true},
      {"count 0", u"BootOrder", QvOrder({4, 6}, {}, {}, 1, 0), false},
      {"count above 25 is damage", u"BootOrder", QvOrder({4, 6}, {}, {}, 1, 26), false},
      {"number not listed", u"BootOrder", QvOrder({5, 6}), false},
      {"103 bytes", u"BootOrder", [] { Bytes b = QvOrder({4, 6}); b.pop_back(); return b; }(), false},
      {"105 bytes", u"BootOrder", [] { Bytes b = QvOrder({4, 6}); b.push_back(0); return b; }(), false},
  };
  for (const Case &c : cases) {
    Store().Clear();
    PutVar(c.order_name, U16List({4, 6}));
    PutVar(u"QV_UefiBootOrder", c.qv, gQvVendorGuid);
    EXPECT_EQ(RemoveFromOrderVariable(reinterpret_cast<const CHAR16 *>(c.order_name), 4), EFI_SUCCESS) << c.what;
    EXPECT_EQ(Data(c.order_name), U16List({6})) << c.what;
    if (c.edited) {
      // Entries move up; the slot past the new count keeps its old bytes.
      EXPECT_EQ(QvUefi(), QvOrder({6, 6}, {1, 0}, {1, 1}, 1, 1)) << c.what;
    } else {
      EXPECT_EQ(QvUefi(), c.qv) << c.what;
    }
  }
}

TEST_F(BootOrderTest, RemoveOptionNumberPicksTheOrderByType) {
  PutVar(u"BootOrder", U16List({1, 2}));
  PutVar(u"DriverOrder", U16List({1, 2}));
  EXPECT_EQ(RemoveOptionNumber(2, LOAD_OPTION_TYPE_BOOT), EFI_SUCCESS);
  EXPECT_EQ(RemoveOptionNumber(1, LOAD_OPTION_TYPE_DRIVER), EFI_SUCCESS);
  EXPECT_EQ(RemoveOptionNumber(2, 7), EFI_SUCCESS);  // any type but 0 names DriverOrder
  EXPECT_EQ(Data(u"BootOrder"), U16List({1}));
  EXPECT_FALSE(Data(u"DriverOrder"));
  EXPECT_EQ(RemoveOptionNumber(LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Data(u"BootOrder"), U16List({1}));
}

// ---- GetBootOptionList ----------------------------------------------------------

TEST_F(BootOrderTest, MissingAndDamagedOptionsLeaveBothOrdersButKeepTheirVariables) {
  PutOptions({1, 4});
  const Bytes damaged = {1, 0, 0, 0, 0, 0, 'X', 0, 0, 0};  // FilePathListLength 0
  PutOption(3, damaged);
  PutVar(u"BootOrder", U16List({1, 2, 3, 4}));
  PutVar(u"QV_UefiBootOrder", QvOrder({1, 2, 3, 4}, {4, 3, 2, 1}), gQvVendorGuid);

  UINTN count = 0;
  LoadOption *list = GetBootOptionList(&count);
  ASSERT_NE(list, nullptr);
  EXPECT_THAT(Numbers(list, count), ::testing::ElementsAre(1, 4));
  EXPECT_EQ(DescriptionOf(list[1]), u"Option 4");
  EXPECT_THAT(BootNextFlags(list, count), ::testing::ElementsAre(false, false));
  ReleaseLoadOptionArray(list, count);

  EXPECT_EQ(Data(u"BootOrder"), U16List({1, 4}));
  EXPECT_EQ(QvUefi(), QvOrder({1, 4, 4, 4}, {2, 1, 0, 0}, {}, 1, 2));
  EXPECT_EQ(Data(BootName(3)), damaged);
  EXPECT_FALSE(Data(BootName(2)));
  EXPECT_EQ(LiveBlocks(), 0u);

  // The next call finds nothing to clean.
  const uint64_t writes = Counters().writes;
  list = GetBootOptionList(&count);
  EXPECT_EQ(count, 2u);
  ReleaseLoadOptionArray(list, count);
  EXPECT_EQ(Counters().writes, writes);
}

TEST_F(BootOrderTest, BootNextComesFirstAndMayStandTwice) {
  PutOptions({1, 3, 9});
  struct Case {
    const char *what;
    std::optional<Bytes> boot_next;
    std::optional<Bytes> order;
    std::vector<UINT64> numbers;
    std::vector<bool> boot_next_flags;
  } cases[] = {
      {"BootNext also in BootOrder", U16List({3}), U16List({3, 1}), {3, 3, 1}, {true, true, false}},
      {"BootNext alone", U16List({9}), std::nullopt, {9}, {true}},
      {"BootNext with more than 16 bits", Bytes{9, 0, 1, 0}, U16List({1}), {9, 1}, {true, false}},
      {"BootNext of one byte is no BootNext", Bytes{9}, U16List({1}), {1}, {false}},
      {"BootNext without its Boot####", U16List({5}), U16List({1, 3}), {1, 3}, {false, false}},
  };
  for (const Case &c : cases) {
    Store().Erase(u"BootNext", hostsim::kEfiGlobalVariableGuid);
    Store().Erase(u"BootOrder", hostsim::kEfiGlobalVariableGuid);
    if (c.boot_next) PutVar(u"BootNext", *c.boot_next);
    if (c.order) PutVar(u"BootOrder", *c.order);
    UINTN count = 0;
    LoadOption *list = GetBootOptionList(&count);
    EXPECT_EQ(Numbers(list, count), c.numbers) << c.what;
    EXPECT_EQ(BootNextFlags(list, count), c.boot_next_flags) << c.what;
    ReleaseLoadOptionArray(list, count);
    EXPECT_EQ(Data(u"BootNext"), c.boot_next) << c.what;  // BootNext is the boot's to delete
    EXPECT_EQ(Data(u"BootOrder"), c.order) << c.what;
  }
}

TEST_F(BootOrderTest, NoOrderNoBootNextOrNothingReadableGivesAnEmptyList) {
  UINTN count = 5;
  EXPECT_EQ(GetBootOptionList(&count), nullptr);
  EXPECT_EQ(count, 0u);
  PutVar(u"BootOrder", U16List({7, 8}));
  count = 5;
  EXPECT_EQ(GetBootOptionList(&count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(Data(u"BootOrder"));  // both entries were dropped
  EXPECT_EQ(GetBootOptionList(nullptr), nullptr);
  EXPECT_EQ(LiveBlocks(), 0u);
}

// The pool may refuse any allocation of the walk: the list is shorter or
// empty, but no order variable changes (a refusal is not a damaged option).
TEST_F(BootOrderTest, AllocationFailuresLeaveTheVariablesAsTheyWere) {
  PutOptions({0, 1, 2});
  PutVar(u"BootNext", U16List({2}));
  PutVar(u"BootOrder", U16List({0, 1, 2}));
  PutVar(u"QV_UefiBootOrder", QvOrder({0, 1, 2}), gQvVendorGuid);
  // A copy of the whole store, so the comparison in the loop also notices new, deleted or
  // re-attributed variables.
  const hostsim::VariableStore before = Store();
  // Each round refuses a different allocation, which moves the failure step by step through the
  // walk, from reading the orders to building the records.
  for (uint64_t k = 1; k <= 30; ++k) {
    PoolModel().FailAllocation(k);
    UINTN count = 0;
    LoadOption *list = GetBootOptionList(&count);
    // Disarmed before anything else runs, since a refusal that the walk did not reach would
    // otherwise strike a later allocation.
    PoolModel().FailAllocation(0);
    // Four is the longest possible list: one record for BootNext and three for the order.
    EXPECT_LE(count, 4u) << "allocation " << k;
    EXPECT_EQ(list == nullptr, count == 0) << "allocation " << k;
    ReleaseLoadOptionArray(list, count);
    EXPECT_TRUE(Store() == before) << "allocation " << k;
    EXPECT_EQ(LiveBlocks(), 0u) << "allocation " << k;
  }
  // With no refusal armed the full list comes back, which shows that the failed rounds left
  // nothing behind that shortens it.
  UINTN count = 0;
  LoadOption *list = GetBootOptionList(&count);
  EXPECT_THAT(Numbers(list, count), ::testing::ElementsAre(2, 0, 1, 2));
  ReleaseLoadOptionArray(list, count);
}

// ---- Finding options ------------------------------------------------------------

TEST_F(BootOrderTest, FindingInAnArrayComparesTheOptionNotItsNumber) {
  const Bytes path = DiskPath(1), other_path = DiskPath(2);
  const Bytes data = {1, 2}, other_data = {1, 3};
  // The lambda returns nothing because ASSERT_EQ leaves by a plain return, which a function with a
  // result could not compile.
  auto build = [](LoadOption *o, UINT64 number, UINT32 type, UINT32 attributes, const CHAR16 *description,
                  const Bytes &p, const Bytes &d) {
    ASSERT_EQ(BuildLoadOption(o, number, type, attributes, description,
                              reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p.data()), d.empty() ? nullptr : d.data(),
                              static_cast<UINT32>(d.size()), nullptr),
              EFI_SUCCESS);
  };
  // Zeroed records hold no stray pointers. Entries 0 to 4 each differ from the key in one compared
  // property, so a wrong match tells which comparison failed.
  LoadOption array[6] = {};
  build(&array[0], 0, LOAD_OPTION_TYPE_DRIVER, 1, u"Disk", path, data);   // other type
  build(&array[1], 1, LOAD_OPTION_TYPE_BOOT, 1, u"Disk2", path, data);    // other description
  build(&array[2], 2, LOAD_OPTION_TYPE_BOOT, 1, u"Disk", other_path, data);  // other path
  build(&array[3], 3, LOAD_OPTION_TYPE_BOOT, 1, u"Disk", path, other_data);  // other data
  build(&array[4], 4, LOAD_OPTION_TYPE_BOOT, 0, u"Disk", path, data);     // other attributes
  build(&array[5], 5, LOAD_OPTION_TYPE_BOOT, 1, u"Disk", path, data);     // the same
  // The one full match also differs from the key in number, flags and BootNext mark, none of which
  // may prevent the match.
  array[5].OptionFlags = OPTION_FLAG_PERSISTENT;
  array[5].BootNext = TRUE;
  OwnedOption key;
  build(key.get(), 0x99, LOAD_OPTION_TYPE_BOOT, 1, u"Disk", path, data);

  // The last argument decides whether attributes count. Without them index 4 matches first; with
  // them it is passed over and index 5 is found.
  EXPECT_EQ(FindLoadOptionInArray(key.get(), array, 6, FALSE), 4u);
  EXPECT_EQ(FindLoadOptionInArray(key.get(), array, 6, TRUE), 5u);
  // Index 5 lies outside a count of 5, so nothing is found and the result is the largest UINTN.
  // Index 0 is a valid hit, so callers must not test for zero.
  EXPECT_EQ(FindLoadOptionInArray(key.get(), array, 5, TRUE), static_cast<UINTN>(-1));
  EXPECT_EQ(FindLoadOptionInArray(nullptr, array, 6, FALSE), static_cast<UINTN>(-1));
  EXPECT_EQ(FindLoadOptionInArray(key.get(), nullptr, 6, FALSE), static_cast<UINTN>(-1));

  // Removing index 1 moves the later records down and leaves a clean tail.
  ASSERT_EQ(RemoveLoadOptionFromArray(array, 6, 1), EFI_SUCCESS);
  EXPECT_EQ(array[1].OptionNumber, 2u);
  EXPECT_EQ(array[4].OptionNumber, 5u);
  // The record from index 5 now lives at index 4. If the old slot kept the same pointers, the loop
  // at the end would release them twice.
  EXPECT_EQ(array[5].Description, nullptr);
  // The index has to be below the count, so 5 of 5 is already out of range.
  EXPECT_EQ(RemoveLoadOptionFromArray(array, 5, 5), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RemoveLoadOptionFromArray(nullptr, 5, 0), EFI_INVALID_PARAMETER);
  for (LoadOption &o : array) ReleaseLoadOption(&o);
}

TEST_F(BootOrderTest, FindBootOptionNumberFindsTheStoredOption) {
  const Bytes path = DiskPath(4);
  PutOptions({1});
  PutOption(4, OptionData(0, u"Disk", path, {7}, 0u));  // attributes 0
  PutVar(u"BootOrder", U16List({1, 4}));
  OwnedOption key;
  const uint8_t seven = 7;
  ASSERT_EQ(BuildLoadOption(key.get(), LOAD_OPTION_NUMBER_UNASSIGNED, LOAD_OPTION_TYPE_BOOT, 1, u"Disk",
                            reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), &seven, 1, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(FindBootOptionNumber(key.get()), 4u);  // attributes are not compared

  // Its own number is taken when that Boot#### holds it, listed or not.
  PutOption(0x20, OptionData(1, u"Disk", path, {7}));
  key->OptionNumber = 0x20;
  key->OptionType = LOAD_OPTION_TYPE_DRIVER;  // nor is the type, for the own number
  // Falling back to the list would also read BootOrder, Boot0001 and Boot0004, more than the two
  // reads allowed below.
  const uint64_t reads = Counters().reads;
  EXPECT_EQ(FindBootOptionNumber(key.get()), 0x20u);
  EXPECT_LE(Counters().reads - reads, 2u);  // Boot0020 alone was read

  // A number whose Boot#### differs falls back to the list.
  key->OptionNumber = 1;
  // The type is overlooked for the option's own number only, so the key becomes a boot option
  // again before the list is searched.
  key->OptionType = LOAD_OPTION_TYPE_BOOT;
  EXPECT_EQ(FindBootOptionNumber(key.get()), 4u);

  // One changed data byte is enough to lose the match with Boot0004; the result is then the
  // unassigned marker, not a neighbouring number.
  key->OptionalData[0] = 8;
  EXPECT_EQ(FindBootOptionNumber(key.get()), LOAD_OPTION_NUMBER_UNASSIGNED);
  EXPECT_EQ(FindBootOptionNumber(nullptr), LOAD_OPTION_NUMBER_UNASSIGNED);
}

}  // namespace
}  // namespace option_test
