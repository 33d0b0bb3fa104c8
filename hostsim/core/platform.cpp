#include "hostsim/core/platform.h"

#include <cstring>
#include <stdexcept>

#include "hostsim/core/crc32.h"
#include "hostsim/core/events.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/core/service_rules.h"
#include "hostsim/pe/image_calls.h"

namespace hostsim {

namespace {
// Set by the constructor and cleared at the end of the destructor, so components can still reach
// the platform while they are being destroyed.
Platform *gCurrent = nullptr;

constexpr CHAR16 kFirmwareVendor[] = u"amtboot host platform";
constexpr UINT32 kFirmwareRevision = 0x00010000;

// ---- Stubs for slots no component fills ----
// One stub per slot, named after it: a driver that calls a service this
// platform does not model gets EFI_UNSUPPORTED and the boot gets a defect,
// never a jump through a null pointer.
template <size_t N>
struct SlotName {
  char text[N];
  // Not explicit, so that a string literal can stand as a template argument. N counts the
  // terminating NUL, which is copied too, so text can be used as a C string: "Stall" gives N = 6.
  constexpr SlotName(const char (&name)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

void ReportMissing(const char *service) {
  if (Platform *p = Platform::CurrentOrNull()) {
    p->ReportDefect(DefectKind::Other, std::string("service ") + service + " not provided by this platform");
  }
}

// Left undefined: a slot that is not an EFIAPI function pointer matches neither specialization and
// fails to compile.
template <SlotName Name, typename F>
struct Stub;

template <SlotName Name, typename R, typename... A>
struct Stub<Name, R(EFIAPI *)(A...)> {
  static R EFIAPI Call(A...) {
    ReportMissing(Name.text);
    if constexpr (__is_same(R, EFI_STATUS)) {
      return EFI_UNSUPPORTED;
    } else if constexpr (!__is_same(R, void)) {
      // Other result types get a value-initialized result, which is zero for integers and null for
      // pointers.
      return R{};
    }
  }
};

// A C variadic signature does not match the specialization above and needs its own; the two
// MultipleProtocolInterfaces slots take it.
template <SlotName Name, typename R, typename... A>
struct Stub<Name, R(EFIAPI *)(A..., ...)> {
  static R EFIAPI Call(A..., ...) {
    ReportMissing(Name.text);
    return EFI_UNSUPPORTED;
  }
};

// The slot's own type selects the specialization and its name makes the instantiation distinct, so
// two slots with equal signatures still report different services.
#define HOSTSIM_STUB(table, slot) (table).slot = &Stub<#slot, decltype((table).slot)>::Call

void FillBootServiceStubs(EFI_BOOT_SERVICES &bs) {
  HOSTSIM_STUB(bs, RaiseTPL);
  HOSTSIM_STUB(bs, RestoreTPL);
  HOSTSIM_STUB(bs, AllocatePages);
  HOSTSIM_STUB(bs, FreePages);
  HOSTSIM_STUB(bs, GetMemoryMap);
  HOSTSIM_STUB(bs, AllocatePool);
  HOSTSIM_STUB(bs, FreePool);
  HOSTSIM_STUB(bs, CreateEvent);
  HOSTSIM_STUB(bs, SetTimer);
  HOSTSIM_STUB(bs, WaitForEvent);
  HOSTSIM_STUB(bs, SignalEvent);
  HOSTSIM_STUB(bs, CloseEvent);
  HOSTSIM_STUB(bs, CheckEvent);
  HOSTSIM_STUB(bs, InstallProtocolInterface);
  HOSTSIM_STUB(bs, ReinstallProtocolInterface);
  HOSTSIM_STUB(bs, UninstallProtocolInterface);
  HOSTSIM_STUB(bs, HandleProtocol);
  bs.Reserved = nullptr;  // the one slot firmware leaves empty
  HOSTSIM_STUB(bs, RegisterProtocolNotify);
  HOSTSIM_STUB(bs, LocateHandle);
  HOSTSIM_STUB(bs, LocateDevicePath);
  HOSTSIM_STUB(bs, InstallConfigurationTable);
  HOSTSIM_STUB(bs, LoadImage);
  HOSTSIM_STUB(bs, StartImage);
  HOSTSIM_STUB(bs, Exit);
  HOSTSIM_STUB(bs, UnloadImage);
  HOSTSIM_STUB(bs, ExitBootServices);
  HOSTSIM_STUB(bs, GetNextMonotonicCount);
  HOSTSIM_STUB(bs, Stall);
  HOSTSIM_STUB(bs, SetWatchdogTimer);
  HOSTSIM_STUB(bs, ConnectController);
  HOSTSIM_STUB(bs, DisconnectController);
  HOSTSIM_STUB(bs, OpenProtocol);
  HOSTSIM_STUB(bs, CloseProtocol);
  HOSTSIM_STUB(bs, OpenProtocolInformation);
  HOSTSIM_STUB(bs, ProtocolsPerHandle);
  HOSTSIM_STUB(bs, LocateHandleBuffer);
  HOSTSIM_STUB(bs, LocateProtocol);
  HOSTSIM_STUB(bs, InstallMultipleProtocolInterfaces);
  HOSTSIM_STUB(bs, UninstallMultipleProtocolInterfaces);
  HOSTSIM_STUB(bs, CalculateCrc32);
  HOSTSIM_STUB(bs, CopyMem);
  HOSTSIM_STUB(bs, SetMem);
  HOSTSIM_STUB(bs, CreateEventEx);
}

void FillRuntimeServiceStubs(EFI_RUNTIME_SERVICES &rs) {
  HOSTSIM_STUB(rs, GetTime);
  HOSTSIM_STUB(rs, SetTime);
  HOSTSIM_STUB(rs, GetWakeupTime);
  HOSTSIM_STUB(rs, SetWakeupTime);
  HOSTSIM_STUB(rs, SetVirtualAddressMap);
  HOSTSIM_STUB(rs, ConvertPointer);
  HOSTSIM_STUB(rs, GetVariable);
  HOSTSIM_STUB(rs, GetNextVariableName);
  HOSTSIM_STUB(rs, SetVariable);
  HOSTSIM_STUB(rs, GetNextHighMonotonicCount);
  HOSTSIM_STUB(rs, ResetSystem);
  HOSTSIM_STUB(rs, UpdateCapsule);
  HOSTSIM_STUB(rs, QueryCapsuleCapabilities);
  HOSTSIM_STUB(rs, QueryVariableInfo);
}

#undef HOSTSIM_STUB

template <class Table>
void SealHeader(Table &table) {
  // The checksum field lies inside the summed bytes, so it must be zero while Crc32 runs.
  // HeaderSize must already be set, as it decides how many bytes are covered.
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = Crc32(&table, table.Hdr.HeaderSize);
}

}  // namespace

const char *DefectKindName(DefectKind kind) {
  switch (kind) {
    case DefectKind::Leak: return "leak";
    case DefectKind::DoubleFree: return "double-free";
    case DefectKind::UnknownPointer: return "unknown-pointer";
    case DefectKind::InvalidHandle: return "invalid-handle";
    case DefectKind::InvalidEvent: return "invalid-event";
    case DefectKind::TplMisuse: return "tpl-misuse";
    case DefectKind::ProtocolMisuse: return "protocol-misuse";
    case DefectKind::InvalidArgument: return "invalid-argument";
    case DefectKind::ExitBootServicesMisuse: return "exit-boot-services-misuse";
    case DefectKind::Fault: return "fault";
    case DefectKind::Other: return "other";
  }
  return "other";
}

namespace {
Trace::LiveSink &LiveSinkSlot() {
  static Trace::LiveSink sink;
  return sink;
}
}  // namespace

void Trace::Add(std::string category, std::string text, nlohmann::json data) {
  if (!Records(category)) return;
  if (data.is_object() && ServiceCallerScope::CallerIsImage()) {
    data["by_image"] = true;
    if (const Platform *p = Platform::CurrentOrNull())
      if (std::optional<std::string> program = p->ProgramOf(ServiceCallerScope::Caller()))
        data["by_program"] = *program;
  }
  events_.push_back(TraceEvent{clock_.NowUs(), std::move(category), std::move(text), std::move(data)});
  if (LiveSinkSlot()) LiveSinkSlot()(events_.back());
}

void Trace::SetLiveSink(LiveSink sink) { LiveSinkSlot() = std::move(sink); }

bool Trace::IsVerbose(const std::string &category) {
  return category == "pool" || category == "hw" || category == "variable-read" || category == "io" ||
         category == "event-notify" || category == "protocol-open" ||
         category == "protocol-lookup" || category == "pcd-read" || category == "debug-verbose";
}

Platform::Platform()
    : system_table_(firmware_memory_.Make<EFI_SYSTEM_TABLE>(FirmwareMemory::Range::RuntimeData)),
      boot_services_(firmware_memory_.Make<EFI_BOOT_SERVICES>(FirmwareMemory::Range::RuntimeData)),
      runtime_services_(firmware_memory_.Make<EFI_RUNTIME_SERVICES>(FirmwareMemory::Range::RuntimeData)) {
  if (gCurrent != nullptr) throw std::logic_error("only one host platform may be active at a time");
  gCurrent = this;
  system_table_->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table_->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  SetFirmwareVendor(kFirmwareVendor);
  system_table_->FirmwareRevision = kFirmwareRevision;
  system_table_->BootServices = boot_services_;
  system_table_->RuntimeServices = runtime_services_;
  boot_services_->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  boot_services_->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  runtime_services_->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtime_services_->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  FillBootServiceStubs(*boot_services_);
  FillRuntimeServiceStubs(*runtime_services_);
  SetSystemTableRevision(EFI_2_70_SYSTEM_TABLE_REVISION);
  // The core services every boot has; their destructors run last.
  Add<Pool>();
  Add<Events>();
  Add<ProtocolDb>();
  UpdateTableCrcs();
}

Platform::~Platform() {
  // A boot that nobody ended counts as a normal end, so the leak checks run.
  if (!finished_) FinishBoot(false);
  // Later components may still hand memory back to the pool as they go.
  while (!components_.empty()) components_.pop_back();
  gCurrent = nullptr;
}

Platform &Platform::Current() {
  if (gCurrent == nullptr) throw std::logic_error("no host platform is active");
  return *gCurrent;
}

Platform *Platform::CurrentOrNull() { return gCurrent; }

std::optional<std::string> Platform::ProgramOf(const void *code) const {
  if (code == nullptr || !program_lookup_) return std::nullopt;
  return program_lookup_(code);
}

void Platform::ReportProgramDefect(const std::string &program, DefectKind kind, std::string message) {
  trace_.Add("program-defect", program + ": " + DefectKindName(kind) + ": " + message,
             {{"kind", DefectKindName(kind)}, {"program", program}});
  program_defects_.push_back(Defect{kind, program + ": " + message, clock_.NowUs()});
}

void Platform::ReportDefectOf(const std::string &program, DefectKind kind, std::string message) {
  if (program.empty()) return ReportDefect(kind, std::move(message));
  ReportProgramDefect(program, kind, std::move(message));
}

void Platform::ReportDefect(DefectKind kind, std::string message) {
  if (std::optional<std::string> program = ProgramOf(RunningCodeScope::Current()))
    return ReportProgramDefect(*program, kind, std::move(message));
  trace_.Add("defect", std::string(DefectKindName(kind)) + ": " + message, {{"kind", DefectKindName(kind)}});
  defects_.push_back(Defect{kind, std::move(message), clock_.NowUs()});
}

void Platform::SetFirmwareVendor(const std::u16string &vendor) {
  const size_t units = vendor.size() + (vendor.empty() || vendor.back() != u'\0' ? 1 : 0);
  auto *copy = static_cast<CHAR16 *>(
      firmware_memory_.Allocate(FirmwareMemory::Range::RuntimeData, units * sizeof(CHAR16), alignof(CHAR16)));
  if (!vendor.empty()) std::memcpy(copy, vendor.data(), vendor.size() * sizeof(CHAR16));  // the rest is zero
  system_table_->FirmwareVendor = copy;
  UpdateTableCrcs();
}

void Platform::SetSystemTableRevision(UINT32 revision) {
  system_table_->Hdr.Revision = revision;
  boot_services_->Hdr.Revision = revision;
  runtime_services_->Hdr.Revision = revision;
  UpdateTableCrcs();
}

void Platform::UpdateTableCrcs() {
  SealHeader(*boot_services_);
  SealHeader(*runtime_services_);
  SealHeader(*system_table_);
}

void Platform::StartComponents() {
  // An index rather than an iterator, since a component's Start may add another and reallocate the
  // vector; the newcomer is then reached by the same loop.
  for (size_t i = 0; i < components_.size(); ++i) components_[i]->Start();
  UpdateTableCrcs();
}

void Platform::FinishBoot(bool ended_by_reset) {
  if (finished_) return;
  // Set before the loop, so a Finish that leads back here does not run the checks twice; the first
  // caller's ended_by_reset stands.
  finished_ = true;
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) (*it)->Finish(ended_by_reset);
}

}  // namespace hostsim
