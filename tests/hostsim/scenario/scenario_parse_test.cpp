// The scenario reader: values in their accepted spellings, data encodings,
// and refusals that name the JSON pointer.
#include <gtest/gtest.h>

#include "hostsim/scenario/scenario.h"

namespace {

using hostsim::Node;
using hostsim::ParseScenario;
using hostsim::ScenarioInvalid;
using nlohmann::json;

// Turns the outcome of a parse into one string, so that tables can list refusals and successes
// alike: "pointer: message" for a ScenarioInvalid, "accepted" when nothing is thrown. An exception
// of another type passes through and fails the test.
std::string FailurePointer(const json &doc) {
  try {
    ParseScenario(doc, "test.json");
  } catch (const ScenarioInvalid &e) {
    return e.Pointer() + ": " + e.Message();
  }
  return "accepted";
}

TEST(ScenarioValues, UnsignedAcceptsEverySpellingOfANonNegativeInteger) {
  // Signed and unsigned JSON numbers are separate types inside the json library, hence 31 and 31u;
  // the strings cover hexadecimal and decimal.
  struct Case {
    json value;
    uint64_t expected;
  } cases[] = {{json(31), 31}, {json(31u), 31}, {json("0x1F"), 31}, {json("31"), 31}, {json(0), 0}};
  for (const auto &c : cases) EXPECT_EQ(Node(c.value, "/v").Unsigned(), c.expected) << c.value.dump();
  // Refused rather than partly read: "0x" has no digits, "12abc" has trailing characters, and true
  // must not turn into 1.
  for (const json &bad : {json(-1), json("-1"), json("0x"), json("12abc"), json(1.5), json(true)})
    EXPECT_THROW(Node(bad, "/v").Unsigned(), ScenarioInvalid) << bad.dump();
  // The argument is the largest accepted value; 256 is the first one beyond 255.
  EXPECT_THROW(Node(json(256), "/v").Unsigned(255), ScenarioInvalid);
}

TEST(ScenarioValues, DataEncodings) {
  // Space, colon and dash may separate byte pairs, even mixed in one string.
  EXPECT_EQ(Node(json("01 02:03-04"), "/d").Data(), (hostsim::Bytes{1, 2, 3, 4}));
  // Each number becomes two little-endian bytes, so 0x0203 is stored as 03 02.
  EXPECT_EQ(Node(json({{"u16_list", {1, 0x0203}}}), "/d").Data(), (hostsim::Bytes{1, 0, 3, 2}));
  // The terminating null is added by the encoding: two characters give six bytes.
  EXPECT_EQ(Node(json({{"u16", "Ab"}}), "/d").Data(), (hostsim::Bytes{'A', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(Node(json({{"u32", 7}}), "/d").Data(), (hostsim::Bytes{7, 0, 0, 0}));
  // A load option: attributes, path length, description, path, optional
  // data, and the 8-byte trailer (flags, then the signature).
  json option = {{"load_option",
                  {{"attributes", 1}, {"description", "X"}, {"path", "Pci(0x14,0x0)"},
                   {"optional_data", "AA"}, {"trailer_flags", 16}}}};
  // The length 10 is the 6-byte PCI node plus the 4-byte end node. "X" with its terminator takes
  // four bytes. In the PCI node the function comes before the device, so Pci(0x14,0x0) ends in 0,
  // 0x14. After the end node come the optional byte AA and the trailer, with the flags 16 in
  // little-endian order.
  hostsim::Bytes expected = {1, 0, 0, 0, 10, 0, 'X', 0, 0, 0,
                             1, 1, 6, 0, 0, 0x14, 0x7F, 0xFF, 4, 0, 0xAA,
                             16, 0, 0, 0, 0x49, 0x53, 0x56, 0x51};
  EXPECT_EQ(Node(option, "/d").Data(), expected);
  // An odd number of hex digits, a non-hex character, the odd count again in object form, an
  // unknown encoding, and two encodings at once.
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
      {{{"boots", {{{"actions", {{{"do", "fly"}}}}}}}}, "/boots/0/actions/0/do: unknown action \"fly\"; the names are: wait, press_key, call_protocol, "
       "connect_all, boot, boot_order, signal_group, reset, set_variable, delete_variable, call_hook"},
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
  // BootOrder gives no attributes, so this is the default: NV + BS + RT = 1 + 2 + 4.
  EXPECT_EQ(s.variables[0].attributes, 7u);
  // "BS+RT" is 2 + 4; naming attributes replaces the default, so NV is not added.
  EXPECT_EQ(s.variables[1].attributes, 6u);
  EXPECT_TRUE(s.variables[1].read_only);
  // An optional keeps "no expectation" apart from an expected count of zero.
  ASSERT_TRUE(s.expect.resets.has_value());
  EXPECT_EQ(*s.expect.resets, 1u);
  ASSERT_EQ(s.expect.variables.size(), 1u);
  EXPECT_FALSE(s.expect.variables[0].present);
}

TEST(ScenarioParse, BootAttemptsWithLoadOptionsAndMeMessages) {
  // An attempt is either a bare path string or an object that can also carry load options; both
  // forms land in the same list.
  json doc = {{"expect",
               {{"boot_attempts", {"Pci(0x14,0x0)", {{"path", "Pci(0x14,0x0)"}, {"load_options", "2000"}}}},
                {"me_messages", {"02 02 14 10"}}}}};
  hostsim::Scenario s = ParseScenario(doc, "x.json");
  ASSERT_TRUE(s.expect.boot_attempts.has_value());
  ASSERT_EQ(s.expect.boot_attempts->size(), 2u);
  // Left unset, not set to empty data, when the scenario does not mention load options.
  EXPECT_FALSE((*s.expect.boot_attempts)[0].load_options.has_value());
  EXPECT_EQ(*(*s.expect.boot_attempts)[1].load_options, (hostsim::Bytes{0x20, 0}));
  ASSERT_TRUE(s.expect.me_messages.has_value());
  EXPECT_EQ(s.expect.me_messages->at(0), (hostsim::Bytes{2, 2, 0x14, 0x10}));
  // Compares just the pointer, whose text with the colon and space is exactly 30 characters, and
  // leaves the wording about the bad path open.
  EXPECT_EQ(FailurePointer({{"expect", {{"boot_attempts", {{{"path", "Nope(1)"}}}}}}}).substr(0, 30),
            "/expect/boot_attempts/0/path: ");
}

}  // namespace

namespace {

// One boot with one action, so its errors start with /boots/0/actions/0. The device is a json
// value, not a number, so that a case can pass the wrong type.
json PressKeyOn(const json &device) {
  return {{"boots", {{{"actions", {{{"do", "press_key"}, {"scan", 16}, {"device", device}}}}}}}};
}

// Everything a run would trip over is refused before anything runs, with the
// pointer of the member at fault.
TEST(ScenarioParse, ActionsAreCheckedAgainstTheirBoot) {
  const json keyboard = {{"kind", "console_keyboard"}, {"name", "usb keyboard"}, {"path", "PciRoot(0x0)/Pci(0x14,0x0)/USB(2,0)"}};
  // Number 1 is the second keyboard: without a platform section there is one already, number 0,
  // and the device added here arrives after it.
  json second_keyboard = PressKeyOn(1);
  second_keyboard["platform"] = {{"devices", {keyboard}}};
  json keyboard_gone = second_keyboard;
  // The same key press, but the boot detaches the keyboard first, so the check has to count what
  // is left in that boot, not what the platform lists.
  keyboard_gone["boots"] = {{{"detach", {"usb keyboard"}}, {"actions", second_keyboard["boots"][0]["actions"]}}};
  json no_keyboards = PressKeyOn(0);
  // json::array() spells out an empty list, which plain braces would not give. It removes the
  // keyboard that is there by default, so even number 0 is refused.
  no_keyboards["platform"] = {{"console", {{"keyboards", json::array()}}}};
  // In the call_protocol cases, eight arguments are one too many because the interface takes a
  // place as well. Following a pointer needs an output argument, "pointers" needs "each", and a
  // "bytes" of 3 contradicts the two bytes of "0102".
  struct Case {
    json doc;
    std::string expected;
  } cases[] = {
      {PressKeyOn("x"), "/boots/0/actions/0/device: \"x\" is not an integer"},
      {PressKeyOn(1), "/boots/0/actions/0/device: no keyboard 1: the platform of boot 0 has 1 keyboard (numbered "
                      "from 0 in the order they arrive)"},
      {second_keyboard, "accepted"},
      {keyboard_gone, "/boots/0/actions/0/device: no keyboard 1: the platform of boot 0 has 1 keyboard (numbered "
                      "from 0 in the order they arrive)"},
      {no_keyboards, "/boots/0/actions/0/device: no keyboard 0: the platform of boot 0 has 0 keyboards (numbered "
                     "from 0 in the order they arrive)"},
      {{{"boots", {{{"actions", {{{"do", "call_protocol"}, {"guid", "global"}, {"slot", 0},
                                  {"args", {1, 2, 3, 4, 5, 6, 7, 8}}}}}}}}},
       "/boots/0/actions/0/args: at most 8 arguments, the interface included"},
      {{{"boots", {{{"actions", {{{"do", "call_protocol"}, {"guid", "global"}, {"slot", 0},
                                  {"args", {{{"data", "00"}, {"follow", {{"bytes", 1}}}}}}}}}}}}},
       "/boots/0/actions/0/args/0/follow: only an output argument holds a pointer to follow"},
      {{{"boots", {{{"actions", {{{"do", "call_protocol"}, {"guid", "global"}, {"slot", 0},
                                  {"args", {{{"out", 8}, {"follow", {{"pointers", 2}}}}}}}}}}}}},
       "/boots/0/actions/0/args/0/follow: \"pointers\" (their count) and \"each\" go together"},
      {{{"boots", {{{"actions", {{{"do", "call_protocol"}, {"guid", "global"}, {"slot", 0},
                                  {"args", {{{"out", 8}, {"follow", {{"bytes", 3}, {"expect", "0102"}}}}}}}}}}}}},
       "/boots/0/actions/0/args/0/follow/bytes: \"bytes\" and the size of \"expect\" differ"},
      {{{"boots", {{{"actions", {{{"do", "call_protocol"}, {"guid", "global"}, {"slot", 0},
                                  {"args", {{{"interface", true}}}}}}}}}}},
       "/boots/0/actions/0/args/0/interface: unknown member \"interface\""},
      {{{"boots", {{{"actions", {{{"do", "delete_variable"}, {"name", ""}}}}}}}},
       "/boots/0/actions/0/name: a variable name cannot be empty"},
  };
  for (const auto &c : cases) EXPECT_EQ(FailurePointer(c.doc), c.expected) << c.doc.dump();
}

TEST(ScenarioParse, DevicesThatComeAndGoAreNamedDevicesOfThePlatform) {
  // Named devices sit at two levels: "stick" on a port of the controller, "ram disk" at the top.
  // Ports 4 and 5 share the name "twin", which makes that name ambiguous.
  const json platform = {
      {"devices",
       {{{"kind", "usb_controller"}, {"name", "xhci"},
         {"devices", {{{"port", 3}, {"name", "stick"}, {"storage", {{"blocks", 4096}}}},
                      {{"port", 4}, {"name", "twin"}}, {{"port", 5}, {"name", "twin"}}}}},
        {{"kind", "file_system"}, {"name", "ram disk"}, {"path", "PciRoot(0x0)/Pci(0x1,0x0)"}}}}};
  // Attaching "stick" is accepted because the boot before detached it. A name has to match exactly
  // one device: "floppy" matches none and "twin" two.
  struct Case {
    json boots;
    std::string expected;
  } cases[] = {
      {{{{"detach", {"stick"}}}, {{"attach", {"stick"}}}}, "accepted"},
      {{{{"detach", {"floppy"}}}}, "/boots/0/detach/0: no device of the platform is named \"floppy\""},
      {{{{"attach", {"twin"}}}}, "/boots/0/attach/0: 2 devices of the platform are named \"twin\""},
      {{{{"expect", {{"ended", "crashed"}}}}},
       "/boots/0/expect/ended: a boot ends as returned, reset, shutdown, os-handoff, watchdog, power-loss or halt"},
      {{{{"expect", {{"nv_writes", -1}}}}}, "/boots/0/expect/nv_writes: expected a non-negative integer"},
      {{{{"expect", {{"pool_bytes", 1}}}}}, "/boots/0/expect/pool_bytes: unknown member \"pool_bytes\""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(FailurePointer({{"platform", platform}, {"boots", c.boots}}), c.expected) << c.boots.dump();

  // Each boot's platform lacks what is detached by then; an attach brings it back.
  hostsim::Scenario s = ParseScenario(
      {{"platform", platform},
       {"boots", {{{"detach", {"stick", "ram disk"}}}, {{"attach", {"stick"}}}, json::object()}}},
      "x.json");
  // Sums up a boot's platform as the controller's port numbers followed by the count of top-level
  // devices. The controller must stay first in the device list for index 0 to find it.
  auto ports = [&](unsigned boot) {
    json p = hostsim::PlatformOfBoot(s, boot);
    std::vector<uint64_t> out;
    for (const auto &d : p["devices"][0]["devices"]) out.push_back(d["port"].get<uint64_t>());
    out.push_back(p["devices"].size());  // and the number of top-level devices
    return out;
  };
  // Port 3, the stick, is missing, and the controller is the one top-level device left.
  EXPECT_EQ(ports(0), (std::vector<uint64_t>{4, 5, 1}));
  // The stick returns to its old place ahead of port 4, not to the end. The ram disk stays away,
  // since a detachment lasts until an attach undoes it.
  EXPECT_EQ(ports(1), (std::vector<uint64_t>{3, 4, 5, 1}));
  EXPECT_EQ(ports(2), (std::vector<uint64_t>{3, 4, 5, 1}));
  // Beyond the three boots listed, the platform stays as the last one left it.
  EXPECT_EQ(ports(7), (std::vector<uint64_t>{3, 4, 5, 1}));
}

TEST(ScenarioParse, PcdValuesCarryTheirType) {
  // Wraps one entry in a whole document, so the pointers in the table start with /platform/pcd/0.
  auto pcd = [](json entry) { return json{{"platform", {{"pcd", {entry}}}}}; };
  // The type may be left out just for true and false; a bare 0 is refused because it does not tell
  // the token's width. The limits are inclusive: 0xFFFF fits a u16, and 65536 is the first value
  // that does not.
  struct Case {
    json entry;
    std::string expected;
  } cases[] = {
      {{{"token", 19}, {"value", true}}, "accepted"},
      {{{"token", 19}, {"type", "bool"}, {"value", false}}, "accepted"},
      {{{"token", 5}, {"type", "u16"}, {"value", "0xFFFF"}}, "accepted"},
      {{{"token", 5}, {"type", "u64"}, {"value", "0xFFFFFFFFFFFFFFFF"}}, "accepted"},
      {{{"token", 19}, {"value", 0}},
       "/platform/pcd/0/value: a numeric token gives its type (\"type\": u8, u16, u32 or u64); a Boolean token is "
       "true or false"},
      {{{"token", 19}, {"type", "bool"}, {"value", 1}}, "/platform/pcd/0/value: a Boolean token is true or false"},
      {{{"token", 5}, {"type", "u8"}, {"value", true}},
       "/platform/pcd/0/value: a u8 token holds a number, not true or false"},
      {{{"token", 5}, {"type", "u16"}, {"value", 65536}},
       "/platform/pcd/0/value: value 65536 is larger than 65535"},
      {{{"token", 5}, {"type", "int"}, {"value", 1}}, "/platform/pcd/0/type: type is bool, u8, u16, u32 or u64"},
      {{{"space", "nowhere"}, {"token", 5}, {"value", true}},
       "/platform/pcd/0/space: \"nowhere\" is not a GUID of the form 8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
  };
  for (const auto &c : cases) EXPECT_EQ(FailurePointer(pcd(c.entry)), c.expected) << c.entry.dump();
}

}  // namespace
