// Load option records and their Boot####/Driver#### variables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "boot_manager/boot_target.h"
#include "boot_manager/load_option.h"
#include "hostsim/scenario/variable_decoder.h"
#include "platform/amt/oem_variables.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "tests/boot_manager/option_fixture.h"

namespace option_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

class LoadOptionTest : public OptionTest {};

// Two controller nodes and the end node: 20 bytes.
Bytes TwentyBytePath() {
  return Path({Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {0, 0, 0, 0}),
               Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {1, 0, 0, 0})});
}

// A record filled with a byte pattern, to see that a refusal leaves it alone.
LoadOption Poisoned() {
  LoadOption option;
  std::memset(&option, 0x5A, sizeof option);
  return option;
}
bool IsPoisoned(const LoadOption &option) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&option);
  for (size_t i = 0; i < sizeof option; ++i)
    if (p[i] != 0x5A) return false;
  return true;
}
bool IsZero(const LoadOption &option) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&option);
  for (size_t i = 0; i < sizeof option; ++i)
    if (p[i] != 0) return false;
  return true;
}

// ---- BuildLoadOption ----------------------------------------------------------

TEST_F(LoadOptionTest, BuildCopiesEveryPieceAndForcesTheSignature) {
  const Bytes path = DiskPath();
  const Bytes optional = {1, 2, 3};
  const uint8_t trailer[8] = {0x11, 0x00, 0x00, 0x08, 0xEF, 0xBE, 0xAD, 0xDE};  // flags, a foreign signature
  CHAR16 description[] = u"Disk";
  OwnedOption option;
  ASSERT_EQ(BuildLoadOption(option.get(), 7, LOAD_OPTION_TYPE_DRIVER, LOAD_OPTION_ACTIVE, description,
                            reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), optional.data(), 3, trailer),
            EFI_SUCCESS);
  description[0] = u'X';  // the record holds its own copy
  EXPECT_EQ(option->OptionNumber, 7u);
  EXPECT_EQ(option->OptionType, LOAD_OPTION_TYPE_DRIVER);
  EXPECT_EQ(option->Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(DescriptionOf(option.option), u"Disk");
  EXPECT_EQ(PathOf(option.option, path.size()), path);
  EXPECT_EQ(OptionalOf(option.option), optional);
  EXPECT_EQ(option->OptionFlags, 0x08000011u);
  EXPECT_EQ(option->Signature, LOAD_OPTION_SIGNATURE);
  EXPECT_FALSE(option->BootNext);
  EXPECT_EQ(option->ExitData, nullptr);
}

