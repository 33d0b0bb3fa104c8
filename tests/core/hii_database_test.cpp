// The host HII database and string protocols, and the driver's generated
// string package list read back through them.
#include <cstring>
#include <string>
#include <vector>

#include "services/core_services.h"
#include "tests/core/core_fixture.h"
#include "boot_manager/hii_packages.h"
#include "hostsim/pi/hii_database.h"
#include "platform/amt/driver_guid.h"
#include "strings/driver_strings.h"
#include "tests/common/bytes.h"

namespace core_test {
namespace {

constexpr EFI_GUID kList = EFI_GUID_INIT(0x0DDBA11E, 0x1234, 0x4321, 0x80, 0, 0, 0, 0, 0, 0, 7);

void Put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Append16(Bytes &b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void AppendUcs2(Bytes &b, const std::u16string &s) {
  for (char16_t c : s) Append16(b, c);
  Append16(b, 0);
}

// A string package for `language` with the given string blocks (the end
// block is not added).
Bytes StringPackage(const std::string &language, const Bytes &blocks) {
  Bytes p(46, 0);
  p.insert(p.end(), language.begin(), language.end());
  p.push_back(0);
  uint32_t header = uint32_t(p.size());
  Put32(p, 4, header);
  Put32(p, 8, header);
  p[44] = 1;
  p.insert(p.end(), blocks.begin(), blocks.end());
  Put32(p, 0, uint32_t(p.size()) | (uint32_t(EFI_HII_PACKAGE_STRINGS) << 24));
  return p;
}
Bytes Ucs2Block(const std::u16string &s) {
  Bytes b = {EFI_HII_SIBT_STRING_UCS2};
  AppendUcs2(b, s);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// A package list: header, packages, end package.
Bytes PackageList(const EFI_GUID &guid, std::vector<Bytes> packages, bool end = true) {
  Bytes l(20, 0);
  std::memcpy(l.data(), &guid, sizeof guid);
  for (const Bytes &p : packages) l.insert(l.end(), p.begin(), p.end());
  if (end) l.insert(l.end(), {4, 0, 0, 0xDF});
  Put32(l, 16, uint32_t(l.size()));
  return l;
}

class HiiDatabaseTest : public CoreTest {
 protected:
  void SetUp() override {
    Boot();
    VOID *db = nullptr;
    VOID *str = nullptr;
    ASSERT_EQ(BS()->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &db), EFI_SUCCESS);
    ASSERT_EQ(BS()->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &str), EFI_SUCCESS);
    database = static_cast<EFI_HII_DATABASE_PROTOCOL *>(db);
    strings = static_cast<EFI_HII_STRING_PROTOCOL *>(str);
  }
  bool ExpectedDefect(const hostsim::Defect &d) override {
    return expect_refusal && d.kind == hostsim::DefectKind::InvalidArgument &&
           d.message.find("NewPackageList of a malformed package list") != std::string::npos;
  }
  EFI_HII_HANDLE Register(const Bytes &list, EFI_HANDLE driver = nullptr) {
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(database->NewPackageList(database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()),
                                       driver, &handle),
              EFI_SUCCESS);
    return handle;
  }
  // GetString through the size protocol: the first call asks for the size.
  EFI_STATUS Get(EFI_HII_HANDLE handle, const char *language, EFI_STRING_ID id, std::u16string *out) {
    UINTN size = 0;
    EFI_STATUS status = strings->GetString(strings, language, handle, id, nullptr, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) return status;
    EXPECT_EQ(size % 2, 0u);
    std::u16string text(size / 2, u'\xFFFF');
    UINTN again = size;
    status = strings->GetString(strings, language, handle, id, reinterpret_cast<CHAR16 *>(text.data()), &again,
                                nullptr);
    EXPECT_EQ(again, size);
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(text.back(), u'\0');
      text.pop_back();
      *out = text;
    }
    return status;
  }
  std::string Languages(EFI_HII_HANDLE handle) {
    UINTN size = 0;
    EXPECT_EQ(strings->GetLanguages(strings, handle, nullptr, &size), EFI_BUFFER_TOO_SMALL);
    std::string text(size, '\x7F');
    EXPECT_EQ(strings->GetLanguages(strings, handle, text.data(), &size), EFI_SUCCESS);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    return text;
  }

