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
    Build(host_test::PlatformBuilder::From(description).Models([this](hostsim::Platform &) { BeforeStart(); }));
  }
  // Extra components, added before the platform starts.
  virtual void BeforeStart() {}
};

}  // namespace core_test

#endif
