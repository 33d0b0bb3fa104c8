#include "hostsim/agents/application_launcher.h"

#include <algorithm>

#include "hostsim/config/build_context.h"
#include "hostsim/core/events.h"
#include "hostsim/core/pool.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/text/text_encoding.h"
#include "platform/amt/pcd_tokens.h"
#include "platform/pi/pcd.h"
#include "platform/protocols/simple_file_system.h"

namespace hostsim {

namespace {

// Bounds the scan for the terminating NUL, so an unterminated path is refused instead of being
// read without end.
constexpr size_t kMaxPathLength = 4096;

}  // namespace

// ---- Launcher ---------------------------------------------------------------

ApplicationLauncher::ApplicationLauncher(Platform &platform, EFI_STATUS result) : Component(platform), result_(result) {
  protocol_.Launch = &LaunchThunk;
}

void ApplicationLauncher::Start() {
  EFI_HANDLE handle = nullptr;
  InstallAndLabel(platform_, &handle, {{&gApplicationLauncherProtocolGuid, &protocol_}}, "application launcher", "the application launcher");
}

// The protocol member receives no interface pointer, so the component is found through the current
// platform; with none registered the call answers EFI_UNSUPPORTED.
EFI_STATUS EFIAPI ApplicationLauncher::LaunchThunk(const CHAR16 *Path, VOID *Data, UINT32 DataSize) {
  ApplicationLauncher *self = Platform::Current().Find<ApplicationLauncher>();
  if (self == nullptr) return EFI_UNSUPPORTED;
  return self->Launch(Path, Data, DataSize);
}

// Opens the path for reading on one volume after another and stops at the first that has it. A
// volume that can't be opened is skipped, so one bad volume does not hide the file on a later one.
bool ApplicationLauncher::FoundOnSomeVolume(const CHAR16 *path) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &count, &handles)))
    return false;
  bool found = false;
  for (UINTN i = 0; i < count && !found; ++i) {
    VOID *interface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &gEfiSimpleFileSystemProtocolGuid, &interface))) continue;
    auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
    EFI_FILE_PROTOCOL *root = nullptr;
    if (EFI_ERROR(fs->OpenVolume(fs, &root)) || root == nullptr) continue;
    EFI_FILE_PROTOCOL *file = nullptr;
    // Open takes a non-const name, hence the cast.
    if (!EFI_ERROR(root->Open(root, &file, const_cast<CHAR16 *>(path), EFI_FILE_MODE_READ, 0)) && file != nullptr) {
      found = true;
      file->Close(file);
    }
    // Runs on every pass that opened a root, found or not, so that no directory handle stays open
    // after the search.
    root->Close(root);
  }
  // LocateHandleBuffer allocates the array and leaves it to the caller to free.
  bs->FreePool(handles);
  return found;
}

// Arguments are checked before anything is recorded: a refused call reports a defect and returns
// early, so it never reaches calls_, whereas a path found on no volume does.
EFI_STATUS ApplicationLauncher::Launch(const CHAR16 *path, VOID *data, UINT32 size) {
  auto refuse = [&](const std::string &why) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "application launcher: " + why);
    return EFI_INVALID_PARAMETER;
  };
  LaunchCall call;
  if (path == nullptr) return refuse("a null path");
  if (!ReadBoundedUcs2(path, kMaxPathLength, &call.path)) return refuse("the path is not terminated");
  if (data == nullptr && size != 0) return refuse("no launch data, but a size of " + std::to_string(size));
  if (data != nullptr) {
    if (size == 0) return refuse("launch data with a size of 0");
    // The size is compared before the copy below reads the data. If the pool reports 16 bytes
    // available at the address, a size of 20 is refused and a size of 16 passes.
    size_t available = 0;
    Pool *pool = platform_.Find<Pool>();
    if (pool != nullptr && pool->BytesAvailableAt(data, &available) && available < size) {
      return refuse("a launch data size of " + std::to_string(size) + " bytes; its pool block holds " +
                    std::to_string(available));
    }
    call.data_null = false;
    const auto *bytes = static_cast<const uint8_t *>(data);
    // A copy, because the caller may clear or free its buffer once the launch returns, and the
    // record has to keep the bytes.
    call.data.assign(bytes, bytes + size);
  }
  call.size = size;
  if (auto *events = platform_.Find<Events>()) call.tpl = events->CurrentTpl();
  // The token as any platform component reads it: through the PI PCD protocol.
  VOID *pcd = nullptr;
  // Without a PCD protocol running_token stays empty, which the trace shows as unknown rather than
  // as FALSE.
  if (!EFI_ERROR(platform_.BootServices()->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &pcd)) && pcd != nullptr)
    call.running_token =
        static_cast<EFI_PCD_PROTOCOL *>(pcd)->GetBool(&gPrebootAuthTokenSpaceGuid, PCD_TOKEN_PREBOOT_AUTH_RUNNING) != 0;
  call.time_us = platform_.GetClock().NowUs();

  Trace &trace = platform_.GetTrace();
  const std::string path_text = Utf16ToUtf8Lossy(call.path);
  trace.Add("boot",
            "application launcher: " + path_text + ", " +
                (call.data_null ? std::string("no launch data") : std::to_string(size) + " bytes of launch data") +
                ", at " + TplName(call.tpl) + ", PCD 0x20000022 " +
                (!call.running_token ? std::string("unknown (no PCD protocol)") : *call.running_token ? "TRUE" : "FALSE"),
            {{"path", path_text}, {"size", size}, {"tpl", call.tpl}});
  call.found = FoundOnSomeVolume(path);
  // The configured result applies only to a path that exists; a scenario set to succeed still
  // answers EFI_NOT_FOUND for a missing file.
  call.result = call.found ? result_ : EFI_NOT_FOUND;
  if (call.found) {
    trace.Add("boot", "application launcher: " + path_text + " returned " + StatusName(call.result),
              {{"status", StatusName(call.result)}});
  } else {
    trace.Add("boot", "application launcher: " + path_text + " found on no file system: EFI_NOT_FOUND",
              {{"status", "EFI_NOT_FOUND"}});
  }
  calls_.push_back(call);
  return call.result;
}