  EFI_HII_DATABASE_PROTOCOL *database = nullptr;
  EFI_HII_STRING_PROTOCOL *strings = nullptr;
  bool expect_refusal = false;
};

TEST_F(HiiDatabaseTest, TheDriversStringPackagesReadBackByIdAndLanguage) {
  VOID *db = database;
  SetHiiProtocols(static_cast<EFI_HII_DATABASE_PROTOCOL *>(db), strings);
  EFI_HII_HANDLE handle = AddHiiPackages(&gAmtBootDriverGuid, nullptr, gDriverStringPackages, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Languages(handle), "en-US;zh-TW;zh-CN;sv-SV;pt-PT;no-NO;nl-BE;ja-JA;it-IT;fr-FR;fi-FI;es-ES;de-DE;da-DA");

  std::u16string text;
  ASSERT_EQ(Get(handle, "en-US", 1, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"English");
  ASSERT_EQ(Get(handle, "en-US", 2, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"Start Intel\u00AE CIRA (F4)");
  ASSERT_EQ(Get(handle, "en-US", 3, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"ME Setup (F6)");

  const std::pair<const char *, std::u16string> names[] = {
      {"zh-TW", u"繁体中文"}, {"zh-CN", u"简体中文"}, {"sv-SV", u"Svenska"}, {"pt-PT", u"Português"},
      {"no-NO", u"Norsk"},    {"nl-BE", u"Nederlands"}, {"ja-JA", u"にほんご"}, {"it-IT", u"Italiano"},
      {"fr-FR", u"Français"}, {"fi-FI", u"Suomi"},      {"es-ES", u"Español"}, {"de-DE", u"Deutsch"},
      {"da-DA", u"Dansk"}};
  for (const auto &[language, name] : names) {
    ASSERT_EQ(Get(handle, language, 1, &text), EFI_SUCCESS) << language;
    EXPECT_EQ(text, name) << language;
    EXPECT_EQ(Get(handle, language, 2, &text), EFI_INVALID_LANGUAGE) << language << ": only string 1";
  }
  EXPECT_EQ(Get(handle, "en-US", 4, &text), EFI_NOT_FOUND);
  EXPECT_EQ(Get(handle, "pl-PL", 1, &text), EFI_INVALID_LANGUAGE);

  // Each package names string 1 as its language's name.
  const hostsim::HiiPackageList *list = P().Get<hostsim::HiiDatabase>().List(handle);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->string_packages.size(), 14u);
  for (const hostsim::HiiStringPackage &p : list->string_packages) EXPECT_EQ(p.language_name, 1u) << p.language;
}

TEST_F(HiiDatabaseTest, GetStringSizeProtocolAndArguments) {
  EFI_HII_HANDLE handle = Register(PackageList(kList, {StringPackage("en-US", Cat({Ucs2Block(u"Hi"), {0}}))}));
  CHAR16 buffer[8];
  UINTN size = 5;  // one byte short of "Hi" and its NUL
  EXPECT_EQ(strings->GetString(strings, "en-US", handle, 1, buffer, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  size = 1;
  EXPECT_EQ(strings->GetString(strings, "en-US", handle, 1, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(strings->GetString(strings, nullptr, handle, 1, buffer, &size, nullptr), EFI_INVALID_PARAMETER);
  size = sizeof buffer;
  EXPECT_EQ(strings->GetString(strings, "en-US", handle, 0, buffer, &size, nullptr), EFI_INVALID_PARAMETER);
  int other = 0;
  EXPECT_EQ(strings->GetString(strings, "en-US", &other, 1, buffer, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(strings->GetString(strings, "EN-us", handle, 1, buffer, &size, nullptr), EFI_SUCCESS)
      << "language tags compare without case";
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(buffer)), u"Hi");
  size = 0;
  EXPECT_EQ(strings->GetLanguages(strings, &other, nullptr, &size), EFI_NOT_FOUND);
}

TEST_F(HiiDatabaseTest, SkipDuplicateAndMultiStringBlocksKeepTheirIds) {
  Bytes blocks = Ucs2Block(u"one");                // 1
  blocks.insert(blocks.end(), {EFI_HII_SIBT_SKIP1, 2});  // 2, 3 skipped
  blocks.insert(blocks.end(), {EFI_HII_SIBT_STRINGS_UCS2, 2, 0});
  AppendUcs2(blocks, u"four");                     // 4
  AppendUcs2(blocks, u"five");                     // 5
  blocks.insert(blocks.end(), {EFI_HII_SIBT_DUPLICATE, 1, 0});  // 6 = 1
  blocks.insert(blocks.end(), {EFI_HII_SIBT_EXT1, 0x40, 5, 0, 0});  // a font block, skipped whole
  blocks.insert(blocks.end(), {EFI_HII_SIBT_STRING_SCSU, 'a', 'b', 0});  // 7
  blocks.push_back(EFI_HII_SIBT_END);
  EFI_HII_HANDLE handle = Register(PackageList(kList, {StringPackage("fr-FR", blocks)}));
  std::u16string text;
  ASSERT_EQ(Get(handle, "fr-FR", 1, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"one");
  EXPECT_EQ(Get(handle, "fr-FR", 2, &text), EFI_NOT_FOUND);
  ASSERT_EQ(Get(handle, "fr-FR", 5, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"five");
  ASSERT_EQ(Get(handle, "fr-FR", 6, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"one");
  ASSERT_EQ(Get(handle, "fr-FR", 7, &text), EFI_SUCCESS);
  EXPECT_EQ(text, u"ab");
}

struct MalformedCase {
  const char *name;
  Bytes list;
};

class MalformedListTest : public HiiDatabaseTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedListTest, IsRefusedAsADefect) {
  expect_refusal = true;
  const Bytes &bytes = GetParam().list;
  // In a block of exactly its size, so a read past it is an AddressSanitizer report.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
  std::memcpy(exact.get(), bytes.data(), bytes.size());
  EFI_HII_HANDLE handle = reinterpret_cast<EFI_HII_HANDLE>(0x1);
  EXPECT_EQ(database->NewPackageList(database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(exact.get()),
                                     nullptr, &handle),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(P().Get<hostsim::HiiDatabase>().ListCount(), 0u);
  bool reported = false;
  for (const hostsim::Defect &d : P().Defects()) reported = reported || ExpectedDefect(d);
  EXPECT_TRUE(reported);
}

Bytes WithPackageLength(Bytes list, uint32_t length) {
  Put32(list, 16, length);
  return list;
}
Bytes Truncated(Bytes b, size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

const Bytes kGood = StringPackage("en-US", Cat({Ucs2Block(u"Hi"), {0}}));

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedListTest,
    ::testing::Values(
        MalformedCase{"NoEndPackage", PackageList(kList, {kGood}, false)},
        MalformedCase{"PackageLengthBelowHeader", WithPackageLength(PackageList(kList, {}), 8)},
        MalformedCase{"PackagePastTheList", [] {
                        Bytes p = kGood;
                        Put32(p, 0, uint32_t(p.size() + 64) | (uint32_t(EFI_HII_PACKAGE_STRINGS) << 24));
                        return PackageList(kList, {p});
                      }()},
        MalformedCase{"ZeroLengthPackage", PackageList(kList, {Bytes{0, 0, 0, 0x02}})},
        MalformedCase{"NoEndBlock", PackageList(kList, {StringPackage("en-US", Ucs2Block(u"Hi"))})},
        MalformedCase{"StringPastItsPackage",
                      PackageList(kList, {StringPackage("en-US", Truncated(Ucs2Block(u"Hi"), 2))})},
        MalformedCase{"UnknownBlock", PackageList(kList, {StringPackage("en-US", Bytes{0x7E, 0})})},
        MalformedCase{"ExtendedBlockPastItsPackage",
                      PackageList(kList, {StringPackage("en-US", Bytes{EFI_HII_SIBT_EXT1, 0x40, 200, 0})})},
        MalformedCase{"DuplicateOfALaterString",
                      PackageList(kList, {StringPackage("en-US", Bytes{EFI_HII_SIBT_DUPLICATE, 5, 0, 0})})},
        MalformedCase{"HeaderSizePastPackage", [] {
                        Bytes p = kGood;
                        Put32(p, 4, 4000);
                        return PackageList(kList, {p});
                      }()},
        MalformedCase{"LanguageNotTerminated", [] {
                        Bytes p = kGood;
                        uint32_t hdr = 46 + 5;  // "en-US" without its NUL
                        Put32(p, 4, hdr);
                        Put32(p, 8, hdr + 1);
                        return PackageList(kList, {p});
                      }()},
        MalformedCase{"EndPackageNotLast", [] {
                        Bytes l = PackageList(kList, {kGood});
                        l.insert(l.end(), {4, 0, 0, 0xDF});
                        Put32(l, 16, uint32_t(l.size()));
                        return l;
                      }()}),
    [](const ::testing::TestParamInfo<MalformedCase> &info) { return std::string(info.param.name); });

TEST_F(HiiDatabaseTest, AListIsNotReadPastItsPoolBlock) {
  expect_refusal = true;
  Bytes list = PackageList(kList, {kGood});
  VOID *block = nullptr;
  ASSERT_EQ(BS()->AllocatePool(EfiBootServicesData, list.size() - 4, &block), EFI_SUCCESS);
  std::memcpy(block, list.data(), list.size() - 4);  // PackageLength still counts the end package
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(database->NewPackageList(database, static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(block), nullptr, &handle),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS()->FreePool(block), EFI_SUCCESS);
  EXPECT_EQ(P().Get<hostsim::HiiDatabase>().ListCount(), 0u);
}

TEST_F(HiiDatabaseTest, ListExportRemoveAndDriverHandle) {
  Bytes a = PackageList(kList, {kGood});
  EFI_GUID other_guid = kList;
  other_guid.Data1 = 0x12345678;
  Bytes b = PackageList(other_guid, {Bytes{8, 0, 0, EFI_HII_PACKAGE_FORMS, 1, 2, 3, 4}});
  EFI_HII_HANDLE ha = Register(a, image_);
  EFI_HII_HANDLE hb = Register(b);
  EFI_HII_HANDLE dup = nullptr;
  EXPECT_EQ(database->NewPackageList(database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(a.data()),
                                     image_, &dup),
            EFI_INVALID_PARAMETER)
      << "same GUID and driver handle";
  EXPECT_EQ(database->NewPackageList(database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(a.data()),
                                     nullptr, &dup),
            EFI_INVALID_PARAMETER)
      << "same GUID, another driver handle: the GUID is registered already";
  EXPECT_EQ(dup, nullptr);

  UINTN length = 0;
  EXPECT_EQ(database->ListPackageLists(database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 2 * sizeof(EFI_HII_HANDLE));
  EFI_HII_HANDLE handles[2] = {};
  EXPECT_EQ(database->ListPackageLists(database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], ha);
  EXPECT_EQ(handles[1], hb);
  length = sizeof handles;
  EXPECT_EQ(database->ListPackageLists(database, EFI_HII_PACKAGE_STRINGS, nullptr, &length, handles), EFI_SUCCESS);
  EXPECT_EQ(length, sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(handles[0], ha);
  length = sizeof handles;
  EXPECT_EQ(database->ListPackageLists(database, EFI_HII_PACKAGE_TYPE_GUID, nullptr, &length, handles),
            EFI_INVALID_PARAMETER);

  UINTN size = 0;
  EXPECT_EQ(database->ExportPackageLists(database, hb, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, b.size());
  Bytes exported(size);
  EXPECT_EQ(database->ExportPackageLists(database, hb, &size,
                                         reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(exported.data())),
            EFI_SUCCESS);
  EXPECT_EQ(exported, b);
  size = 0;
  EXPECT_EQ(database->ExportPackageLists(database, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, a.size() + b.size()) << "a null handle exports every list";

  EFI_HANDLE driver = nullptr;
  EXPECT_EQ(database->GetPackageListHandle(database, ha, &driver), EFI_SUCCESS);
  EXPECT_EQ(driver, image_);

  EXPECT_EQ(database->RemovePackageList(database, ha), EFI_SUCCESS);
  EXPECT_EQ(database->RemovePackageList(database, ha), EFI_NOT_FOUND);
  EXPECT_EQ(database->GetPackageListHandle(database, ha, &driver), EFI_INVALID_PARAMETER);
  length = sizeof handles;
  EXPECT_EQ(database->ListPackageLists(database, EFI_HII_PACKAGE_STRINGS, nullptr, &length, handles), EFI_NOT_FOUND);
}

TEST_F(HiiDatabaseTest, MembersItDoesNotModelAreRefused) {
  EXPECT_EQ(database->UpdatePackageList(database, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(strings->SetString(strings, nullptr, 1, "en-US", nullptr, nullptr), EFI_UNSUPPORTED);
  std::vector<std::string> lines = TraceLines("hii");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "UpdatePackageList not modelled: EFI_UNSUPPORTED");
}

}  // namespace
}  // namespace core_test
