// The driver core's small services: hand-off block and configuration table
// look-up, protocol notifications, the PCD protocol, the platform request
// predicate, status-code reports and HII package list registration.
#include <cstring>
#include <memory>
#include <vector>

#include "services/core_services.h"
#include "tests/core/core_fixture.h"
#include "boot_manager/hii_packages.h"
#include "hostsim/hardware/cmos.h"
#include "hostsim/pi/hii_database.h"
#include "hostsim/pi/hob_list.h"
#include "hostsim/pi/pcd.h"
#include "hostsim/pi/status_code.h"
#include "platform/amt/markers.h"
#include "platform/amt/platform_mode.h"
#include "platform/pi/hob.h"
#include "platform/pi/status_code.h"
#include "tests/common/bytes.h"

namespace core_test {
namespace {

// The "hobs" entry in FindGuidHobWalksThePlatformListOnceCaptured spells this GUID out as text, so
// the two must be changed together.
constexpr EFI_GUID kTarget = EFI_GUID_INIT(0x992C52C8, 0xBC01, 0x4ECD, 0x20, 0xBF, 0xF9, 0x57, 0x16, 0x0E, 0x9E, 0xF7);
constexpr EFI_GUID kOther = EFI_GUID_INIT(0x0DDBA11E, 0x1234, 0x4321, 0x80, 0, 0, 0, 0, 0, 0, 1);

// Copies bytes, so `at` need not be aligned. There is no bounds check: at + 2 must not exceed the
// size of b.
void Put16(Bytes &b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// One block: type, length field, and enough bytes after the header to make
// `size` bytes (the length field may lie).
Bytes Block(uint16_t type, uint16_t length, size_t size, const EFI_GUID *name = nullptr) {
  // `size` is what is really allocated and `length` is what the block claims, and nothing makes
  // them agree. Below 4 bytes the header is left zero. The name goes after the 8-byte header and
  // needs 8 + 16 = 24 bytes; in a smaller block it is left out silently.
  Bytes b(size, 0);
  if (size >= 4) {
    Put16(b, 0, type);
    Put16(b, 2, length);
  }
  if (name != nullptr && size >= 24) std::memcpy(b.data() + 8, name, sizeof *name);
  return b;
}
// An honest GUID block: the default 32 bytes are 8 of header, 16 of name and 8 of zeroed data. The
// size must fit the 16-bit length field and be at least 24 for the name to be stored.
Bytes Guid(const EFI_GUID &name, size_t size = 32) { return Block(EFI_HOB_TYPE_GUID_EXTENSION, uint16_t(size), size, &name); }
Bytes End() { return Block(EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 8); }

// A HOB list in a heap block of exactly its size (AddressSanitizer reports
// any read past it): a PHIT whose EfiEndOfHobList is the offset `end_at`
// (default: the last block), then the blocks.
class RawHobList {
 public:
  explicit RawHobList(std::vector<Bytes> blocks, long end_at = -1, bool phit = true) {
    Bytes all;
    if (phit) {
      Bytes p(sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0);
      Put16(p, 0, EFI_HOB_TYPE_HANDOFF);
      Put16(p, 2, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
      all = p;
    }
    // Ends up as the offset where the final block starts. With the default end_at, EfiEndOfHobList
    // therefore points at the beginning of the end block, not behind it.
    size_t last = 0;
    for (const Bytes &b : blocks) {
      last = all.size();
      all.insert(all.end(), b.begin(), b.end());
    }
    size_ = all.size();
    bytes_.reset(new uint8_t[size_]);
    std::memcpy(bytes_.get(), all.data(), size_);
    if (phit) {
      // The field holds an absolute address, so it can be filled in only after the heap block
      // exists. Without a PHIT there is no such field, and the first block given starts the list.
      uint64_t end = reinterpret_cast<uint64_t>(bytes_.get()) + (end_at < 0 ? last : size_t(end_at));
      std::memcpy(bytes_.get() + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &end, 8);
    }
  }
  void *List() { return bytes_.get(); }
  // Offsets count from the start of the list, PHIT included, so the first block after it is at
  // kPhit. The pointer is good only while the RawHobList lives.
  uint8_t *At(size_t offset) { return bytes_.get() + offset; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> bytes_;
};

constexpr size_t kPhit = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);

// The walk has to step over a 48-byte and a 32-byte block, so the target sits at kPhit + 80. Its
// data size is the block length without header and name: 64 - 24 = 40.
TEST(FindGuidHobInList, FindsTheNamedBlockAfterOthers) {
  RawHobList list({Block(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48, 48), Guid(kOther), Guid(kTarget, 64), End()});
  EXPECT_EQ(FindGuidHobInList(list.List(), &kTarget), list.At(kPhit + 48 + 32));
  EXPECT_EQ(GuidHobDataSize(list.At(kPhit + 48 + 32)), 40u);
  EXPECT_EQ(FindGuidHobInList(list.List(), &kOther), list.At(kPhit + 48));
}

// `phit` false leaves out the leading hand-off block, and `end_at` moves the end address away from
// the last block.
struct HostileCase {
  const char *name;
  std::vector<Bytes> blocks;
  long end_at;  // -1: the last block
  bool phit;
};

class HostileHobList : public ::testing::TestWithParam<HostileCase> {};

// Every list holds the target after (or inside) the fault: the walk must end
// before it, without reading outside the list.
TEST_P(HostileHobList, EndsTheWalkWithNothing) {
  const HostileCase &c = GetParam();
  RawHobList list(c.blocks, c.end_at, c.phit);
  // Returning the target would mean that the walk had gone past the fault. A read outside the heap
  // block is caught separately, by AddressSanitizer.
  EXPECT_EQ(FindGuidHobInList(list.List(), &kTarget), nullptr);
}

// A zero length would never advance the walk. Length 6 is below the 8-byte header, and 16 is below
// the 24 bytes that a GUID block needs before its name may be compared. 0xFFF8 is a multiple of 8,
// so it can be rejected only by comparing it with the end of the list. The last case puts that end
// at offset 8, before the first block after the PHIT.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHobList,
    ::testing::Values(
        HostileCase{"ZeroLength", {Block(EFI_HOB_TYPE_CPU, 0, 16), Guid(kTarget), End()}, -1, true},
        HostileCase{"ShorterThanHeader", {Block(EFI_HOB_TYPE_CPU, 6, 16), Guid(kTarget), End()}, -1, true},
        HostileCase{"GuidBlockShorterThanItsName", {Block(EFI_HOB_TYPE_GUID_EXTENSION, 16, 16), Guid(kTarget), End()}, -1, true},
        HostileCase{"RunsPastTheEnd", {Block(EFI_HOB_TYPE_CPU, 0xFFF8, 16), Guid(kTarget), End()}, -1, true},
        // The end block sits where the target begins: the target runs past it.
        HostileCase{"TargetRunsPastTheEnd", {Guid(kTarget)}, long(kPhit), true},
        HostileCase{"EndBeforeTarget", {End(), Guid(kTarget), End()}, -1, true},
        HostileCase{"NoPhit", {Guid(kTarget), End()}, -1, false},
        HostileCase{"EndOfListInsideThePhit", {Guid(kTarget), End()}, 8, true}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

class CoreServicesTest : public CoreTest {};

TEST_F(CoreServicesTest, FindGuidHobWalksThePlatformListOnceCaptured) {
  Boot({{"hobs", {{{"guid", "992C52C8-BC01-4ECD-20BF-F957160E9EF7"}, {"data", "00112233"}}}}});
  EXPECT_EQ(FindGuidHob(&kTarget), nullptr) << "no list before start-up captured it";
  VOID *table = nullptr;
  ASSERT_EQ(FindConfigurationTable(&gEfiHobListGuid, &table), EFI_SUCCESS);
  // FindGuidHob does not look the list up by itself. It walks whatever address was stored here,
  // which is why the same query gave null a few lines earlier.
  SetHobList(table);
  VOID *hob = FindGuidHob(&kTarget);
  ASSERT_NE(hob, nullptr);
  ASSERT_EQ(GuidHobDataSize(hob), 8u);  // padded to 8 by the PEI builder
  // Only the four configured bytes are compared, since the other four are padding.
  EXPECT_EQ(std::memcmp(GuidHobData(hob), "\x00\x11\x22\x33", 4), 0);
  EXPECT_EQ(FindGuidHob(&kOther), nullptr);
}

TEST_F(CoreServicesTest, FindConfigurationTableReturnsTheVendorTable) {
  Boot();
  VOID *table = reinterpret_cast<VOID *>(0x1);
  ASSERT_EQ(FindConfigurationTable(&gEfiHobListGuid, &table), EFI_SUCCESS);
  EXPECT_EQ(table, P().Get<hostsim::HobList>().First());
  // Set to a non-null value again, so that the null below proves the failing call cleared the
  // output.
  table = reinterpret_cast<VOID *>(0x1);
  EXPECT_EQ(FindConfigurationTable(&kOther, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
}

TEST_F(CoreServicesTest, FindConfigurationTableOfAnEmptyTableIsNotFound) {
  Boot();
  // A copy, so the zero count does not reach the platform's own table. The copy still points at
  // the real entries, and a search that ignored the count would find the HOB list there.
  EFI_SYSTEM_TABLE copy = *P().SystemTable();
  copy.NumberOfTableEntries = 0;
  FirmwareCapture(image_, &copy);
  VOID *table = reinterpret_cast<VOID *>(0x1);
  EXPECT_EQ(FindConfigurationTable(&gEfiHobListGuid, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  // The driver core must be pointed back at the real table before `copy` goes out of scope. The
  // checks above are EXPECTs, which do not leave the function, so this line is reached even when
  // they fail.
  FirmwareCapture(image_, P().SystemTable());
}

struct NotifyLog {
  int runs = 0;
  void *context = nullptr;
};
// The context pointer is itself under test and cannot carry the log, so the log is a global. Both
// notification tests reset it first.
NotifyLog gNotifyLog;
VOID EFIAPI RecordNotify(EFI_EVENT, VOID *Context) {
  ++gNotifyLog.runs;
  gNotifyLog.context = Context;
}

TEST_F(CoreServicesTest, NotifyOnProtocolRunsOnInstallationOnly) {
  Boot();
  gNotifyLog = {};
  int context = 0;
  VOID *registration = nullptr;
  ASSERT_EQ(NotifyOnProtocol(&kOther, &RecordNotify, &context, &registration), EFI_SUCCESS);
  EXPECT_NE(registration, nullptr);
  EXPECT_EQ(gNotifyLog.runs, 0) << "not signalled at creation";
  EFI_HANDLE handle = InstallNew(kOther, nullptr);
  EXPECT_EQ(gNotifyLog.runs, 1);
  EXPECT_EQ(gNotifyLog.context, &context);
  // The registration finds the new handle.
  EFI_HANDLE found = nullptr;
  // In bytes, with room for a single handle. A search by registration takes the registration value
  // as its key and needs no protocol GUID.
  UINTN size = sizeof found;
  EXPECT_EQ(BS()->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, handle);
}

TEST_F(CoreServicesTest, NotifyOnProtocolWithoutRegistrationOut) {
  Boot();
  gNotifyLog = {};
  // The registration output is optional: with null the notification still has to be set up and
  // run.
  ASSERT_EQ(NotifyOnProtocol(&kOther, &RecordNotify, nullptr, nullptr), EFI_SUCCESS);
  InstallNew(kOther, nullptr);
  EXPECT_EQ(gNotifyLog.runs, 1);
}

TEST_F(CoreServicesTest, GetPcdProtocolIsLocatedOnceAndKept) {
  Boot();
  LocateCounter locates(P());
  EXPECT_EQ(GetPcdProtocol(), P().Get<hostsim::Pcd>().Dynamic());
  EXPECT_EQ(locates.Calls(), 1u);
  EXPECT_EQ(GetPcdProtocol(), P().Get<hostsim::Pcd>().Dynamic());
  // Still one look-up after the second call, so the answer came from the pointer kept by the
  // first.
  EXPECT_EQ(locates.Calls(), 1u);
}

// ---- Platform request predicate -------------------------------------------------

// A platform mode protocol with a scripted answer.
struct ModeAnswer {
  EFI_STATUS status;
  UINT32 mode;
  // What *Mode held when the query was made, which shows the value the predicate presets.
  UINT32 preset_seen;
};
ModeAnswer gMode;
EFI_STATUS EFIAPI ScriptedGetMode(UINT32 *Mode) {
  gMode.preset_seen = *Mode;
  // On an error *Mode is left alone, so the caller still sees its own preset.
  if (!EFI_ERROR(gMode.status)) *Mode = gMode.mode;
  return gMode.status;
}
PlatformModeProtocol gModeProtocol = {&ScriptedGetMode};

struct RequestCase {
  const char *name;
  bool marker;
  // Bit 0 alone decides: 0x01 lets the predicate go on, while 0xFE, with every other bit set,
  // stops it.
  uint8_t cmos;
  bool mode_protocol;
  EFI_STATUS mode_status;
  UINT32 mode;
  BOOLEAN expected;
};

class PlatformRequestTest : public CoreServicesTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(PlatformRequestTest, Answers) {
  const RequestCase &c = GetParam();
  // The configuration names the register in decimal: 107 is 0x6B, the index read back at the end.
  Boot({{"cmos", {{"107", c.cmos}}}});
  // preset_seen starts at 0, so the 5 expected below can come only from a real query.
  gMode = {c.mode_status, c.mode, 0};
  if (c.marker) InstallNew(gRequestMarkerProtocolGuid, nullptr);
  if (c.mode_protocol) InstallNew(gPlatformModeProtocolGuid, &gModeProtocol);
  EXPECT_EQ(IsPlatformRequestFlagSet(), c.expected);
  // The mode is asked for only without the marker and with bit 0 set, so the preset can be checked
  // just in those cases.
  if (c.mode_protocol && !c.marker && (c.cmos & 1)) EXPECT_EQ(gMode.preset_seen, 5u);
  EXPECT_EQ(P().Get<hostsim::Cmos>().Get(0x6B), c.cmos) << "the predicate only reads the register";
}

// Each FALSE row differs from a TRUE one by a single reason. MarkerInstalled has the bit and mode
// of ModeIsRequest, so the marker must win over both. ModeQueryFails expects TRUE although *Mode
// keeps its preset 5, the very value that gives FALSE in ModeIsOther: a failed query has to be
// judged by its status, not by the mode left behind.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformRequestTest,
    ::testing::Values(RequestCase{"MarkerInstalled", true, 0x01, true, EFI_SUCCESS, 1, FALSE},
                      RequestCase{"CmosBitClear", false, 0xFE, true, EFI_SUCCESS, 1, FALSE},
                      RequestCase{"NoPlatformMode", false, 0x01, false, EFI_SUCCESS, 0, TRUE},
                      RequestCase{"ModeQueryFails", false, 0x01, true, EFI_DEVICE_ERROR, 0, TRUE},
                      RequestCase{"ModeIsRequest", false, 0x01, true, EFI_SUCCESS, 1, TRUE},
                      RequestCase{"ModeIsOther", false, 0x01, true, EFI_SUCCESS, 5, FALSE}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.name); });

// ---- Status codes -------------------------------------------------------------------

TEST_F(CoreServicesTest, ReportStatusRefusesUnknownKindsWithoutLocating) {
  Boot();
  LocateCounter locates(P());
  EXPECT_EQ(ReportStatus(0x40000000u, 0x03051001, &kOther, nullptr), EFI_UNSUPPORTED) << "kind 0";
  EXPECT_EQ(ReportStatus(0x00000004u, 0x03051001, &kOther, nullptr), EFI_UNSUPPORTED) << "kind 4";
  EXPECT_EQ(locates.Calls(), 0u);
  EXPECT_TRUE(P().Get<hostsim::StatusCode>().Records().empty());
}

TEST_F(CoreServicesTest, ReportStatusPassesCodeAndDataAndKeepsTheProtocol) {
  Boot();
  LocateCounter locates(P());
  // The payload must follow the header directly, as the receiver finds it at HeaderSize bytes from
  // the start. Size counts the payload alone, 4 here.
  struct {
    EFI_STATUS_CODE_DATA header;
    uint8_t payload[4];
  } data{};
  data.header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  data.header.Size = sizeof data.payload;
  data.header.Type = kOther;
  std::memcpy(data.payload, "\x01\x02\x03\x04", 4);

  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x03051001, &kTarget, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MINOR, 0x03058002, &kTarget, &data), EFI_SUCCESS);
  EXPECT_EQ(locates.Calls(), 1u);
  const auto &records = P().Get<hostsim::StatusCode>().Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, EFI_PROGRESS_CODE);
  EXPECT_EQ(records[0].value, 0x03051001u);
  EXPECT_FALSE(records[0].has_data);
  // Severity and type arrive combined: 0x40000000 | 0x2. Nothing may be masked off on the way.
  EXPECT_EQ(records[1].type, 0x40000002u);
  EXPECT_EQ(records[1].instance, 0u);
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(records[1].caller.has_value());
  EXPECT_EQ(std::memcmp(&*records[1].caller, &kTarget, sizeof kTarget), 0);
  ASSERT_TRUE(records[1].has_data);
  EXPECT_EQ(records[1].data, Bytes({1, 2, 3, 4}));
}

TEST_F(CoreServicesTest, ReportStatusWithoutTheProtocolIsUnsupportedAndAsksAgain) {
  Boot();
  ASSERT_EQ(Db().Uninstall(P().Get<hostsim::StatusCode>().Handle(), &gEfiStatusCodeRuntimeProtocolGuid,
                           P().Get<hostsim::StatusCode>().Interface()),
            EFI_SUCCESS);
  LocateCounter locates(P());
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x03051001, &kTarget, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x03051001, &kTarget, nullptr), EFI_UNSUPPORTED);
  // One look-up per report: a failure is not remembered, so a protocol installed later can still
  // be found.
  EXPECT_EQ(locates.Calls(), 2u);
}

// LocateProtocol is refused above TPL_NOTIFY: a report made there before any
// report located the protocol is left out, a later one goes out through the
// protocol kept.
TEST_F(CoreServicesTest, ReportStatusAboveNotifyNeverLocates) {
  Boot();
  LocateCounter locates(P());
  EFI_TPL old = BS()->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x03051001, &kTarget, nullptr), EFI_UNSUPPORTED);
  BS()->RestoreTPL(old);
  EXPECT_EQ(locates.Calls(), 0u);
  EXPECT_TRUE(P().Get<hostsim::StatusCode>().Records().empty());