TEST_F(LoadOptionTest, BuildRefusesMissingOrInconsistentPiecesAndLeavesTheRecord) {
  const Bytes path = DiskPath();
  const auto *dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  const Bytes bad_path = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0, 0x7F, 0xFF, 4, 0};
  const uint8_t data[2] = {1, 2};
  struct Case {
    const char *what;
    const CHAR16 *description;
    const EFI_DEVICE_PATH_PROTOCOL *path;
    const VOID *optional;
    UINT32 size;
  } cases[] = {
      {"no description", nullptr, dp, nullptr, 0},
      {"no path", u"x", nullptr, nullptr, 0},
      {"data without size", u"x", dp, data, 0},
      {"size without data", u"x", dp, nullptr, 2},
      {"node shorter than its header", u"x", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bad_path.data()),
       nullptr, 0},
  };
  for (const Case &c : cases) {
    LoadOption option = Poisoned();
    EXPECT_EQ(BuildLoadOption(&option, 1, 0, 1, c.description, c.path, c.optional, c.size, nullptr),
              EFI_INVALID_PARAMETER)
        << c.what;
    EXPECT_TRUE(IsPoisoned(option)) << c.what;
  }
  EXPECT_EQ(BuildLoadOption(nullptr, 1, 0, 1, u"x", dp, nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
}

// Whichever copy the pool refuses, nothing stays allocated and the record
// holds no pointers.
TEST_F(LoadOptionTest, BuildThatCannotCopyKeepsNothing) {
  const Bytes path = DiskPath();
  const uint8_t data[4] = {1, 2, 3, 4};
  for (uint64_t k = 1; k <= 3; ++k) {
    const size_t live = LiveBlocks();
    LoadOption option = Poisoned();
    PoolModel().FailAllocation(k);
    EXPECT_EQ(BuildLoadOption(&option, 1, 0, 1, u"Disk", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                              data, 4, nullptr),
              EFI_OUT_OF_RESOURCES)
        << "allocation " << k;
    EXPECT_TRUE(IsZero(option)) << "allocation " << k;
    EXPECT_EQ(LiveBlocks(), live) << "allocation " << k;
    ReleaseLoadOption(&option);
  }
}

// ---- WriteLoadOptionVariable ----------------------------------------------------

TEST_F(LoadOptionTest, FiveCharactersAndATwentyBytePathMakeA46ByteVariable) {
  const Bytes path = TwentyBytePath();
  ASSERT_EQ(path.size(), 20u);
  OwnedOption option;
  ASSERT_EQ(BuildLoadOption(option.get(), 0x1A, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, u"Disk1",
                            reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, nullptr),
            EFI_SUCCESS);
  option->OptionFlags = OPTION_CLASS_FIXED | OPTION_FLAG_PERSISTENT;
  ASSERT_FALSE(Data(u"Boot001A"));
  ASSERT_EQ(WriteLoadOptionVariable(option.get()), EFI_SUCCESS);

  const hostsim::VariableRecord *written = Store().Find(u"Boot001A", hostsim::kEfiGlobalVariableGuid);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->attributes, kNvBsRt);
  Bytes expected = OptionData(LOAD_OPTION_ACTIVE, u"Disk1", path, {}, OPTION_CLASS_FIXED | OPTION_FLAG_PERSISTENT);
  ASSERT_EQ(expected.size(), 46u);
  EXPECT_EQ(written->data, expected);
  EXPECT_THAT(Bytes(written->data.end() - 8, written->data.end()),
              ElementsAreArray({0x11, 0, 0, 0, 0x49, 0x53, 0x56, 0x51}));
  // The platform's trace reads the trailer the same way.
  const std::string decoded = hostsim::DecodeLoadOption(written->data.data(), written->data.size());
  EXPECT_THAT(decoded, HasSubstr("\"Disk1\""));
  EXPECT_THAT(decoded, HasSubstr("flags 0x11"));
  EXPECT_THAT(decoded, Not(HasSubstr("optional data")));
}

TEST_F(LoadOptionTest, TheTypeNamesTheVariable) {
  const Bytes path = DiskPath();
  struct Case {
    UINT32 type;
    EFI_STATUS status;
    const char16_t *created;  // null: nothing written
  } cases[] = {
      {LOAD_OPTION_TYPE_BOOT, EFI_SUCCESS, u"Boot00A7"},
      {LOAD_OPTION_TYPE_DRIVER, EFI_SUCCESS, u"Driver00A7"},
      {2, EFI_INVALID_PARAMETER, nullptr},
  };
  for (const Case &c : cases) {
    Store().Erase(u"Boot00A7", hostsim::kEfiGlobalVariableGuid);
    Store().Erase(u"Driver00A7", hostsim::kEfiGlobalVariableGuid);
    OwnedOption option;
    ASSERT_EQ(BuildLoadOption(option.get(), 0xA7, c.type, 1, u"D",
                              reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, nullptr),
              EFI_SUCCESS);
    const uint64_t writes = Counters().writes;
    EXPECT_EQ(WriteLoadOptionVariable(option.get()), c.status) << "type " << c.type;
    if (c.created == nullptr) {
      EXPECT_EQ(Counters().writes, writes);
      EXPECT_EQ(Store().Size(), 0u);
    } else {
      EXPECT_TRUE(Data(c.created)) << "type " << c.type;
      EXPECT_EQ(Store().Size(), 1u);
    }
  }
}

