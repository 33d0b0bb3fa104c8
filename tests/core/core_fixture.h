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
#include "tests/common/host_fixture.h"

namespace core_test {

// Counts the driver's LocateProtocol calls per GUID on the way to the
// platform's own service.
class LocateCounter {
 public:
  explicit LocateCounter(hostsim::Platform &platform) : platform_(platform) {
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    original_ = bs->LocateProtocol;
    current_ = this;
    bs->LocateProtocol = &Counting;
    platform.UpdateTableCrcs();
  }
  ~LocateCounter() {
    platform_.BootServices()->LocateProtocol = original_;
    platform_.UpdateTableCrcs();
    current_ = nullptr;
  }
  size_t Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI Counting(const EFI_GUID *guid, VOID *registration, VOID **interface) {
    ++current_->calls_;
    return current_->original_(guid, registration, interface);
  }
  static inline LocateCounter *current_ = nullptr;
  hostsim::Platform &platform_;
  EFI_LOCATE_PROTOCOL original_ = nullptr;
  size_t calls_ = 0;
};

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
