// The support tests run on the bare host platform (tests/common/
// platform_fixture.h: pool, events, protocol database, the driver's globals
// at their load-time values) captured as the driver's firmware. TearDown
// ends the boot and fails the test on any defect the platform recorded (a
// leak, a bad FreePool, a wrong memory type, an unknown handle).
//
// `firmware_` is a small view for the assertions the tests make: what is
// live in the pool, refusing an allocation, installing a protocol, and how
// often LocateProtocol was called.
#ifndef AMTBOOT_TESTS_SUPPORT_SUPPORT_FIXTURE_H
#define AMTBOOT_TESTS_SUPPORT_SUPPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "hostsim/core/platform.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "platform/firmware.h"
#include "tests/common/call_counter.h"
#include "tests/common/platform_fixture.h"

class FirmwareView {
 public:
  explicit FirmwareView(hostsim::Platform &platform)
      : pool_(platform.Get<hostsim::Pool>()),
        db_(platform.Get<hostsim::ProtocolDb>()),
        baseline_(pool_.Stats()),
        locates_(platform) {}
  FirmwareView(const FirmwareView &) = delete;
  FirmwareView &operator=(const FirmwareView &) = delete;

  size_t LiveBlocks() const { return pool_.Stats().live_blocks - baseline_.live_blocks; }
  bool IsLive(const void *block) const { return pool_.IsLive(block); }
  size_t BlockSize(const void *block) const {
    const hostsim::Pool::BlockInfo *info = pool_.Block(block);
    return info != nullptr ? info->size : 0;
  }
  UINT32 BlockType(const void *block) const {
    const hostsim::Pool::BlockInfo *info = pool_.Block(block);
    return info != nullptr ? info->type : EfiMaxMemoryType;
  }
  size_t Allocations() const { return pool_.Stats().total_allocations - baseline_.total_allocations; }
  // The k-th pool allocation from now on fails (k = 1: the next one; 0: none).
  void FailAllocation(size_t k) { pool_.FailAllocation(k); }

  // A new handle carrying Interface under Guid.
  EFI_HANDLE Install(const EFI_GUID &guid, void *interface) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(db_.Install(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
  size_t LocateCalls() const { return locates_.Calls(); }

 private:
  hostsim::Pool &pool_;
  hostsim::ProtocolDb &db_;
  hostsim::Pool::PoolStats baseline_;
  // LocateProtocol calls on the way to the platform's own service.
  host_test::CallCounter<&EFI_BOOT_SERVICES::LocateProtocol> locates_;
};

class SupportTest : public host_test::PlatformTest {
 protected:
  SupportTest() { FirmwareCapture(nullptr, platform.SystemTable()); }

  void TearDown() override {
    EXPECT_EQ(firmware_.LiveBlocks(), 0u) << "pool blocks still allocated at the end of the test";
    platform.FinishBoot(false);
    FailOnDefects(platform.Defects());
    FirmwareCapture(nullptr, nullptr);
  }

  FirmwareView firmware_{platform};
};

#endif
