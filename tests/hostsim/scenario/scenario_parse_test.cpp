// The scenario reader: values in their accepted spellings, data encodings,
// and refusals that name the JSON pointer.
#include <gtest/gtest.h>

#include "hostsim/scenario/scenario.h"

namespace {

using hostsim::Node;
using hostsim::ParseScenario;
using hostsim::ScenarioInvalid;
using nlohmann::json;

std::string FailurePointer(const json &doc) {
  try {
    ParseScenario(doc, "test.json");
  } catch (const ScenarioInvalid &e) {
    return e.Pointer() + ": " + e.Message();
  }
  return "accepted";
}

TEST(ScenarioValues, UnsignedAcceptsEverySpellingOfANonNegativeInteger) {
  struct Case {
    json value;
    uint64_t expected;
  } cases[] = {{json(31), 31}, {json(31u), 31}, {json("0x1F"), 31}, {json("31"), 31}, {json(0), 0}};
  for (const auto &c : cases) EXPECT_EQ(Node(c.value, "/v").Unsigned(), c.expected) << c.value.dump();
  for (const json &bad : {json(-1), json("-1"), json("0x"), json("12abc"), json(1.5), json(true)})
    EXPECT_THROW(Node(bad, "/v").Unsigned(), ScenarioInvalid) << bad.dump();
  EXPECT_THROW(Node(json(256), "/v").Unsigned(255), ScenarioInvalid);
}

TEST(ScenarioValues, DataEncodings) {
  EXPECT_EQ(Node(json("01 02:03-04"), "/d").Data(), (hostsim::Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Node(json({{"u16_list", {1, 0x0203}}}), "/d").Data(), (hostsim::Bytes{1, 0, 3, 2}));
  EXPECT_EQ(Node(json({{"u16", "Ab"}}), "/d").Data(), (hostsim::Bytes{'A', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(Node(json({{"u32", 7}}), "/d").Data(), (hostsim::Bytes{7, 0, 0, 0}));
  // A load option: attributes, path length, description, path, optional
  // data, and the 8-byte trailer (flags, then the signature).
  json option = {{"load_option",
                  {{"attributes", 1}, {"description", "X"}, {"path", "Pci(0x14,0x0)"},
                   {"optional_data", "AA"}, {"trailer_flags", 16}}}};
  hostsim::Bytes expected = {1, 0, 0, 0, 10, 0, 'X', 0, 0, 0,
                             1, 1, 6, 0, 0, 0x14, 0x7F, 0xFF, 4, 0, 0xAA,
                             16, 0, 0, 0, 0x49, 0x53, 0x56, 0x51};
  EXPECT_EQ(Node(option, "/d").Data(), expected);
  for (const json &bad : {json("0"), json("zz"), json({{"hex", "1"}}), json({{"unknown", 1}}),
                          json({{"u16", "a"}, {"hex", "00"}})})
    EXPECT_THROW(Node(bad, "/d").Data(), ScenarioInvalid) << bad.dump();
}

TEST(ScenarioParse, RefusalsNameThePointer) {
  struct Case {
    json doc;
    std::string expected;
  } cases[] = {
      {{{"nonsense", 1}}, "/nonsense: unknown member \"nonsense\""},
      {{{"boots", {{{"actions", {{{"do", "fly"}}}}}}}}, "/boots/0/actions/0/do: unknown action \"fly\""},
      {{{"boots", {{{"actions", {{{"do", "wait"}}}}}}}}, "/boots/0/actions/0: missing member \"us\""},
      {{{"platform", {{"variables", {{{"name", ""}, {"data", "00"}}}}}}},
       "/platform/variables/0/name: a variable name cannot be empty"},
      {{{"platform", {{"variables", {{{"name", "X"}, {"data", "00"}, {"attributes", "NV+XX"}}}}}}},
       "/platform/variables/0/attributes: attributes are NV, BS, RT, HR, AW, AT, AP joined with '+', or a number"},
      {{{"expect", {{"variables", {{{"name", "X"}, {"guid", "8BE4DF61"}}}}}}},
       "/expect/variables/0/guid: \"8BE4DF61\" is not a GUID of the form 8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {{{"max_boots", 0}}, "/max_boots: at least one boot"},
  };
  for (const auto &c : cases) EXPECT_EQ(FailurePointer(c.doc), c.expected) << c.doc.dump();
}

TEST(ScenarioParse, VariablesAndExpectationsAreRead) {
  json doc = {{"platform",
               {{"variables",
                 {{{"name", "BootOrder"}, {"data", {{"u16_list", {1}}}}},
                  {{"name", "SecureBoot"}, {"attributes", "BS+RT"}, {"data", "01"}, {"read_only", true}}}}}},
              {"expect", {{"resets", 1}, {"variables", {{{"name", "BootNext"}, {"present", false}}}}}}};
  hostsim::Scenario s = ParseScenario(doc, "dir/x.json");
  ASSERT_EQ(s.variables.size(), 2u);
  EXPECT_EQ(s.variables[0].attributes, 7u);
  EXPECT_EQ(s.variables[1].attributes, 6u);
  EXPECT_TRUE(s.variables[1].read_only);
  ASSERT_TRUE(s.expect.resets.has_value());
  EXPECT_EQ(*s.expect.resets, 1u);
  ASSERT_EQ(s.expect.variables.size(), 1u);
  EXPECT_FALSE(s.expect.variables[0].present);
}

TEST(ScenarioParse, BootAttemptsWithLoadOptionsAndMeMessages) {
  json doc = {{"expect",
               {{"boot_attempts", {"Pci(0x14,0x0)", {{"path", "Pci(0x14,0x0)"}, {"load_options", "2000"}}}},
                {"me_messages", {"02 02 14 10"}}}}};
  hostsim::Scenario s = ParseScenario(doc, "x.json");
  ASSERT_TRUE(s.expect.boot_attempts.has_value());
  ASSERT_EQ(s.expect.boot_attempts->size(), 2u);
  EXPECT_FALSE((*s.expect.boot_attempts)[0].load_options.has_value());
  EXPECT_EQ(*(*s.expect.boot_attempts)[1].load_options, (hostsim::Bytes{0x20, 0}));
  ASSERT_TRUE(s.expect.me_messages.has_value());
  EXPECT_EQ(s.expect.me_messages->at(0), (hostsim::Bytes{2, 2, 0x14, 0x10}));
  EXPECT_EQ(FailurePointer({{"expect", {{"boot_attempts", {{{"path", "Nope(1)"}}}}}}}).substr(0, 30),
            "/expect/boot_attempts/0/path: ");
}

}  // namespace
