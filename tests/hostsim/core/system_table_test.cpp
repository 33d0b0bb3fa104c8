// The system table's revision and vendor as a scenario configures them.
#include <string>

#include "tests/common/platform_fixture.h"
#include "hostsim/core/crc32.h"
#include "hostsim/core/system_table_setup.h"

namespace host_test {
namespace {

using hostsim::SystemTableSetup;

using SystemTableTest = PlatformTest;

TEST_F(SystemTableTest, DefaultRevisionIsTwoPointSeventy) {
  platform.StartComponents();
  EXPECT_EQ(st->Hdr.Revision, (2u << 16) | 70u);
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
}

TEST_F(SystemTableTest, ConfiguredRevisionAndVendorReachTheSealedTable) {
  SystemTableSetup::Config config;
  config.revision = (1u << 16) | 10u;
  config.firmware_vendor = u"Test Vendor";
  platform.Add<SystemTableSetup>(config);
  platform.StartComponents();
  EXPECT_EQ(st->Hdr.Revision, (1u << 16) | 10u);
  EXPECT_EQ(platform.BootServices()->Hdr.Revision, (1u << 16) | 10u);
  EXPECT_EQ(std::u16string(st->FirmwareVendor), u"Test Vendor");
  EFI_SYSTEM_TABLE copy = *st;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(hostsim::Crc32(&copy, sizeof copy), st->Hdr.CRC32);
}

struct RevisionCase {
  const char *text;
  bool ok;
  // Compared only when ok is true; the 0 in the failing rows is filler.
  UINT32 revision;
};

TEST(UefiRevisionText, ParsesMajorDotMinor) {
  // The minor part is read as a whole decimal number: "2.31" gives 31, or 0x1F, and "2.100" gives
  // 100. 70000 is refused because the major part has only 16 bits.
  for (const RevisionCase &c : {RevisionCase{"2.70", true, (2u << 16) | 70u}, RevisionCase{"1.10", true, 0x1000Au},
                                RevisionCase{"2.100", true, (2u << 16) | 100u}, RevisionCase{"2.31", true, 0x2001Fu},
                                RevisionCase{"2", false, 0}, RevisionCase{"2.", false, 0}, RevisionCase{".70", false, 0},
                                RevisionCase{"2.7x", false, 0}, RevisionCase{"2.3.1", false, 0},
                                RevisionCase{"70000.1", false, 0}}) {
    UINT32 revision = 0;
    EXPECT_EQ(hostsim::ParseUefiRevision(c.text, &revision), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(revision, c.revision) << c.text;
  }
}

}  // namespace
}  // namespace host_test
