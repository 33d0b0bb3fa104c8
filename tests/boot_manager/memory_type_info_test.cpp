// The memory type information for the next boot: the reservation rule, the
// variable written from the HOB, and the reset only over an existing
// variable that the platform's token allows.
#include <gtest/gtest.h>

#include "tests/boot_manager/boot_fixture.h"
#include "boot_manager/memory_type_info.h"
#include "hostsim/pi/memory_type_information.h"
#include "platform/amt/pcd_tokens.h"
#include "platform/pi/memory_type_information.h"

namespace boot_test {
namespace {

struct RuleCase {
  uint32_t previous, used;
  bool default_settings;
  uint32_t next;
};

TEST(NextMemoryTypeReservation, FollowsUsageWithHeadroom) {
  const RuleCase cases[] = {
      {100, 150, false, 187},  // grows to used + a quarter
      {100, 100, false, 100},  // used all of it, no more: kept
      {100, 67, false, 100},   // 67 + 33 = 100: still within reach, kept
      {300, 100, false, 300},  // much less used: kept...
      {300, 100, true, 125},   // ...unless booting with default settings
      {0, 2, false, 4},        // 2 + 0 = 2, raised to 4
      {0, 0, false, 0},        // unused stays unused
      {4, 0, true, 0},         // shrinks to nothing with default settings
      {3, 3, false, 4},        // a kept value below 4 is raised too
      {0xFFFFFFF0u, 0xFFFFFFFFu, false, 0xFFFFFFFFu},  // no wrap past 2^32 pages
  };
  for (const RuleCase &c : cases) {
    EXPECT_EQ(NextMemoryTypeReservation(c.previous, c.used, c.default_settings), c.next)
        << c.previous << " reserved, " << c.used << " used, default settings " << c.default_settings;
  }
}

using Entries = hostsim::MemoryTypeInformation::Entries;
constexpr char kResetSpace[] = "B3351379-4F3D-406E-924D-8E5B68673360";

struct UpdateCase {
  const char *name;
  Entries hob, table;
  uint32_t boot_mode;
  bool variable_exists;
  bool reset_token;
  Entries hob_after;  // without the terminator
  bool written;
  bool reset;
};

class MemoryTypeUpdateTest : public BootTest, public ::testing::WithParamInterface<UpdateCase> {
 protected:
  static json List(const Entries &entries) {
    json out = json::array();
    for (const auto &e : entries) out.push_back({{"type", e.Type}, {"pages", e.NumberOfPages}});
    return out;
  }
};

TEST_P(MemoryTypeUpdateTest, WritesTheNewReservationAndResetsOnlyOverAnOldOne) {
  const UpdateCase &c = GetParam();
  json description = BasePlatform();
  description["boot_mode"] = c.boot_mode;
  description["memory_type_information"] = {{"hob", List(c.hob)}, {"table", List(c.table)}};
  description["pcd"] = json::array({{{"space", kResetSpace}, {"token", 2u}, {"value", c.reset_token}}});
  const Bytes old_value = hostsim::MemoryTypeInformation::Encode({{EfiBootServicesData, 1}});
  if (c.variable_exists) {
    description["variables"].push_back({{"name", "MemoryTypeInformation"},
                                        {"guid", "4C19049F-4137-4DD3-9C10-8B97A83FFDFA"},
                                        {"attributes", "NV+BS"},
                                        {"data", Hex(old_value)}});
  }
  Boot(description);

  bool reset = false;
  try {
    UpdateMemoryTypeInformation();
  } catch (const hostsim::BootEnded &end) {
    reset = true;
    EXPECT_EQ(end.reason, hostsim::BootEnded::Reason::Reset);
    EXPECT_EQ(end.reset_type, EfiResetCold);
  }

  EXPECT_EQ(reset, c.reset);
  Entries expected = c.hob_after;
  expected.push_back({EfiMaxMemoryType, 0});
  Entries hob = P().Get<hostsim::MemoryTypeInformation>().HobEntries();
  ASSERT_EQ(hob.size(), expected.size());
  for (size_t i = 0; i < hob.size(); ++i) {
    EXPECT_EQ(hob[i].Type, expected[i].Type) << i;
    EXPECT_EQ(hob[i].NumberOfPages, expected[i].NumberOfPages) << i;
  }
  const hostsim::VariableRecord *v = Record(u"MemoryTypeInformation", gEfiMemoryTypeInformationGuid);
  if (c.written) {
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, hostsim::MemoryTypeInformation::Encode(c.hob_after));
    EXPECT_EQ(v->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  } else if (c.variable_exists) {
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, old_value);
  } else {
    EXPECT_EQ(v, nullptr);
  }
}

const Entries kGrowHob = {{EfiBootServicesData, 100}, {EfiRuntimeServicesCode, 40}};
const Entries kGrowTable = {{EfiRuntimeServicesCode, 40}, {EfiBootServicesData, 150}};
const Entries kGrown = {{EfiBootServicesData, 187}, {EfiRuntimeServicesCode, 40}};

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryTypeUpdateTest,
    ::testing::Values(
        UpdateCase{"GrowsOverOldVariableAndResets", kGrowHob, kGrowTable, 0, true, true, kGrown, true, true},
        UpdateCase{"GrowsWithoutTokenNoReset", kGrowHob, kGrowTable, 0, true, false, kGrown, true, false},
        UpdateCase{"FirstVariableNeverResets", kGrowHob, kGrowTable, 0, false, true, kGrown, true, false},
        UpdateCase{"UnchangedOverOldVariableWritesNothing", {{EfiBootServicesData, 100}},
                   {{EfiBootServicesData, 100}}, 0, true, true, {{EfiBootServicesData, 100}}, false, false},
        UpdateCase{"UnchangedWithoutVariableWritesIt", {{EfiBootServicesData, 100}}, {{EfiBootServicesData, 100}},
                   0, false, true, {{EfiBootServicesData, 100}}, true, false},
        UpdateCase{"MuchLessUsedIsKept", {{EfiBootServicesData, 300}}, {{EfiBootServicesData, 100}}, 0, true, true,
                   {{EfiBootServicesData, 300}}, false, false},
        // With default settings the variable counts as new: written, no reset.
        UpdateCase{"DefaultSettingsShrinks", {{EfiBootServicesData, 300}}, {{EfiBootServicesData, 100}}, 4, true,
                   true, {{EfiBootServicesData, 125}}, true, false},
        UpdateCase{"RecoveryBootDoesNothing", kGrowHob, kGrowTable, 0x20, true, true, kGrowHob, false, false},
        UpdateCase{"TypeMissingFromTheTableIsSkipped", {{EfiLoaderData, 10}, {EfiBootServicesData, 0}},
                   {{EfiBootServicesData, 2}}, 0, true, false, {{EfiLoaderData, 10}, {EfiBootServicesData, 4}}, true,
                   false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BootTest, WithoutTableOrHobNothingIsWritten) {
  for (const char *missing : {"hob", "table"}) {
    json description = BasePlatform();
    description["memory_type_information"] = {{"hob", json::array({{{"type", 4u}, {"pages", 100u}}})},
                                              {"table", json::array({{{"type", 4u}, {"pages", 150u}}})}};
    description["memory_type_information"].erase(missing);
    Boot(description);
    UpdateMemoryTypeInformation();
    EXPECT_EQ(Record(u"MemoryTypeInformation", gEfiMemoryTypeInformationGuid), nullptr) << "without the " << missing;
  }
}

struct BootUpdateCase {
  const char *name;
  uint32_t attributes;
  bool token;
  bool updated;
};

class MemoryTypeBootTest : public BootTest, public ::testing::WithParamInterface<BootUpdateCase> {};

TEST_P(MemoryTypeBootTest, BootCategoryOptionsUpdateWhenTheTokenSaysSo) {
  json description = BasePlatform();
  description["memory_type_information"] = {{"hob", json::array({{{"type", 4u}, {"pages", 100u}}})},
                                            {"table", json::array({{{"type", 4u}, {"pages", 150u}}})}};
  description["pcd"] = json::array({{{"token", PCD_TOKEN_UPDATE_MEMORY_TYPE_INFORMATION}, {"value", GetParam().token}}});
  Boot(description);
  LoadOption *option = Option(kLoaderPath, GetParam().attributes);

  BootLoadOption(option);

  EXPECT_TRUE(seen_.ran);
  EXPECT_EQ(Record(u"MemoryTypeInformation", gEfiMemoryTypeInformationGuid) != nullptr, GetParam().updated);
  if (GetParam().updated) {
    EXPECT_LT(TraceIndex("LoadImage "), TraceIndex("SetVariable MemoryTypeInformation"));
    EXPECT_LT(TraceIndex("SetVariable MemoryTypeInformation"), TraceIndex("watchdog armed"));
  }
  FreeExitData(option);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryTypeBootTest,
    ::testing::Values(BootUpdateCase{"BootCategory", LOAD_OPTION_ACTIVE, true, true},
                      BootUpdateCase{"TokenOff", LOAD_OPTION_ACTIVE, false, false},
                      BootUpdateCase{"ApplicationCategory", LOAD_OPTION_ACTIVE | 0x100, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot_test
