#include "amt_boot/redirection_option.h"

#include "amt_boot/asf_record.h"
#include "boot_manager/boot_permission.h"
#include "boot_manager/boot_target.h"
#include "platform/amt/asf_boot_options.h"
#include "platform/driver_state.h"
#include "platform/firmware.h"
#include "platform/protocols/simple_file_system.h"
#include "platform/unaligned.h"
#include "services/debug.h"
#include "support/device_path_lib.h"
#include "support/firmware_access.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/pool_ptr.h"
#include "support/wide_string.h"

#pragma pack(push, 1)
// Packed because the nodes are read as one run of bytes: each node's Length must lead exactly to
// the next node, so padding would break the walk.
struct RedirectionPath {
  ACPI_HID_DEVICE_PATH Root;
  PCI_DEVICE_PATH Pci;
  USB_DEVICE_PATH Usb;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(RedirectionPath) == 12 + 6 + 6 + 4, "template layout");

// Patched in place before each search (RedirectionDevicePath).
DRIVER_STATE RedirectionPath gRedirectionPath = {
    {{ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}}, EISA_PNP_ID(PNP_ID_PCI_ROOT_BRIDGE), 0},
    {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(PCI_DEVICE_PATH), 0}}, REDIRECTION_USB_PCI_FUNCTION,
     REDIRECTION_USB_PCI_DEVICE},
    {{MESSAGING_DEVICE_PATH, MSG_USB_DP, {sizeof(USB_DEVICE_PATH), 0}}, REDIRECTION_USB_PORT_DEFAULT, 0},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}},
};

namespace {

BOOLEAN HasRedirectionDescription(const LoadOption *Option) {
  return Option->Description != nullptr &&
                 WideStrCompareBounded(Option->Description, REDIRECTION_DESCRIPTION_PREFIX,
                                       REDIRECTION_DESCRIPTION_PREFIX_LENGTH) == 0
             ? TRUE
             : FALSE;
}

// The simple file system handles, listed once per search on first need.
struct FileSystemList {
  HandleBuffer Handles;
  BOOLEAN Listed = FALSE;

  // A copy of the device path of the first file system handle under Path.
  EFI_DEVICE_PATH_PROTOCOL *FirstUnder(const EFI_DEVICE_PATH_PROTOCOL *Path) {
    // Listed is set whatever the listing yields, so an empty result is not asked for again with
    // every further option.
    if (!Listed) {
      Listed = TRUE;
      Handles = HandlesWith(&gEfiSimpleFileSystemProtocolGuid);
    }
    for (UINTN i = 0; i < Handles.Count(); ++i) {
      const EFI_DEVICE_PATH_PROTOCOL *handle_path = HandleDevicePath(Handles[i]);
      // The caller owns the returned copy and must free it; the handle's own path is left alone.
      if (handle_path != nullptr && PathIsPrefixOf(Path, handle_path)) return DevicePathDuplicate(handle_path);
    }
    return nullptr;
  }
};

// Why a candidate is not the redirection device; MATCHES when it is.
enum Refusal : UINT8 { MATCHES, NOT_USB, NOT_REDIRECTION_DESCRIPTION, NOT_UNDER_REDIRECTION_PATH, NO_CD_NODE };

Refusal RefusalOf(const LoadOption *Option, const EFI_DEVICE_PATH_PROTOCOL *Candidate,
                  const EFI_DEVICE_PATH_PROTOCOL *Template, BOOLEAN UefiForm) {
  if (!IsUsbOption(Option)) return NOT_USB;
  if (!HasRedirectionDescription(Option)) return NOT_REDIRECTION_DESCRIPTION;
  if (UefiForm) return PathIsPrefixOf(Template, Candidate) ? MATCHES : NOT_UNDER_REDIRECTION_PATH;
  // The candidate is a copy that DevicePathDuplicate measured: its nodes
  // lead to its end node.
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Candidate; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (IsBbsNodeOfDeviceType(node, BBS_TYPE_CDROM)) return MATCHES;
  }
  return NO_CD_NODE;
}

