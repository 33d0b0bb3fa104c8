#include <cstring>

#include "tests/common/platform_fixture.h"
#include "hostsim/core/crc32.h"
#include "hostsim/text/guid_names.h"

namespace host_test {
namespace {

// Computes the checksum as UEFI defines it, over HeaderSize bytes with the CRC field itself taken
// as zero. The table is passed by value, so clearing the field does not touch the live table.
// HeaderSize is the size of the whole table, so the function pointers are covered too.
template <class Table>
UINT32 HeaderCrc(Table table) {
  table.Hdr.CRC32 = 0;
  return hostsim::Crc32(&table, table.Hdr.HeaderSize);
}

TEST_F(PlatformTest, TableHeadersCarrySignatureRevisionSizeAndAValidCrc) {
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->Hdr.Revision, UINT32{EFI_2_70_SYSTEM_TABLE_REVISION});
  EXPECT_EQ(st->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
  EXPECT_EQ(st->BootServices, bs);
  EXPECT_EQ(bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(bs->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(st->Hdr.CRC32, HeaderCrc(*st));
  EXPECT_EQ(bs->Hdr.CRC32, HeaderCrc(*bs));
  EXPECT_EQ(st->RuntimeServices->Hdr.CRC32, HeaderCrc(*st->RuntimeServices));

  // The revision keeps the major number in the upper 16 bits, so this is 2.31. It lies under the
  // checksum, so the change must be followed by a new CRC or the last check fails.
  platform.SetSystemTableRevision((2 << 16) | 31);
  EXPECT_EQ(bs->Hdr.Revision, UINT32{(2 << 16) | 31});
  EXPECT_EQ(st->Hdr.CRC32, HeaderCrc(*st));
}

TEST_F(PlatformTest, EverySlotIsFilledAndAnUnmodelledServiceIsReported) {
  // Past the common header the table is treated as a plain array of pointers, which finds an empty
  // slot without naming the services one by one.
  auto *slots = reinterpret_cast<void **>(reinterpret_cast<UINT8 *>(bs) + sizeof(EFI_TABLE_HEADER));
  const size_t count = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
  // The index of the Reserved member in that array. It is not a service and is left out of the
  // check.
  const size_t reserved = (__builtin_offsetof(EFI_BOOT_SERVICES, Reserved) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
  for (size_t i = 0; i < count; ++i) {
    if (i != reserved) EXPECT_NE(slots[i], nullptr) << "boot services slot " << i;
  }
  auto *rs = platform.RuntimeServices();
  auto *rslots = reinterpret_cast<void **>(reinterpret_cast<UINT8 *>(rs) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *); ++i) {
    EXPECT_NE(rslots[i], nullptr) << "runtime services slot " << i;
  }

  EFI_HANDLE image = nullptr;
  // This platform has no provider for either service. The slot still holds a function, which
  // returns EFI_UNSUPPORTED and records a defect; two calls give two defects, in call order.
  EXPECT_EQ(bs->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, &image), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->ExitBootServices(nullptr, 0), EFI_UNSUPPORTED);
  ASSERT_EQ(platform.Defects().size(), 2u);
  EXPECT_EQ(platform.Defects()[0].message, "service LoadImage not provided by this platform");
  EXPECT_EQ(platform.Defects()[0].kind, hostsim::DefectKind::Other);
}

TEST_F(PlatformTest, ServicesCalledAboveTheirLevelAreTplMisuse) {
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  void *buf = nullptr;
  // The call is reported as misuse and still succeeds, so a driver with this mistake runs on and
  // the defect is what reveals it.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buf), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_EQ(DefectCount(hostsim::DefectKind::TplMisuse), 1u);
  // Back at the old level the free adds nothing, so the count stays at 1.
  EXPECT_EQ(bs->FreePool(buf), EFI_SUCCESS);
  EXPECT_EQ(DefectCount(hostsim::DefectKind::TplMisuse), 1u);
}

// The live sink sees each event when it is added, not when the boot ends,
// so that a run a program crashes still shows how far it got.
TEST_F(PlatformTest, TheLiveSinkSeesEachEventAsItIsAdded) {
  std::vector<std::string> seen;
  hostsim::Trace::SetLiveSink([&](const hostsim::TraceEvent &e) { seen.push_back(e.category + ": " + e.text); });
  platform.GetTrace().Add("image", "first");
  EXPECT_EQ(seen, std::vector<std::string>{"image: first"});
  platform.ReportDefect(hostsim::DefectKind::Other, "second");
  hostsim::Trace::SetLiveSink(nullptr);
  platform.GetTrace().Add("image", "after the sink went");
  EXPECT_EQ(seen, (std::vector<std::string>{"image: first", "defect: other: second"}));
}

TEST(GuidNames, KnownGuidsHaveNamesAndOthersPrintInRegistryForm) {
  EXPECT_EQ(hostsim::GuidName(gEfiDevicePathProtocolGuid), "EfiDevicePath");
  EXPECT_EQ(hostsim::GuidName(kGuidA), "11111111-1111-1111-1111-000000000001");
  const EFI_GUID mine = EFI_GUID_INIT(0xABCDEF01, 0x2345, 0x6789, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89);
  hostsim::RegisterGuidName(mine, "MyProtocol");
  EXPECT_EQ(hostsim::GuidName(mine), "MyProtocol");
}

}  // namespace
}  // namespace host_test
