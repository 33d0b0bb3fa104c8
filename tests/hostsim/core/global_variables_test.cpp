// The global variables (EFI_GLOBAL_VARIABLE) checked on SetVariable as
// firmware checks them: the attributes the UEFI Specification's table gives
// each, and the layout of its data.
#include "hostsim/core/global_variables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostsim/config/node.h"
#include "hostsim/core/path_bytes.h"
#include "hostsim/core/variables.h"
#include "hostsim/text/text_encoding.h"
#include "tests/common/bytes.h"

namespace hostsim {
namespace {

// Writes variables through the runtime service SetVariable and compares the status with what the
// store holds and what the trace says. One table of writes is run three ways: under the global
// GUID with the checks on, under another GUID, and with the checks off, where all rows must
// succeed. The helpers assemble device paths and load options byte by byte, so that a row can
// break exactly one part of the layout. Deletes, appends and the scenario switch have tests of
// their own, because they depend on earlier state or configuration.
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Valid as a combination, since only runtime access requires boot service access and not the
// reverse. It is wrong for BootOrder because of the table, not because of the general attribute
// rules.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

Bytes Cat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// PciRoot(0x0)/Pci(0x1F,0x2) and its end node.
Bytes DiskPath() {
  // The payload of an ACPI node: four bytes of hardware ID, then four bytes of unit number, the
  // 0x0 in PciRoot(0x0).
  const uint8_t acpi[] = {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};
  // The PCI node stores the function before the device, the reverse of the order in the text form.
  const uint8_t pci[] = {0x2, 0x1F};
  // Starting from a lone end node, each Append must keep that node last. With 4-byte node headers
  // the result is 12 + 6 + 4 = 22 bytes, the size the length examples in the table build on.
  return path_bytes::Append(path_bytes::Append(path_bytes::End(), path_bytes::Node(2, 1, acpi, sizeof acpi)),
                            path_bytes::Node(1, 1, pci, sizeof pci));
}

// An EFI_LOAD_OPTION "Disk" with `path` as its file path list; the length
// field says `path_length` (the real length when negative).
Bytes LoadOption(const Bytes &path, int path_length = -1, Bytes optional = {}) {
  // An explicit length lets a row state a wrong one while the path itself stays intact.
  const uint16_t length = static_cast<uint16_t>(path_length < 0 ? path.size() : path_length);
  // Four bytes of attributes with the value 1, then the path list length as a little-endian
  // UINT16: 22 bytes become 0x16, 0x00.
  Bytes head = {1, 0, 0, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  // UTF-16 text with its NUL, 10 bytes. The checker has to find this NUL to know where the path
  // list begins.
  Bytes description = {'D', 0, 'i', 0, 's', 0, 'k', 0, 0, 0};
  // The optional data follows the path list and is not included in the length field, so with the
  // default length any bytes there are acceptable.
  return Cat({head, description, path, optional});
}

// The flag exists because the variables differ: Lang is three characters without a NUL, while
// PlatformLang must end in one.
Bytes Ascii(const std::string &text, bool nul) {
  Bytes out(text.begin(), text.end());
  if (nul) out.push_back(0);
  return out;
}

// The expected status applies to the global GUID with the checks on; the other two parameterized
// tests ignore it and expect success.
struct WriteCase {
  const char *test_name;
  const char16_t *name;
  UINT32 attributes;
  Bytes data;
  EFI_STATUS expected;
  const char *why;  // in the trace line of a refused write
};

Bytes End() { return path_bytes::End(); }
// An end node of subtype 1 closes one instance and lets another follow, whereas End closes the
// whole path. Console variables may hold several instances but not two complete paths, and a load
// option accepts the latter.
Bytes EndInstance() { return {0x7F, 0x01, 4, 0}; }

std::vector<WriteCase> Cases() {
  const Bytes disk = DiskPath();
  // Removes the end node, which is 4 bytes long. The result serves as a broken path and also as
  // the first part of a path with two instances.
  const Bytes disk_no_end(disk.begin(), disk.end() - 4);
  // BootOrderEmpty sets the append flag because a write of size 0 without it would be a delete.
  // For the load options, a length of 22 + 2 = 24 runs past the data, while 22 - 2 = 20 cuts the
  // end node in half and leaves its last two bytes to count as optional data.
  return {
      {"BootOrderEven", u"BootOrder", kNvBsRt, {1, 0, 2, 0}, EFI_SUCCESS, ""},
      {"BootOrderEmpty", u"BootOrder", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {}, EFI_SUCCESS, ""},
      {"BootOrderOdd", u"BootOrder", kNvBsRt, {1, 0, 2}, EFI_INVALID_PARAMETER, "BootOrder of 3 bytes, not a list"},
      {"BootOrderVolatile", u"BootOrder", kBsRt, {1, 0}, EFI_INVALID_PARAMETER, "has the attributes NV+BS+RT"},
      {"BootOrderWithoutRuntime", u"BootOrder", kNvBs, {1, 0}, EFI_INVALID_PARAMETER, "has the attributes NV+BS+RT"},
      {"DriverOrderOdd", u"DriverOrder", kNvBsRt, {1}, EFI_INVALID_PARAMETER, "DriverOrder of 1 bytes"},
      {"SysPrepOrderOdd", u"SysPrepOrder", kNvBsRt, {1, 0, 0}, EFI_INVALID_PARAMETER, "SysPrepOrder of 3 bytes"},
      {"BootNextTwoBytes", u"BootNext", kNvBsRt, {3, 0}, EFI_SUCCESS, ""},
      {"BootNextFourBytes", u"BootNext", kNvBsRt, {3, 0, 0, 0}, EFI_INVALID_PARAMETER, "not one UINT16"},
      {"BootCurrentVolatile", u"BootCurrent", kBsRt, {3, 0}, EFI_SUCCESS, ""},
      {"BootCurrentNonVolatile", u"BootCurrent", kNvBsRt, {3, 0}, EFI_INVALID_PARAMETER, "has the attributes BS+RT"},
      {"BootCurrentOneByte", u"BootCurrent", kBsRt, {3}, EFI_INVALID_PARAMETER, "BootCurrent of 1 bytes"},
      {"TimeoutOneByte", u"Timeout", kNvBsRt, {5}, EFI_INVALID_PARAMETER, "Timeout of 1 bytes"},
      {"BootOption", u"Boot0001", kNvBsRt, LoadOption(disk), EFI_SUCCESS, ""},
      {"BootOptionWithOptionalData", u"Boot0001", kNvBsRt, LoadOption(disk, -1, {9, 9, 9}), EFI_SUCCESS, ""},
      {"BootOptionTwoPaths", u"Boot00AF", kNvBsRt, LoadOption(Cat({disk, End()})), EFI_SUCCESS, ""},
      {"BootOptionVolatile", u"Boot0001", kBsRt, LoadOption(disk), EFI_INVALID_PARAMETER, "has the attributes"},
      {"BootOptionTooShort", u"Boot0001", kNvBsRt, {1, 0, 0, 0, 4}, EFI_INVALID_PARAMETER, "not a load option: 5 bytes"},
      {"BootOptionDescriptionWithoutNul", u"Boot0001", kNvBsRt, {1, 0, 0, 0, 4, 0, 'D', 0, 'i', 0},
       EFI_INVALID_PARAMETER, "description has no NUL"},
      {"BootOptionPathPastTheData", u"Boot0001", kNvBsRt, LoadOption(disk, static_cast<int>(disk.size()) + 2),
       EFI_INVALID_PARAMETER, "runs past the data"},
      {"BootOptionNoPath", u"Boot0001", kNvBsRt, LoadOption({}), EFI_INVALID_PARAMETER, "file path list of 0 bytes"},
      {"BootOptionPathWithoutEnd", u"Boot0001", kNvBsRt, LoadOption(disk_no_end), EFI_INVALID_PARAMETER,
       "not device paths ending in an end node"},
      {"BootOptionLengthShortOfThePath", u"Boot0001", kNvBsRt, LoadOption(disk, static_cast<int>(disk.size()) - 2),
       EFI_INVALID_PARAMETER, "not device paths"},
      {"DriverOptionBroken", u"Driver0002", kNvBsRt, {0, 0}, EFI_INVALID_PARAMETER, "not a load option"},
      {"SysPrepOptionBroken", u"SysPrep0000", kNvBsRt, {0, 0}, EFI_INVALID_PARAMETER, "not a load option"},
      // Only upper-case hex makes a Boot#### variable; the others are not checked.
      {"LowerCaseHexIsNotAnOption", u"Boot00af", kNvBsRt, {1, 2, 3}, EFI_SUCCESS, ""},
      {"ConOutTwoInstances", u"ConOut", kNvBsRt, Cat({disk_no_end, EndInstance(), disk}), EFI_SUCCESS, ""},
      {"ConOutDevVolatile", u"ConOutDev", kBsRt, disk, EFI_SUCCESS, ""},
      {"ConOutDevNonVolatile", u"ConOutDev", kNvBsRt, disk, EFI_INVALID_PARAMETER, "has the attributes BS+RT"},
      {"ConInWithoutEnd", u"ConIn", kNvBsRt, disk_no_end, EFI_INVALID_PARAMETER, "not a device path"},
      {"ErrOutBytesAfterTheEnd", u"ErrOut", kNvBsRt, Cat({disk, {0, 0}}), EFI_INVALID_PARAMETER, "ErrOut of"},
      {"ErrOutDevTwoPaths", u"ErrOutDev", kBsRt, Cat({disk, End()}), EFI_INVALID_PARAMETER, "not a device path"},
      {"LangThreeLetters", u"Lang", kNvBsRt, Ascii("eng", false), EFI_SUCCESS, ""},
      {"LangWithNul", u"Lang", kNvBsRt, Ascii("eng", true), EFI_INVALID_PARAMETER, "not a 3-character"},
      {"PlatformLang", u"PlatformLang", kNvBsRt, Ascii("en-US", true), EFI_SUCCESS, ""},
      {"PlatformLangWithoutNul", u"PlatformLang", kNvBsRt, Ascii("en-US", false), EFI_INVALID_PARAMETER,
       "not one NUL-terminated ASCII string"},
      {"PlatformLangTwoStrings", u"PlatformLang", kNvBsRt, Cat({Ascii("en", true), Ascii("fr", true)}),
       EFI_INVALID_PARAMETER, "not one NUL-terminated"},
      {"PlatformLangNotAscii", u"PlatformLang", kNvBsRt, {'e', 0xE9, 0}, EFI_INVALID_PARAMETER, "ASCII"},
      {"FirmwareOnlyPlatformLangCodes", u"PlatformLangCodes", kBsRt, Ascii("en-US", true), EFI_WRITE_PROTECTED,
       "set by the firmware only"},
      {"FirmwareOnlySecureBoot", u"SecureBoot", kBsRt, {1}, EFI_WRITE_PROTECTED, "set by the firmware only"},
      {"KekWithoutAuthentication", u"KEK", kNvBsRt, {1}, EFI_INVALID_PARAMETER, "has the attributes NV+BS+RT+AT"},
      // A variable the table does not define is not checked.
      {"UndefinedName", u"MyOwnSetting", kBsRt, {1, 2, 3}, EFI_SUCCESS, ""},
  };
}

class GlobalVariableTest : public ::testing::TestWithParam<WriteCase> {
 protected:
  // Must stay the first member: members are initialized in declaration order, and the next two are
  // obtained from it. The framework builds a new fixture for each test, so each row starts with
  // its own platform and store.
  Platform platform_;
  Variables &vars_ = platform_.Add<Variables>();
  EFI_RUNTIME_SERVICES *rt_ = platform_.RuntimeServices();

  EFI_STATUS Set(const WriteCase &c, const EFI_GUID &guid) {
    // Passes an explicit null for empty data, since data() of an empty vector may or may not be
    // null.
    return rt_->SetVariable(c.name, &guid, c.attributes, c.data.size(), c.data.empty() ? nullptr : c.data.data());
  }
  std::string LastVariableLine() {
    // Stays empty if no "variable" event was traced, in which case the search for a reason fails
    // and the test shows the empty line.
    std::string last;
    for (const TraceEvent &e : platform_.GetTrace().Events())
      if (e.category == "variable") last = e.text;
    return last;
  }
};

TEST_P(GlobalVariableTest, AWriteIsCheckedAgainstTheTableOfGlobalVariables) {
  const WriteCase &c = GetParam();
  EXPECT_EQ(Set(c, kEfiGlobalVariableGuid), c.expected);
  const bool stored = vars_.Store().Find(c.name, kEfiGlobalVariableGuid) != nullptr;
  // Success alone does not mean stored: the empty append succeeds and creates nothing. A refused
  // write must not leave a record either.
  EXPECT_EQ(stored, c.expected == EFI_SUCCESS && !c.data.empty());
  if (c.expected != EFI_SUCCESS) {
    // The trace line must give both the reason and the status text, so a row refused by the wrong
    // rule fails even when the status happens to match.
    EXPECT_NE(LastVariableLine().find(c.why), std::string::npos) << LastVariableLine();
    EXPECT_NE(LastVariableLine().find(EfiStatusText(c.expected)), std::string::npos) << LastVariableLine();
  }
  EXPECT_TRUE(platform_.Defects().empty());  // a refusal by rule is only answered
}

TEST_P(GlobalVariableTest, UnderAnotherGuidTheSameNameIsNotChecked) {
  const WriteCase &c = GetParam();
  // Any GUID other than the global one would do. The rules belong to the pair of name and GUID, so
  // even names only the firmware may set are writable here.
  constexpr EFI_GUID kVendor = EFI_GUID_INIT(0xFB3B9ECE, 0x4ABA, 0x4933, 0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51);
  EXPECT_EQ(Set(c, kVendor), EFI_SUCCESS);
}

TEST_P(GlobalVariableTest, WithTheChecksOffEveryWriteIsStoredAsAnOlderFirmwareDid) {
  const WriteCase &c = GetParam();
  // The switch belongs to this Variables object, so it does not carry over to other tests.
  vars_.SetGlobalVariableChecks(false);
  EXPECT_EQ(Set(c, kEfiGlobalVariableGuid), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Writes, GlobalVariableTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<WriteCase> &info) {
                           return std::string(info.param.test_name);
                         });

// Repeats the members of the parameterized fixture because TEST_F needs a fixture without a
// parameter. The declaration order matters here in the same way.
class GlobalVariableRulesTest : public ::testing::Test {
 protected:
  Platform platform_;
  Variables &vars_ = platform_.Add<Variables>();
  EFI_RUNTIME_SERVICES *rt_ = platform_.RuntimeServices();
};

TEST_F(GlobalVariableRulesTest, DeletesAreNotCheckedForContentAndAppendsAreCheckedAsTheWhole) {
  VariableRecord odd{u"BootOrder", kEfiGlobalVariableGuid, kNvBsRt, {1, 0, 2}};  // as an older firmware kept it
  // Put goes straight to the store and bypasses the SetVariable checks, the way to get a malformed
  // value in place.
  vars_.Store().Put(odd);
  // A size of 0 without the append flag deletes. The three odd bytes already stored must not
  // prevent it, or such a variable could not be removed.
  EXPECT_EQ(rt_->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, kNvBsRt, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(vars_.Store().Find(u"BootOrder", kEfiGlobalVariableGuid), nullptr);

  const uint8_t one[] = {1, 0};
  const uint8_t half[] = {2};
  ASSERT_EQ(rt_->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, kNvBsRt, sizeof one, one), EFI_SUCCESS);
  // The stored two bytes and this one would make {1, 0, 2}, three bytes and so no list of UINT16.
  EXPECT_EQ(rt_->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, sizeof half,
                             half),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, sizeof one,
                             one),
            EFI_SUCCESS);
  // Four bytes, 2 + 2, show that the refused append left nothing behind; otherwise there would be
  // five.
  EXPECT_EQ(vars_.Store().Find(u"BootOrder", kEfiGlobalVariableGuid)->data, (Bytes{1, 0, 1, 0}));
  // A variable only the firmware sets cannot be deleted by a caller either.
  vars_.Store().Put({u"SetupMode", kEfiGlobalVariableGuid, kBsRt, {0}});
  // Attributes 0 and size 0 are a plain delete request. The write protection has to be tested
  // before the delete is carried out, unlike for BootOrder above.
  EXPECT_EQ(rt_->SetVariable(u"SetupMode", &kEfiGlobalVariableGuid, 0, 0, nullptr), EFI_WRITE_PROTECTED);
}

TEST_F(GlobalVariableRulesTest, TheScenarioMemberTurnsTheChecksOff) {
  BuildContext context;
  // The node carries the value together with its path in the scenario, so that a refusal can name
  // the place.
  ConfigureGlobalVariableChecks(Node(nlohmann::json(false), "/platform/global_variable_checks"), &platform_, context);
  EXPECT_FALSE(vars_.GlobalVariableChecks());
  // Three bytes are refused while the checks are on, so the success below shows the switch took
  // effect in SetVariable and not only in the getter.
  const uint8_t odd[] = {1, 0, 2};
  EXPECT_EQ(rt_->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, kNvBsRt, sizeof odd, odd), EFI_SUCCESS);
  // The member must be a boolean, so text is refused. The platform is null here, which means the
  // value has to be validated before the platform is used.
  EXPECT_THROW(ConfigureGlobalVariableChecks(Node(nlohmann::json("no"), "/platform/global_variable_checks"), nullptr,
                                             context),
               ScenarioInvalid);
}

}  // namespace
}  // namespace hostsim