#if defined(AMTBOOT_DEBUG_MESSAGES) && AMTBOOT_DEBUG_MESSAGES
const CHAR16 *RefusalText(Refusal Reason) {
  switch (Reason) {
    case MATCHES: return u"matches";
    case NOT_USB: return u"not a USB device";
    case NOT_REDIRECTION_DESCRIPTION:
      return u"not a redirection device (its description does not start with \"" REDIRECTION_DESCRIPTION_PREFIX u"\")";
    case NOT_UNDER_REDIRECTION_PATH: return u"not on the redirection USB port and interface";
    case NO_CD_NODE: return u"its legacy form is not a CD-ROM";
  }
  return u"refused";
}
#endif

}  // namespace

const EFI_DEVICE_PATH_PROTOCOL *RedirectionDevicePath() {
  const UINT8 *record = AsfBootOptionsRecordPointer();
  // Only bit 0 counts: a high byte of 0x03 gives interface 1, 0x02 gives interface 0.
  gRedirectionPath.Usb.InterfaceNumber =
      record != nullptr ? (UINT8)(record[ASF_SPECIAL_COMMAND_PARAM_HIGH_BYTE] & 0x01) : (UINT8)0;
  gRedirectionPath.Usb.ParentPortNumber =
      PlatformType() == 1 ? (UINT8)REDIRECTION_USB_PORT_TYPE1 : (UINT8)REDIRECTION_USB_PORT_DEFAULT;
  return &gRedirectionPath.Root.Header;
}

BOOLEAN PathIsPrefixOf(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  if (A == nullptr || B == nullptr) return FALSE;
  if (A == B) return TRUE;
  const UINTN size_a = DevicePathSize(A);
  const UINTN size_b = DevicePathSize(B);
  if (size_a == 0 || size_b == 0) return FALSE;
  // The empty path (a lone end node) compares no bytes: a prefix of any path.
  if (size_b < size_a) return FALSE;
  // Both sizes include the end node. For the 28-byte template 24 bytes are compared, and since
  // equal bytes include equal node lengths, a match ends on a node boundary in B.
  return MemCompare(A, B, size_a - END_DEVICE_PATH_LENGTH) == 0 ? TRUE : FALSE;
}

UINTN SelectRedirectionOption(const LoadOption *Options, UINTN Count, BOOLEAN UefiForm) {
  const EFI_DEVICE_PATH_PROTOCOL *redirection = RedirectionDevicePath();
  if (Options == nullptr || Count == 0) return REDIRECTION_OPTION_NONE;
  FileSystemList file_systems;
  for (UINTN i = 0; i < Count; ++i) {
    const LoadOption *option = &Options[i];
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> candidate(IsBbsOption(option) ? DevicePathDuplicate(option->FilePath)
                                                                    : file_systems.FirstUnder(option->FilePath));
    if (!candidate) {
      DEBUG_VERBOSE(u"Boot%04x \"%s\" refused for redirection (%s form): no file system on it",
                    (UINT32)option->OptionNumber, option->Description, UefiForm ? u"UEFI" : u"legacy");
      continue;
    }
    const Refusal refusal = RefusalOf(option, candidate.Get(), redirection, UefiForm);
    if (refusal == MATCHES) return i;
    if (refusal == NOT_USB) {
      DEBUG_VERBOSE(u"Boot%04x \"%s\" refused for redirection (%s form): %s", (UINT32)option->OptionNumber,
                    option->Description, UefiForm ? u"UEFI" : u"legacy", RefusalText(refusal));
    } else {
      DEBUG_INFO(u"Boot%04x \"%s\" refused for redirection (%s form): %s", (UINT32)option->OptionNumber,
                 option->Description, UefiForm ? u"UEFI" : u"legacy", RefusalText(refusal));
    }
  }
  return REDIRECTION_OPTION_NONE;
}
