// console_contains and console_absent check the lines the screen showed:
// its rows as they were left, a wrapped row joined to the row it
// continues, rows that scrolled off included; not the text a carriage
// return let later text overwrite, nor other console events of the trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/scenario_runner.h"

namespace console_expect_test {
namespace {

using json = nlohmann::json;

struct Case {
  const char *name;
  std::vector<std::string> writes;  // OutputString calls on ConOut, in order
  std::vector<std::string> contains;
  std::vector<std::string> absent;
  std::vector<std::string> failures;
};

class ConsoleExpectTest : public ::testing::TestWithParam<Case> {};

std::string Numbered(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

TEST_P(ConsoleExpectTest, ChecksTheScreen) {
  const Case &c = GetParam();
  json actions = json::array();
  for (const std::string &w : c.writes)
    actions.push_back({{"do", "call_protocol"},
                       {"guid", "387477C2-69C7-11D2-8E39-00A0C969723B"},
                       {"slot", 1},
                       {"args", json::array({{{"u16", w}}})}});
  json expect = {{"console_contains", c.contains}, {"console_absent", c.absent}};
  json document = {{"name", c.name}, {"boots", json::array({{{"actions", actions}}})}, {"expect", expect}};
  hostsim::RunResult result = hostsim::RunScenario(hostsim::ParseScenario(document, "inline.json"), {});
  EXPECT_EQ(result.failures, c.failures);
  EXPECT_FALSE(result.defects_found);
}

const std::string kLong =
    "HDA_SDO. To lock SPI, do global reset or remove AC & DC then boot after updating SPI.";  // 85 columns

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleExpectTest,
    ::testing::Values(
        Case{"a_wrapped_line_is_one_line", {kLong + "\r", "\n\nnext"}, {kLong, "next"}, {}, {}},
        Case{"overwritten_text_was_not_shown",
             {"Overwritten\r", "Later and longer text\r"},
             {"Overwritten", "Later and longer text"},
             {"Overwritten"},
             {"/expect/console_contains: no line on the screen contains \"Overwritten\""}},
        Case{"what_a_shorter_text_leaves_shows", {"Warning one\r", "Second\r"}, {"Secondg one"}, {"Warning"}, {}},
        Case{"rows_that_scrolled_off_count", {Numbered(30)}, {"line 0", "line 29"}, {}, {}},
        Case{"lines_do_not_run_into_each_other", {"alpha\r\nbeta\r\n"}, {}, {"alphabeta", "alpha\nbeta"}, {}},
        Case{"other_console_events_are_not_the_screen",
             {"text\r\n"},
             {"keyboard arrived"},
             {},
             {"/expect/console_contains: no line on the screen contains \"keyboard arrived\""}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace console_expect_test
