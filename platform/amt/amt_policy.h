// AmtPolicyProtocol: the platform's AMT policy, a table of Boolean queries.
//
// Every query is called as (interface, pointer to BOOLEAN) and returns a
// status; callers preset the BOOLEAN to FALSE and use it whatever the status
// says. A missing protocol answers FALSE to every query. Only the slots this
// system calls are typed; what the policy derives its answers from is the
// provider's business.
#ifndef AMTBOOT_PLATFORM_AMT_AMT_POLICY_H
#define AMTBOOT_PLATFORM_AMT_AMT_POLICY_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gAmtPolicyProtocolGuid =
    EFI_GUID_INIT(0xD25DC167, 0xEB6A, 0x432D, 0x65, 0x91, 0xBF, 0x80, 0x29, 0xB0, 0x05, 0xBB);

struct AmtPolicyProtocol;

typedef EFI_STATUS(EFIAPI *AMT_POLICY_QUERY)(AmtPolicyProtocol *This, BOOLEAN *Answer);

struct AmtPolicyProtocol {
  VOID *Reserved0;
  VOID *Reserved1;
  // Storage redirection requested: the ME presents its virtual USB storage
  // device and the boot goes to it.
  AMT_POLICY_QUERY Query2;
  VOID *Reserved3;
  // Secure boot may stay on during a storage-redirection boot.
  AMT_POLICY_QUERY Query4;
  VOID *Reserved5;
  // Queries 6 to 10 are forwarded as AMT services operations 5 to 9. Query 6
  // also starts the management application from a platform hook and is a
  // request-marker condition; query 7 makes a platform hook wait for a key;
  // query 8 withholds the hot keys and prompts and is a request-marker
  // condition; query 10 empties ConIn and sets PCD token 337.
  AMT_POLICY_QUERY Query6;
  AMT_POLICY_QUERY Query7;
  AMT_POLICY_QUERY Query8;
  AMT_POLICY_QUERY Query9;
  AMT_POLICY_QUERY Query10;
  VOID *Reserved11;
  // Remote console (serial over LAN) requested.
  AMT_POLICY_QUERY Query12;
};
static_assert(__builtin_offsetof(AmtPolicyProtocol, Query2) == 2 * sizeof(VOID *), "slot 2");
static_assert(__builtin_offsetof(AmtPolicyProtocol, Query4) == 4 * sizeof(VOID *), "slot 4");
static_assert(__builtin_offsetof(AmtPolicyProtocol, Query6) == 6 * sizeof(VOID *), "slot 6");
static_assert(__builtin_offsetof(AmtPolicyProtocol, Query7) == 7 * sizeof(VOID *), "slot 7");
static_assert(__builtin_offsetof(AmtPolicyProtocol, Query8) == 8 * sizeof(VOID *), "slot 8");
static_assert(__builtin_offsetof(AmtPolicyProtocol, Query9) == 9 * sizeof(VOID *), "slot 9");
static_assert(__builtin_offsetof(AmtPolicyProtocol, Query10) == 10 * sizeof(VOID *), "slot 10");
static_assert(__builtin_offsetof(AmtPolicyProtocol, Query12) == 12 * sizeof(VOID *), "slot 12");
static_assert(sizeof(AmtPolicyProtocol) == 13 * sizeof(VOID *), "13 slots");

#endif
