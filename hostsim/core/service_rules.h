// The rules every service of the host platform checks when it is called:
// the highest task priority level it may be called at, and whether it may
// still be called around ExitBootServices.
//
// One table (service_rules.cpp) holds one row per service: each boot and
// runtime service, and each protocol the platform's models serve whose
// level the UEFI Specification fixes (all members of a protocol share its
// row). Every service calls CheckServiceCall on entry, which reports
//   - TplMisuse when the caller's TPL is above the row's level;
//   - ExitBootServicesMisuse for a boot service or a protocol member called
//     after a successful ExitBootServices (through a pointer kept from
//     before: the system table no longer holds them), for any boot service
//     but GetMemoryMap and ExitBootServices after a refused ExitBootServices
//     (the firmware may have begun to shut down), and for a memory
//     allocation or protocol database service called from an
//     exit-boot-services notification function (it changes the memory map
//     the caller of ExitBootServices holds the key of).
// Runtime services stay callable after ExitBootServices; their TPL is no
// longer checked then (the operating system owns the machine).
#ifndef AMTBOOT_HOSTSIM_CORE_SERVICE_RULES_H
#define AMTBOOT_HOSTSIM_CORE_SERVICE_RULES_H

#include <cstdint>

#include "hostsim/core/platform.h"

namespace hostsim {

enum class Service : uint8_t {
  // Boot services
  RaiseTPL,
  RestoreTPL,
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  CreateEvent,
  CreateEventEx,
  SetTimer,
  WaitForEvent,
  SignalEvent,
  CloseEvent,
  CheckEvent,
  InstallProtocolInterface,
  ReinstallProtocolInterface,
  UninstallProtocolInterface,
  HandleProtocol,
  RegisterProtocolNotify,
  LocateHandle,
  LocateDevicePath,
  InstallConfigurationTable,
  LoadImage,
  StartImage,
  Exit,
  UnloadImage,
  ExitBootServices,
  GetNextMonotonicCount,
  Stall,
  SetWatchdogTimer,
  ConnectController,
  DisconnectController,
  OpenProtocol,
  CloseProtocol,
  OpenProtocolInformation,
  ProtocolsPerHandle,
  LocateHandleBuffer,
  LocateProtocol,
  InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces,
  CalculateCrc32,
  CopyMem,
  SetMem,
  // Runtime services
  GetTime,
  SetTime,
  GetWakeupTime,
  SetWakeupTime,
  GetVariable,
  GetNextVariableName,
  SetVariable,
  QueryVariableInfo,
  GetNextHighMonotonicCount,
  ResetSystem,
  // Protocols (every member)
  BlockIo,
  DiskIo,
  SimpleFileSystem,
  File,
  SimpleTextInput,
  SimpleTextInputEx,
  SimpleTextOutput,
  Count
};

enum class ServiceClass : uint8_t { BootService, RuntimeService, Protocol };

struct ServiceRule {
  Service service;
  const char *name;      // as the messages name it ("Block I/O" for a protocol)
  ServiceClass klass;
  EFI_TPL max_tpl;       // the highest TPL a caller may be at
  bool changes_memory_map;  // refused in an exit-boot-services notification
};

const ServiceRule &RuleOf(Service service);

// Checks a call of `service` made now on the running platform (see the top
// of this file; nothing without one); `member` names the protocol member or
// the caller's own name for the service in the messages (the row's name when
// null).
void CheckServiceCall(Service service, const char *member = nullptr);

// The return address of the service call running now, for as long as the
// service runs: the trace marks the events of a call that a loaded image's
// code made ("by_image"), so that what the driver's image itself located,
// opened, installed, read and wrote can be told from what the platform's
// own models did; a call by a program (GRUB, shim, Linux's stub: not our
// driver) also names it ("by_program"). The innermost call wins; nothing is
// marked outside one.
class ServiceCallerScope {
 public:
  explicit ServiceCallerScope(const void *return_address);
  ~ServiceCallerScope();
  ServiceCallerScope(const ServiceCallerScope &) = delete;
  ServiceCallerScope &operator=(const ServiceCallerScope &) = delete;
  // True while the innermost service call running was made by image code.
  static bool CallerIsImage();
  // The return address of the innermost service call running (null outside one).
  static const void *Caller();

 private:
  const void *outer_;
};

}  // namespace hostsim

#endif
