// A tiny boot services table for the fuzz targets: AllocatePool and
// FreePool over malloc, so AddressSanitizer sees every pool block at its
// exact size, with a count of live blocks so a target can trap on a leak and
// an optional refusal of the k-th allocation to drive the failure paths.
#ifndef AMTBOOT_FUZZ_FUZZ_FIRMWARE_H
#define AMTBOOT_FUZZ_FUZZ_FIRMWARE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "platform/efi_system_table.h"
#include "platform/firmware.h"

namespace fuzz {

class Firmware {
 public:
  // Captures the table as the driver's firmware (once per process).
  static Firmware &Get() {
    static Firmware firmware;
    return firmware;
  }

  size_t LiveBlocks() const { return live_.size(); }
  bool IsLive(const void *block) const { return live_.count(const_cast<void *>(block)) != 0; }
  // The k-th allocation from now on fails (k = 1: the next one; 0: none).
  void FailAllocation(size_t k) { fail_countdown_ = k; }

  // Ends an input: traps when a block is still live, and cancels any
  // pending refusal.
  void EndInput() {
    if (!live_.empty()) __builtin_trap();
    fail_countdown_ = 0;
  }

 private:
  Firmware() {
    boot_services_.AllocatePool = &AllocatePool;
    boot_services_.FreePool = &FreePool;
    system_table_.BootServices = &boot_services_;
    FirmwareCapture(&image_handle_, &system_table_);
  }

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    Firmware &self = Get();
    if (type != EfiBootServicesData || buffer == nullptr) __builtin_trap();
    if (self.fail_countdown_ != 0 && --self.fail_countdown_ == 0) return EFI_OUT_OF_RESOURCES;
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memset(block, 0xA5, size);
    self.live_.insert(block);
    *buffer = block;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePool(VOID *buffer) {
    Firmware &self = Get();
    if (self.live_.erase(buffer) != 1) __builtin_trap();  // null, unknown or freed twice
    std::free(buffer);
    return EFI_SUCCESS;
  }

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  int image_handle_ = 0;
  std::set<void *> live_;
  size_t fail_countdown_ = 0;
};

// A copy of bytes in a heap block of exactly their size, so a read past the
// end is an AddressSanitizer report.
class ExactBuffer {
 public:
  ExactBuffer(const uint8_t *data, size_t size) : size_(size), bytes_(new uint8_t[size]) {
    if (size != 0) std::memcpy(bytes_.get(), data, size);
  }
  EFI_DEVICE_PATH_PROTOCOL *Path() const { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes_.get()); }
  const uint8_t *Data() const { return bytes_.get(); }
  size_t Size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> bytes_;
};

inline void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace fuzz

#endif
