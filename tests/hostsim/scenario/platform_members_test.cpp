// The members of the components every platform has are applied by their own
// model's Configure function: it builds the component as the member says, or
// its default when the description leaves the member out.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hostsim/config/build_context.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/system_table_setup.h"
#include "hostsim/core/variables.h"
#include "hostsim/hardware/cmos.h"
#include "hostsim/hardware/console.h"
#include "hostsim/hardware/hardware.h"
#include "hostsim/hardware/kbc8042.h"
#include "hostsim/pi/hii_database.h"

namespace hostsim {
namespace {

struct MemberCase {
  const char *name;
  ConfigureFn configure;
  nlohmann::json member;  // null: left out
  bool previous_cmos;     // the CMOS bank of a previous boot is at hand
  std::function<bool(Platform &)> built;
};

class PlatformMemberTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(PlatformMemberTest, ConfigureBuildsTheComponentAsTheMemberSays) {
  const MemberCase &c = GetParam();
  Platform platform;
  platform.Add<Hardware>();          // CMOS and the 8042 claim its ports
  platform.Add<SystemTableSetup>();  // the vendor member sets its string
  BuildContext context;
  if (c.previous_cmos) {
    context.cmos.emplace();
    (*context.cmos)[0x40] = 0x77;
  }
  const Node node = c.member.is_null() ? Node::Absent("/platform/member") : Node(c.member, "/platform/member");
  c.configure(node, nullptr, context);  // validation builds nothing
  c.configure(node, &platform, context);
  EXPECT_TRUE(c.built(platform));
}

bool VendorIs(Platform &p, const std::u16string &text) { return p.SystemTable()->FirmwareVendor == text; }

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformMemberTest,
    ::testing::Values(
        MemberCase{"nv_store_size", ConfigureNvStoreSize, 4096, false,
                   [](Platform &p) { return p.Get<Variables>().Limits().nv_total_bytes == 4096; }},
        MemberCase{"nv_store_size_left_out", ConfigureNvStoreSize, nullptr, false,
                   [](Platform &p) {
                     return p.Get<Variables>().Limits().nv_total_bytes == VariableLimits{}.nv_total_bytes;
                   }},
        MemberCase{"system_table_revision", ConfigureRevision, "2.40", false,
                   [](Platform &p) { return p.SystemTable()->Hdr.Revision == ((2u << 16) | 40u); }},
        MemberCase{"firmware_vendor", ConfigureVendor, "Vendor", false,
                   [](Platform &p) { return VendorIs(p, u"Vendor"); }},
        MemberCase{"firmware_vendor_left_out", ConfigureVendor, nullptr, false,
                   [](Platform &p) { return VendorIs(p, SystemTableSetup::Config{}.firmware_vendor); }},
        MemberCase{"hii_off", ConfigureHii, false, false, [](Platform &p) { return !p.Find<HiiDatabase>(); }},
        MemberCase{"hii_left_out", ConfigureHii, nullptr, false, [](Platform &p) { return p.Find<HiiDatabase>(); }},
        MemberCase{"console_left_out", ConfigureConsole, nullptr, false,
                   [](Platform &p) { return p.Find<Console>() != nullptr; }},
        MemberCase{"cmos_seed", ConfigureCmos, {{"0x40", 5}}, false,
                   [](Platform &p) { return p.Get<Cmos>().Bytes()[0x40] == 5; }},
        MemberCase{"cmos_seed_after_a_boot", ConfigureCmos, {{"0x40", 5}}, true,
                   [](Platform &p) { return p.Get<Cmos>().Bytes()[0x40] == 0x77; }},
        MemberCase{"keyboard_controller_off", ConfigureKeyboardController, false, false,
                   [](Platform &p) { return !p.Find<Kbc8042>(); }},
        MemberCase{"keyboard_controller_left_out", ConfigureKeyboardController, nullptr, false,
                   [](Platform &p) { return p.Find<Kbc8042>() != nullptr; }},
        // 8 GiB: the 6 GiB beyond the first two are conventional memory from 4 GiB up.
        MemberCase{"memory_size_mib", ConfigureMemorySize, 8192, false,
                   [](Platform &p) {
                     const std::vector<Pool::MapRange> map = p.Get<Pool>().MemoryMap();
                     return p.Get<Pool>().MemorySize() == (uint64_t{8} << 30) &&
                            map.back().type == EfiConventionalMemory && map.back().start == 0x100000000ull &&
                            map.back().pages == (uint64_t{6} << 30) / Pool::kPageSize;
                   }}),
    [](const ::testing::TestParamInfo<MemberCase> &info) { return std::string(info.param.name); });

TEST(MemorySizeMember, AMachineHasAtLeastTwoGibibytes) {
  EXPECT_THROW(ConfigureMemorySize(Node(nlohmann::json(1024), "/platform/memory_size_mib"), nullptr, BuildContext{}),
               ScenarioInvalid);
  Platform platform;
  EXPECT_EQ(platform.Get<Pool>().MemorySize(), Pool::kLowMachineBytes);
  EXPECT_LT(platform.Get<Pool>().MemoryMap().back().start, 0x100000000ull);
}

}  // namespace
}  // namespace hostsim
