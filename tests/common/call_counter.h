// Counts the calls of one boot service on the way to the platform's own, as
// long as the counter lives: CallCounter<&EFI_BOOT_SERVICES::LocateProtocol>.
// The table's CRC is brought up to date both ways; one counter per service
// at a time.
#ifndef AMTBOOT_TESTS_COMMON_CALL_COUNTER_H
#define AMTBOOT_TESTS_COMMON_CALL_COUNTER_H

#include <cstddef>
#include <type_traits>

#include "hostsim/core/platform.h"
#include "platform/efi_system_table.h"

namespace host_test {

template <class Fn, Fn EFI_BOOT_SERVICES::*Member>
struct CountedCall;

template <class R, class... Args, R(EFIAPI *EFI_BOOT_SERVICES::*Member)(Args...)>
struct CountedCall<R(EFIAPI *)(Args...), Member> {
  using Fn = R(EFIAPI *)(Args...);
  static inline Fn original = nullptr;
  static inline size_t *calls = nullptr;
  static R EFIAPI Counting(Args... args) {
    ++*calls;
    return original(args...);
  }
};

template <auto Member>
class CallCounter {
  using Fn = std::remove_reference_t<decltype(static_cast<EFI_BOOT_SERVICES *>(nullptr)->*Member)>;
  using Hook = CountedCall<Fn, Member>;

 public:
  explicit CallCounter(hostsim::Platform &platform) : platform_(platform) {
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    Hook::original = bs->*Member;
    Hook::calls = &calls_;
    bs->*Member = &Hook::Counting;
    platform.UpdateTableCrcs();
  }
  ~CallCounter() {
    platform_.BootServices()->*Member = Hook::original;
    platform_.UpdateTableCrcs();
    Hook::calls = nullptr;
  }
  CallCounter(const CallCounter &) = delete;
  CallCounter &operator=(const CallCounter &) = delete;

  size_t Calls() const { return calls_; }

 private:
  hostsim::Platform &platform_;
  size_t calls_ = 0;
};

}  // namespace host_test

#endif