TEST_F(LoadOptionTest, ANullDescriptionIsWrittenAsTheEmptyString) {
  const Bytes path = DiskPath();
  LoadOption option{};
  option.OptionNumber = 3;
  option.Attributes = 1;
  option.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path.data()));
  ASSERT_EQ(WriteLoadOptionVariable(&option), EFI_SUCCESS);
  EXPECT_EQ(option.Signature, LOAD_OPTION_SIGNATURE);
  EXPECT_EQ(Data(u"Boot0003"), OptionData(1, u"", path, {}, 0u));
}

TEST_F(LoadOptionTest, WriteRefusesWhatCannotBeStoredAndWritesNothing) {
  const Bytes path = DiskPath();
  // Two 40,000-byte vendor nodes: a path FilePathListLength cannot hold.
  Bytes big_node = Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Bytes(40000 - 4, 0));
  const Bytes big_path = Path({big_node, big_node});
  const Bytes bad_path = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0, 0x7F, 0xFF, 4, 0};
  struct Case {
    const char *what;
    const Bytes *path;
    UINT64 number;
    UINT32 optional_size;
  } cases[] = {
      {"no path", nullptr, 1, 0},
      {"path over 65535 bytes", &big_path, 1, 0},
      {"zero-length node", &bad_path, 1, 0},
      {"no number", &path, LOAD_OPTION_NUMBER_UNASSIGNED, 0},
      {"optional data size without data", &path, 1, 4},
  };
  for (const Case &c : cases) {
    LoadOption option{};
    option.OptionNumber = c.number;
    option.Description = const_cast<CHAR16 *>(u"x");
    option.FilePath =
        c.path ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(c.path->data())) : nullptr;
    option.OptionalDataSize = c.optional_size;
    const uint64_t writes = Counters().writes;
    EXPECT_EQ(WriteLoadOptionVariable(&option), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(option.Signature, 0u) << c.what;
    EXPECT_EQ(Counters().writes, writes) << c.what;
  }
  EXPECT_EQ(WriteLoadOptionVariable(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Store().Empty());
}

TEST_F(LoadOptionTest, WriteWithoutABufferWritesNothing) {
  const Bytes path = DiskPath();
  OwnedOption option;
  ASSERT_EQ(BuildLoadOption(option.get(), 1, 0, 1, u"D", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                            nullptr, 0, nullptr),
            EFI_SUCCESS);
  PoolModel().FailAllocation(1);
  EXPECT_EQ(WriteLoadOptionVariable(option.get()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Counters().writes, 0u);
  EXPECT_TRUE(Store().Empty());
}

// ---- ReadLoadOptionVariable -------------------------------------------------------

TEST_F(LoadOptionTest, WrittenOptionsReadBackAsTheyWere) {
  const Bytes path = Path({AcpiRootNode(), PciNode(0x14), UsbNode(3)});
  const Bytes optional = {9, 8, 7, 6, 5};
  OwnedOption option;
  ASSERT_EQ(BuildLoadOption(option.get(), 0xBEEF, LOAD_OPTION_TYPE_BOOT, 0x101, u"USB stick",
                            reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), optional.data(), 5, nullptr),
            EFI_SUCCESS);
  option->OptionFlags = OPTION_CLASS_REMOVABLE | OPTION_FLAG_RELINKED;
  ASSERT_EQ(WriteLoadOptionVariable(option.get()), EFI_SUCCESS);

  OwnedOption read;
  ASSERT_EQ(ReadLoadOptionVariable(u"BootBEEF", read.get(), &gEfiGlobalVariableGuid), EFI_SUCCESS);
  EXPECT_EQ(read->OptionNumber, 0xBEEFu);
  EXPECT_EQ(read->OptionType, LOAD_OPTION_TYPE_BOOT);
  EXPECT_EQ(read->Attributes, 0x101u);
  EXPECT_EQ(DescriptionOf(read.option), u"USB stick");
  EXPECT_EQ(PathOf(read.option, path.size()), path);
  EXPECT_EQ(OptionalOf(read.option), optional);
  EXPECT_EQ(read->OptionFlags, OPTION_CLASS_REMOVABLE | OPTION_FLAG_RELINKED);
  EXPECT_EQ(read->Signature, LOAD_OPTION_SIGNATURE);
}

