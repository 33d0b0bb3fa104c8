/*
 * Keeps the write protection of the legacy BIOS region behind a protocol interface. Start applies
 * the configured initial protection and publishes the interface; Lock and UnLock then find the
 * model from the interface pointer and both go through Change, which checks the range, widens it
 * to whole controller blocks and hands it to PhysicalMemory. The protection state itself lives
 * there; the model holds its configuration, the interface and two call counters.
 */
#include "hostsim/pi/legacy_region.h"

#include <algorithm>
#include <string>

#include "hostsim/hardware/physical_memory.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

namespace {

// The block of the memory controller that holds `address`.
uint32_t BlockBase(uint32_t address) {
  // Below 0xF0000 the low 14 bits are cleared, so 0xC5123 gives 0xC4000; from 0xF0000 up one block
  // holds everything, so 0xF807A gives 0xF0000.
  return address >= LegacyRegionModel::kBiosBlockBase ? LegacyRegionModel::kBiosBlockBase : address & ~0x3FFFu;
}
// The end is exclusive: 0xC5123 gives 0xC8000. Pass the last byte of a range, not its end, or a
// range that stops on a block boundary takes in the next block.
uint32_t BlockEnd(uint32_t address) {
  return address >= LegacyRegionModel::kBiosBlockBase ? LegacyRegionModel::kRegionEnd : (address & ~0x3FFFu) + 0x4000;
}

}  // namespace

LegacyRegionModel::LegacyRegionModel(Platform &platform, Config config) : Component(platform), config_(config) {
  instance_.Protocol.Decode = &Decode;
  instance_.Protocol.Lock = &Lock;
  instance_.Protocol.BootLock = &BootLock;
  instance_.Protocol.UnLock = &UnLock;
  instance_.Protocol.GetInfo = &GetInfo;
  // The protocol functions are static and receive only the interface pointer, so this is their way
  // back to the model; it ties the instance to this object's address.
  instance_.Owner = this;
}

void LegacyRegionModel::Start() {
  // Protection comes before the protocol is installed, so a caller that finds the interface
  // already meets the configured state.
  if (config_.locked) {
    if (auto *memory = platform_.Find<PhysicalMemory>())
      memory->SetWriteProtected(kRegionBase, kRegionEnd - kRegionBase, true);
  }
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform_.BootServices()->InstallProtocolInterface(&handle, &gEfiLegacyRegion2ProtocolGuid,
                                                                    EFI_NATIVE_INTERFACE, &instance_.Protocol)))
    platform_.ReportDefect(DefectKind::Other, "the legacy region protocol could not be installed");
}

uint8_t LegacyRegionModel::MailboxArmed() {
  auto *memory = platform_.Find<PhysicalMemory>();
  // Without a memory model the answer is 0xFF, which a real mailbox byte could also hold.
  return memory != nullptr ? memory->Peek(kMailboxArmed, 1)[0] : 0xFF;
}

uint32_t LegacyRegionModel::MailboxStart() {
  auto *memory = platform_.Find<PhysicalMemory>();
  if (memory == nullptr) return 0xFFFFFFFFu;
  std::vector<uint8_t> b = memory->Peek(kMailboxStart, 4);
  // Little-endian: bytes 00 08 00 00 give 2048. The top byte is widened to unsigned first, since
  // shifting it by 24 as an int could reach the sign bit.
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
}

