// HII strings: package lists found by GUID, their languages, a string in
// the language that fits best, and the language matching on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot_manager/hii_strings.h"
#include "hostsim/pi/hii_database.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/variables.h"
#include "platform/firmware.h"
#include "services/startup_state.h"
#include "support/pool.h"
#include "tests/common/host_fixture.h"

namespace hii_strings_test {
namespace {

// Builds HII package lists byte by byte, registers them in the simulated database, and checks the
// lookups by GUID, by language and by string ID. A string lookup joins the parts: it takes the
// list's languages, picks one from the caller's argument, PlatformLang or the first supported tag,
// and fetches the string in it. Results arrive in pool memory that the caller frees; Owned does
// this here, and End checks that no block is left. Boot passes the located protocols to
// SetHiiProtocols before a test registers or looks up anything. GetBestLanguage is also tested
// directly, without a database.
constexpr EFI_GUID kMessages = EFI_GUID_INIT(0x5E55A9E5, 0x1111, 0x4A4A, 0x81, 0, 0, 0, 0, 0, 0, 1);
constexpr EFI_GUID kOther = EFI_GUID_INIT(0x5E55A9E5, 0x2222, 0x4A4A, 0x81, 0, 0, 0, 0, 0, 0, 2);
// Never registered, so a search for it has to come back empty.
constexpr EFI_GUID kUnknown = EFI_GUID_INIT(0x5E55A9E5, 0x3333, 0x4A4A, 0x81, 0, 0, 0, 0, 0, 0, 3);
constexpr EFI_STRING_ID kGreeting = 2;  // ID 1 is the language's own name

// Overwrites four bytes that must already exist. The value is copied in host byte order, which
// matches the little-endian package format on a little-endian host.
void Put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
// Low byte first, then a two-byte terminator: "H" becomes 48 00 00 00.
void AppendUcs2(Bytes &b, const std::u16string &s) {
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}

// A string package for `language` holding strings 1, 2, ... in order.
Bytes StringPackage(const std::string &language, std::initializer_list<std::u16string> strings) {
  // The fixed part of a string package header, up to the language tag: 4 bytes of length and type,
  // two 4-byte offsets, a 32-byte language window and the 2-byte ID of the language name.
  Bytes p(46, 0);
  p.insert(p.end(), language.begin(), language.end());
  p.push_back(0);
  // The header ends after the tag and its terminator, and the string blocks follow directly, so
  // header size and string offset are the same number: for "en-US" 46 + 5 + 1 = 52.
  const uint32_t header = uint32_t(p.size());
  Put32(p, 4, header);
  Put32(p, 8, header);
  // String 1 is declared to be the name of the language, which is why the packages here start with
  // "English" or "Francais".
  p[44] = 1;
  for (const std::u16string &s : strings) {
    // Blocks carry no ID. Their position gives it, counting from 1, so the second string is the
    // one kGreeting asks for.
    p.push_back(EFI_HII_SIBT_STRING_UCS2);
    AppendUcs2(p, s);
  }
  p.push_back(EFI_HII_SIBT_END);
  // Length in the low 24 bits and type in the high 8. Written last, because the length is known
  // only after the end block.
  Put32(p, 0, uint32_t(p.size()) | (uint32_t(EFI_HII_PACKAGE_STRINGS) << 24));
  return p;
}

Bytes PackageList(const EFI_GUID &guid, std::initializer_list<Bytes> packages) {
  // List header: 16 bytes of GUID, then the total length, filled in at the end.
  Bytes l(20, 0);
  std::memcpy(l.data(), &guid, sizeof guid);
  for (const Bytes &p : packages) l.insert(l.end(), p.begin(), p.end());
  // The closing package: a length of 4 in three bytes, then the end type 0xDF. The total length
  // below counts it too.
  l.insert(l.end(), {4, 0, 0, 0xDF});
  Put32(l, 16, uint32_t(l.size()));
  return l;
}

// Frees a pool block at the end of the scope, also when an assertion leaves the test early. A
// lookup that finds nothing puts null in here. A copy would free the same block twice, so use it
// only as a local.
template <class T>
struct Owned {
  T *p;
  explicit Owned(T *block) : p(block) {}
  ~Owned() { PoolFree(p); }
};

// Keeps a null result apart from an empty string. It only copies; the block still belongs to the
// caller.
std::optional<std::string> Text(const CHAR8 *s) { return s ? std::optional<std::string>(s) : std::nullopt; }

class HiiStringsTest : public host_test::HostTest {
 protected:
  void SetUp() override { Boot(nlohmann::json::object()); }
  void TearDown() override { End(); }

