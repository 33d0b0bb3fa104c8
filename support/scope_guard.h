// Runs a callable when the scope ends, unless dismissed: the cleanup of a
// resource that has no owner type of its own (a raised TPL, an opened
// protocol, a created event). Guards run in reverse order of declaration.
//
//   EFI_TPL old = BS()->RaiseTPL(TPL_NOTIFY);
//   ScopeGuard restore([&] { BS()->RestoreTPL(old); });
//   ...
//   restore.Dismiss();  // only when the cleanup must not run
#ifndef AMTBOOT_SUPPORT_SCOPE_GUARD_H
#define AMTBOOT_SUPPORT_SCOPE_GUARD_H

#include "support/utility.h"

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F cleanup) : cleanup_(Move(cleanup)) {}
  ~ScopeGuard() {
    if (armed_) cleanup_();
  }
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;
  ScopeGuard(ScopeGuard &&) = delete;
  ScopeGuard &operator=(ScopeGuard &&) = delete;

  // The cleanup will not run.
  void Dismiss() { armed_ = false; }

 private:
  F cleanup_;
  bool armed_ = true;
};

template <class F>
ScopeGuard(F) -> ScopeGuard<F>;

#endif