EFI_STATUS LegacyRegionModel::Change(bool protect, UINT32 start, UINT32 length, UINT32 *granularity) {
  const char *name = protect ? "Lock" : "UnLock";
  // Counted before any check, so rejected and failing calls are included.
  ++(protect ? locks_ : unlocks_);
  // Summed in 64 bits: 0xF0000 + 0xFFFFFFFF would wrap to 0xEFFFF in 32 bits and pass the end
  // check below.
  const uint64_t end = uint64_t{start} + length;
  std::string range = HexNumber(start) + "+" + HexNumber(length);
  if (granularity == nullptr)
    platform_.ReportDefect(DefectKind::InvalidArgument, std::string("legacy region ") + name + ": Granularity is NULL");
  if (granularity == nullptr || length == 0 || start < kRegionBase || end > kRegionEnd) {
    platform_.GetTrace().Add("legacy region", std::string(name) + " " + range + " -> EFI_INVALID_PARAMETER");
    return EFI_INVALID_PARAMETER;
  }
  // Bad arguments win over the configured status, and a configured failure leaves before memory or
  // *granularity is touched.
  const EFI_STATUS status = protect ? config_.lock_status : config_.unlock_status;
  if (EFI_ERROR(status)) {
    platform_.GetTrace().Add("legacy region", std::string(name) + " " + range + " -> " + StatusName(status));
    return status;
  }
  // For 0xC3000+0x2000 the last byte is 0xC4FFF, so blocks 0xC0000 to 0xC7FFF change and the
  // granularity is 0xC8000 - 0xC4000 = 0x4000. Length is nonzero here, so end - 1 cannot fall
  // below start.
  const uint32_t first = BlockBase(start);
  const uint32_t last = BlockEnd(static_cast<uint32_t>(end - 1));
  if (auto *memory = platform_.Find<PhysicalMemory>()) memory->SetWriteProtected(first, last - first, protect);
  *granularity = last - BlockBase(static_cast<uint32_t>(end - 1));
  platform_.GetTrace().Add("legacy region", std::string(name) + " " + range + " -> EFI_SUCCESS (" +
                                                HexNumber(first) + "-" + HexNumber(last - 1) +
                                                (protect ? " write-protected" : " writable") + ", granularity " +
                                                HexNumber(*granularity) + ")");
  // The five mailbox bytes must lie in the requested range, not just in the widened blocks; end is
  // exclusive, so it must reach 0xF807F.
  if (protect && start <= kMailboxArmed && end >= kMailboxStart + 4) {
    const uint32_t mailbox_start = MailboxStart();
    platform_.GetTrace().Add(
        "legacy region",
        "recovery mailbox: armed " + std::to_string(MailboxArmed()) + ", start " +
            (mailbox_start == 0xFFFFFFFFu ? std::string("none") : std::to_string(mailbox_start)),
        {{"armed", MailboxArmed()}, {"start", mailbox_start}});
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LegacyRegionModel::Decode(EFI_LEGACY_REGION2_PROTOCOL *, UINT32, UINT32, UINT32 *, BOOLEAN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI LegacyRegionModel::BootLock(EFI_LEGACY_REGION2_PROTOCOL *, UINT32, UINT32, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI LegacyRegionModel::GetInfo(EFI_LEGACY_REGION2_PROTOCOL *, UINT32 *, EFI_LEGACY_REGION_DESCRIPTOR **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI LegacyRegionModel::Lock(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length,
                                          UINT32 *Granularity) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Instance *>(This)->Owner->Change(true, Start, Length, Granularity);
}
EFI_STATUS EFIAPI LegacyRegionModel::UnLock(EFI_LEGACY_REGION2_PROTOCOL *This, UINT32 Start, UINT32 Length,
                                            UINT32 *Granularity) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return reinterpret_cast<Instance *>(This)->Owner->Change(false, Start, Length, Granularity);
}

void ConfigureLegacyRegion(const Node &n, Platform *p, const BuildContext &) {
  n.OnlyKeys({"unlock_status", "lock_status", "locked"});
  LegacyRegionModel::Config config;
  if (auto s = n.Get("unlock_status")) config.unlock_status = s->Status();
  if (auto s = n.Get("lock_status")) config.lock_status = s->Status();
  config.locked = n.Bool("locked", true);
  // With a null platform the description is still read, but no model is added.
  if (p) p->Add<LegacyRegionModel>(config);
}

}  // namespace hostsim