  // The report refused at the high level must leave no trace, or this one would fail as well. It
  // makes the one look-up that the next high-level report relies on.
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x03051001, &kTarget, nullptr), EFI_SUCCESS);
  old = BS()->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(ReportStatus(EFI_ERROR_CODE, 0x03058002, &kTarget, nullptr), EFI_SUCCESS);
  BS()->RestoreTPL(old);
  EXPECT_EQ(locates.Calls(), 1u);
  // Three reports were made and two arrived: the first was dropped, not queued for later.
  EXPECT_EQ(P().Get<hostsim::StatusCode>().Records().size(), 2u);
}

// ---- HII package lists --------------------------------------------------------------

// A package array: its 32-bit length, then the packages.
Bytes PackageArray(std::vector<Bytes> packages) {
  Bytes body;
  for (const Bytes &p : packages) body.insert(body.end(), p.begin(), p.end());
  Bytes array(4);
  // The length counts its own four bytes, so an array without packages has length 4.
  uint32_t length = uint32_t(4 + body.size());
  std::memcpy(array.data(), &length, 4);
  array.insert(array.end(), body.begin(), body.end());
  return array;
}
// An opaque package of a type the database keeps as bytes.
Bytes Package(uint8_t type, size_t length, uint8_t fill) {
  Bytes p(length, fill);
  // The header packs the length into the low 24 bits and the type into the top 8: a forms package
  // (type 2) of 12 bytes gives 0x0200000C. The length includes this header, so it must be at least
  // 4. The fill stays in the bytes after it.
  uint32_t header = uint32_t(length) | (uint32_t(type) << 24);
  std::memcpy(p.data(), &header, 4);
  return p;
}

