// Connecting the drivers along a device path, and comparing device paths
// that may name one disk through different routes. The operations keep no
// state.
//
// Paths may come from variables: each operation measures its paths first
// (DevicePathIsValid) and treats an invalid one as stated below; none of
// them reads past the end node of a path.
#ifndef AMTBOOT_SERVICES_CONNECT_H
#define AMTBOOT_SERVICES_CONNECT_H

#include "platform/device_path.h"
#include "platform/efi_types.h"

// ConnectController (no driver list, no remaining path, recursive) on every
// handle present when the walk starts, whatever each call answers; then the
// DXE dispatcher runs, and its status is the result:
//   EFI_SUCCESS    drivers were dispatched
//   EFI_NOT_FOUND  nothing was dispatched, or the DXE services table is
//                  missing
//   (Dispatch's other statuses)
// The handles are connected even when the list of them cannot be made (then
// none is). TPL_CALLBACK and below (ConnectController's limit); Dispatch only
// does anything at TPL_APPLICATION.
[[nodiscard]] EFI_STATUS ConnectAllControllers();

// Completes Path (its first instance) pass by pass: each pass locates the
// handle whose device path is the longest prefix of Path and connects it
// (not recursively) with the rest of Path as the remaining path, so that a
// bus driver makes the next child along it. The pass that finds a handle for
// the whole instance connects it without a remaining path (for the drivers
// that sit on the device itself) and ends the walk. When a pass finds the
// same handle as the pass before, the DXE dispatcher runs first at
// TPL_APPLICATION (newly dispatched drivers may take the path further);
// above TPL_APPLICATION the walk ends with EFI_NOT_FOUND.
// The statuses of the individual ConnectController calls are not acted on.
//   EFI_SUCCESS            the whole instance has a handle; *Handle (when
//                          Handle is given) is that handle
//   EFI_INVALID_PARAMETER  Path is null or not a valid device path
//   EFI_NOT_FOUND          no handle holds a prefix of Path; or the path
//                          cannot be completed above TPL_APPLICATION; or
//                          CONNECT_PATH_MAX_PASSES passes did not complete it
//   (Dispatch's error, e.g. EFI_NOT_FOUND when nothing new was dispatched)
// On failure *Handle holds the deepest handle connected so far (it is not
// written when no pass found one). The caller's path is only read.
// TPL_CALLBACK and below.
[[nodiscard]] EFI_STATUS ConnectDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle);

// The passes ConnectDevicePath makes at most: far more than any firmware's
// device tree is deep, yet a bound if drivers keep being dispatched without
// ever completing the path.
#define CONNECT_PATH_MAX_PASSES 1024u

// TRUE when every node of A (up to its first end node of either kind) can be
// paired with a node of B (up to B's first end node) of the same length and
// identical bytes, each node of B pairing with at most one node of A; the
// order of the nodes does not matter, a node that occurs twice in A needs two
// equal nodes in B. FALSE when A has more nodes than B, and when either path
// is null or invalid. An empty A occurs in every valid B.
BOOLEAN AllNodesOccurIn(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

// TRUE when disk path A and option path B name the same disk: every PCI node
// (type 1, subtype 1) of A meets, in order, B's next PCI node (other nodes of
// B are skipped), and both carry the same device and function numbers; then
// AllNodesOccurIn(A, B) decides. FALSE when A is empty, null or invalid, when
// B is null or invalid, when B has no PCI node left for one of A's, and when
// either PCI node of a pair is shorter than PCI_DEVICE_PATH (it carries no
// device and function numbers to compare).
BOOLEAN DiskPathMatches(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

#endif