void ConfigureApplicationLauncher(const Node &node, Platform *platform, const BuildContext &) {
  node.OnlyKeys({"result"});
  // Only a string starting with "EFI_" is read as a status name. "0xFF0F" is a string too, but
  // lacks the prefix, so it is read as the number 65295.
  EFI_STATUS result = EFI_SUCCESS;
  // A status name, or a number ("0xFF0F"): the application's own results
  // have no names.
  if (auto r = node.Get("result"))
    result = r->Json().is_string() && r->String().rfind("EFI_", 0) == 0 ? r->Status() : r->Unsigned();
  if (platform != nullptr) platform->Add<ApplicationLauncher>(result);
}

// ---- Launch data provider -------------------------------------------------------

LaunchDataProvider::LaunchDataProvider(Platform &platform, std::optional<std::vector<uint8_t>> data)
    : Component(platform), data_(std::move(data)) {
  // One stub fills all six slots, so a call through any of them is traced and answered with
  // EFI_UNSUPPORTED instead of jumping through a null pointer. It takes no parameters, so whatever
  // the caller passes is ignored.
  VOID *not_modelled = reinterpret_cast<VOID *>(&NotModelledThunk);
  protocol_.Reserved0 = not_modelled;
  protocol_.Reserved1 = not_modelled;
  protocol_.Reserved2 = not_modelled;
  protocol_.Reserved3 = not_modelled;
  protocol_.Reserved4 = not_modelled;
  protocol_.Reserved5 = not_modelled;
  protocol_.GetLaunchData = &GetLaunchDataThunk;
}

void LaunchDataProvider::Start() {
  EFI_HANDLE handle = nullptr;
  InstallAndLabel(platform_, &handle, {{&gLaunchDataProviderProtocolGuid, &protocol_}}, "launch data provider", "the launch data provider");
}

EFI_STATUS EFIAPI LaunchDataProvider::GetLaunchDataThunk(VOID **Data, UINT64 *Size) {
  LaunchDataProvider *self = Platform::Current().Find<LaunchDataProvider>();
  if (self == nullptr) return EFI_UNSUPPORTED;
  // The return address must be taken here, where it points into the code that called the protocol;
  // inside GetLaunchData it could point into this thunk. The pool receives it with the allocation.
  return self->GetLaunchData(Data, Size, __builtin_return_address(0));
}

EFI_STATUS EFIAPI LaunchDataProvider::NotModelledThunk() {
  Platform::Current().GetTrace().Add("boot", "launch data provider: a member other than slot 6 is not modelled");
  return EFI_UNSUPPORTED;
}

// Both outputs are set to NULL and 0 before anything can fail, so a caller that ignores the status
// does not see stale values. They receive the block only after allocation and copy have succeeded.
EFI_STATUS LaunchDataProvider::GetLaunchData(VOID **data, UINT64 *size, const void *caller) {
  if (data == nullptr || size == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, "launch data provider: a null out pointer");
    return EFI_INVALID_PARAMETER;
  }
  *data = nullptr;
  *size = 0;
  if (!data_) return EFI_NOT_FOUND;
  Pool &pool = platform_.Get<Pool>();
  VOID *block = nullptr;
  if (EFI_ERROR(pool.Allocate(EfiBootServicesData, data_->size(), &block, caller))) return EFI_OUT_OF_RESOURCES;
  std::copy(data_->begin(), data_->end(), static_cast<uint8_t *>(block));
  // The callback judges the bytes as they are at the moment of the free: a single nonzero byte
  // left over counts the block as uncleared. It captures this, so the component must still exist
  // when a block is freed.
  pool.WatchFree(block, [this](const uint8_t *bytes, size_t length) {
    const bool cleared = std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
    if (cleared) {
      ++freed_cleared_;
      platform_.GetTrace().Add("boot", "launch data provider: the data was cleared before it was freed");
    } else {
      ++freed_uncleared_;
      platform_.ReportDefect(DefectKind::Other,
                             "launch data provider: the launch data was freed without being cleared: " +
                                 HexBytes(bytes, length, 32));
    }
  });
  // Reached only after a successful allocation, so refused calls, absent data and a full pool are
  // not counted.
  ++handed_out_;
  *data = block;
  *size = data_->size();
  platform_.GetTrace().Add("boot", "launch data provider: " + std::to_string(data_->size()) + " bytes handed out",
                           {{"size", data_->size()}});
  return EFI_SUCCESS;
}

void ConfigureLaunchDataProvider(const Node &node, Platform *platform, const BuildContext &) {
  node.OnlyKeys({"data"});
  std::optional<std::vector<uint8_t>> data;
  if (auto d = node.Get("data")) {
    data = d->Data();
    // Absent data and empty data differ: without the key the provider answers EFI_NOT_FOUND, while
    // an empty vector would be handed out as a block of size 0.
    if (data->empty()) d->Fail("launch data is at least one byte");
  }
  if (platform != nullptr) platform->Add<LaunchDataProvider>(std::move(data));
}

}  // namespace hostsim