// What follows the file path list, and how it is split into optional data
// and trailer.
TEST_F(LoadOptionTest, TheTrailerIsTheLastEightBytesWhenTheyEndInTheSignature) {
  const Bytes path = DiskPath();
  Bytes signature;
  Put32(signature, LOAD_OPTION_SIGNATURE);
  Bytes flags_and_signature;
  Put32(flags_and_signature, 0x10);
  Append(flags_and_signature, signature);
  struct Case {
    const char *what;
    Bytes after_path;
    Bytes optional;
    uint32_t flags;
  } cases[] = {
      {"foreign option, no optional data", {}, {}, 0},
      {"foreign option: every byte is optional data", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"trailer alone", flags_and_signature, {}, 0x10},
      {"optional data and trailer", [&] { Bytes b = {0xAA, 0xBB}; Append(b, flags_and_signature); return b; }(),
       {0xAA, 0xBB}, 0x10},
      // Optional data that happens to end in the signature reads as having a
      // trailer: the 4 bytes before the signature are taken as flags.
      {"optional data that ends in the signature",
       [&] { Bytes b = {1, 2, 3, 4, 5, 6}; Append(b, signature); return b; }(), {1, 2}, 0x06050403},
      // Four signature bytes right after the list leave no room for flags.
      {"signature without room for flags", signature, signature, 0},
      {"seven bytes ending in the signature", [&] { Bytes b = {1, 2, 3}; Append(b, signature); return b; }(),
       [&] { Bytes b = {1, 2, 3}; Append(b, signature); return b; }(), 0},
  };
  for (const Case &c : cases) {
    Bytes data = OptionData(1, u"Disk", path);
    Append(data, c.after_path);
    PutOption(1, data);
    OwnedOption option;
    ASSERT_EQ(ReadLoadOptionVariable(u"Boot0001", option.get(), &gEfiGlobalVariableGuid), EFI_SUCCESS) << c.what;
    EXPECT_EQ(OptionalOf(option.option), c.optional) << c.what;
    EXPECT_EQ(option->OptionalData == nullptr, c.optional.empty()) << c.what;
    EXPECT_EQ(option->OptionFlags, c.flags) << c.what;
    EXPECT_EQ(option->Signature, LOAD_OPTION_SIGNATURE) << c.what;
    EXPECT_EQ(PathOf(option.option, path.size()), path) << c.what;
    EXPECT_EQ(Data(u"Boot0001"), data) << c.what;  // reading changes nothing
  }
}