class HiiPackagesTest : public CoreServicesTest {
 protected:
  // Without HII the database pointer stays null and is handed on as null, which also clears
  // whatever was set before. A failed ASSERT leaves just this helper, not the test that called it.
  void BootWithHii(bool hii = true) {
    Boot({{"hii", hii}});
    VOID *database = nullptr;
    if (hii) ASSERT_EQ(BS()->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &database), EFI_SUCCESS);
    SetHiiProtocols(static_cast<EFI_HII_DATABASE_PROTOCOL *>(database), nullptr);
  }
  hostsim::HiiDatabase &Hii() { return P().Get<hostsim::HiiDatabase>(); }
};

TEST_F(HiiPackagesTest, NoPackagesGiveNullAndRegisterNothing) {
  BootWithHii();
  Bytes empty = PackageArray({});
  // The array arguments end at the first null, so this call passes no array. The next passes two
  // that hold nothing, and both must count as no packages.
  EXPECT_EQ(AddHiiPackages(&kOther, nullptr, nullptr), nullptr);
  EXPECT_EQ(AddHiiPackages(&kOther, nullptr, empty.data(), empty.data(), nullptr), nullptr);
  EXPECT_EQ(Hii().ListCount(), 0u);
}

TEST_F(HiiPackagesTest, ListHoldsEveryArraysPackagesInOrderAndAnEndPackage) {
  BootWithHii();
  Bytes a = PackageArray({Package(EFI_HII_PACKAGE_FORMS, 12, 0xAA), Package(EFI_HII_PACKAGE_FONTS, 8, 0xBB)});
  Bytes b = PackageArray({Package(EFI_HII_PACKAGE_IMAGES, 6, 0xCC)});
  EFI_HII_HANDLE handle = AddHiiPackages(&kOther, image_, a.data(), b.data(), nullptr);
  ASSERT_NE(handle, nullptr);
  const hostsim::HiiPackageList *list = Hii().List(handle);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Hii().DriverHandleOf(handle), image_);

  Bytes expected(sizeof(EFI_GUID));
  std::memcpy(expected.data(), &kOther, sizeof kOther);
  // 24 is 16 bytes of GUID, 4 of length and 4 of end package. The arrays add 12 + 8 and 6 bytes
  // without their own length fields: 24 + 20 + 6 = 50.
  uint32_t total = 24 + (uint32_t(a.size()) - 4) + (uint32_t(b.size()) - 4);
  expected.resize(20);
  std::memcpy(expected.data() + 16, &total, 4);
  // Skips the array's 4-byte length, which does not belong in the list. The packages are joined
  // without padding, so the end package starts at 20 + 26 = 46.
  expected.insert(expected.end(), a.begin() + 4, a.end());
  expected.insert(expected.end(), b.begin() + 4, b.end());
  const Bytes end = {4, 0, 0, 0xDF};
  expected.insert(expected.end(), end.begin(), end.end());
  EXPECT_EQ(list->bytes, expected);
  // The end package is in the bytes but is not counted as a package.
  EXPECT_EQ(list->packages.size(), 3u);
}

