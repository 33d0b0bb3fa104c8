// The console variables: one instance added or removed with the attributes
// of each variable, and ConIn replaced with a backup that it is restored
// from, also across a reset.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "boot_manager/console_variables.h"
#include "hostsim/scenario/machine.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/scenario_models.h"
#include "hostsim/core/variables.h"
#include "platform/amt/platform_boot_hook_table.h"
#include "platform/firmware.h"
#include "support/pool.h"
#include "tests/boot_manager/option_fixture.h"
#include "tests/common/bytes.h"

namespace console_test {
namespace {

using option_test::AcpiRootNode;
using option_test::kNvBsRt;
using option_test::Node;
using option_test::Path;
using option_test::PciNode;

// The attributes expected for ConInDev, ConOutDev and ErrOutDev. They lack the non-volatile bit
// that ConIn, ConOut and ErrOut carry.
constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The backup and the marker of a replaced ConIn are stored under this GUID, apart from ConIn
// itself, which stays under the global one.
const EFI_GUID kVendor = gRemoteConsoleConInBackupGuid;

// Two 32-bit values behind the 4-byte header, 12 bytes in all. The uid is what makes two otherwise
// equal keyboards different instances.
Bytes AcpiNode(uint32_t hid, uint32_t uid) {
  Bytes body;
  option_test::Put32(body, hid);
  option_test::Put32(body, uid);
  return Node(ACPI_DEVICE_PATH, ACPI_DP, body);
}
// PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0303,uid): a PS/2 keyboard.
Bytes Keyboard(uint32_t uid = 0) { return Path({AcpiRootNode(), PciNode(0x1F), AcpiNode(0x030341D0, uid)}); }
// PciRoot(0x0)/Pci(0x2,0x0): the display.
Bytes Display() { return Path({AcpiRootNode(), PciNode(0x02)}); }
// PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80013400): the display's output.
Bytes DisplayOutput() {
  Bytes body;
  option_test::Put32(body, 0x80013400);
  // Starts with the same two nodes as Display(), so the display's path is a true prefix of this
  // one. The prefix cases below depend on that.
  return Path({AcpiRootNode(), PciNode(0x02), Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, body)});
}
// The serial terminal: PciRoot(0x0)/Pci(0x16,0x3).
Bytes Serial() { return Path({AcpiRootNode(), PciNode(0x16, 3)}); }

// Instances joined into one multi-instance path.
Bytes Multi(std::initializer_list<Bytes> instances) {
  Bytes out;
  for (const Bytes &i : instances) {
    // An end node is 4 bytes long with its subtype second, so the subtype sits 3 bytes before the
    // end. The 22 bytes of Serial() have it at index 19. Changing it turns the end of the whole
    // path into the end of one instance, and the next instance can follow.
    if (!out.empty()) out[out.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    out.insert(out.end(), i.begin(), i.end());
  }
  return out;
}

// A view into the bytes, not a copy, so the vector must outlive its use. Dp(Serial()) as an
// argument is fine because the temporary lives until the whole expression is done.
const EFI_DEVICE_PATH_PROTOCOL *Dp(const Bytes &b) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(b.data()); }

class ConsoleVariablesTest : public option_test::OptionTest {
 protected:
  // Gives null when the variable does not exist, so tests assert on the pointer before reading
  // through it.
  const hostsim::VariableRecord *Record(const std::u16string &name, const EFI_GUID &guid = hostsim::kEfiGlobalVariableGuid) {
    return Store().Find(name, guid);
  }
};

// ---- UpdateConsoleVariable ----------------------------------------------------------

struct UpdateCase {
  const char *what;
  // An index into the list of names below: 0 to 2 are the non-volatile variables, 3 to 5 the
  // volatile ones.
  unsigned index;
  std::optional<Bytes> before;  // nullopt: the variable is missing
  // An empty value is passed on as a null pointer, meaning nothing to add or nothing to remove.
  std::optional<Bytes> add, remove;
  std::optional<Bytes> after;   // nullopt: the variable is gone afterwards
  EFI_STATUS status;
};

TEST_F(ConsoleVariablesTest, AddsAndRemovesOneInstanceWithTheVariablesAttributes) {
  const Bytes kb = Keyboard(), kb1 = Keyboard(1), display = Display(), out = DisplayOutput(), serial = Serial();
  // Matching works by prefix in both directions: adding the display drops its longer output path,
  // and adding the output drops the shorter display path. In both cases the new instance goes to
  // the end, so {out, serial} plus display becomes {serial, display}.
  const UpdateCase cases[] = {
      {"add to a missing ConIn", 0, std::nullopt, serial, std::nullopt, serial, EFI_SUCCESS},
      {"add appends as the last instance", 0, Multi({kb, kb1}), serial, std::nullopt, Multi({kb, kb1, serial}),
       EFI_SUCCESS},
      {"an instance that has the added path as its prefix is dropped first", 1, Multi({out, serial}), display,
       std::nullopt, Multi({serial, display}), EFI_SUCCESS},
      {"an instance that is a prefix of the added path is dropped first", 1, Multi({display, serial}), out,
       std::nullopt, Multi({serial, out}), EFI_SUCCESS},
      {"remove takes out every matching instance", 2, Multi({serial, kb, serial}), std::nullopt, serial, kb,
       EFI_SUCCESS},
      {"remove of the last instance deletes", 2, serial, std::nullopt, serial, std::nullopt, EFI_SUCCESS},
      {"remove from a missing variable deletes nothing", 2, std::nullopt, std::nullopt, serial, std::nullopt,
       EFI_NOT_FOUND},
      {"remove and add in one call", 0, Multi({kb, serial}), kb1, serial, Multi({kb, kb1}), EFI_SUCCESS},
      {"an instance that matches nothing stays", 0, kb, std::nullopt, serial, kb, EFI_SUCCESS},
      {"ConInDev is volatile", 3, Multi({kb, serial}), std::nullopt, serial, kb, EFI_SUCCESS},
      {"ConOutDev is volatile", 4, std::nullopt, out, std::nullopt, out, EFI_SUCCESS},
      {"ErrOutDev is volatile", 5, Multi({out, serial}), std::nullopt, out, serial, EFI_SUCCESS},
  };
  // Must stay in the order of the indexes that UpdateConsoleVariable takes, or a case would check
  // another variable than the one it changed.
  const char16_t *names[] = {u"ConIn", u"ConOut", u"ErrOut", u"ConInDev", u"ConOutDev", u"ErrOutDev"};
  for (const UpdateCase &c : cases) {
    // The cases share one fixture, so each starts from an empty store.
    Store().Clear();
    const uint32_t attributes = c.index < 3 ? kNvBsRt : kBsRt;
    if (c.before) PutVar(names[c.index], *c.before, hostsim::kEfiGlobalVariableGuid, attributes);
    EXPECT_EQ(UpdateConsoleVariable(c.index, c.add ? Dp(*c.add) : nullptr, c.remove ? Dp(*c.remove) : nullptr),
              c.status)
        << c.what;
    const hostsim::VariableRecord *after = Record(names[c.index]);
    if (c.after) {
      ASSERT_NE(after, nullptr) << c.what;
      EXPECT_EQ(after->data, *c.after) << c.what;
      // Holds for variables that were missing before too, so the attributes come from the index
      // and not from what was stored.
      EXPECT_EQ(after->attributes, attributes) << c.what;
    } else {
      EXPECT_EQ(after, nullptr) << c.what;
    }
    // Checked in each round so that a block left in the pool is blamed on the case that left it.
    EXPECT_EQ(LiveBlocks(), 0u) << c.what;
  }
}

TEST_F(ConsoleVariablesTest, AddingAnInstancePresentAlreadyRewritesTheSameBytes) {
  const Bytes before = Multi({DisplayOutput(), Serial()});
  // The serial path is already last. Dropping the match and appending it again therefore gives the
  // same bytes; from any other place it would have moved to the end.
  PutVar(u"ConOut", before);
  const hostsim::VariableCounters start = Counters();
  EXPECT_EQ(UpdateConsoleVariable(CONSOLE_VARIABLE_CON_OUT, Dp(Serial()), nullptr), EFI_SUCCESS);
  // The write is still issued, but the store sees equal data, counts it as unchanged and spends no
  // non-volatile write on it.
  EXPECT_EQ(Counters().writes - start.writes, 1u);
  EXPECT_EQ(Counters().unchanged_writes - start.unchanged_writes, 1u);
  EXPECT_EQ(Counters().nv_writes - start.nv_writes, 0u);
  EXPECT_EQ(Record(u"ConOut")->data, before);
}

TEST_F(ConsoleVariablesTest, RefusesABadIndexAndTheSamePathTwiceWithoutTouchingTheVariable) {
  const Bytes serial = Serial();
  PutVar(u"ConOut", serial);
  const hostsim::VariableCounters start = Counters();
  // The valid indexes run from 0 to 5, so 6 is the first one out of range.
  EXPECT_EQ(UpdateConsoleVariable(6, Dp(serial), nullptr), EFI_INVALID_PARAMETER);
  // Two null pointers are refused in the same way as one path given for both: adding and removing
  // the same thing asks for nothing.
  EXPECT_EQ(UpdateConsoleVariable(CONSOLE_VARIABLE_CON_OUT, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(UpdateConsoleVariable(CONSOLE_VARIABLE_CON_OUT, Dp(serial), Dp(serial)), EFI_UNSUPPORTED);
  // No read either, so the arguments are checked before the variable is fetched.
  EXPECT_EQ(Counters().reads, start.reads);
  EXPECT_EQ(Counters().writes, start.writes);
  EXPECT_EQ(Record(u"ConOut")->data, serial);
}

TEST_F(ConsoleVariablesTest, AConInThatIsNoValidPathIsAnEmptyList) {
  const Bytes serial = Serial();
  Bytes lying_length = Keyboard();
  // Byte 2 is the low byte of the first node's length. The whole path has 34 bytes, so a walk that
  // trusted this length would leave the buffer.
  lying_length[2] = 0xF0;  // the first node claims 240 bytes
  Bytes no_end = Keyboard();
  // Cuts off exactly the 4-byte end node, leaving whole nodes with nothing to close them.
  no_end.resize(no_end.size() - 4);
  Bytes short_node = Keyboard();
  short_node[2] = 2;  // a node shorter than its header
  // The last value is a single byte, too short even for a node header.
  for (const Bytes &bad : {lying_length, no_end, short_node, Bytes{0x7F}}) {
    Store().Clear();
    PutVar(u"ConIn", bad);
    EXPECT_EQ(UpdateConsoleVariable(CONSOLE_VARIABLE_CON_IN, Dp(serial), nullptr), EFI_SUCCESS);
    EXPECT_EQ(Record(u"ConIn")->data, serial);
    // The add above has replaced the broken value, so it is stored again before the removal is
    // tried.
    PutVar(u"ConIn", bad);
    EXPECT_EQ(UpdateConsoleVariable(CONSOLE_VARIABLE_CON_IN, nullptr, Dp(serial)), EFI_SUCCESS);
    // Nothing usable is left in an empty list, so the variable is deleted even though the path to
    // remove was never found in it.
    EXPECT_EQ(Record(u"ConIn"), nullptr);
  }
}

TEST_F(ConsoleVariablesTest, ARefusedAllocationLeavesTheVariableAsItWas) {
  const Bytes before = Multi({Keyboard(), Serial()});
  // 1: the variable's buffer, 2: the list without the matching instances,
  // 3: the list with the new instance.
  for (uint64_t k = 1; k <= 3; ++k) {
    // Stored anew in each round, so every refused allocation meets the same starting data.
    PutVar(u"ConIn", before);
    PoolModel().FailAllocation(k);
    // Removing and adding in one call makes all three allocations necessary, so each value of k
    // hits a real one.
    EXPECT_EQ(UpdateConsoleVariable(CONSOLE_VARIABLE_CON_IN, Dp(Keyboard(1)), Dp(Serial())), EFI_OUT_OF_RESOURCES)
        << "allocation " << k;
    // Zero switches the fault off again, before the checks and the next round.
    PoolModel().FailAllocation(0);
    // The new list is complete before the variable is written, so a failure at any of the three
    // points leaves the old value whole.
    EXPECT_EQ(Record(u"ConIn")->data, before) << "allocation " << k;
    EXPECT_EQ(LiveBlocks(), 0u);
  }
}

// ---- ReplaceConsoleInput --------------------------------------------------------------

VOID EmptyConsoleInput(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *Size) {
  *Path = nullptr;
  *Size = 0;
}

// Replaces ConIn with the serial terminal in a new pool block.
VOID SerialConsoleInput(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *Size) {
  // A local vector that is gone on return, so the callback hands out a pool copy.
  // ReplaceConsoleInput takes that block over; the test below ends with no live blocks although it
  // frees none itself.
  const Bytes serial = Serial();
  *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocCopy(serial.size(), serial.data()));
  *Size = serial.size();
}

TEST_F(ConsoleVariablesTest, ReplacingTwiceKeepsTheFirstBackupAndRestoringTwiceRestoresOnce) {
  const Bytes original = Multi({Keyboard(), Keyboard(1)});
  PutVar(u"ConIn", original);

  ReplaceConsoleInput(&kVendor, &SerialConsoleInput);
  EXPECT_EQ(Record(u"ConIn")->data, Serial());
  ASSERT_NE(Record(u"ConInBackup", kVendor), nullptr);
  // The backup holds the bytes from before the replacement, and the marker beside it records that
  // a replacement is in force.
  EXPECT_EQ(Record(u"ConInBackup", kVendor)->data, original);
  EXPECT_EQ(Record(u"ConInBackup", kVendor)->attributes, kNvBsRt);
  ASSERT_NE(Record(u"ConInModify", kVendor), nullptr);
  EXPECT_EQ(Record(u"ConInModify", kVendor)->data, Bytes{1});
  EXPECT_EQ(Record(u"ConInModify", kVendor)->attributes, kNvBsRt);

  uint64_t writes = Counters().writes;
  // The second call brings a different callback on purpose: if it took effect, ConIn would vanish
  // and the backup would be overwritten with the serial path.
  ReplaceConsoleInput(&kVendor, &EmptyConsoleInput);
  EXPECT_EQ(Counters().writes, writes);
  EXPECT_EQ(Record(u"ConIn")->data, Serial());
  EXPECT_EQ(Record(u"ConInBackup", kVendor)->data, original);

  // A null callback asks for the restore. It puts the backup back into ConIn and then removes both
  // the backup and the marker.
  ReplaceConsoleInput(&kVendor, nullptr);
  EXPECT_EQ(Record(u"ConIn")->data, original);
  EXPECT_EQ(Record(u"ConIn")->attributes, kNvBsRt);
  EXPECT_EQ(Record(u"ConInBackup", kVendor), nullptr);
  EXPECT_EQ(Record(u"ConInModify", kVendor), nullptr);

  writes = Counters().writes;
  // Without the marker a restore does nothing. Otherwise the absent backup would be read as an
  // absent original, and ConIn would be deleted.
  ReplaceConsoleInput(&kVendor, nullptr);
  EXPECT_EQ(Counters().writes, writes);
  EXPECT_EQ(Record(u"ConIn")->data, original);
  EXPECT_EQ(LiveBlocks(), 0u);
}

TEST_F(ConsoleVariablesTest, AMissingConInIsBackedUpAsNothingAndRestoredAsMissing) {
  const Bytes serial = Serial();
  ReplaceConsoleInput(&kVendor, &SerialConsoleInput);
  EXPECT_EQ(Record(u"ConIn")->data, serial);
  // An original that did not exist leaves no backup, so the marker alone tells that ConIn was
  // replaced. The restore then has to delete ConIn.
  EXPECT_EQ(Record(u"ConInBackup", kVendor), nullptr);
  EXPECT_NE(Record(u"ConInModify", kVendor), nullptr);

  ReplaceConsoleInput(&kVendor, nullptr);
  EXPECT_EQ(Record(u"ConIn"), nullptr);
  EXPECT_EQ(Record(u"ConInModify", kVendor), nullptr);
  // Deleting what is not there is no write failure.
  EXPECT_TRUE(StatusCodes().Records().empty());
}

TEST_F(ConsoleVariablesTest, AMarkerThatCannotBeReadStopsTheReplacement) {
  const Bytes original = Keyboard();
  PutVar(u"ConIn", original);
  ReplaceConsoleInput(&kVendor, &EmptyConsoleInput);
  // The replacement is empty, so ConIn is gone. A second backup taken now would lose the original,
  // which is what the loop tries to provoke.
  ASSERT_EQ(Record(u"ConIn"), nullptr);
  // The marker's read buffer is refused: the call must not take ConIn as
  // not replaced and overwrite the backup.
  for (uint64_t k = 1; k <= 3; ++k) {
    // Refuses a later allocation in each round, so the backup must survive wherever the call runs
    // out of memory.
    PoolModel().FailAllocation(k);
    ReplaceConsoleInput(&kVendor, &EmptyConsoleInput);
    PoolModel().FailAllocation(0);
    ASSERT_NE(Record(u"ConInBackup", kVendor), nullptr) << k;
    EXPECT_EQ(Record(u"ConInBackup", kVendor)->data, original) << k;
  }
  // With memory available again the restore still works, so the refused calls did not damage the
  // marker either.
  ReplaceConsoleInput(&kVendor, nullptr);
  EXPECT_EQ(Record(u"ConIn")->data, original);
}

// ---- Across a reset --------------------------------------------------------------------

EFI_STATUS EFIAPI CapturingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The driver entry does nothing more than this; replacing and restoring is left to the boot
  // actions below.
  FirmwareCapture(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}

TEST(ConsoleInputAcrossReset, ReplacedConInStaysReplacedUntilTheRestoreOfALaterBoot) {
  const Bytes original = Multi({Keyboard(), Keyboard(1)});
  const nlohmann::json description = nlohmann::json::object();
  // Builds the platform from an empty description, captured by reference, so the description must
  // live as long as the machine runs.
  hostsim::Machine machine([&](hostsim::Platform &platform) {
    hostsim::Node root(description, "/platform");
    hostsim::BuildPlatform(platform, root, hostsim::BuildContext{});
  });
  machine.SetDriverEntry(&CapturingEntry);
  hostsim::VariableStore initial;
  initial.Put(hostsim::VariableRecord{u"ConIn", hostsim::kEfiGlobalVariableGuid, kNvBsRt, original});
  machine.SetInitialVariables(initial);

  // Filled in during the second boot and checked after the run. They are copies because that same
  // boot goes on to restore ConIn and delete the backup.
  std::optional<Bytes> con_in_after_reset, backup_after_reset;
  machine.SetBootActions(0, {[](hostsim::Platform &p) {
                           ReplaceConsoleInput(&kVendor, &EmptyConsoleInput);
                           // The reset ends the first boot with ConIn still replaced, so the
                           // second boot has only the non-volatile variables to go by.
                           p.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
                         }});
  machine.SetBootActions(1, {[&](hostsim::Platform &p) {
                           hostsim::VariableStore &store = p.Get<hostsim::Variables>().Store();
                           if (auto *r = store.Find(u"ConIn", hostsim::kEfiGlobalVariableGuid)) con_in_after_reset = r->data;
                           if (auto *r = store.Find(u"ConInBackup", kVendor)) backup_after_reset = r->data;
                           ReplaceConsoleInput(&kVendor, &EmptyConsoleInput);  // still replaced: nothing changes
                           ReplaceConsoleInput(&kVendor, nullptr);
                         }});
  const auto &results = machine.Run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].end, hostsim::BootEnd::Reset);
  EXPECT_EQ(results[1].end, hostsim::BootEnd::Returned);
  // Defects found by the simulated platform do not fail a test by themselves, so those of both
  // boots are turned into failures here.
  for (const auto &r : results)
    for (const auto &d : r.defects) ADD_FAILURE() << "boot " << r.index << ": " << d.message;

  // The replacement was empty, so ConIn must still be absent after the reset, with the original
  // kept in the backup.
  EXPECT_FALSE(con_in_after_reset.has_value());
  ASSERT_TRUE(backup_after_reset.has_value());
  EXPECT_EQ(*backup_after_reset, original);
  // The store as it stands after the second boot: the original is back, and neither the backup nor
  // the marker is left for a third.
  const hostsim::VariableStore &end = machine.NonVolatile();
  ASSERT_NE(end.Find(u"ConIn", hostsim::kEfiGlobalVariableGuid), nullptr);
  EXPECT_EQ(end.Find(u"ConIn", hostsim::kEfiGlobalVariableGuid)->data, original);
  EXPECT_EQ(end.Find(u"ConInBackup", kVendor), nullptr);
  EXPECT_EQ(end.Find(u"ConInModify", kVendor), nullptr);
}

}  // namespace
}  // namespace console_test
