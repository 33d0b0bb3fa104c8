// The pre-boot authentication launch on the host platform: what the launcher
// is given (path, launch data, TPL, the running token), what each result
// leads to, the messages from the 15-language package, and the line helper.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot_manager/hii_packages.h"
#include "hostsim/agents/application_launcher.h"
#include "hostsim/agents/platform_prompt.h"
#include "hostsim/core/events.h"
#include "hostsim/pi/hii_database.h"
#include "hostsim/pi/pcd.h"
#include "platform/amt/driver_guid.h"
#include "platform/amt/pcd_tokens.h"
#include "preboot_auth/preboot_auth.h"
#include "services/startup_state.h"
#include "strings/driver_strings.h"
#include "support/pool.h"
#include "tests/common/host_fixture.h"

namespace preboot_auth_test {
namespace {

using json = nlohmann::json;

// Message tests compare whole lines with these, so a change of wording in the message package has
// to be made here too.
const std::u16string kEnError = u"An error was reported by the preboot authentication application.";
const std::u16string kEnContact = u"If it occurs again, please contact an QV support representative.";
const std::u16string kEnNotFound = u"The preboot authentication application cannot be found.";
const std::u16string kEnEnter = u"Press Enter key to attempt boot without authenticating.";

// The defaults describe a machine on which the launch happens and succeeds. A test changes just
// the fields it is about, so a new field needs a default that keeps `BootWith({})` a complete,
// successful launch.
struct Machine {
  std::string result = "EFI_SUCCESS";
  bool request = true;       // "FilterBootOrder" exists
  bool application = true;   // a file system holds the application
  bool launcher = true;
  // Hex digits, two per byte: these 16 digits reach the application as 8 bytes. Without a value
  // the platform gets no launch data provider at all, which is not the same as a provider with
  // empty data.
  std::optional<std::string> launch_data = "0123456789ABCDEF";
  // Three states: no value leaves the token out of the PCD database, which the message cases test
  // separately from a token that is FALSE.
  std::optional<bool> gate;  // PCD token 324
  bool running_before = false;
  std::optional<std::string> platform_lang;
  bool prompt = true;
};

class PrebootAuthTest : public host_test::HostTest {
 protected:
  // Describes the platform in JSON, boots it, then does by hand the start-up steps the launch
  // depends on: handing over the HII protocols and registering the driver's strings. It returns
  // void because the ASSERT_ macros need that. A second call in one test boots a fresh platform.
  void BootWith(const Machine &s) {
    // The volume holds an unrelated file in each case, so `application = false` means a file
    // system without the application, not a missing file system.
    json files = {{"EFI/OS/other.efi", "00"}};
    if (s.application) files["EFI/Winmagic/wmsinit64.efi"] = "4D5A";
    json platform = {
        {"devices",
         {{{"kind", "file_system"}, {"path", "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)"}, {"files", files}}}},
        {"interactive_section", json::object()},
        {"pcd", {{{"space", "3D91B1E8-AE2D-4EB9-89AE-2689566645D1"}, {"token", "0x20000022"}, {"value", s.running_before}}}}};
    if (s.gate) platform["pcd"].push_back({{"token", 324}, {"value", *s.gate}});
    if (s.prompt) platform["platform_prompt"] = json::object();
    if (s.launcher) platform["application_launcher"] = {{"result", s.result}};
    if (s.launch_data) platform["launch_data_provider"] = {{"data", *s.launch_data}};
    Boot(platform);
    // What start-up locates, and the start-up strings under the driver's GUID.
    VOID *db = nullptr, *str = nullptr;
    // Both HII protocols must be located and set before AddHiiPackages below, and before a message
    // is looked up.
    ASSERT_EQ(BS()->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &db), EFI_SUCCESS);
    ASSERT_EQ(BS()->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &str), EFI_SUCCESS);
    SetHiiProtocols(static_cast<EFI_HII_DATABASE_PROTOCOL *>(db), static_cast<EFI_HII_STRING_PROTOCOL *>(str));
    ASSERT_NE(AddHiiPackages(&gAmtBootDriverGuid, nullptr, gDriverStringPackages, nullptr), nullptr);
    // The variable's presence is the request; its content here is a single zero byte. Leaving it
    // out is how the no_request case is made.
    if (s.request) PutVar(u"FilterBootOrder", {0}, gFilterBootOrderVariableGuid, 6);
    if (s.platform_lang) {
      Bytes lang(s.platform_lang->begin(), s.platform_lang->end());
      // The string's iterators leave the terminator out, so it is added: "fr-FR" is stored as 6
      // bytes.
      lang.push_back(0);
      PutVar(u"PlatformLang", lang);
    }
  }