// Data that is not a readable EFI_LOAD_OPTION: refused, no record, and the
// variable stays as it was.
TEST_F(LoadOptionTest, DamagedDataIsRefused) {
  const Bytes path = DiskPath();
  auto with_length = [](Bytes data, uint16_t length) {
    data[4] = static_cast<uint8_t>(length);
    data[5] = static_cast<uint8_t>(length >> 8);
    return data;
  };
  const Bytes good = OptionData(1, u"D", path);
  struct Case {
    const char *what;
    Bytes data;
  } cases[] = {
      {"6 bytes", {1, 0, 0, 0, 4, 0}},
      {"1 byte", {1}},
      {"description without NUL", Bytes{1, 0, 0, 0, 4, 0, 'A', 0, 'B', 0, 'C'}},
      {"FilePathListLength 0", with_length(good, 0)},
      {"list runs past the data", with_length(good, static_cast<uint16_t>(path.size() + 1))},
      {"zero-length node", OptionData(1, u"D", {1, 1, 0, 0, 0x7F, 0xFF, 4, 0})},
      {"node shorter than its header", OptionData(1, u"D", {1, 1, 2, 0, 0x7F, 0xFF, 4, 0})},
      {"nodes run past the list", with_length(OptionData(1, u"D", path, {0, 0, 0, 0}), static_cast<uint16_t>(path.size() - 4))},
      {"no end node in the list", OptionData(1, u"D", Bytes(path.begin(), path.end() - 4), {0x7F, 0x01, 4, 0})},
      {"end node of 8 bytes", OptionData(1, u"D", {0x7F, 0xFF, 8, 0, 0, 0, 0, 0})},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(IsValidLoadOptionData(c.data.data(), c.data.size())) << c.what;
    EXPECT_FALSE(IsWholeLoadOptionData(c.data.data(), c.data.size())) << c.what;
    PutOption(2, c.data);
    LoadOption option = Poisoned();
    EXPECT_EQ(ReadLoadOptionVariable(u"Boot0002", &option, &gEfiGlobalVariableGuid), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_TRUE(IsPoisoned(option)) << c.what;
    EXPECT_EQ(Data(u"Boot0002"), c.data) << c.what;
  }
  EXPECT_EQ(LiveBlocks(), 0u);
}

TEST_F(LoadOptionTest, TheSmallestOptionAndMultiInstanceListsAreAccepted) {
  const Bytes end = EndNode();
  Bytes two_instances = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 1, 0x7F, 0x01, 4, 0};
  Append(two_instances, Path({PciNode(2)}));
  // A list longer than its first path: the rest is not examined.
  Bytes longer = end;
  Append(longer, {0xEE, 0xEE, 0, 0});
  for (const Bytes &list : {end, two_instances, longer}) {
    const Bytes data = OptionData(0, u"", list);
    EXPECT_TRUE(IsValidLoadOptionData(data.data(), data.size())) << data.size();
    // Whole as firmware stores it only when the rest of the list is paths too.
    EXPECT_EQ(IsWholeLoadOptionData(data.data(), data.size()), list != longer) << data.size();
    PutOption(4, data);
    OwnedOption option;
    ASSERT_EQ(ReadLoadOptionVariable(u"Boot0004", option.get(), &gEfiGlobalVariableGuid), EFI_SUCCESS);
    EXPECT_EQ(option->OptionalDataSize, 0u);  // what follows the first path is not optional data
  }
  EXPECT_EQ(OptionData(0, u"", end).size(), 12u);
}

TEST_F(LoadOptionTest, TheNameGivesNumberAndType) {
  const Bytes data = OptionData(1, u"D", DiskPath());
  struct Case {
    const char16_t *name;
    const EFI_GUID *guid;
    UINT64 number;
    UINT32 type;
  } cases[] = {
      {u"Boot1A2F", &gEfiGlobalVariableGuid, 0x1A2F, LOAD_OPTION_TYPE_BOOT},
      {u"Boot000a", &gEfiGlobalVariableGuid, 0x0000, LOAD_OPTION_TYPE_BOOT},  // lower case counts as 0
      {u"Driver00C1", &gEfiGlobalVariableGuid, 0x00C1, LOAD_OPTION_TYPE_DRIVER},
      {u"Boot0000001F", &gQvVendorGuid, 0x0000, LOAD_OPTION_TYPE_BOOT},  // a backup: first four digits
      {u"Boot", &gEfiGlobalVariableGuid, 0x0000, LOAD_OPTION_TYPE_BOOT},  // short: the name is not read past
      {u"Drv9", &gEfiGlobalVariableGuid, 0x0000, LOAD_OPTION_TYPE_DRIVER},
  };
  for (const Case &c : cases) {
    PutVar(c.name, data, *c.guid);
    OwnedOption option;
    ASSERT_EQ(ReadLoadOptionVariable(c.name, option.get(), c.guid), EFI_SUCCESS);
    EXPECT_EQ(option->OptionNumber, c.number);
    EXPECT_EQ(option->OptionType, c.type);
  }
}

