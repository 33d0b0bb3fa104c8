/*
 * Gives the driver one set of port, MMIO and physical memory accessors with two implementations
 * chosen at build time. In the host build the calls funnel through small helpers into the
 * callbacks of a registered handler, and where no callback exists reads return all ones and writes
 * are dropped. In the image build the same functions execute port instructions or volatile memory
 * accesses directly. Callers see the same signatures either way, so a change to one half needs its
 * match in the other.
 */
#include "platform/hardware_io.h"

#include "platform/driver_state.h"

#if defined(AMTBOOT_HOST)

namespace {
// The host platform's registration; part of the host wiring, not driver
// state, so it is deliberately outside the resettable section.
const HardwareHandler *gHandler = nullptr;

// Without a handler the result is all ones at the access width, as from an empty bus: Width 1
// shifts by 24 and gives 0xFF, Width 4 shifts by 0. Width must be 1, 2 or 4; 0 would shift by 32,
// which is undefined.
UINT32 PortRead(UINT16 Port, UINT8 Width) {
  if (gHandler == nullptr || gHandler->PortRead == nullptr) return 0xFFFFFFFFu >> (32 - 8 * Width);
  return gHandler->PortRead(gHandler->Context, Port, Width);
}
VOID PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) {
  if (gHandler != nullptr && gHandler->PortWrite != nullptr) gHandler->PortWrite(gHandler->Context, Port, Width, Value);
}
UINT32 MmioRd(UINT64 Address, UINT8 Width) {
  if (gHandler == nullptr || gHandler->MmioRead == nullptr) return 0xFFFFFFFFu >> (32 - 8 * Width);
  return gHandler->MmioRead(gHandler->Context, Address, Width);
}
VOID MmioWr(UINT64 Address, UINT8 Width, UINT32 Value) {
  if (gHandler != nullptr && gHandler->MmioWrite != nullptr) gHandler->MmioWrite(gHandler->Context, Address, Width, Value);
}
}  // namespace

// Keeps the pointer, not a copy, so the handler must outlive its use; null goes back to the
// no-device behaviour.
VOID HardwareRegister(const HardwareHandler *Handler) { gHandler = Handler; }

// The cast drops whatever a callback returns above the requested width.
UINT8 IoRead8(UINT16 Port) { return (UINT8)PortRead(Port, 1); }
UINT16 IoRead16(UINT16 Port) { return (UINT16)PortRead(Port, 2); }
UINT32 IoRead32(UINT16 Port) { return PortRead(Port, 4); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { PortWrite(Port, 1, Value); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { PortWrite(Port, 2, Value); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { PortWrite(Port, 4, Value); }
UINT8 MmioRead8(UINT64 Address) { return (UINT8)MmioRd(Address, 1); }
UINT16 MmioRead16(UINT64 Address) { return (UINT16)MmioRd(Address, 2); }
UINT32 MmioRead32(UINT64 Address) { return MmioRd(Address, 4); }
VOID MmioWrite8(UINT64 Address, UINT8 Value) { MmioWr(Address, 1, Value); }
VOID MmioWrite16(UINT64 Address, UINT16 Value) { MmioWr(Address, 2, Value); }
VOID MmioWrite32(UINT64 Address, UINT32 Value) { MmioWr(Address, 4, Value); }
VOID PhysicalRead(UINT64 Address, VOID *Buffer, UINTN Length) {
  if (gHandler != nullptr && gHandler->PhysicalRead != nullptr) {
    gHandler->PhysicalRead(gHandler->Context, Address, Buffer, Length);
    return;
  }
  // Fill the whole buffer so the caller never reads uninitialised bytes when nothing answers.
  UINT8 *out = (UINT8 *)Buffer;
  for (UINTN i = 0; i < Length; ++i) out[i] = 0xFF;
}
VOID PhysicalWrite(UINT64 Address, const VOID *Buffer, UINTN Length) {
  if (gHandler != nullptr && gHandler->PhysicalWrite != nullptr)
    gHandler->PhysicalWrite(gHandler->Context, Address, Buffer, Length);
}

#else  // the image: real instructions and volatile accesses

UINT8 IoRead8(UINT16 Port) {
  UINT8 v;
  // The "a" constraint ties the value to AL, and "Nd" allows an immediate port up to 255 or else
  // DX. __volatile__ keeps repeated reads from being merged or removed, which polling a status
  // port depends on.
  __asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}
UINT16 IoRead16(UINT16 Port) {
  UINT16 v;
  __asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}
UINT32 IoRead32(UINT16 Port) {
  UINT32 v;
  __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}
VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port)); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %0, %1" : : "a"(Value), "Nd"(Port)); }
VOID IoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %1" : : "a"(Value), "Nd"(Port)); }
// The address is used directly as a pointer, so it must be mapped one to one. volatile keeps each
// access in place, and the pointer type sets its width.
UINT8 MmioRead8(UINT64 Address) { return *(volatile UINT8 *)Address; }
UINT16 MmioRead16(UINT64 Address) { return *(volatile UINT16 *)Address; }
UINT32 MmioRead32(UINT64 Address) { return *(volatile UINT32 *)Address; }
VOID MmioWrite8(UINT64 Address, UINT8 Value) { *(volatile UINT8 *)Address = Value; }
VOID MmioWrite16(UINT64 Address, UINT16 Value) { *(volatile UINT16 *)Address = Value; }
VOID MmioWrite32(UINT64 Address, UINT32 Value) { *(volatile UINT32 *)Address = Value; }
// Copies byte by byte, so neither side needs alignment; registers that require wider accesses
// should go through the MmioRead functions.
VOID PhysicalRead(UINT64 Address, VOID *Buffer, UINTN Length) {
  const volatile UINT8 *src = (const volatile UINT8 *)Address;
  UINT8 *out = (UINT8 *)Buffer;
  for (UINTN i = 0; i < Length; ++i) out[i] = src[i];
}
VOID PhysicalWrite(UINT64 Address, const VOID *Buffer, UINTN Length) {
  volatile UINT8 *dst = (volatile UINT8 *)Address;
  const UINT8 *in = (const UINT8 *)Buffer;
  // Ascending byte writes: a multi-byte value reaches memory in pieces, not atomically.
  for (UINTN i = 0; i < Length; ++i) dst[i] = in[i];
}

#endif