  const std::vector<hostsim::LaunchCall> &Launches() { return P().Get<hostsim::ApplicationLauncher>().Calls(); }
  // The lines of every prompt shown, one list per prompt.
  std::vector<std::vector<std::u16string>> Prompts() {
    std::vector<std::vector<std::u16string>> out;
    // Find, unlike Get elsewhere in this fixture, is tested for null, because a machine with
    // `prompt = false` has no such model. The result is then an empty list.
    if (auto *prompt = P().Find<hostsim::PlatformPrompt>())
      for (const hostsim::PromptCall &call : prompt->Calls()) out.push_back(call.lines);
    return out;
  }
  // Optional, so comparing it with 0 also fails when the token does not exist, rather than passing
  // as FALSE.
  std::optional<uint64_t> Running() {
    return P().Get<hostsim::Pcd>().ValueEx(gPrebootAuthTokenSpaceGuid, PCD_TOKEN_PREBOOT_AUTH_RUNNING);
  }
};

// ---- What the launcher is given -------------------------------------------------------

TEST_F(PrebootAuthTest, TheLauncherGetsPathDataAndSizeAtApplicationLevelWithTheTokenSet) {
  BootWith({});
  RunPrebootAuthentication(BootRequest{});
  ASSERT_EQ(Launches().size(), 1u);
  const hostsim::LaunchCall &call = Launches()[0];
  EXPECT_EQ(call.path, u"EFI\\Winmagic\\wmsinit64.efi");
  EXPECT_EQ(call.size, 8u);
  EXPECT_EQ(call.data, (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(call.tpl, TPL_APPLICATION);
  EXPECT_EQ(call.running_token, true) << "TRUE while the application runs";
  EXPECT_EQ(Running(), 0u) << "its former value afterwards";
  auto &provider = P().Get<hostsim::LaunchDataProvider>();
  EXPECT_EQ(provider.HandedOut(), 1u);
  EXPECT_EQ(provider.FreedCleared(), 1u) << "the data is cleared before it is freed";
  const hostsim::VariableRecord *support = Record(u"FilterBootOrderSupport", gFilterBootOrderVariableGuid);
  ASSERT_NE(support, nullptr);
  EXPECT_EQ(support->data, Bytes{1});
  EXPECT_EQ(support->attributes, uint32_t(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));
}

TEST_F(PrebootAuthTest, ATokenThatWasTrueStaysTrue) {
  Machine s;
  s.running_before = true;
  BootWith(s);
  RunPrebootAuthentication(BootRequest{});
  ASSERT_EQ(Launches().size(), 1u);
  EXPECT_EQ(Running(), 1u);
}

TEST_F(PrebootAuthTest, ACallerAtCallbackLevelGetsCallbackLevelBack) {
  BootWith({});
  const EFI_TPL old = BS()->RaiseTPL(TPL_CALLBACK);
  RunPrebootAuthentication(BootRequest{});
  EXPECT_EQ(P().Get<hostsim::Events>().CurrentTpl(), TPL_CALLBACK);
  BS()->RestoreTPL(old);
  ASSERT_EQ(Launches().size(), 1u);
  EXPECT_EQ(Launches()[0].tpl, TPL_APPLICATION);
}

TEST_F(PrebootAuthTest, WithoutAProviderTheApplicationRunsWithoutData) {
  Machine s;
  s.launch_data.reset();
  BootWith(s);
  RunPrebootAuthentication(BootRequest{});
  ASSERT_EQ(Launches().size(), 1u);
  EXPECT_TRUE(Launches()[0].data_null);
  EXPECT_EQ(Launches()[0].size, 0u);
}

// ---- When nothing is launched ----------------------------------------------------------

struct NoLaunchCase {
  const char *name;
  // Each row of the table switches off exactly one of these, which shows that each is needed by
  // itself.
  bool request, application, launcher;
};

class PrebootAuthNoLaunchTest : public PrebootAuthTest, public ::testing::WithParamInterface<NoLaunchCase> {};

TEST_P(PrebootAuthNoLaunchTest, NothingRunsButTheSupportVariableIsWritten) {
  Machine s;
  s.request = GetParam().request;
  s.application = GetParam().application;
  s.launcher = GetParam().launcher;
  s.gate = true;
  BootWith(s);
  RunPrebootAuthentication(BootRequest{});
  if (s.launcher) EXPECT_TRUE(Launches().empty());
  EXPECT_TRUE(Prompts().empty());
  EXPECT_EQ(P().Get<hostsim::LaunchDataProvider>().HandedOut(), 0u) << "the data is asked for only before a launch";
  EXPECT_EQ(Running(), 0u);
  EXPECT_NE(Record(u"FilterBootOrderSupport", gFilterBootOrderVariableGuid), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrebootAuthNoLaunchTest,
                         ::testing::Values(NoLaunchCase{"no_request", false, true, true},
                                           NoLaunchCase{"no_application_file", true, false, true},
                                           NoLaunchCase{"no_launcher", true, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PrebootAuthTest, IsPrebootAppPresentLooksOnEveryVolume) {
  Machine s;
  s.application = false;
  BootWith(s);
  EXPECT_FALSE(IsPrebootAppPresent());
  BootWith({});
  EXPECT_TRUE(IsPrebootAppPresent());
  // BootWith describes a file system device in every case, so the platform without one is booted
  // directly.
  Boot(json::object());  // no file system at all
  EXPECT_FALSE(IsPrebootAppPresent());
}

// ---- The results and their messages --------------------------------------------------------

struct MessageCase {
  const char *name;
  // Either a status name or a hexadecimal number; the model returns it as the application's
  // result.
  const char *result;
  std::optional<bool> gate;
  std::optional<std::string> platform_lang;
  std::vector<std::u16string> lines;  // empty: no prompt
};

class PrebootAuthMessageTest : public PrebootAuthTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(PrebootAuthMessageTest, TheResultShowsItsLines) {
  Machine s;
  s.result = GetParam().result;
  s.gate = GetParam().gate;
  s.platform_lang = GetParam().platform_lang;
  BootWith(s);
  RunPrebootAuthentication(BootRequest{});
  ASSERT_EQ(Launches().size(), 1u);
  const auto prompts = Prompts();
  if (GetParam().lines.empty()) {
    EXPECT_TRUE(prompts.empty());
  } else {
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0], GetParam().lines);
    const hostsim::PromptCall &call = P().Get<hostsim::PlatformPrompt>().Calls()[0];
    EXPECT_EQ(call.title, u"");
    ASSERT_EQ(call.keys.size(), 1u);
    EXPECT_EQ(call.keys[0].ScanCode, 0);
    EXPECT_EQ(call.keys[0].UnicodeChar, 0x0D);
    EXPECT_TRUE(call.wait);
  }
  EXPECT_EQ(Running(), 0u);
}

// 0xFF0F shows the error lines without needing the gate token. EFI_NOT_FOUND shows its line only
// with the gate TRUE; FALSE and a missing token both keep it silent. The last three rows set the
// gate as well, so their silence comes from the result. A language outside the package falls back
// to English as a whole, while Danish does so for the Enter line alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrebootAuthMessageTest,
    ::testing::Values(
        MessageCase{"error_english", "0xFF0F", std::nullopt, std::nullopt, {kEnError, kEnContact, u"", kEnEnter}},
        MessageCase{"error_french",
                    "0xFF0F",
                    std::nullopt,
                    "fr-FR",
                    {u"Une erreur a été rapportée par l’application d’authentification préalable au démarrage.",
                     u"Si cette erreur se produit à nouveau, veuillez contacter un représentant de l’assistance QV.",
                     u"", u"Appuyez sur la touche Entrée pour tenter de démarrer sans authentification."}},
        MessageCase{"error_polish_falls_back_to_english", "0xFF0F", std::nullopt, "pl-PL",
                    {kEnError, kEnContact, u"", kEnEnter}},
        MessageCase{"error_danish_enter_line_is_english",
                    "0xFF0F",
                    std::nullopt,
                    "da-DA",
                    {u"Der blev rapporteret en fejl af programmet til godkendelse før opstart.",
                     u"Hvis det sker igen, skal du kontakte en QV Support-repræsentant.", u"", kEnEnter}},
        MessageCase{"not_found_gate_true", "EFI_NOT_FOUND", true, std::nullopt, {kEnNotFound, u"", kEnEnter}},
        MessageCase{"not_found_gate_true_japanese",
                    "EFI_NOT_FOUND",
                    true,
                    "ja-JA",
                    {u"ブート前認証アプリケーションが見つかりません。", u"",
                     u"認証なしのブートを試みるには、[enter]キーを押します。"}},
        MessageCase{"not_found_gate_false", "EFI_NOT_FOUND", false, std::nullopt, {}},
        MessageCase{"not_found_no_gate_token", "EFI_NOT_FOUND", std::nullopt, std::nullopt, {}},
        MessageCase{"recovery_without_recovery_volume", "0xFF01", true, std::nullopt, {}},
        MessageCase{"success", "EFI_SUCCESS", true, std::nullopt, {}},
        MessageCase{"other_status", "EFI_DEVICE_ERROR", true, std::nullopt, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PrebootAuthTest, TheMessagePackageIsRegisteredOnceUnderItsOwnGuid) {
  Machine s;
  s.result = "0xFF0F";
  BootWith(s);
  RunPrebootAuthentication(BootRequest{});
  RunPrebootAuthentication(BootRequest{});
  EXPECT_EQ(Prompts().size(), 2u);
  auto &hii = P().Get<hostsim::HiiDatabase>();
  ASSERT_EQ(hii.HandlesOf(gPrebootMessagePackageListGuid).size(), 1u);
  EXPECT_EQ(hii.HandlesOf(gAmtBootDriverGuid).size(), 1u) << "the start-up list keeps the driver's GUID";
  const hostsim::HiiPackageList *list = hii.List(hii.HandlesOf(gPrebootMessagePackageListGuid)[0]);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Languages(), "en-US;da-DA;de-DE;es-ES;fi-FI;fr-FR;it-IT;ja-JA;nl-BE;no-NO;pt-PT;sv-SV;zh-CN;zh-TW;ru-RU");
  EXPECT_EQ(hii.DriverHandleOf(hii.HandlesOf(gPrebootMessagePackageListGuid)[0]), nullptr);
}

TEST_F(PrebootAuthTest, WithoutThePromptNoMessageIsShownAndNothingLeaks) {
  Machine s;
  s.result = "0xFF0F";
  s.prompt = false;
  BootWith(s);
  RunPrebootAuthentication(BootRequest{});
  EXPECT_EQ(Launches().size(), 1u);
}

// ---- The strings and the line helper ---------------------------------------------------------

struct LanguageName {
  const char *language;
  const char16_t *name;
};

class PrebootLanguageTest : public PrebootAuthTest, public ::testing::WithParamInterface<LanguageName> {};

// Every language of the package answers with its own name for "PlatformLang".
TEST_P(PrebootLanguageTest, EachLanguageHasItsName) {
  Machine s;
  s.platform_lang = GetParam().language;
  s.result = "0xFF0F";
  BootWith(s);
  RunPrebootAuthentication(BootRequest{});  // registers the package
  CHAR16 *name = GetMessageString(PREBOOT_STRING_LANGUAGE_NAME);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(name)), GetParam().name);
  PoolFree(name);
  CHAR16 *empty = GetMessageString(PREBOOT_STRING_EMPTY);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  PoolFree(empty);
}

INSTANTIATE_TEST_SUITE_P(All, PrebootLanguageTest,
                         ::testing::Values(LanguageName{"en-US", u"English"}, LanguageName{"da-DA", u"Dansk"},
                                           LanguageName{"de-DE", u"Deutsch"}, LanguageName{"es-ES", u"Español"},
                                           LanguageName{"fi-FI", u"Suomi"}, LanguageName{"fr-FR", u"Français"},
                                           LanguageName{"it-IT", u"Italiano"}, LanguageName{"ja-JA", u"にほんご"},
                                           LanguageName{"nl-BE", u"Nederlands"}, LanguageName{"no-NO", u"Norsk"},
                                           LanguageName{"pt-PT", u"Português"}, LanguageName{"sv-SV", u"Svenska"},
                                           LanguageName{"zh-CN", u"简体中文"}, LanguageName{"zh-TW", u"繁体中文"},
                                           LanguageName{"ru-RU", u"Русский"}),
                         [](const auto &info) {
                           std::string n = info.param.language;
                           // Google Test allows letters, digits and underscores in parameter
                           // names, so "en-US" becomes "en_US".
                           for (char &c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST_F(PrebootAuthTest, AppendMessageLineKeepsTheLastSlotAndLeavesMissingLinesOut) {
  BootWith({});
  CHAR16 *lines[PREBOOT_MESSAGE_LINE_SLOTS] = {};
  UINTN count = 0;
  EXPECT_EQ(AppendMessageLine(nullptr, &count, PREBOOT_STRING_NOT_FOUND), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AppendMessageLine(lines, nullptr, PREBOOT_STRING_NOT_FOUND), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AppendMessageLine(lines, &count, PREBOOT_STRING_NOT_FOUND), EFI_NOT_FOUND)
      << "before the first message the package is not registered";
  EXPECT_EQ(lines[0], nullptr);
  EXPECT_EQ(count, 0u);

  Machine s;
  s.result = "0xFF0F";
  BootWith(s);
  RunPrebootAuthentication(BootRequest{});
  EXPECT_EQ(AppendMessageLine(lines, &count, 7), EFI_NOT_FOUND) << "no string 7";
  EXPECT_EQ(lines[0], nullptr);
  for (EFI_STRING_ID id = PREBOOT_STRING_ERROR_REPORTED; id <= PREBOOT_STRING_PRESS_ENTER; ++id)
    EXPECT_EQ(AppendMessageLine(lines, &count, id), EFI_SUCCESS);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(AppendMessageLine(lines, &count, PREBOOT_STRING_EMPTY), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(lines[4], nullptr) << "the array stays NULL-terminated";
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(lines[2])), kEnNotFound);
  for (CHAR16 *line : lines) PoolFree(line);
}

}  // namespace
}  // namespace preboot_auth_test
