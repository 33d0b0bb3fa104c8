// The hardware seam: port I/O, memory-mapped I/O and reads and writes of
// physical memory. The image build issues the real instructions and plain volatile
// accesses; the host build sends every access to the handler that the host
// platform registered, through HardwareRegister.
#ifndef AMTBOOT_PLATFORM_HARDWARE_IO_H
#define AMTBOOT_PLATFORM_HARDWARE_IO_H

#include "platform/efi_types.h"

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);

UINT8 MmioRead8(UINT64 Address);
UINT16 MmioRead16(UINT64 Address);
UINT32 MmioRead32(UINT64 Address);
VOID MmioWrite8(UINT64 Address, UINT8 Value);
VOID MmioWrite16(UINT64 Address, UINT16 Value);
VOID MmioWrite32(UINT64 Address, UINT32 Value);

// Copies Length bytes of physical memory starting at Address.
VOID PhysicalRead(UINT64 Address, VOID *Buffer, UINTN Length);
// Copies Length bytes from Buffer to physical memory starting at Address,
// one byte at a time in ascending order.
VOID PhysicalWrite(UINT64 Address, const VOID *Buffer, UINTN Length);

#if defined(AMTBOOT_HOST)
// What the host platform provides behind the seam. Width is 1, 2 or 4.
struct HardwareHandler {
  UINT32 (*PortRead)(VOID *Context, UINT16 Port, UINT8 Width);
  VOID (*PortWrite)(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value);
  UINT32 (*MmioRead)(VOID *Context, UINT64 Address, UINT8 Width);
  VOID (*MmioWrite)(VOID *Context, UINT64 Address, UINT8 Width, UINT32 Value);
  VOID (*PhysicalRead)(VOID *Context, UINT64 Address, VOID *Buffer, UINTN Length);
  VOID (*PhysicalWrite)(VOID *Context, UINT64 Address, const VOID *Buffer, UINTN Length);
  VOID *Context;
};

// Installs the handler (null removes it). Without a handler (or without the
// member for an access) reads give all ones, as on a bus where nothing
// answers, and writes are dropped.
VOID HardwareRegister(const HardwareHandler *Handler);
#endif

#endif
