// Tests of the driver core run on a host platform built from a description,
// with the driver holding its tables (CaptureFirmware) but without its entry
// point run, unless a test runs DriverEntry itself. TearDown ends the boot
// and fails the test on any defect the platform recorded.
#ifndef AMTBOOT_TESTS_CORE_CORE_FIXTURE_H
#define AMTBOOT_TESTS_CORE_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostsim/scenario/host_platform.h"
#include "hostsim/core/platform.h"
#include "hostsim/core/protocol_db.h"
#include "platform/firmware.h"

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

class CoreTest : public ::testing::Test {
 protected:
  // Builds and starts the platform and hands the driver its tables.
  void Boot(const nlohmann::json &description = nlohmann::json::object()) {
    host_ = std::make_unique<hostsim::HostPlatform>(description);
    BeforeStart();
    image_ = host_->CaptureFirmware();
  }
  // Extra components, added before the platform starts.
  virtual void BeforeStart() {}

  void TearDown() override {
    if (host_ == nullptr) return;
    for (const hostsim::Defect &defect : host_->Finish()) {
      if (ExpectedDefect(defect)) continue;
      ADD_FAILURE() << "platform defect: " << hostsim::DefectKindName(defect.kind) << ": " << defect.message;
    }
    FirmwareCapture(nullptr, nullptr);
  }
  virtual bool ExpectedDefect(const hostsim::Defect &) { return false; }

  hostsim::Platform &P() { return host_->Get(); }
  hostsim::ProtocolDb &Db() { return P().Get<hostsim::ProtocolDb>(); }
  EFI_HANDLE InstallNew(const EFI_GUID &guid, void *interface) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(Db().Install(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
  // Trace lines of a category, in order.
  std::vector<std::string> TraceLines(const std::string &category) {
    std::vector<std::string> out;
    for (const hostsim::TraceEvent &e : P().GetTrace().Events())
      if (e.category == category) out.push_back(e.text);
    return out;
  }

  std::unique_ptr<hostsim::HostPlatform> host_;
  EFI_HANDLE image_ = nullptr;
};

}  // namespace core_test

#endif
