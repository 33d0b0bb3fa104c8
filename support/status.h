// Status conventions for driver code.
//
// Every driver function that can fail returns an EFI_STATUS and is declared
// [[nodiscard]], so a dropped status is a compile error (warnings are errors
// in both builds):
//
//   [[nodiscard]] EFI_STATUS ReadThing(UINTN *Size);
//
// Inside such a function the caller passes failures up with RETURN_IF_ERROR
// instead of nesting. An optional step whose failure the caller deliberately
// ignores (a status-code report, a backup deletion, clearing the screen) says
// so with IgnoreStatus(...), never with a bare (void) cast, so the choice can
// be found by name.
//
// Warnings (status values without the high bit, such as
// EFI_WARN_BUFFER_TOO_SMALL) are not errors: RETURN_IF_ERROR passes them on.
#ifndef AMTBOOT_SUPPORT_STATUS_H
#define AMTBOOT_SUPPORT_STATUS_H

#include "platform/efi_types.h"

// Evaluates expr once; returns its status from the enclosing function when it
// is an error. The enclosing function must return EFI_STATUS.
#define RETURN_IF_ERROR(expr)                         \
  do {                                                \
    EFI_STATUS amtboot_status_ = (expr);              \
    if (EFI_ERROR(amtboot_status_)) {                 \
      return amtboot_status_;                         \
    }                                                 \
  } while (0)

// Returns status from the enclosing function when cond holds; for argument
// checks at the top of a function:
//   RETURN_STATUS_IF(Buffer == nullptr, EFI_INVALID_PARAMETER);
#define RETURN_STATUS_IF(cond, status) \
  do {                                 \
    if (cond) {                        \
      return (status);                 \
    }                                  \
  } while (0)

// Marks a status that the caller has decided not to act on.
inline constexpr VOID IgnoreStatus(EFI_STATUS) {}

#endif
