#include "boot_manager/boot_target.h"

#include "platform/device_path.h"
#include "platform/driver_state.h"
#include "platform/unaligned.h"
#include "support/device_path_lib.h"

#if defined(AMTBOOT_HOST)
DRIVER_STATE UINT64 gBootTargetClassifications = 0;
#endif

namespace {

// BBS table indexes of the USB entries.
constexpr UINT16 kFirstUsbBbsIndex = 18;
constexpr UINT16 kLastUsbBbsIndex = 20;

VOID CountClassification() {
#if defined(AMTBOOT_HOST)
  ++gBootTargetClassifications;
#endif
}

BOOLEAN BbsPath(const LoadOption *Option) {
  if (Option == nullptr || DevicePathSize(Option->FilePath) == 0) return FALSE;
  return DevicePathType(Option->FilePath) == BBS_DEVICE_PATH && DevicePathSubType(Option->FilePath) == BBS_BBS_DP;
}

BOOLEAN IndexOf(const LoadOption *Option, UINT16 *Index) {
  if (Option->OptionalData == nullptr || Option->OptionalDataSize < sizeof(UINT16)) return FALSE;
  *Index = ReadUnaligned16(Option->OptionalData);
  return TRUE;
}

BOOLEAN NetworkPath(const LoadOption *Option) {
  if (Option == nullptr || DevicePathSize(Option->FilePath) == 0) return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Option->FilePath; !IsDevicePathEnd(node);
       node = NextDevicePathNode(node)) {
    if (!IsDevicePathEndType(node)) last = node;
  }
  return last != nullptr && DevicePathType(last) == MESSAGING_DEVICE_PATH &&
         (DevicePathSubType(last) == MSG_IPv4_DP || DevicePathSubType(last) == MSG_IPv6_DP);
}

BOOLEAN PathHasUsbNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (DevicePathSize(Path) == 0) return FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = Path; !IsDevicePathEnd(node); node = NextDevicePathNode(node)) {
    if (DevicePathType(node) == MESSAGING_DEVICE_PATH &&
        (DevicePathSubType(node) == MSG_USB_DP || DevicePathSubType(node) == MSG_USB_CLASS_DP)) {
      return TRUE;
    }
  }
  return FALSE;
}

// The USB rule with the BBS answer already known.
BOOLEAN UsbTarget(const LoadOption *Option, BOOLEAN Bbs) {
  if (Bbs) {
    UINT16 index = 0;
    return IndexOf(Option, &index) && index >= kFirstUsbBbsIndex && index <= kLastUsbBbsIndex;
  }
  return PathHasUsbNode(Option->FilePath);
}

BOOLEAN NonUsbRemovableTarget(const LoadOption *Option, BOOLEAN Usb, BOOLEAN EmbeddedNetwork, BOOLEAN Network) {
  return (Option->OptionFlags & OPTION_CLASS_MASK) == OPTION_CLASS_REMOVABLE && !Usb && !EmbeddedNetwork && !Network;
}

BOOLEAN BbsOfDeviceType(const LoadOption *Option, UINT16 DeviceType) {
  return BbsPath(Option) && IsBbsNodeOfDeviceType(Option->FilePath, DeviceType);
}

}  // namespace

BootTarget ClassifyBootTarget(const LoadOption *Option) {
  CountClassification();
  BootTarget target;
  if (Option == nullptr) return target;
  target.ValidPath = Option->FilePath != nullptr && DevicePathIsValid(Option->FilePath, 0);
  target.BiosPath = target.ValidPath && DevicePathType(Option->FilePath) == BBS_DEVICE_PATH;
  target.Bbs = BbsPath(Option);
  target.HasBbsIndex = IndexOf(Option, &target.BbsIndex);
  if (target.Bbs && DevicePathNodeLength(Option->FilePath) >= __builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag)) {
    target.HasBbsDeviceType = TRUE;
    target.BbsDeviceType =
        ReadUnaligned16((const UINT8 *)Option->FilePath + __builtin_offsetof(BBS_BBS_DEVICE_PATH, DeviceType));
  }
  target.Network = NetworkPath(Option);
  target.Usb = UsbTarget(Option, target.Bbs);
  target.NonUsbRemovable =
      NonUsbRemovableTarget(Option, target.Usb, target.IsBbsOfDeviceType(BBS_TYPE_EMBEDDED_NETWORK), target.Network);
  target.Application = (Option->Attributes & LOAD_OPTION_CATEGORY_APP) != 0;
  return target;
}

BOOLEAN IsBbsOption(const LoadOption *Option) {
  CountClassification();
  return BbsPath(Option);
}

BOOLEAN IsBbsOptionOfDeviceType(const LoadOption *Option, UINT16 DeviceType) {
  CountClassification();
  return BbsOfDeviceType(Option, DeviceType);
}

BOOLEAN BbsTableIndex(const LoadOption *Option, UINT16 *Index) {
  CountClassification();
  return IndexOf(Option, Index);
}

BOOLEAN IsNetworkOption(const LoadOption *Option) {
  CountClassification();
  return NetworkPath(Option);
}

BOOLEAN IsUsbOption(const LoadOption *Option) {
  CountClassification();
  if (Option == nullptr) return FALSE;
  return UsbTarget(Option, BbsPath(Option));
}

BOOLEAN IsNonUsbRemovableOption(const LoadOption *Option) {
  CountClassification();
  if (Option == nullptr) return FALSE;
  return NonUsbRemovableTarget(Option, UsbTarget(Option, BbsPath(Option)),
                               BbsOfDeviceType(Option, BBS_TYPE_EMBEDDED_NETWORK), NetworkPath(Option));
}

#if defined(AMTBOOT_HOST)
UINT64 BootTargetClassifications() { return gBootTargetClassifications; }
#endif