TEST_F(LoadOptionTest, ReadArgumentsAndMissingVariables) {
  PutOption(1, OptionData(1, u"D", DiskPath()));
  LoadOption option = Poisoned();
  EXPECT_EQ(ReadLoadOptionVariable(u"Boot0002", &option, &gEfiGlobalVariableGuid), EFI_NOT_FOUND);
  EXPECT_EQ(ReadLoadOptionVariable(u"Boot0001", &option, &gQvVendorGuid), EFI_NOT_FOUND);
  EXPECT_EQ(ReadLoadOptionVariable(u"Boot0001", &option, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadLoadOptionVariable(nullptr, &option, &gEfiGlobalVariableGuid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadLoadOptionVariable(u"Boot0001", nullptr, &gEfiGlobalVariableGuid), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(IsPoisoned(option));
  // The pool's refusal is not a missing variable.
  PoolModel().FailAllocation(1);
  EXPECT_EQ(ReadLoadOptionVariable(u"Boot0001", &option, &gEfiGlobalVariableGuid), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(LiveBlocks(), 0u);
}

// ---- Release, digits, network options ---------------------------------------------

TEST_F(LoadOptionTest, ReleaseClearsThePointersAndRefusesNull) {
  const Bytes path = DiskPath();
  const uint8_t data[1] = {1};
  LoadOption *array = nullptr;
  ASSERT_EQ(BS()->AllocatePool(EfiBootServicesData, 2 * sizeof(LoadOption), reinterpret_cast<VOID **>(&array)),
            EFI_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(BuildLoadOption(&array[i], i, 0, 1, u"D", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                              data, 1, nullptr),
              EFI_SUCCESS);
  }
  ReleaseLoadOption(&array[0]);
  EXPECT_EQ(array[0].Description, nullptr);
  EXPECT_EQ(array[0].FilePath, nullptr);
  EXPECT_EQ(array[0].OptionalData, nullptr);
  ReleaseLoadOption(&array[0]);  // again: nothing left to free
  ReleaseLoadOption(nullptr);     // nothing to do
  ReleaseLoadOptionArray(nullptr, 3);
  ReleaseLoadOptionArray(array, 2);
  EXPECT_EQ(LiveBlocks(), 0u);
}

TEST_F(LoadOptionTest, HexDigitValues) {
  const struct {
    CHAR16 c;
    UINT8 value;
  } cases[] = {{u'0', 0}, {u'9', 9}, {u'A', 10}, {u'F', 15}, {u'a', 0}, {u'f', 0}, {u'G', 0}, {u' ', 0}, {0, 0}};
  for (const auto &c : cases) EXPECT_EQ(HexDigitValue(c.c), c.value) << static_cast<int>(c.c);
}

TEST_F(LoadOptionTest, NetworkOptionsEndInAnIpNode) {
  const Bytes mac = Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(33, 0));
  const Bytes ipv6 = Node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Bytes(56, 0));
  struct Case {
    const char *what;
    Bytes path;
    bool network;
  } cases[] = {
      {"IPv4 last", Path({PciNode(0x19), mac, Ipv4Node()}), true},
      {"IPv6 last", Path({PciNode(0x19), mac, ipv6}), true},
      {"IPv4 not last", Path({PciNode(0x19), Ipv4Node(), mac}), false},
      {"disk", DiskPath(), false},
      {"empty path", EndNode(), false},
  };
  for (const Case &c : cases) {
    LoadOption option{};
    option.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(c.path.data()));
    EXPECT_EQ(IsNetworkOption(&option), c.network) << c.what;
  }
  LoadOption no_path{};
  EXPECT_FALSE(IsNetworkOption(&no_path));
  EXPECT_FALSE(IsNetworkOption(nullptr));
}

}  // namespace
}  // namespace option_test