  void Boot(const nlohmann::json &description) {
    // A test may boot again in mid-course, so the previous platform is checked and closed first.
    End();
    Build([](hostsim::Platform &) {}, description);
    // What start-up locates.
    VOID *db = nullptr, *str = nullptr;
    if (!EFI_ERROR(BS()->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &db)) &&
        !EFI_ERROR(BS()->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &str))) {
      SetHiiProtocols(static_cast<EFI_HII_DATABASE_PROTOCOL *>(db), static_cast<EFI_HII_STRING_PROTOCOL *>(str));
    }
  }
  // Every string handed out has gone back to the pool.
  void End() {
    // Has to come before EndBoot, while the pool to be counted still exists. Before the first boot
    // there is no host.
    if (host_) EXPECT_EQ(LiveBlocks(), 0u);
    EndBoot();
  }

  EFI_HII_HANDLE Register(const Bytes &list, EFI_HANDLE driver = nullptr) {
    EFI_HII_DATABASE_PROTOCOL *db = HiiDatabase();
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), driver,
                                 &handle),
              EFI_SUCCESS);
    return handle;
  }
  // The message list: English and French.
  EFI_HII_HANDLE RegisterMessages() {
    return Register(PackageList(kMessages, {StringPackage("en-US", {u"English", u"Hello"}),
                                            StringPackage("fr-FR", {u"Francais", u"Bonjour"})}));
  }
  void SetPlatformLang(std::optional<std::string> value, bool with_nul = true) {
    // Erased first, so that no value means no variable at all and nothing stays from an earlier
    // case.
    Store().Erase(u"PlatformLang", hostsim::kEfiGlobalVariableGuid);
    if (!value) return;
    Bytes data(value->begin(), value->end());
    if (with_nul) data.push_back(0);
    PutVar(u"PlatformLang", data);
  }
  std::optional<std::u16string> String(EFI_HII_HANDLE handle, EFI_STRING_ID id, const char *language) {
    // The text is copied into the result before the destructor frees the block.
    Owned<CHAR16> text(GetHiiString(handle, id, language));
    return text.p ? std::optional<std::u16string>(text.p) : std::nullopt;
  }
  std::vector<EFI_HII_HANDLE> Handles(const EFI_GUID *guid) {
    Owned<EFI_HII_HANDLE> handles(GetHiiHandlesByGuid(guid));
    std::vector<EFI_HII_HANDLE> out;
    if (handles.p == nullptr) return out;
    for (size_t i = 0; handles.p[i] != nullptr; ++i) out.push_back(handles.p[i]);
    // Makes an array that holds only its terminator differ from a null result, which gives an
    // empty vector.
    out.push_back(nullptr);  // the terminator was there
    return out;
  }
};

// ---- Handles and GUIDs ------------------------------------------------------------------

TEST_F(HiiStringsTest, HandlesByGuidKeepTheDatabasesOrderAndEndWithNull) {
  const EFI_HII_HANDLE first = RegisterMessages();
  const EFI_HII_HANDLE other = Register(PackageList(kOther, {StringPackage("en-US", {u"English", u"Other"})}));
  EFI_GUID third_guid = kMessages;
  // Changes one byte only, 0xE5 to 0x1A, so a match on part of the GUID would mix this list up
  // with the first.
  third_guid.Data1 ^= 0xFF;
  const EFI_HII_HANDLE third = Register(PackageList(third_guid, {StringPackage("de-DE", {u"Deutsch", u"Hallo"})}),
                                        ImageHandle());
  using V = std::vector<EFI_HII_HANDLE>;
  EXPECT_EQ(Handles(&kMessages), (V{first, nullptr}));
  EXPECT_EQ(Handles(&kOther), (V{other, nullptr}));
  EXPECT_EQ(Handles(&third_guid), (V{third, nullptr}));
  EXPECT_EQ(Handles(&kUnknown), V{});
  // A null GUID means every list, in the order of registration.
  EXPECT_EQ(Handles(nullptr), (V{first, other, third, nullptr}));

  EFI_GUID guid{};
  EXPECT_EQ(GetPackageListGuid(other, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&guid, &kOther, sizeof guid), 0);
  EXPECT_EQ(GetPackageListGuid(other, nullptr), EFI_INVALID_PARAMETER);
  int not_a_handle = 0;
  EXPECT_EQ(GetPackageListGuid(&not_a_handle, &guid), EFI_NOT_FOUND);
}

