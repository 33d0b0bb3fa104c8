// The platform's variable services: UEFI variables over one VariableStore.
// (The reset and the capsule and virtual-address slots are SystemReset's, in
// system_reset.h; the clock and the monotonic counter are RealTimeClock's, in
// real_time_clock.h.)
//
// Variables fills its slots of EFI_RUNTIME_SERVICES (GetVariable,
// SetVariable, GetNextVariableName, QueryVariableInfo) and serves them with
// the UEFI rules:
//
//   GetVariable      EFI_INVALID_PARAMETER for a null name, GUID or size, and
//                    when the size is large enough but Data is null;
//                    EFI_NOT_FOUND for an absent (or empty) name;
//                    EFI_BUFFER_TOO_SMALL with the needed size in *DataSize,
//                    the data untouched. Attributes (optional) is set on
//                    success and on EFI_BUFFER_TOO_SMALL.
//   SetVariable      size 0 or attributes 0 delete (unless APPEND_WRITE):
//                    EFI_NOT_FOUND when there is nothing to delete. A rewrite
//                    with other attributes, RUNTIME_ACCESS without
//                    BOOTSERVICE_ACCESS, unknown bits, an empty or too long
//                    name, a variable larger than the limit: all
//                    EFI_INVALID_PARAMETER. The deprecated count-based
//                    authenticated attribute (AUTHENTICATED_WRITE_ACCESS) and
//                    hardware error records: EFI_UNSUPPORTED. A read-only mark:
//                    EFI_WRITE_PROTECTED. The time-based authenticated
//                    attribute, and a write, append or delete of a variable
//                    stored with an authenticated attribute (PK, KEK, db,
//                    dbx of a machine's snapshot): EFI_SECURITY_VIOLATION, as
//                    for a descriptor that fails the firmware's check (no
//                    signature is verified, so none passes). A store (NV or
//                    volatile) without room: EFI_OUT_OF_RESOURCES. Appending 0
//                    bytes changes nothing and succeeds.
//   GetNextVariableName  the store's stable order, starting from an empty
//                    name; EFI_BUFFER_TOO_SMALL with the size; EFI_NOT_FOUND
//                    after the last; EFI_INVALID_PARAMETER when the name has
//                    no NUL within *VariableNameSize bytes or the name and GUID
//                    are not a variable.
//   QueryVariableInfo  for the NV or the volatile store by the NV bit.
//
// The variables the UEFI Specification defines under EFI_GLOBAL_VARIABLE
// (global_variables.h) are checked as firmware checks them: a write with
// other attributes than the table gives, or whose data does not have the
// variable's layout (BootOrder of odd length, BootNext not 2 bytes, a
// Boot#### that is not a load option, a ConOut that is not a device path,
// ...; the data after an append is checked) is EFI_INVALID_PARAMETER, the
// trace line saying what is wrong; a variable only the firmware sets
// (PlatformLangCodes, SecureBoot, ...) is EFI_WRITE_PROTECTED. Deletes are
// not checked for content. The scenario member "global_variable_checks"
// (false) turns these checks off, as an older firmware that stored anything
// would have them (for tests that store hostile values on purpose).
//
// A null pointer where the call needs one is also recorded as a defect (the
// caller has a fault); refusals by rule are only answered.
//
// Trace: category "variable", one line per write or delete, e.g.
//   SetVariable Boot0001 {8BE4DF61-93CA-11D2-AA0D-00E098032B8C} NV+BS+RT 84 bytes
// followed by ": <text>" when the decoder hook gives one; reads, walks and
// queries go to the verbose category "variable-read". Power loss is traced
// in category "boot".
//
// Faults for tests and scenarios count non-volatile writes: SetVariable calls
// that passed every check and would change the NV store (create, change,
// append of at least one byte, delete), numbered from 1 within this boot.
//   FailNonVolatileWritesFrom(k): from the k-th on the store acts full:
//     writes answer EFI_OUT_OF_RESOURCES; deletes still succeed, as they do
//     on a full flash store.
//   FailNonVolatileWrite(k): the k-th one alone fails with EFI_DEVICE_ERROR,
//     as a flash write that fails does; nothing is written (the store's
//     writes are atomic) and later writes succeed again.
//   PowerLossAtNonVolatileWrite(k): the k-th one loses power: by default the
//     write does not happen (PowerLossPoint::BeforeWrite; AfterWrite lets it
//     land first), "power lost" is traced and the boot ends with
//     BootEnded{Reset, EfiResetCold, "power lost"}, as a cold reset would
//     (SystemReset::LastReset() does not record it: nobody called
//     ResetSystem).
#ifndef AMTBOOT_HOSTSIM_CORE_VARIABLES_H
#define AMTBOOT_HOSTSIM_CORE_VARIABLES_H

