// Tests of the driver core run on a host platform built from a description,
// with the driver holding its tables (CaptureFirmware) but without its entry
// point run, unless a test runs DriverEntry itself. TearDown ends the boot
// and fails the test on any defect the platform recorded that the test does
// not expect (tests/common/host_fixture.h).
#ifndef AMTBOOT_TESTS_CORE_CORE_FIXTURE_H
#define AMTBOOT_TESTS_CORE_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/core/platform.h"
#include "tests/common/call_counter.h"
#include "tests/common/host_fixture.h"

namespace core_test {

// Counts the driver's LocateProtocol calls on the way to the platform's own
// service.
using LocateCounter = host_test::CallCounter<&EFI_BOOT_SERVICES::LocateProtocol>;

class CoreTest : public host_test::HostTest {
 protected:
  // Builds and starts the platform and hands the driver its tables; the
  // start-up itself is left to the test.
  void Boot(const nlohmann::json &description = nlohmann::json::object()) {
    Build([this](hostsim::Platform &) { BeforeStart(); }, description);
  }
  // Extra components, added before the platform starts.
  virtual void BeforeStart() {}

  // Trace lines of a category, in order.
  std::vector<std::string> TraceLines(const std::string &category) {
    std::vector<std::string> out;
    for (const hostsim::TraceEvent &e : P().GetTrace().Events())
      if (e.category == category) out.push_back(e.text);
    return out;
  }
};

}  // namespace core_test

#endif