TEST_F(HiiPackagesTest, WithoutDatabaseTheResultIsNullAndNothingLeaks) {
  BootWithHii(false);
  Bytes a = PackageArray({Package(EFI_HII_PACKAGE_FORMS, 12, 0xAA)});
  // The array does hold a package, so the null comes from the absent database and not from an
  // empty list.
  EXPECT_EQ(AddHiiPackages(&kOther, nullptr, a.data(), nullptr), nullptr);
}

TEST_F(HiiPackagesTest, RefusedListGivesNull) {
  BootWithHii();
  Bytes a = PackageArray({Package(EFI_HII_PACKAGE_FORMS, 12, 0xAA)});
  // The first registration has to succeed, otherwise the nulls below would say nothing about
  // duplicates.
  ASSERT_NE(AddHiiPackages(&kOther, nullptr, a.data(), nullptr), nullptr);
  // The database refuses a second list with the same GUID, whatever the
  // driver handle.
  EXPECT_EQ(AddHiiPackages(&kOther, nullptr, a.data(), nullptr), nullptr);
  EXPECT_EQ(AddHiiPackages(&kOther, image_, a.data(), nullptr), nullptr);
  // The refused attempts neither replaced nor removed the list registered first.
  EXPECT_EQ(Hii().ListCount(), 1u);
}

}  // namespace
}  // namespace core_test