#include <cstdint>
#include <functional>
#include <string>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"
#include "hostsim/core/variable_store.h"

namespace hostsim {

struct VariableLimits {
  uint64_t nv_total_bytes = 64 * 1024;        // footprints of all NV variables
  uint64_t volatile_total_bytes = 64 * 1024;  // footprints of all volatile variables
  // Name (UCS-2 with NUL) + data of one variable. Shipping laptops carry a
  // dbx of 20 KB and more, which their firmware accepts: 32 KiB leaves it
  // room to grow (amtboot-sim --max-variable-size sets another).
  uint64_t max_variable_bytes = 32 * 1024;
  size_t max_name_chars = 512;                // without the NUL
};

struct VariablesConfig {
  VariableLimits limits;
  bool check_global_variables = true;
};

struct VariableCounters {
  uint64_t reads = 0;             // GetVariable calls
  uint64_t writes = 0;            // SetVariable calls
  uint64_t refused_writes = 0;    // of those, answered with an error
  uint64_t malformed_global_writes = 0;  // of those, a UEFI global variable of the wrong layout
  uint64_t unchanged_writes = 0;  // of those, successful and changing nothing (same attributes and bytes)
  uint64_t nv_writes = 0;         // non-volatile writes (see above) that happened
  uint64_t nv_bytes_written = 0;  // data bytes those writes stored (a delete stores none)
};

enum class PowerLossPoint { BeforeWrite, AfterWrite };

class Variables : public Component {
 public:
  explicit Variables(Platform &platform, VariableStore initial = {}, VariablesConfig config = {});
  ~Variables() override = default;

  VariableStore &Store() { return store_; }
  const VariableStore &Store() const { return store_; }
  // What the next boot starts with.
  VariableStore NonVolatile() const { return store_.NonVolatile(); }
  const VariableLimits &Limits() const { return config_.limits; }
  void SetGlobalVariableChecks(bool on) { config_.check_global_variables = on; }
  bool GlobalVariableChecks() const { return config_.check_global_variables; }

  const VariableCounters &Counters() const { return counters_; }

  void FailNonVolatileWritesFrom(uint64_t k) { fail_from_ = k; }
  void FailNonVolatileWrite(uint64_t k) { fail_at_ = k; }
  // Non-volatile writes numbered so far this boot (the ordinals the faults
  // count), failed ones included.
  uint64_t NonVolatileWriteAttempts() const { return nv_write_ordinal_; }
  void PowerLossAtNonVolatileWrite(uint64_t k, PowerLossPoint point = PowerLossPoint::BeforeWrite) {
    power_loss_at_ = k;
    power_loss_point_ = point;
  }

  // Decoded text for the trace line of a write (e.g. a load option); empty
  // text adds nothing.
  std::function<std::string(const VariableRecord &)> decoder;
  // What a write's JSON event shows as its data instead of the bytes in hex
  // (a variable that holds a host address); empty text keeps the hex.
  std::function<std::string(const VariableRecord &)> data_text;

  // The services, as the EFIAPI slots call them.
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size, VOID *data);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                         const VOID *data);
  EFI_STATUS GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage, UINT64 *remaining_storage,
                               UINT64 *maximum_variable);

 private:
  // Reads a caller's NUL-terminated name of at most `max_chars` characters;
  // false when no NUL comes within max_chars + 1 characters.
  static bool ReadName(const CHAR16 *name, size_t max_chars, std::u16string_view *out);
  // Numbers the non-volatile write and applies the injected faults: may
  // answer EFI_OUT_OF_RESOURCES, or end the boot. `apply` performs the write.
  EFI_STATUS NonVolatileWrite(bool deleting, const std::function<std::string()> &what,
                              const std::function<void()> &apply);
  void TraceWrite(const std::string &text, const nlohmann::json &data, const VariableRecord *written);

  VariableStore store_;
  VariablesConfig config_;
  VariableCounters counters_;
  uint64_t nv_write_ordinal_ = 0;
  uint64_t fail_from_ = 0;
  uint64_t fail_at_ = 0;
  uint64_t power_loss_at_ = 0;
  PowerLossPoint power_loss_point_ = PowerLossPoint::BeforeWrite;
};

// Scenario members "nv_store_size", "variables", "global_variable_checks"
// and "faults" (the latter also arms the pool's allocation failure).
void ConfigureNvStoreSize(const Node &description, Platform *platform, const BuildContext &context);
void ConfigureGlobalVariableChecks(const Node &description, Platform *platform, const BuildContext &context);
void ConfigureVariables(const Node &description, Platform *platform, const BuildContext &context);
void ConfigureFaults(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