TEST_F(HiiStringsTest, AnEmptyDatabaseOrNoDatabaseGivesNoHandles) {
  EXPECT_EQ(Handles(nullptr), std::vector<EFI_HII_HANDLE>{});
  Boot({{"hii", false}});
  // Boot makes no SetHiiProtocols call on a platform without HII, so the test sets both pointers
  // to null itself.
  SetHiiProtocols(nullptr, nullptr);
  EXPECT_EQ(GetHiiHandlesByGuid(nullptr), nullptr);
  EXPECT_EQ(GetSupportedLanguages(nullptr), nullptr);
  EXPECT_EQ(GetHiiString(nullptr, kGreeting, nullptr), nullptr);
  EFI_GUID guid{};
  EXPECT_EQ(GetPackageListGuid(nullptr, &guid), EFI_NOT_FOUND);
}

TEST_F(HiiStringsTest, ARefusedAllocationGivesNullAndLeavesNothingBehind) {
  const EFI_HII_HANDLE handle = RegisterMessages();
  // With French set, a PlatformLang that got lost shows up as "Hello" instead of "Bonjour".
  SetPlatformLang("fr-FR");
  // GetHiiString allocates the languages (1), PlatformLang (2, and 3 for its
  // terminated copy), the best language (4) and the string (5). Without its
  // languages, best language or string there is no text; a PlatformLang that
  // cannot be read counts as none, so the first supported tag is taken.
  const std::optional<std::u16string> expected[] = {std::nullopt, u"Hello", u"Hello", std::nullopt, std::nullopt};
  for (uint64_t k = 1; k <= 5; ++k) {
    host_->Get().Get<hostsim::Pool>().FailAllocation(k);
    std::optional<std::u16string> text = String(handle, kGreeting, nullptr);
    host_->Get().Get<hostsim::Pool>().FailAllocation(0);
    EXPECT_EQ(text, expected[k - 1]) << "allocation " << k;
  }
  // The search by GUID makes two allocations, and losing either gives null rather than a partial
  // array.
  for (uint64_t k = 1; k <= 2; ++k) {
    host_->Get().Get<hostsim::Pool>().FailAllocation(k);
    Owned<EFI_HII_HANDLE> handles(GetHiiHandlesByGuid(&kMessages));
    host_->Get().Get<hostsim::Pool>().FailAllocation(0);
    EXPECT_EQ(handles.p, nullptr) << "allocation " << k;
  }
  // The same handle works as before once the failures are over.
  EXPECT_EQ(String(handle, kGreeting, nullptr), u"Bonjour");
}

// ---- Strings in the best language ----------------------------------------------------------

TEST_F(HiiStringsTest, TheStringComesInTheLanguageThatFitsBest) {
  const EFI_HII_HANDLE handle = RegisterMessages();
  {
    Owned<CHAR8> languages(GetSupportedLanguages(handle));
    EXPECT_EQ(Text(languages.p), "en-US;fr-FR");
  }
  // The argument is tried first, then PlatformLang, then the first supported tag. For es-ES
  // neither the full tag nor the shortened "es" fits, so PlatformLang fr-FR decides and the text
  // is "Bonjour".
  struct Case {
    const char *what;
    std::optional<std::string> platform_lang;
    const char *language;
    std::u16string expected;
  } cases[] = {
      {"PlatformLang fr-FR", "fr-FR", nullptr, u"Bonjour"},
      {"PlatformLang de-DE falls back to the first supported tag", "de-DE", nullptr, u"Hello"},
      {"the argument fr is a prefix of fr-FR", "en-US", "fr", u"Bonjour"},
      {"the argument fr-CA is shortened to fr", "en-US", "fr-CA", u"Bonjour"},
      {"an unsupported argument gives way to PlatformLang", "fr-FR", "es-ES", u"Bonjour"},
      {"no PlatformLang", std::nullopt, nullptr, u"Hello"},
      {"an empty argument is skipped", "fr-FR", "", u"Bonjour"},
  };
  for (const Case &c : cases) {
    SetPlatformLang(c.platform_lang);
    EXPECT_EQ(String(handle, kGreeting, c.language), c.expected) << c.what;
  }
}

