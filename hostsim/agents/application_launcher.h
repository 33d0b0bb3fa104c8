// The platform's application launcher {FEA2BC49-33D1-4D3C-9B22-8B0D4A79819B}
// and its launch data provider {DC6FB3A7-45C9-6444-FCDE-379C56AD387B}: the
// components that run the pre-boot authentication application.
//
// Launcher: its first member takes (path, launch data or NULL, data size as
// 32 bits) and no interface pointer. It looks the path up on every Simple
// File System volume (OpenVolume, then Open for reading): on none, it
// answers EFI_NOT_FOUND; otherwise the application "runs" and the launcher
// answers the scenario's result. It does not load an image. Each call is
// recorded with the path, a copy of the data, the size, the TPL it came at
// and the value of PCD token 0x20000022 of the pre-boot authentication token
// space at that moment. A null path, or a size the data's pool block does
// not hold (or data null with a size, or a size with no data), is a defect
// of the caller (EFI_INVALID_PARAMETER).
//
// Launch data provider: slot 6 (counting from 0) takes (out data pointer,
// out 64-bit size) and hands out a new pool block with the scenario's bytes;
// the caller owns it. When that block is freed with any byte not cleared to
// zero, the platform reports a defect (the data is the application's alone
// and must not linger in freed memory). Slots 0 to 5 are not modelled.
//
// Scenario members (each installs its protocol; absent, none):
//   "application_launcher": {"result": "0xFF0F"}   result default EFI_SUCCESS
//   "launch_data_provider": {"data": "00112233"}   any data form; default none
//     (slot 6 answers EFI_NOT_FOUND with NULL, 0 when there is no data)
// Trace category "boot": "application launcher: \EFI\Winmagic\wmsinit64.efi,
// 16 bytes of launch data, at TPL_APPLICATION, PCD 0x20000022 TRUE", then "... returned 0xFF0F" or
// "... found on no file system: EFI_NOT_FOUND"; "launch data provider: 16
// bytes handed out", "launch data provider: the data was cleared before it
// was freed".
#ifndef AMTBOOT_HOSTSIM_AGENTS_APPLICATION_LAUNCHER_H
#define AMTBOOT_HOSTSIM_AGENTS_APPLICATION_LAUNCHER_H

#include <optional>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"
#include "platform/amt/application_launcher.h"

namespace hostsim {

struct BuildContext;

struct LaunchCall {
  std::u16string path;
  bool data_null = true;
  std::vector<uint8_t> data;  // the bytes the launcher was given
  uint32_t size = 0;
  EFI_TPL tpl = 0;
  std::optional<bool> running_token;  // PCD 0x20000022 during the call; nullopt: no PCD protocol
  bool found = false;                     // some file system held the path
  EFI_STATUS result = EFI_SUCCESS;
  uint64_t time_us = 0;
};

class ApplicationLauncher : public Component {
 public:
  ApplicationLauncher(Platform &platform, EFI_STATUS result);
  void Start() override;

  const std::vector<LaunchCall> &Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI LaunchThunk(const CHAR16 *Path, VOID *Data, UINT32 DataSize);
  EFI_STATUS Launch(const CHAR16 *path, VOID *data, UINT32 size);
  bool FoundOnSomeVolume(const CHAR16 *path);

  ApplicationLauncherProtocol protocol_{};
  EFI_STATUS result_;
  std::vector<LaunchCall> calls_;
};

class LaunchDataProvider : public Component {
 public:
  LaunchDataProvider(Platform &platform, std::optional<std::vector<uint8_t>> data);
  void Start() override;

  // Blocks handed out, and of those freed, how many were cleared first.
  size_t HandedOut() const { return handed_out_; }
  size_t FreedCleared() const { return freed_cleared_; }
  size_t FreedUncleared() const { return freed_uncleared_; }

 private:
  static EFI_STATUS EFIAPI GetLaunchDataThunk(VOID **Data, UINT64 *Size);
  static EFI_STATUS EFIAPI NotModelledThunk();
  EFI_STATUS GetLaunchData(VOID **data, UINT64 *size, const void *caller);

  LaunchDataProviderProtocol protocol_{};
  std::optional<std::vector<uint8_t>> data_;
  size_t handed_out_ = 0;
  size_t freed_cleared_ = 0;
  size_t freed_uncleared_ = 0;
};

void ConfigureApplicationLauncher(const Node &description, Platform *platform, const BuildContext &context);
void ConfigureLaunchDataProvider(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
