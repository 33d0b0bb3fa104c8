// The status code runtime protocol (gEfiStatusCodeRuntimeProtocolGuid),
// installed on a handle of its own. It keeps every code reported this boot:
// type, value, instance, caller id and the extended data, header and bytes.
//
// ReportStatusCode answers EFI_SUCCESS for every code; it may be called at any
// TPL. Extended data is taken as the caller lays it out: an
// EFI_STATUS_CODE_DATA header of HeaderSize bytes followed by Size data bytes.
// A header whose HeaderSize is below the 20-byte header is a defect (the
// caller built it wrong); the code is still recorded, without data.
//
// Trace: category "status", one line per code with a decoding of the kind,
// severity, class, subclass and operation where they are known (the JSON
// form also carries the data bytes in hexadecimal), e.g.
//   progress 0x03051001 (Software / DXE boot-services driver / ready-to-boot
//   event) instance 0 caller D77C900D-... data 12 bytes type <guid>
//
// Extended data of type gEfiStatusCodeDataTypeStringGuid
// (EFI_STATUS_CODE_STRING_DATA) is decoded: its ASCII or UCS-2 string (read
// to at most 4096 characters before its NUL), or its HII token, is kept as
// the record's text. A debug code (EFI_DEBUG_CODE) with a string is a debug
// message: it is shown as a "debug" line, "<level>: <text>", instead of the
// status line. Its level is the value's: this platform's AMT boot driver
// reports its messages with the values AMTBOOT_DEBUG_ERROR..VERBOSE; any
// other debug value is shown at level "info". Messages above the level
// chosen with SetDebugLevel (default info) become "debug-verbose" events,
// which the trace prints only when asked for everything (-v). String data
// whose size is below its layout, whose string type is unknown or whose
// string pointer is null is a defect; the code is recorded without text.
#ifndef AMTBOOT_HOSTSIM_PI_STATUS_CODE_H
#define AMTBOOT_HOSTSIM_PI_STATUS_CODE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/config/node.h"
#include "hostsim/core/platform.h"
#include "platform/pi/status_code.h"

namespace hostsim {

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE type = 0;
  EFI_STATUS_CODE_VALUE value = 0;
  UINT32 instance = 0;
  std::optional<EFI_GUID> caller;
  bool has_data = false;
  UINT16 data_header_size = 0;   // HeaderSize of the caller's header
  EFI_GUID data_type{};          // the header's Type
  std::vector<uint8_t> data;     // the Size bytes after the header
  std::optional<std::string> text;  // the string of string data, in UTF-8
  uint64_t time_us = 0;
};

// "Software / DXE boot-services driver / ready-to-boot event", as far as the
// parts are known; unknown parts print as hexadecimal numbers.
std::string DescribeStatusCodeValue(EFI_STATUS_CODE_VALUE value, EFI_STATUS_CODE_TYPE type);
// "progress", "error (minor)", "debug", ...
std::string DescribeStatusCodeType(EFI_STATUS_CODE_TYPE type);

// Levels of debug messages, from the most to the least important.
enum class DebugLevel { Error, Warn, Info, Verbose };
// "error", "warn", "info", "verbose".
const char *DebugLevelName(DebugLevel level);
// The level of a name above; nullopt for any other text.
std::optional<DebugLevel> ParseDebugLevel(const std::string &name);

class StatusCode : public Component {
 public:
  explicit StatusCode(Platform &platform);
  void Start() override;

  // Debug messages of this level and more important ones are "debug" lines.
  void SetDebugLevel(DebugLevel level) { debug_level_ = level; }
  // The texts of the debug messages reported this boot, each as its trace
  // line shows it ("warn: ..."), whatever level was chosen.
  std::vector<std::string> DebugMessages() const;

  EFI_HANDLE Handle() const { return handle_; }
  EFI_STATUS_CODE_PROTOCOL *Interface() { return &protocol_; }
  const std::vector<StatusCodeRecord> &Records() const { return records_; }
  // The records with this value (and type, when given).
  std::vector<StatusCodeRecord> Find(EFI_STATUS_CODE_VALUE value,
                                     std::optional<EFI_STATUS_CODE_TYPE> type = std::nullopt) const;

 private:
  static EFI_STATUS EFIAPI ReportStatusCodeThunk(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                 UINT32 Instance, const EFI_GUID *CallerId,
                                                 EFI_STATUS_CODE_DATA *Data);
  std::optional<std::string> DecodeString(EFI_STATUS_CODE_VALUE value, const EFI_STATUS_CODE_DATA &header,
                                          const EFI_STATUS_CODE_STRING_DATA *data);
  EFI_STATUS Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller,
                    const EFI_STATUS_CODE_DATA *data);

  EFI_STATUS_CODE_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<StatusCodeRecord> records_;
  DebugLevel debug_level_ = DebugLevel::Info;
};

// Scenario member platform/debug_level: "error", "warn", "info" or
// "verbose", the least important debug messages printed as "debug" lines.
void ConfigureDebugLevel(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