TEST_F(HiiStringsTest, APlatformLangWithoutItsNulIsReadNoFurtherThanItsData) {
  const EFI_HII_HANDLE handle = RegisterMessages();
  // Stores the five characters alone. The reader has to go by the size of the variable and add the
  // terminator in its own copy.
  SetPlatformLang("fr-FR", false);
  EXPECT_EQ(String(handle, kGreeting, nullptr), u"Bonjour");
}

TEST_F(HiiStringsTest, AStringTheListDoesNotHoldIsNull) {
  const EFI_HII_HANDLE handle = RegisterMessages();
  // The list has strings 1 and 2 only.
  EXPECT_EQ(String(handle, 9, nullptr), std::nullopt);
  int not_a_handle = 0;
  EXPECT_EQ(String(&not_a_handle, kGreeting, nullptr), std::nullopt);
}

// ---- GetBestLanguage ----------------------------------------------------------------------

TEST(GetBestLanguage, MatchesCandidatesInOrderAgainstTheSupportedList) {
  // The matching needs no database, but the result is allocated from the pool, so a platform has
  // to exist.
  hostsim::HostPlatform host;
  host.CaptureFirmware();
  // An ISO 639-2 list is packed three-letter codes without separators, compared in steps of three:
  // "engfra" is tried at offsets 0 and 3, so "gfr" at offset 2 is no match. An RFC 4646 list is
  // split at ';', and a candidate that fits nothing loses its last subtag and is tried again:
  // zh-Hant-TW becomes zh-Hant.
  struct Case {
    const char *what;
    const char *supported;
    bool iso;
    std::vector<const char *> candidates;
    std::optional<std::string> expected;
  } cases[] = {
      {"ISO 639-2 exact", "engfra", true, {"fra"}, "fra"},
      {"ISO 639-2 uses at most three characters", "engfra", true, {"fraX"}, "fra"},
      {"ISO 639-2 two characters are a prefix", "engfra", true, {"fr"}, "fra"},
      {"ISO 639-2 no match, next candidate", "engfra", true, {"deu", "eng"}, "eng"},
      {"ISO 639-2 nothing", "engfra", true, {"deu"}, std::nullopt},
      {"ISO 639-2 entries do not straddle", "engfra", true, {"gfr"}, std::nullopt},
      {"RFC 4646 exact", "en-US;fr-FR", false, {"fr-FR"}, "fr-FR"},
      {"RFC 4646 the first candidate that matches wins", "en-US;fr-FR", false, {"de-DE", "fr-FR", "en-US"}, "fr-FR"},
      {"RFC 4646 shortened to the language", "en-US;fr-FR", false, {"fr-CA"}, "fr-FR"},
      {"RFC 4646 shortened subtag by subtag", "zh-Hant;en-US", false, {"zh-Hant-TW"}, "zh-Hant"},
      {"RFC 4646 a candidate stops at its ';'", "en-US;fr-FR", false, {"fr-FR;en-US"}, "fr-FR"},
      {"RFC 4646 an entry shorter than the candidate", "en;fr", false, {"en-US"}, "en"},
      {"RFC 4646 a one-letter candidate is a prefix too", "en-US", false, {"e"}, "en-US"},
      {"RFC 4646 empty entries are skipped", ";;fr-FR;", false, {"fr"}, "fr-FR"},
      {"RFC 4646 empty candidates are skipped", "en-US;fr-FR", false, {"", "fr"}, "fr-FR"},
      {"RFC 4646 nothing", "en-US;fr-FR", false, {"de-DE", "es"}, std::nullopt},
      {"no candidates", "en-US", false, {}, std::nullopt},
  };
  for (const Case &c : cases) {
    std::vector<const char *> a = c.candidates;
    // Padding with null lets one call serve all cases: the first null ends the candidates, so with
    // "deu" and "eng" the list stops at a[2]. The final null argument is needed only when there
    // are three.
    a.resize(4, nullptr);
    // Up to three candidates and the terminating null.
    Owned<CHAR8> best(GetBestLanguage(c.supported, c.iso ? TRUE : FALSE, a[0], a[1], a[2], nullptr));
    EXPECT_EQ(Text(best.p), c.expected) << c.what;
  }
  EXPECT_EQ(GetBestLanguage(nullptr, FALSE, "en", nullptr), nullptr);
  // Each result was freed at the end of its loop pass, so nothing may be live before the platform
  // is finished.
  EXPECT_EQ(host.Get().Get<hostsim::Pool>().Stats().live_blocks, 0u);
  EXPECT_TRUE(host.Finish().empty());
}

}  // namespace
}  // namespace hii_strings_test
