// EFI_STORAGE_SECURITY_COMMAND_PROTOCOL: the SECURITY PROTOCOL IN and OUT
// commands of a storage device (TCG Storage discovery among them).
#ifndef AMTBOOT_PLATFORM_PROTOCOLS_STORAGE_SECURITY_COMMAND_H
#define AMTBOOT_PLATFORM_PROTOCOLS_STORAGE_SECURITY_COMMAND_H

#include "platform/efi_types.h"

inline constexpr EFI_GUID gEfiStorageSecurityCommandProtocolGuid =
    EFI_GUID_INIT(0xC88B0B6D, 0x0DFC, 0x49A7, 0x9C, 0xB4, 0x49, 0x07, 0x4B, 0x4C, 0x3A, 0x78);

struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL;

// Timeout is in 100-ns units (0 waits forever). SecurityProtocolSpecificData
// is sent most significant byte first by the device driver.
typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_RECEIVE_DATA)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This,
                                                              UINT32 MediaId, UINT64 Timeout,
                                                              UINT8 SecurityProtocolId,
                                                              UINT16 SecurityProtocolSpecificData,
                                                              UINTN PayloadBufferSize, VOID *PayloadBuffer,
                                                              UINTN *PayloadTransferSize);
typedef EFI_STATUS(EFIAPI *EFI_STORAGE_SECURITY_SEND_DATA)(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This,
                                                           UINT32 MediaId, UINT64 Timeout,
                                                           UINT8 SecurityProtocolId,
                                                           UINT16 SecurityProtocolSpecificData,
                                                           UINTN PayloadBufferSize, VOID *PayloadBuffer);

struct EFI_STORAGE_SECURITY_COMMAND_PROTOCOL {
  EFI_STORAGE_SECURITY_RECEIVE_DATA ReceiveData;
  EFI_STORAGE_SECURITY_SEND_DATA SendData;
};
static_assert(sizeof(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL) == 0x10, "layout");

#endif
