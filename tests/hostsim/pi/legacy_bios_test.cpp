// The CSM model: the BBS table GetBbsInfo hands out (the CSM's own memory),
// the entries' texts in low memory, LegacyBoot's record and outcome, and the
// scenario member's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostsim/config/node.h"
#include "hostsim/hardware/physical_memory.h"
#include "hostsim/pi/legacy_bios.h"
#include "platform/csm/legacy_bios.h"
#include "platform/firmware.h"
#include "tests/common/host_fixture.h"

namespace {

using json = nlohmann::json;

// Boots a simulated machine from a JSON description whose legacy_bios member sets up the CSM, then
// calls the protocol through its raw interface and compares the answers with the model object
// behind it. Boot has to come before Bios, which finds the interface through the boot services,
// and a test that boots twice fetches the interface again. TextAt follows a table entry's segment
// and offset into physical memory. The scenario test at the end needs no machine: it hands
// descriptions straight to ConfigureLegacyBios and expects each to be refused.
class LegacyBiosTest : public host_test::HostTest {
 protected:
  EFI_LEGACY_BIOS_PROTOCOL *Bios() {
    VOID *interface = nullptr;
    EXPECT_EQ(BS()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    return static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(interface);
  }
  // Turns a real-mode address into a physical one, segment times 16 plus offset, so 8000:0010
  // reads from 0x80010. The length counts the terminating NUL, so callers can check that it is
  // there.
  std::string TextAt(UINT16 segment, UINT16 offset, size_t length) {
    std::vector<uint8_t> bytes = P().Get<hostsim::PhysicalMemory>().Peek((uint32_t{segment} << 4) + offset, length);
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(LegacyBiosTest, GetBbsInfoHandsOutTheCsmsOwnTableWithItsTextsInLowMemory) {
  // The highest index listed is 5 while count is 8, so the table has unlisted entries both between
  // and after the listed ones. Entry 5 places its manufacturer text at a fixed address and gives
  // its description that address alone, so the two share one text.
  Boot({{"legacy_bios",
         {{"entries", json::array({{{"index", 3}, {"device_type", "CDROM"}, {"device", "0x17"}, {"ibv1", "0x12"},
                                    {"manufacturer", "ACME"}, {"description", "DVD"}},
                                   {{"index", 5}, {"manufacturer", {{"text", "Fixed"}, {"at", "8000:0010"}}},
                                    {"description", {{"at", "8000:0010"}}}}})},
          {"count", 8}}}});
  EFI_LEGACY_BIOS_PROTOCOL *bios = Bios();
  UINT16 hdd_count = 0, bbs_count = 0;
  HDD_INFO *hdd = nullptr;
  BBS_TABLE *table = nullptr;
  ASSERT_EQ(bios->GetBbsInfo(bios, &hdd_count, &hdd, &bbs_count, &table), EFI_SUCCESS);
  EXPECT_EQ(hdd_count, MAX_IDE_CONTROLLER);
  ASSERT_NE(hdd, nullptr);
  ASSERT_EQ(bbs_count, 8);
  EXPECT_EQ(table, P().Get<hostsim::LegacyBiosModel>().Table().data()) << "not a copy";
  // The braces copy the field into a temporary; EXPECT_EQ takes its arguments by reference and
  // would otherwise bind to a field inside a firmware table.
  EXPECT_EQ(uint16_t{table[0].BootPriority}, BBS_IGNORE_ENTRY) << "entries not listed are ignored";
  EXPECT_EQ(uint16_t{table[3].BootPriority}, BBS_UNPRIORITIZED_ENTRY);
  EXPECT_EQ(uint16_t{table[3].DeviceType}, BBS_CDROM);
  EXPECT_EQ(uint32_t{table[3].IBV1}, 0x12u);
  EXPECT_EQ(TextAt(table[3].MfgStringSegment, table[3].MfgStringOffset, 5), std::string("ACME\0", 5));
  EXPECT_EQ(TextAt(table[3].DescStringSegment, table[3].DescStringOffset, 4), std::string("DVD\0", 4));
  EXPECT_EQ(uint16_t{table[5].MfgStringSegment}, uint16_t{table[5].DescStringSegment});
  EXPECT_EQ(uint16_t{table[5].MfgStringOffset}, uint16_t{table[5].DescStringOffset});
  EXPECT_EQ(TextAt(0x8000, 0x10, 6), std::string("Fixed\0", 6));
}

TEST_F(LegacyBiosTest, LegacyBootRecordsTheCallAndReturnsOrTakesTheMachineOver) {
  const json entries = json::array({{{"index", 1}}, {{"index", 2}, {"priority", 0}}});
  // The node is 10 bytes long, as its little-endian length says: 4 of header, 2 of device type, 2
  // of status flag and the text "A" with its NUL.
  uint8_t node[] = {BBS_DEVICE_PATH, BBS_BBS_DP, 10, 0, BBS_HARDDISK, 0, 0, 0, 'A', 0};
  uint8_t options[] = {2, 0};

  Boot({{"legacy_bios", {{"entries", entries}, {"legacy_boot", {{"return", "EFI_DEVICE_ERROR"}}}}}});
  EFI_LEGACY_BIOS_PROTOCOL *bios = Bios();
  EXPECT_EQ(bios->LegacyBoot(bios, reinterpret_cast<BBS_BBS_DEVICE_PATH *>(node), sizeof options, options),
            EFI_DEVICE_ERROR);
  const auto &boots = P().Get<hostsim::LegacyBiosModel>().Boots();
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].bbs_node, std::vector<uint8_t>(node, node + sizeof node));
  EXPECT_EQ(boots[0].load_options, (std::vector<uint8_t>{2, 0}));
  // With no count given, the table ends at the highest index, 2. In index order: entry 0 is
  // unlisted and ignored (0xFFFF), entry 1 has no priority (0xFFFE), entry 2 has priority 0.
  EXPECT_EQ(boots[0].priorities, (std::vector<uint16_t>{0xFFFF, 0xFFFE, 0}));
  // The text lists entries by priority, not by index, so 2 comes before 1, and it leaves out the
  // ignored entry 0.
  EXPECT_EQ(hostsim::LegacyBiosModel::BootText(boots[0]), "BBS(HD,\"A\",0x0) priorities 2:0 1:0xFFFE");

  // Without a legacy_boot member the call does not return: the machine is taken over, which the
  // test sees as a BootEnded exception.
  Boot({{"legacy_bios", {{"entries", entries}}}});
  bios = Bios();
  EXPECT_THROW(bios->LegacyBoot(bios, reinterpret_cast<BBS_BBS_DEVICE_PATH *>(node), sizeof options, options),
               hostsim::BootEnded);
}

TEST_F(LegacyBiosTest, AFailingGetBbsInfoAnswersItsStatus) {
  Boot({{"legacy_bios", {{"get_bbs_info", "EFI_DEVICE_ERROR"}}}});
  EFI_LEGACY_BIOS_PROTOCOL *bios = Bios();
  // 7 is a marker: it differs from the initial 0 of the other count, so an output cleared on
  // failure would show.
  UINT16 hdd_count = 0, bbs_count = 7;
  HDD_INFO *hdd = nullptr;
  BBS_TABLE *table = nullptr;
  EXPECT_EQ(bios->GetBbsInfo(bios, &hdd_count, &hdd, &bbs_count, &table), EFI_DEVICE_ERROR);
  EXPECT_EQ(bbs_count, 7) << "nothing is written on failure";
}

TEST(LegacyBiosScenario, DescriptionsNoCsmCouldHaveAreRefused) {
  // Each description breaks one rule: an index beyond count, a character that does not fit in one
  // byte, a null address, a text placed at 0xA0000, an index listed twice, and a boot told both to
  // take over and to return.
  const std::vector<json> bad = {
      {{"entries", json::array({{{"index", 9}}})}, {"count", 4}},
      {{"entries", json::array({{{"index", 1}, {"manufacturer", "\u0100"}}})}},
      {{"entries", json::array({{{"index", 1}, {"manufacturer", {{"at", "0000:0000"}}}}})}},
      {{"entries", json::array({{{"index", 1}, {"manufacturer", {{"text", "x"}, {"at", "A000:0000"}}}}})}},
      {{"entries", json::array({{{"index", 1}}, {{"index", 1}}})}},
      {{"legacy_boot", {{"take_over", true}, {"return", "EFI_DEVICE_ERROR"}}}},
  };
  for (const json &description : bad) {
    EXPECT_THROW(hostsim::ConfigureLegacyBios(hostsim::Node(description, "/legacy_bios"), nullptr, {}),
                 hostsim::ScenarioInvalid)
        << description.dump();
  }
}

}  // namespace
