#include "hostsim/core/service_rules.h"

#include "hostsim/pe/image_calls.h"

#include <string>

#include "hostsim/core/events.h"
#include "hostsim/pe/image_calls.h"
#include "hostsim/pe/pe_loader.h"

namespace hostsim {

namespace {

constexpr ServiceClass kBoot = ServiceClass::BootService;
constexpr ServiceClass kRuntime = ServiceClass::RuntimeService;
constexpr ServiceClass kProtocol = ServiceClass::Protocol;
constexpr bool kMap = true;  // allocates or frees memory, or changes the handle database

// The levels come from the UEFI Specification's "TPL Restrictions" table:
//   memory allocation services                         <= TPL_NOTIFY
//   protocol handler services (install, open, locate)  <= TPL_NOTIFY
//   CreateEvent, CloseEvent, SetTimer, CheckEvent      <= TPL_NOTIFY
//   SignalEvent                                        <= TPL_HIGH_LEVEL
//   WaitForEvent                                       =  TPL_APPLICATION
//   LoadImage, StartImage                              <  TPL_CALLBACK
//   Exit, UnloadImage                                  <= TPL_CALLBACK
//   ExitBootServices                                   =  TPL_APPLICATION
//   ConnectController, DisconnectController            <= TPL_CALLBACK
//   Stall, CopyMem, SetMem, CalculateCrc32,
//   GetNextMonotonicCount                              <= TPL_HIGH_LEVEL
//   variable services, time services                   <= TPL_CALLBACK
//   Block I/O, Disk I/O, Simple File System (and its
//   files)                                             <= TPL_CALLBACK
//   Simple Text Input (Ex), Simple Text Output         <= TPL_NOTIFY
// SetWatchdogTimer is allowed up to TPL_CALLBACK here: the table may keep it
// below TPL_CALLBACK, which is not taken as certain. RaiseTPL, RestoreTPL,
// GetNextHighMonotonicCount and ResetSystem are callable at any level (their
// own argument checks stay in the services).
//
// "changes the memory map": the services an exit-boot-services notification
// may not call, because the caller of ExitBootServices holds the key of the
// memory map as it was: the memory allocation services (GetMemoryMap only
// reads the map) and the protocol database services that add, remove or
// record entries or hand out pool buffers. The pure look-ups (HandleProtocol,
// LocateProtocol, LocateHandle, LocateDevicePath) stay allowed.
constexpr ServiceRule kRules[] = {
    {Service::RaiseTPL, "RaiseTPL", kBoot, TPL_HIGH_LEVEL, false},
    {Service::RestoreTPL, "RestoreTPL", kBoot, TPL_HIGH_LEVEL, false},
    {Service::AllocatePages, "AllocatePages", kBoot, TPL_NOTIFY, kMap},
    {Service::FreePages, "FreePages", kBoot, TPL_NOTIFY, kMap},
    {Service::GetMemoryMap, "GetMemoryMap", kBoot, TPL_NOTIFY, false},
    {Service::AllocatePool, "AllocatePool", kBoot, TPL_NOTIFY, kMap},
    {Service::FreePool, "FreePool", kBoot, TPL_NOTIFY, kMap},
    {Service::CreateEvent, "CreateEvent", kBoot, TPL_NOTIFY, false},
    {Service::CreateEventEx, "CreateEventEx", kBoot, TPL_NOTIFY, false},
    {Service::SetTimer, "SetTimer", kBoot, TPL_NOTIFY, false},
    {Service::WaitForEvent, "WaitForEvent", kBoot, TPL_APPLICATION, false},
    {Service::SignalEvent, "SignalEvent", kBoot, TPL_HIGH_LEVEL, false},
    {Service::CloseEvent, "CloseEvent", kBoot, TPL_NOTIFY, false},
    {Service::CheckEvent, "CheckEvent", kBoot, TPL_NOTIFY, false},
    {Service::InstallProtocolInterface, "InstallProtocolInterface", kBoot, TPL_NOTIFY, kMap},
    {Service::ReinstallProtocolInterface, "ReinstallProtocolInterface", kBoot, TPL_NOTIFY, kMap},
    {Service::UninstallProtocolInterface, "UninstallProtocolInterface", kBoot, TPL_NOTIFY, kMap},
    {Service::HandleProtocol, "HandleProtocol", kBoot, TPL_NOTIFY, false},
    {Service::RegisterProtocolNotify, "RegisterProtocolNotify", kBoot, TPL_NOTIFY, kMap},
    {Service::LocateHandle, "LocateHandle", kBoot, TPL_NOTIFY, false},
    {Service::LocateDevicePath, "LocateDevicePath", kBoot, TPL_NOTIFY, false},
    {Service::InstallConfigurationTable, "InstallConfigurationTable", kBoot, TPL_NOTIFY, kMap},
    {Service::LoadImage, "LoadImage", kBoot, TPL_APPLICATION, kMap},
    {Service::StartImage, "StartImage", kBoot, TPL_APPLICATION, kMap},
    {Service::Exit, "Exit", kBoot, TPL_CALLBACK, kMap},
    {Service::UnloadImage, "UnloadImage", kBoot, TPL_CALLBACK, kMap},
    {Service::ExitBootServices, "ExitBootServices", kBoot, TPL_APPLICATION, false},
    {Service::GetNextMonotonicCount, "GetNextMonotonicCount", kBoot, TPL_HIGH_LEVEL, false},
    {Service::Stall, "Stall", kBoot, TPL_HIGH_LEVEL, false},
    {Service::SetWatchdogTimer, "SetWatchdogTimer", kBoot, TPL_CALLBACK, false},
    {Service::ConnectController, "ConnectController", kBoot, TPL_CALLBACK, kMap},
    {Service::DisconnectController, "DisconnectController", kBoot, TPL_CALLBACK, kMap},
    {Service::OpenProtocol, "OpenProtocol", kBoot, TPL_NOTIFY, kMap},
    {Service::CloseProtocol, "CloseProtocol", kBoot, TPL_NOTIFY, kMap},
    {Service::OpenProtocolInformation, "OpenProtocolInformation", kBoot, TPL_NOTIFY, kMap},
    {Service::ProtocolsPerHandle, "ProtocolsPerHandle", kBoot, TPL_NOTIFY, kMap},
    {Service::LocateHandleBuffer, "LocateHandleBuffer", kBoot, TPL_NOTIFY, kMap},
    {Service::LocateProtocol, "LocateProtocol", kBoot, TPL_NOTIFY, false},
    {Service::InstallMultipleProtocolInterfaces, "InstallMultipleProtocolInterfaces", kBoot, TPL_NOTIFY, kMap},
    {Service::UninstallMultipleProtocolInterfaces, "UninstallMultipleProtocolInterfaces", kBoot, TPL_NOTIFY, kMap},
    {Service::CalculateCrc32, "CalculateCrc32", kBoot, TPL_HIGH_LEVEL, false},
    {Service::CopyMem, "CopyMem", kBoot, TPL_HIGH_LEVEL, false},
    {Service::SetMem, "SetMem", kBoot, TPL_HIGH_LEVEL, false},
    {Service::GetTime, "GetTime", kRuntime, TPL_CALLBACK, false},
    {Service::SetTime, "SetTime", kRuntime, TPL_CALLBACK, false},
    {Service::GetWakeupTime, "GetWakeupTime", kRuntime, TPL_CALLBACK, false},
    {Service::SetWakeupTime, "SetWakeupTime", kRuntime, TPL_CALLBACK, false},
    {Service::GetVariable, "GetVariable", kRuntime, TPL_CALLBACK, false},
    {Service::GetNextVariableName, "GetNextVariableName", kRuntime, TPL_CALLBACK, false},
    {Service::SetVariable, "SetVariable", kRuntime, TPL_CALLBACK, false},
    {Service::QueryVariableInfo, "QueryVariableInfo", kRuntime, TPL_CALLBACK, false},
    {Service::GetNextHighMonotonicCount, "GetNextHighMonotonicCount", kRuntime, TPL_HIGH_LEVEL, false},
    {Service::ResetSystem, "ResetSystem", kRuntime, TPL_HIGH_LEVEL, false},
    {Service::BlockIo, "Block I/O", kProtocol, TPL_CALLBACK, false},
    {Service::DiskIo, "Disk I/O", kProtocol, TPL_CALLBACK, false},
    {Service::SimpleFileSystem, "Simple File System", kProtocol, TPL_CALLBACK, false},
    {Service::File, "EFI_FILE_PROTOCOL", kProtocol, TPL_CALLBACK, false},
    {Service::SimpleTextInput, "Simple Text Input", kProtocol, TPL_NOTIFY, false},
    {Service::SimpleTextInputEx, "Simple Text Input Ex", kProtocol, TPL_NOTIFY, false},
    {Service::SimpleTextOutput, "Simple Text Output", kProtocol, TPL_NOTIFY, false},
};

constexpr bool RowsInOrder() {
  if (sizeof kRules / sizeof kRules[0] != static_cast<size_t>(Service::Count)) return false;
  for (size_t i = 0; i < sizeof kRules / sizeof kRules[0]; ++i)
    if (static_cast<size_t>(kRules[i].service) != i) return false;
  return true;
}
static_assert(RowsInOrder(), "one row per service, in the order of the Service enum");

std::string CallName(const ServiceRule &rule, const char *member) {
  if (member == nullptr) return rule.name;
  if (rule.klass != ServiceClass::Protocol) return member;
  return std::string(rule.name) + " " + member;
}

}  // namespace

const ServiceRule &RuleOf(Service service) { return kRules[static_cast<size_t>(service)]; }

void CheckServiceCall(Service service, const char *member) {
  NoteImageProgress();
  Platform *running = Platform::CurrentOrNull();
  if (running == nullptr) return;
  Platform &platform = *running;
  const ServiceRule &rule = RuleOf(service);
  switch (platform.ExitState()) {
    case ExitBootServicesState::NotCalled:
      break;
    case ExitBootServicesState::Refused:
      if (rule.klass == ServiceClass::BootService && service != Service::GetMemoryMap &&
          service != Service::ExitBootServices)
        platform.ReportDefect(DefectKind::ExitBootServicesMisuse,
                              CallName(rule, member) +
                                  " called after a refused ExitBootServices; only GetMemoryMap and "
                                  "ExitBootServices may follow it");
      break;
    case ExitBootServicesState::Done:
      if (rule.klass != ServiceClass::RuntimeService) {
        const std::string call = CallName(rule, member) + " called after ExitBootServices";
        platform.ReportDefect(DefectKind::ExitBootServicesMisuse, call);
        // A program that took the machine over and then calls into the
        // firmware it dismissed ends the boot there: nothing serves it.
        if (std::optional<std::string> program = platform.ProgramOf(RunningCodeScope::Current()))
          throw BootEnded{BootEnded::Reason::OsHandoff, EfiResetCold, *program + ": " + call};
      }
      return;
  }
  Events *events = platform.Find<Events>();
  if (events == nullptr) return;
  // A program that polled a hardware clock (or halted) moved time on in a
  // trap, where nothing may run: what became due runs now, as the timer
  // interrupt would have run it.
  if (platform.GetClock().TakeRanAhead()) events->RunTimers();
  if (rule.changes_memory_map && events->InExitBootServicesNotify())
    platform.ReportDefect(DefectKind::ExitBootServicesMisuse,
                          CallName(rule, member) +
                              " called from an exit-boot-services notification; it changes the memory map");
  if (events->CurrentTpl() > rule.max_tpl)
    platform.ReportDefect(DefectKind::TplMisuse, CallName(rule, member) + " called at " +
                                                     TplName(events->CurrentTpl()) + "; it is allowed up to " +
                                                     TplName(rule.max_tpl));
}

namespace {
thread_local const void *tCurrentCaller = nullptr;
}  // namespace

ServiceCallerScope::ServiceCallerScope(const void *return_address) : outer_(tCurrentCaller) {
  tCurrentCaller = return_address;
}

ServiceCallerScope::~ServiceCallerScope() { tCurrentCaller = outer_; }

const void *ServiceCallerScope::Caller() { return tCurrentCaller; }

bool ServiceCallerScope::CallerIsImage() {
  return tCurrentCaller != nullptr && ImageAt(reinterpret_cast<uintptr_t>(tCurrentCaller)) != nullptr;
}

}  // namespace hostsim
