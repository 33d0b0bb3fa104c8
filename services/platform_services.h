// The ME and AMT components of the platform, as this driver calls them: the
// AMT policy, the ASF boot options, the ME interface, the MEBx, the AMT
// configuration block, the AMT platform data hand-off block and the PCD
// protocols. Every component belongs to another firmware driver; these
// helpers fix the slots, argument orders and fallbacks in one place.
//
// A missing component answers FALSE (queries), EFI_NOT_FOUND or
// EFI_UNSUPPORTED (operations) and changes nothing. Located interfaces are
// kept once found; a component that is missing is asked for again on the
// next call. Callable at TPL_CALLBACK and below.
#ifndef AMTBOOT_SERVICES_PLATFORM_SERVICES_H
#define AMTBOOT_SERVICES_PLATFORM_SERVICES_H

#include "platform/amt/amt_policy.h"
#include "platform/efi_types.h"

// ---- AMT policy -----------------------------------------------------------------

// Query slots of AmtPolicyProtocol this driver asks.
#define AMT_POLICY_QUERY_REDIRECTION 2u      // storage redirection requested
#define AMT_POLICY_QUERY_KEEP_SECURE_BOOT 4u  // secure boot may stay on for a redirection boot
#define AMT_POLICY_QUERY_6 6u
#define AMT_POLICY_QUERY_7 7u
#define AMT_POLICY_QUERY_8 8u                // hot keys and prompts withheld
#define AMT_POLICY_QUERY_9 9u
#define AMT_POLICY_QUERY_10 10u
#define AMT_POLICY_QUERY_REMOTE_CONSOLE 12u  // serial-over-LAN console requested

// The kept policy pointer: null until AmtPolicyLocate found the protocol.
AmtPolicyProtocol *AmtPolicy();

// Locates AmtPolicyProtocol when the kept pointer is null. TRUE when a
// policy is kept afterwards.
BOOLEAN AmtPolicyLocate();

// Drops the kept pointer (start-up begins without one).
VOID AmtPolicyForget();

// TRUE when a policy is kept. Does not locate.
BOOLEAN AmtPolicyPresent();

// The answer of query Slot of the kept policy: the BOOLEAN is preset to
// FALSE and taken whatever status the query returns. FALSE without a policy
// and for a slot that is not one of the AMT_POLICY_QUERY_ slots above.
// Does not locate.
BOOLEAN AmtPolicyQuery(UINTN Slot);

// ---- ASF boot options -------------------------------------------------------------

// Asks AsfBootOptionsProtocol (slot 3) for the ME's AsfBootOptions record
// (platform/amt/asf_boot_options.h). On success *Record designates the
// record, which stays valid for the boot and is never copied; otherwise
// *Record is null.
//   EFI_SUCCESS            the record
//   EFI_INVALID_PARAMETER  Record is null
//   EFI_NOT_FOUND          no AsfBootOptionsProtocol, or it answered success
//                          without a record
//   otherwise              the protocol's failure
[[nodiscard]] EFI_STATUS GetAsfBootOptionsRecord(const UINT8 **Record);

// ---- ME interface -------------------------------------------------------------

// Sends Length bytes at Message to the ME's ASF client (device 0, host
// address 1, ME address 2). The message is not kept.
//   EFI_NOT_FOUND  no MeInterfaceProtocol
//   otherwise      the status of the send (callers ignore it)
[[nodiscard]] EFI_STATUS MeSend(const VOID *Message, UINT32 Length);

// TRUE when a message may be sent: the ME interface is present, its mode
// query succeeds with ME_MODE_NORMAL, and its status query succeeds with no
// bit set besides ME_STATUS_IGNORED_BITS.
BOOLEAN MeReadyForMessage();

// The ME interface's mode query, raw: *Mode is left as the caller preset it
// unless the query writes it.
//   EFI_INVALID_PARAMETER  Mode is null
//   EFI_NOT_FOUND          no MeInterfaceProtocol (*Mode untouched)
//   otherwise              the status of the query
[[nodiscard]] EFI_STATUS MeModeQuery(UINT32 *Mode);

// ---- MEBx ------------------------------------------------------------------------

#define MEBX_SLOT_PREPARE_MANAGEMENT_APPLICATION 0u
#define MEBX_SLOT_LAUNCH 5u

// Calls MebxProtocol slot 0 or 5 (neither takes arguments).
//   EFI_NOT_FOUND          no MebxProtocol
//   EFI_INVALID_PARAMETER  Slot is neither 0 nor 5 (nothing called)
//   otherwise              the status of the call
[[nodiscard]] EFI_STATUS MebxCall(UINTN Slot);

// ---- AMT configuration block ------------------------------------------------------

// Finds the AMT block in the table of configuration blocks that the
// protocol gAmtConfigBlockTableProtocolGuid publishes. The table is another
// component's data: the walk takes at most the table's block count, and
// stops at a block whose header does not lie inside the table's total
// length, whose length is shorter than its header (0 included), or which
// runs past the total length. A block named as the AMT block but too short
// to hold the flags word is passed over. The block's address is kept once
// found; a failed look-up is tried again on the next call.
//   EFI_SUCCESS            *Block designates the AMT block
//   EFI_INVALID_PARAMETER  Block is null
//   EFI_UNSUPPORTED        no such protocol (or a null table)
//   EFI_NOT_FOUND          no AMT block within the walk (count 0 included)
[[nodiscard]] EFI_STATUS FindAmtConfigBlock(UINT8 **Block);

// The walk itself, over a table at Table (no caching): for tests and the
// fuzz target.
[[nodiscard]] EFI_STATUS FindAmtConfigBlockInTable(const UINT8 *Table, UINT8 **Block);

// Reads the 32-bit flags word at block offset 28 into *Flags. FALSE (and
// *Flags untouched) when the block cannot be found.
BOOLEAN AmtConfigFlags(UINT32 *Flags);

// Clears the bits of Clear, then sets the bits of Set, in the flags word.
// Nothing when the block cannot be found.
VOID AmtConfigFlagsUpdate(UINT32 Clear, UINT32 Set);

// ---- AMT platform data --------------------------------------------------------------

// The data of the AMT platform data hand-off block (AmtPlatformData of
// platform/amt/hand_off_blocks.h), found with FindGuidHob. A block whose
// data is shorter than the AmtPlatformData layout counts as missing.
//   EFI_SUCCESS            *Data and *Size (at least sizeof(AmtPlatformData))
//   EFI_INVALID_PARAMETER  Data or Size is null
//   EFI_UNSUPPORTED        no block, or a short one (*Data null, *Size 0)
[[nodiscard]] EFI_STATUS GetAmtPlatformData(const UINT8 **Data, UINTN *Size);

// ---- PCD tokens ---------------------------------------------------------------------

// Boolean dynamic tokens through the dynamic PCD protocol (slots 6 and 20).
// Get answers FALSE without the protocol; Set answers EFI_NOT_FOUND then,
// else the protocol's status.
BOOLEAN PcdGetBool(UINTN Token);
[[nodiscard]] EFI_STATUS PcdSetBool(UINTN Token, BOOLEAN Value);

// Boolean dynamic-ex tokens through the PI EFI_PCD_PROTOCOL (slots 6 and
// 13), the token space first. Same fallbacks.
BOOLEAN PcdExGetBool(const EFI_GUID *Space, UINTN Token);
[[nodiscard]] EFI_STATUS PcdExSetBool(const EFI_GUID *Space, UINTN Token, BOOLEAN Value);

#endif
