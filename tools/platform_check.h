// `amtboot-sim check FILE...`: what the driver consumes that a scenario's
// platform lacks, with what the driver does without it, and the platform
// facts its decisions depend on. Exit 0 when nothing required is missing,
// 1 when something is, 2 when a file is not a valid scenario.
//
// The table of what the driver consumes is kept here, once: the rows of
// "Protocols consumed" in docs/integration.md are checked against it
// (`check --rows` prints it for tests/tools/integration_doc.py).
#ifndef AMTBOOT_TOOLS_PLATFORM_CHECK_H
#define AMTBOOT_TOOLS_PLATFORM_CHECK_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

struct CheckCommand {
  std::vector<std::string> files;
  bool rows = false;  // print the table as JSON instead
};

// The "check" subcommand, its options filling *command.
CLI::App *AddCheckCommand(CLI::App &app, CheckCommand *command);
int RunCheck(const CheckCommand &command);

#endif
