// A minimal stand-in for the boot services the support library calls
// (AllocatePool, FreePool, HandleProtocol, LocateProtocol), used by the
// support tests until they run on the full host platform. It keeps every
// pool block in a table so a test can see what is live, fills new blocks
// with a poison byte, refuses an allocation on request, and records defects
// (a wrong memory type, freeing an unknown pointer) instead of hiding them.
//
// The fixture SupportTest captures the stand-in as the driver's firmware,
// puts the driver's globals back to their load-time values, and fails the
// test when a block is still live or a defect was recorded at the end.
#ifndef AMTBOOT_TESTS_SUPPORT_STAND_IN_FIRMWARE_H
#define AMTBOOT_TESTS_SUPPORT_STAND_IN_FIRMWARE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostsim/driver_state_reset.h"
#include "platform/efi_system_table.h"
#include "platform/firmware.h"

class StandInFirmware {
 public:
  static constexpr unsigned char kPoison = 0xA5;

  StandInFirmware() {
    current_ = this;
    boot_services_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    boot_services_.AllocatePool = &AllocatePool;
    boot_services_.FreePool = &FreePool;
    boot_services_.HandleProtocol = &HandleProtocol;
    boot_services_.LocateProtocol = &LocateProtocol;
    system_table_.BootServices = &boot_services_;
    FirmwareCapture(image_handle(), &system_table_);
  }
  ~StandInFirmware() {
    for (auto &block : live_) std::free(block.first);
    FirmwareCapture(nullptr, nullptr);
    current_ = nullptr;
  }
  StandInFirmware(const StandInFirmware &) = delete;
  StandInFirmware &operator=(const StandInFirmware &) = delete;

  EFI_HANDLE image_handle() { return &image_handle_storage_; }

  size_t LiveBlocks() const { return live_.size(); }
  bool IsLive(const void *block) const { return live_.count(const_cast<void *>(block)) != 0; }
  size_t BlockSize(const void *block) const { return live_.at(const_cast<void *>(block)); }
  size_t Allocations() const { return allocations_; }
  const std::vector<std::string> &Defects() const { return defects_; }

  // The k-th pool allocation from now on fails (k = 1: the next one).
  void FailAllocation(size_t k) { fail_countdown_ = k; }

  // Puts Interface on Handle (for HandleProtocol) or, with a null handle,
  // makes it the system-wide instance LocateProtocol finds.
  void Install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
    protocols_[{handle, Key(guid)}] = interface;
  }
  size_t LocateCalls() const { return locate_calls_; }

 private:
  static std::string Key(const EFI_GUID &guid) { return std::string(reinterpret_cast<const char *>(&guid), 16); }

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    StandInFirmware &self = *current_;
    if (buffer == nullptr) {
      self.defects_.push_back("AllocatePool with a null buffer pointer");
      return EFI_INVALID_PARAMETER;
    }
    if (type != EfiBootServicesData) self.defects_.push_back("AllocatePool of memory type " + std::to_string(type));
    if (self.fail_countdown_ != 0 && --self.fail_countdown_ == 0) return EFI_OUT_OF_RESOURCES;
    void *block = std::malloc(size == 0 ? 1 : size);
    std::memset(block, kPoison, size);
    self.live_[block] = size;
    ++self.allocations_;
    *buffer = block;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePool(VOID *buffer) {
    StandInFirmware &self = *current_;
    auto it = self.live_.find(buffer);
    if (it == self.live_.end()) {
      self.defects_.push_back("FreePool of a pointer that is not a live block");
      return EFI_INVALID_PARAMETER;
    }
    std::free(it->first);
    self.live_.erase(it);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface) {
    StandInFirmware &self = *current_;
    if (handle == nullptr || guid == nullptr || interface == nullptr) {
      self.defects_.push_back("HandleProtocol with a null argument");
      return EFI_INVALID_PARAMETER;
    }
    auto it = self.protocols_.find({handle, Key(*guid)});
    if (it == self.protocols_.end()) return EFI_UNSUPPORTED;
    *interface = it->second;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *guid, VOID *registration, VOID **interface) {
    StandInFirmware &self = *current_;
    ++self.locate_calls_;
    if (guid == nullptr || interface == nullptr) {
      self.defects_.push_back("LocateProtocol with a null argument");
      return EFI_INVALID_PARAMETER;
    }
    auto it = self.protocols_.find({nullptr, Key(*guid)});
    if (it == self.protocols_.end()) {
      *interface = nullptr;
      return EFI_NOT_FOUND;
    }
    *interface = it->second;
    return EFI_SUCCESS;
  }

  static inline StandInFirmware *current_ = nullptr;

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  int image_handle_storage_ = 0;
  std::map<void *, size_t> live_;
  size_t allocations_ = 0;
  size_t fail_countdown_ = 0;
  std::map<std::pair<EFI_HANDLE, std::string>, void *> protocols_;
  size_t locate_calls_ = 0;
  std::vector<std::string> defects_;
};

class SupportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(firmware_.LiveBlocks(), 0u) << "pool blocks still allocated at the end of the test";
    EXPECT_TRUE(firmware_.Defects().empty()) << "first defect: " << firmware_.Defects().front();
  }

  // Declared first: the driver's globals (the captured firmware tables among
  // them) go back to their load-time values before the stand-in captures.
  struct DriverStateReset {
    DriverStateReset() { hostsim::RestoreDriverState(); }
  } driver_state_reset_;
  StandInFirmware firmware_;
};

#endif
