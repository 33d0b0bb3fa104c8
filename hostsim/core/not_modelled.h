// Stubs for the protocol members a device model does not model: each reports
// a defect (DefectKind::Other) with the model's `Message` and answers
// EFI_UNSUPPORTED. `Message` is a character array with static storage, e.g.
//   constexpr char kNotModelled[] = "... member not modelled";
//   StubPciIo<kNotModelled>(protocol);  // then set the members modelled
#ifndef AMTBOOT_HOSTSIM_CORE_NOT_MODELLED_H
#define AMTBOOT_HOSTSIM_CORE_NOT_MODELLED_H

#include "hostsim/core/platform.h"
#include "platform/protocols/pci_io.h"

namespace hostsim {

template <const char *Message, class Fn>
struct NotModelled;

template <const char *Message, class... Args>
struct NotModelled<Message, EFI_STATUS(EFIAPI *)(Args...)> {
  static EFI_STATUS EFIAPI Call(Args...) {
    Platform::Current().ReportDefect(DefectKind::Other, Message);
    return EFI_UNSUPPORTED;
  }
};

// Points `slot` at the stub for its signature.
template <const char *Message, class Fn>
void StubMember(Fn &slot) {
  slot = &NotModelled<Message, Fn>::Call;
}

// Every member of a PCI I/O protocol.
template <const char *Message>
void StubPciIo(EFI_PCI_IO_PROTOCOL &p) {
  StubMember<Message>(p.PollMem);
  StubMember<Message>(p.PollIo);
  StubMember<Message>(p.Mem.Read);
  StubMember<Message>(p.Mem.Write);
  StubMember<Message>(p.Io.Read);
  StubMember<Message>(p.Io.Write);
  StubMember<Message>(p.Pci.Read);
  StubMember<Message>(p.Pci.Write);
  StubMember<Message>(p.CopyMem);
  StubMember<Message>(p.Map);
  StubMember<Message>(p.Unmap);
  StubMember<Message>(p.AllocateBuffer);
  StubMember<Message>(p.FreeBuffer);
  StubMember<Message>(p.Flush);
  StubMember<Message>(p.GetLocation);
  StubMember<Message>(p.Attributes);
  StubMember<Message>(p.GetBarAttributes);
  StubMember<Message>(p.SetBarAttributes);
}

}  // namespace hostsim

#endif
