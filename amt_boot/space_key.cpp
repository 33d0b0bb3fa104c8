#include "amt_boot/space_key.h"

#include "platform/firmware.h"
#include "platform/hardware_io.h"
#include "platform/platform_hardware.h"
#include "support/status.h"

EFI_STATUS KbcWaitWhileStatus(UINT8 Mask) {
  for (UINTN stalls = 0; stalls < KBC_WAIT_STALL_LIMIT; ++stalls) {
    if ((IoRead8(KBC_STATUS_PORT) & Mask) == 0) return EFI_SUCCESS;
    IgnoreStatus(BS()->Stall(KBC_WAIT_STALL_US));
  }
  // The status is not read again after the last stall: a bit that would
  // clear only now still counts as a controller that never got ready.
  return EFI_TIMEOUT;
}

EFI_STATUS InjectSpaceKey() {
  EFI_STATUS result = EFI_SUCCESS;
  if (EFI_ERROR(KbcWaitWhileStatus(KBC_STATUS_OUTPUT_BUFFER_FULL))) {
    result = EFI_TIMEOUT;
  } else {
    IoWrite8(KBC_COMMAND_PORT, KBC_COMMAND_WRITE_KEYBOARD_OUTPUT);
  }
  // The data byte is written even when the command could not be: the
  // controller then passes it to the keyboard instead.
  if (EFI_ERROR(KbcWaitWhileStatus(KBC_STATUS_INPUT_BUFFER_FULL))) {
    result = EFI_TIMEOUT;
  } else {
    IoWrite8(KBC_DATA_PORT, KBC_SCAN_CODE_SPACE_MAKE);
  }
  return result;
}
