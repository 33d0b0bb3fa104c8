#include "hostsim/pi/pcd.h"

#include <cstring>

#include "hostsim/text/guid_names.h"
#include "hostsim/text/guid_text.h"
#include "hostsim/core/protocol_db.h"
#include "hostsim/text/text_encoding.h"

namespace hostsim {

namespace {

// The protocol members are plain function pointers with no instance argument, so the object is
// looked up again on each call. The platform that owns the called table must be the current one,
// or the call reaches another platform's tokens.
Pcd &Self() { return Platform::Current().Get<Pcd>(); }

// Gives the fixed byte width of a numeric type. Ptr answers 0 because such a token takes its size
// from the bytes given to DefinePtr() or SetPointer().
size_t TypeSize(PcdType type) {
  switch (type) {
    case PcdType::Uint8: return 1;
    case PcdType::Bool: return 1;
    case PcdType::Uint16: return 2;
    case PcdType::Uint32: return 4;
    case PcdType::Uint64: return 8;
    case PcdType::Ptr: return 0;
  }
  return 0;
}

// Picks the type for a token that is created by its first set. Boolean and 8-bit tokens are both
// one byte wide, so the flag is needed to tell them apart.
PcdType TypeOfWidth(size_t width, bool boolean) {
  if (boolean) return PcdType::Bool;
  switch (width) {
    case 1: return PcdType::Uint8;
    case 2: return PcdType::Uint16;
    case 4: return PcdType::Uint32;
    default: return PcdType::Uint64;
  }
}

// Writes the lowest byte first whatever the host's byte order, and drops bits above the width:
// 0x1234 gives 34 12 at width 2 and just 34 at width 1. The width must not exceed 8, since the
// shift has to stay below 64.
std::vector<uint8_t> LittleEndian(uint64_t value, size_t width) {
  std::vector<uint8_t> out(width);
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

// Reverses LittleEndian(). The limit of 8 matters for pointer tokens, which may be longer: their
// first eight bytes form the number. Width 0 gives 0.
uint64_t ReadLittleEndian(const uint8_t *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// ---- PCD_PROTOCOL entry points ----------------------------------------------
// The members of every width differ only in the value type, whose size is the
// token width; these two helpers carry them.
template <typename T>
T GetAs(const char *op, const EFI_GUID *g, bool ex, UINTN t) {
  // The cast loses nothing, because GetNumber() reads at most sizeof(T) bytes.
  return static_cast<T>(Self().GetNumber(op, g, ex, t, sizeof(T)));
}
template <typename T>
EFI_STATUS SetAs(const char *op, const EFI_GUID *g, bool ex, UINTN t, T v) {
  return Self().SetNumber(op, g, ex, t, sizeof(T), v, false);
}
// A nonzero byte of any value reads as TRUE, so a Boolean token that was set to 2 still answers
// TRUE.
BOOLEAN GetBoolAs(const char *op, const EFI_GUID *g, bool ex, UINTN t) {
  return Self().GetNumber(op, g, ex, t, 1) != 0 ? TRUE : FALSE;
}
// Uses width 1 like an 8-bit set. The last argument makes the trace show TRUE or FALSE and gives a
// token created here the Bool type.
EFI_STATUS SetBoolAs(const char *op, const EFI_GUID *g, bool ex, UINTN t, BOOLEAN v) {
  return Self().SetNumber(op, g, ex, t, 1, v, true);
}

VOID EFIAPI DynSetSku(UINTN SkuId) { Self().SetSku(SkuId); }
UINT8 EFIAPI DynGet8(UINTN t) { return GetAs<UINT8>("Get8", nullptr, false, t); }
UINT16 EFIAPI DynGet16(UINTN t) { return GetAs<UINT16>("Get16", nullptr, false, t); }
UINT32 EFIAPI DynGet32(UINTN t) { return GetAs<UINT32>("Get32", nullptr, false, t); }
UINT64 EFIAPI DynGet64(UINTN t) { return GetAs<UINT64>("Get64", nullptr, false, t); }
VOID *EFIAPI DynGetPtr(UINTN t) { return Self().GetPointer("GetPtr", nullptr, false, t); }
BOOLEAN EFIAPI DynGetBool(UINTN t) { return GetBoolAs("GetBool", nullptr, false, t); }
UINTN EFIAPI DynGetSize(UINTN t) { return Self().GetSize("GetSize", nullptr, false, t); }
UINT8 EFIAPI DynGet8Ex(const EFI_GUID *g, UINTN t) { return GetAs<UINT8>("Get8Ex", g, true, t); }
UINT16 EFIAPI DynGet16Ex(const EFI_GUID *g, UINTN t) { return GetAs<UINT16>("Get16Ex", g, true, t); }
UINT32 EFIAPI DynGet32Ex(const EFI_GUID *g, UINTN t) { return GetAs<UINT32>("Get32Ex", g, true, t); }
UINT64 EFIAPI DynGet64Ex(const EFI_GUID *g, UINTN t) { return GetAs<UINT64>("Get64Ex", g, true, t); }
VOID *EFIAPI DynGetPtrEx(const EFI_GUID *g, UINTN t) { return Self().GetPointer("GetPtrEx", g, true, t); }
BOOLEAN EFIAPI DynGetBoolEx(const EFI_GUID *g, UINTN t) { return GetBoolAs("GetBoolEx", g, true, t); }
UINTN EFIAPI DynGetSizeEx(const EFI_GUID *g, UINTN t) { return Self().GetSize("GetSizeEx", g, true, t); }
EFI_STATUS EFIAPI DynSet8(UINTN t, UINT8 v) { return SetAs<UINT8>("Set8", nullptr, false, t, v); }
EFI_STATUS EFIAPI DynSet16(UINTN t, UINT16 v) { return SetAs<UINT16>("Set16", nullptr, false, t, v); }
EFI_STATUS EFIAPI DynSet32(UINTN t, UINT32 v) { return SetAs<UINT32>("Set32", nullptr, false, t, v); }
EFI_STATUS EFIAPI DynSet64(UINTN t, UINT64 v) { return SetAs<UINT64>("Set64", nullptr, false, t, v); }
EFI_STATUS EFIAPI DynSetPtr(UINTN t, UINTN *size, VOID *buf) {
  return Self().SetPointer("SetPtr", nullptr, false, t, size, buf);
}
EFI_STATUS EFIAPI DynSetBool(UINTN t, BOOLEAN v) { return SetBoolAs("SetBool", nullptr, false, t, v); }
EFI_STATUS EFIAPI DynSet8Ex(const EFI_GUID *g, UINTN t, UINT8 v) { return SetAs<UINT8>("Set8Ex", g, true, t, v); }
EFI_STATUS EFIAPI DynSet16Ex(const EFI_GUID *g, UINTN t, UINT16 v) { return SetAs<UINT16>("Set16Ex", g, true, t, v); }
EFI_STATUS EFIAPI DynSet32Ex(const EFI_GUID *g, UINTN t, UINT32 v) { return SetAs<UINT32>("Set32Ex", g, true, t, v); }
EFI_STATUS EFIAPI DynSet64Ex(const EFI_GUID *g, UINTN t, UINT64 v) { return SetAs<UINT64>("Set64Ex", g, true, t, v); }
EFI_STATUS EFIAPI DynSetPtrEx(const EFI_GUID *g, UINTN t, UINTN *size, VOID *buf) {
  return Self().SetPointer("SetPtrEx", g, true, t, size, buf);
}
EFI_STATUS EFIAPI DynSetBoolEx(const EFI_GUID *g, UINTN t, BOOLEAN v) { return SetBoolAs("SetBoolEx", g, true, t, v); }
// A null space is accepted here and selects the dynamic token of that number.
EFI_STATUS EFIAPI DynCallbackOnSet(const EFI_GUID *g, UINTN t, PCD_PROTOCOL_CALLBACK fn) {
  return Self().CallbackOnSet(g, t, fn);
}
EFI_STATUS EFIAPI DynCancelCallback(const EFI_GUID *g, UINTN t, PCD_PROTOCOL_CALLBACK fn) {
  return Self().CancelCallback(g, t, fn);
}
EFI_STATUS EFIAPI DynGetNextToken(const EFI_GUID *g, UINTN *t) { return Self().GetNextToken(g, t); }
EFI_STATUS EFIAPI DynGetNextTokenSpace(const EFI_GUID **g) { return Self().GetNextTokenSpace(g); }

// ---- EFI_PCD_PROTOCOL entry points ------------------------------------------
// Every member takes the token space first; a null space is refused as in the
// ...Ex members above (the PI interface has no dynamic tokens).
UINT8 EFIAPI PiGet8(const EFI_GUID *g, UINTN t) { return GetAs<UINT8>("Get8", g, true, t); }
UINT16 EFIAPI PiGet16(const EFI_GUID *g, UINTN t) { return GetAs<UINT16>("Get16", g, true, t); }
UINT32 EFIAPI PiGet32(const EFI_GUID *g, UINTN t) { return GetAs<UINT32>("Get32", g, true, t); }
UINT64 EFIAPI PiGet64(const EFI_GUID *g, UINTN t) { return GetAs<UINT64>("Get64", g, true, t); }
VOID *EFIAPI PiGetPtr(const EFI_GUID *g, UINTN t) { return Self().GetPointer("GetPtr", g, true, t); }
BOOLEAN EFIAPI PiGetBool(const EFI_GUID *g, UINTN t) { return GetBoolAs("GetBool", g, true, t); }
UINTN EFIAPI PiGetSize(const EFI_GUID *g, UINTN t) { return Self().GetSize("GetSize", g, true, t); }
EFI_STATUS EFIAPI PiSet8(const EFI_GUID *g, UINTN t, UINT8 v) { return SetAs<UINT8>("Set8", g, true, t, v); }
EFI_STATUS EFIAPI PiSet16(const EFI_GUID *g, UINTN t, UINT16 v) { return SetAs<UINT16>("Set16", g, true, t, v); }
EFI_STATUS EFIAPI PiSet32(const EFI_GUID *g, UINTN t, UINT32 v) { return SetAs<UINT32>("Set32", g, true, t, v); }
EFI_STATUS EFIAPI PiSet64(const EFI_GUID *g, UINTN t, UINT64 v) { return SetAs<UINT64>("Set64", g, true, t, v); }
EFI_STATUS EFIAPI PiSetPtr(const EFI_GUID *g, UINTN t, UINTN *size, VOID *buf) {
  return Self().SetPointer("SetPtr", g, true, t, size, buf);
}
EFI_STATUS EFIAPI PiSetBool(const EFI_GUID *g, UINTN t, BOOLEAN v) { return SetBoolAs("SetBool", g, true, t, v); }
// The null check has to be made here, because Pcd::CallbackOnSet() takes a null space as a request
// for a dynamic token; without it the callback would be registered on a token this interface does
// not serve. Unlike a get or set with a null space, the refusal reports no defect.
EFI_STATUS EFIAPI PiCallbackOnSet(const EFI_GUID *g, UINTN t, EFI_PCD_PROTOCOL_CALLBACK fn) {
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  return Self().CallbackOnSet(g, t, fn);
}
EFI_STATUS EFIAPI PiCancelCallback(const EFI_GUID *g, UINTN t, EFI_PCD_PROTOCOL_CALLBACK fn) {
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  return Self().CancelCallback(g, t, fn);
}
// Without the null check the walk would run over the dynamic tokens instead of a token space.
EFI_STATUS EFIAPI PiGetNextToken(const EFI_GUID *g, UINTN *t) {
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  return Self().GetNextToken(g, t);
}

}  // namespace

// Sorts dynamic tokens before dynamic-ex ones, then by space, then by number, which keeps the
// tokens of one space next to each other as the GetNext walks need. Spaces compare by their bytes
// in memory, not by their text: on a little-endian host a GUID starting 00000100 sorts before one
// starting 00000001.
bool Pcd::Key::operator<(const Key &other) const {
  if (ex != other.ex) return ex < other.ex;
  int c = std::memcmp(&space, &other.space, sizeof space);
  if (c != 0) return c < 0;
  return token < other.token;
}

// Fills both tables completely before Start() hands out their addresses. A member added to either
// protocol structure needs its entry here, as the tables start zeroed and an unset member would be
// a null function pointer.
Pcd::Pcd(Platform &platform) : Component(platform) {
  dynamic_.SetSku = &DynSetSku;
  dynamic_.Get8 = &DynGet8;
  dynamic_.Get16 = &DynGet16;
  dynamic_.Get32 = &DynGet32;
  dynamic_.Get64 = &DynGet64;
  dynamic_.GetPtr = &DynGetPtr;
  dynamic_.GetBool = &DynGetBool;
  dynamic_.GetSize = &DynGetSize;
  dynamic_.Get8Ex = &DynGet8Ex;
  dynamic_.Get16Ex = &DynGet16Ex;
  dynamic_.Get32Ex = &DynGet32Ex;
  dynamic_.Get64Ex = &DynGet64Ex;
  dynamic_.GetPtrEx = &DynGetPtrEx;
  dynamic_.GetBoolEx = &DynGetBoolEx;
  dynamic_.GetSizeEx = &DynGetSizeEx;
  dynamic_.Set8 = &DynSet8;
  dynamic_.Set16 = &DynSet16;
  dynamic_.Set32 = &DynSet32;
  dynamic_.Set64 = &DynSet64;
  dynamic_.SetPtr = &DynSetPtr;
  dynamic_.SetBool = &DynSetBool;
  dynamic_.Set8Ex = &DynSet8Ex;
  dynamic_.Set16Ex = &DynSet16Ex;
  dynamic_.Set32Ex = &DynSet32Ex;
  dynamic_.Set64Ex = &DynSet64Ex;
  dynamic_.SetPtrEx = &DynSetPtrEx;
  dynamic_.SetBoolEx = &DynSetBoolEx;
  dynamic_.CallbackOnSet = &DynCallbackOnSet;
  dynamic_.CancelCallback = &DynCancelCallback;
  dynamic_.GetNextToken = &DynGetNextToken;
  dynamic_.GetNextTokenSpace = &DynGetNextTokenSpace;

  RegisterGuidName(gPcdProtocolGuid, "Pcd");
  RegisterGuidName(gEfiPcdProtocolGuid, "EfiPcd");

  pi_.SetSku = &DynSetSku;
  pi_.Get8 = &PiGet8;
  pi_.Get16 = &PiGet16;
  pi_.Get32 = &PiGet32;
  pi_.Get64 = &PiGet64;
  pi_.GetPtr = &PiGetPtr;
  pi_.GetBool = &PiGetBool;
  pi_.GetSize = &PiGetSize;
  pi_.Set8 = &PiSet8;
  pi_.Set16 = &PiSet16;
  pi_.Set32 = &PiSet32;
  pi_.Set64 = &PiSet64;
  pi_.SetPtr = &PiSetPtr;
  pi_.SetBool = &PiSetBool;
  pi_.CallbackOnSet = &PiCallbackOnSet;
  pi_.CancelCallback = &PiCancelCallback;
  pi_.GetNextToken = &PiGetNextToken;
  // Shared with the other table: a walk over spaces visits dynamic-ex keys, which are the same for
  // both protocols.
  pi_.GetNextTokenSpace = &DynGetNextTokenSpace;
}

void Pcd::Start() {
  InstallAndLabel(platform_, &handle_, {{&gPcdProtocolGuid, &dynamic_}, {&gEfiPcdProtocolGuid, &pi_}}, "PCD",
                  "PCD protocols");
}

// Leaves the space zeroed for a dynamic token, even if a GUID is passed. All dynamic keys then
// agree in that field, and the comparison comes down to the token number.
Pcd::Key Pcd::MakeKey(const EFI_GUID *space, bool ex, UINTN token) {
  Key key{ex, {}, token};
  if (ex && space != nullptr) key.space = *space;
  return key;
}

// Creates a token or replaces it whole. Replacing swaps in new storage, so an address handed out
// earlier by GetPointer() no longer belongs to the token; the set paths therefore call this just
// for new keys and write existing tokens in place.
void Pcd::Put(const Key &key, PcdType type, std::vector<uint8_t> bytes, size_t max_size) {
  // The current size must be read here, before the next line moves the bytes away.
  Token t{type, {}, bytes.size()};
  t.storage = std::move(bytes);
  // Reserves the maximum at once, filled with zeros: three bytes with a maximum of 8 give size 3
  // and eight bytes of storage. A maximum below the given length is ignored, and the length
  // becomes the maximum.
  if (t.storage.size() < max_size) t.storage.resize(max_size, 0);
  tokens_[key] = std::move(t);
}

// Stores just the bytes the type holds, so Uint8 with 0x1234 keeps 0x34. Unlike a protocol set,
// this writes no trace, runs no callbacks and leaves the set count alone.
void Pcd::Define(UINTN token, PcdType type, uint64_t value) {
  Put(MakeKey(nullptr, false, token), type, LittleEndian(value, TypeSize(type)), TypeSize(type));
}
void Pcd::DefineEx(const EFI_GUID &space, UINTN token, PcdType type, uint64_t value) {
  Put(MakeKey(&space, true, token), type, LittleEndian(value, TypeSize(type)), TypeSize(type));
}
void Pcd::DefinePtr(UINTN token, std::vector<uint8_t> value, size_t max_size) {
  Put(MakeKey(nullptr, false, token), PcdType::Ptr, std::move(value), max_size);
}
void Pcd::DefinePtrEx(const EFI_GUID &space, UINTN token, std::vector<uint8_t> value, size_t max_size) {
  Put(MakeKey(&space, true, token), PcdType::Ptr, std::move(value), max_size);
}

// The returned address stays usable while other tokens are added, because map nodes do not move.
const Pcd::Token *Pcd::Lookup(const Key &key) const {
  auto it = tokens_.find(key);
  return it == tokens_.end() ? nullptr : &it->second;
}

// Reads without a width to compare, so inspection reports no defect. A pointer token gives the
// number formed by its first bytes, eight at most.
std::optional<uint64_t> Pcd::Value(UINTN token) const {
  const Token *t = Lookup(MakeKey(nullptr, false, token));
  if (t == nullptr) return std::nullopt;
  return ReadLittleEndian(t->storage.data(), t->size);
}
std::optional<uint64_t> Pcd::ValueEx(const EFI_GUID &space, UINTN token) const {
  const Token *t = Lookup(MakeKey(&space, true, token));
  if (t == nullptr) return std::nullopt;
  return ReadLittleEndian(t->storage.data(), t->size);
}
// Copies up to the current size, which leaves out the reserved bytes between it and the maximum.
std::optional<std::vector<uint8_t>> Pcd::Bytes(UINTN token) const {
  const Token *t = Lookup(MakeKey(nullptr, false, token));
  if (t == nullptr) return std::nullopt;
  return std::vector<uint8_t>(t->storage.begin(), t->storage.begin() + static_cast<long>(t->size));
}
std::optional<std::vector<uint8_t>> Pcd::BytesEx(const EFI_GUID &space, UINTN token) const {
  const Token *t = Lookup(MakeKey(&space, true, token));
  if (t == nullptr) return std::nullopt;
  return std::vector<uint8_t>(t->storage.begin(), t->storage.begin() + static_cast<long>(t->size));
}

// Dynamic tokens print in decimal, dynamic-ex ones as the space GUID and a hexadecimal number, so
// the two kinds can be told apart in traces and defects.
std::string Pcd::KeyText(const Key &key) const {
  if (!key.ex) return std::to_string(key.token);
  return GuidToText(key.space) + ":" + HexNumber(key.token);
}

// Runs before a key is built or looked up in the gets and sets; each caller turns false into its
// own failure answer. The space is tested first, so a null space together with token 0 gives one
// defect, for the space.
bool Pcd::CheckKey(const char *op, const EFI_GUID *space, bool ex, UINTN token) {
  if (ex && space == nullptr) {
    platform_.ReportDefect(DefectKind::InvalidArgument, std::string("PCD ") + op + " with a null token space GUID");
    return false;
  }
  if (token == PCD_INVALID_TOKEN_NUMBER) {
    platform_.ReportDefect(DefectKind::InvalidArgument, std::string("PCD ") + op + " of token number 0");
    return false;
  }
  return true;
}

uint64_t Pcd::GetNumber(const char *op, const EFI_GUID *space, bool ex, UINTN token, size_t width) {
  if (!CheckKey(op, space, ex, token)) return 0;
  Key key = MakeKey(space, ex, token);
  const Token *t = Lookup(key);
  const uint64_t value = t == nullptr ? 0 : ReadLittleEndian(t->storage.data(), width < t->size ? width : t->size);
  if (Trace &trace = platform_.GetTrace(); trace.Records("pcd-read")) {
    nlohmann::json json = {{"op", op}, {"token", key.token}, {"value", value}, {"set", t != nullptr}};
    if (ex) json["space"] = GuidToText(key.space);
    trace.Add("pcd-read", std::string(op) + " " + KeyText(key) + " -> " + (t == nullptr ? "0 (not set)" : HexNumber(value)),
              std::move(json));
  }
  if (t != nullptr && t->size != width) {
    platform_.ReportDefect(DefectKind::InvalidArgument, std::string("PCD ") + op + " of token " + KeyText(key) +
                                                            ", which has " + std::to_string(t->size) + " bytes");
  }
  return value;
}

// Hands out the live storage, not a copy, for numeric tokens too. A write through the pointer
// changes the token without a trace line or callback. A pointer token whose current size is 0
// still gives an address if its maximum is above 0.
VOID *Pcd::GetPointer(const char *op, const EFI_GUID *space, bool ex, UINTN token) {
  if (!CheckKey(op, space, ex, token)) return nullptr;
  auto it = tokens_.find(MakeKey(space, ex, token));
  if (it == tokens_.end() || it->second.storage.empty()) return nullptr;
  return it->second.storage.data();
}

UINTN Pcd::GetSize(const char *op, const EFI_GUID *space, bool ex, UINTN token) {
  if (!CheckKey(op, space, ex, token)) return 0;
  const Token *t = Lookup(MakeKey(space, ex, token));
  return t == nullptr ? 0 : t->size;
}

// Called at the end of each successful set, once the new bytes are stored. The count rises first,
// so callbacks already see it. A callback may set tokens itself; that nested set runs its own
// callbacks before this loop continues.
void Pcd::AfterSet(const Key &key, Token &token) {
  ++set_count_;
  // A callback may register or cancel callbacks; walk a copy.
  std::vector<Callback> callbacks = callbacks_;
  // Because of the copy, a callback cancelled during this round still runs in it, and one
  // registered during it waits for the next set.
  for (const Callback &cb : callbacks) {
    if (cb.key.ex != key.ex || cb.key.token != key.token) continue;
    if (key.ex && std::memcmp(&cb.key.space, &key.space, sizeof key.space) != 0) continue;
    // The key passed in is a local of the setter. The map's own copy gives the callback a GUID
    // address that outlives the call.
    auto it = tokens_.find(key);
    cb.fn(key.ex ? &it->first.space : nullptr, key.token, token.storage.data(), token.size);
  }
}

// Creates the token if it is undefined, otherwise overwrites it in place when the width matches.
// Both paths meet at the trace and AfterSet(). Token number 0 or a null space is a defect, while a
// width mismatch is just traced.
EFI_STATUS Pcd::SetNumber(const char *op, const EFI_GUID *space, bool ex, UINTN token, size_t width, uint64_t value,
                          bool boolean) {
  if (!CheckKey(op, space, ex, token)) return EFI_INVALID_PARAMETER;
  Key key = MakeKey(space, ex, token);
  std::string shown = boolean ? (value != 0 ? "TRUE" : "FALSE") : HexNumber(value);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) {
    Put(key, TypeOfWidth(width, boolean), LittleEndian(value, width), width);
    it = tokens_.find(key);
  } else if (it->second.type == PcdType::Ptr || it->second.size != width) {
    // Pointer tokens are refused even when their current size equals the width. An 8-bit set of a
    // Boolean token passes, as both are one byte, and the token keeps its type.
    platform_.GetTrace().Add("pcd", std::string(op) + " " + KeyText(key) + " = " + shown + ": EFI_INVALID_PARAMETER (token has " +
                                        std::to_string(it->second.size) + " bytes)",
                             {{"op", op}, {"token", key.token}, {"status", "EFI_INVALID_PARAMETER"}});
    return EFI_INVALID_PARAMETER;
  } else {
    // Overwrites the existing storage instead of calling Put(), so pointers from GetPointer() stay
    // valid and show the new value.
    std::vector<uint8_t> bytes = LittleEndian(value, width);
    std::memcpy(it->second.storage.data(), bytes.data(), width);
  }
  nlohmann::json json = {{"op", op}, {"token", key.token}, {"value", value}};
  if (ex) json["space"] = GuidToText(key.space);
  // Traced before the callbacks run, so sets made inside a callback appear after the set that
  // caused them.
  platform_.GetTrace().Add("pcd", std::string(op) + " " + KeyText(key) + " = " + shown, std::move(json));
  AfterSet(key, it->second);
  return EFI_SUCCESS;
}

// Copies a buffer into a token of any type. On an existing pointer token the length may vary up to
// the maximum; on a numeric token it must equal the size exactly.
EFI_STATUS Pcd::SetPointer(const char *op, const EFI_GUID *space, bool ex, UINTN token, UINTN *size, VOID *buffer) {
  if (!CheckKey(op, space, ex, token)) return EFI_INVALID_PARAMETER;
  // A null buffer is accepted with length 0, which empties a pointer token. The size pointer is
  // tested first because the second test reads through it.
  if (size == nullptr || (buffer == nullptr && *size != 0)) {
    platform_.ReportDefect(DefectKind::InvalidArgument, std::string("PCD ") + op + " with a null size or buffer");
    return EFI_INVALID_PARAMETER;
  }
  Key key = MakeKey(space, ex, token);
  auto it = tokens_.find(key);
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  if (it == tokens_.end()) {
    // The first length becomes the lasting maximum: after a first set of 16 bytes, one of 20 is
    // refused and *size comes back as 16.
    Put(key, PcdType::Ptr, std::vector<uint8_t>(bytes, bytes + *size), *size);
    it = tokens_.find(key);
  } else {
    Token &t = it->second;
    // For a pointer token the limit is its storage, not its current size, so a token that shrank
    // can grow again.
    const size_t limit = t.type == PcdType::Ptr ? t.storage.size() : t.size;
    const bool fits = t.type == PcdType::Ptr ? *size <= limit : *size == limit;
    if (!fits) {
      platform_.GetTrace().Add("pcd", std::string(op) + " " + KeyText(key) + " " + std::to_string(*size) +
                                          " bytes: EFI_INVALID_PARAMETER (at most " + std::to_string(limit) + ")",
                               {{"op", op}, {"token", key.token}, {"status", "EFI_INVALID_PARAMETER"}});
      if (t.type == PcdType::Ptr) *size = limit;
      return EFI_INVALID_PARAMETER;
    }
    if (*size != 0) std::memcpy(t.storage.data(), bytes, *size);
    // Only the current size changes; the storage keeps its length and address.
    t.size = *size;
  }
  nlohmann::json json = {{"op", op}, {"token", key.token}, {"size", *size}};
  if (ex) json["space"] = GuidToText(key.space);
  platform_.GetTrace().Add("pcd", std::string(op) + " " + KeyText(key) + " = " + std::to_string(*size) + " bytes",
                           std::move(json));
  AfterSet(key, it->second);
  return EFI_SUCCESS;
}

// The token need not exist yet. Registering the same function twice makes it run twice per set, in
// order of registration.
EFI_STATUS Pcd::CallbackOnSet(const EFI_GUID *space, UINTN token, PCD_PROTOCOL_CALLBACK fn) {
  if (fn == nullptr || token == PCD_INVALID_TOKEN_NUMBER) return EFI_INVALID_PARAMETER;
  callbacks_.push_back(Callback{MakeKey(space, space != nullptr, token), fn});
  return EFI_SUCCESS;
}

// Removes the first matching registration, so one made twice needs two cancels. A null function
// matches nothing, since CallbackOnSet() refuses it, and ends in EFI_INVALID_PARAMETER.
EFI_STATUS Pcd::CancelCallback(const EFI_GUID *space, UINTN token, PCD_PROTOCOL_CALLBACK fn) {
  Key key = MakeKey(space, space != nullptr, token);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->fn != fn || it->key.ex != key.ex || it->key.token != token) continue;
    if (key.ex && std::memcmp(&it->key.space, &key.space, sizeof key.space) != 0) continue;
    callbacks_.erase(it);
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

// With tokens 3 and 7 in the space, a start of 0 gives 3, then 7, then 0. A null space walks the
// dynamic tokens.
EFI_STATUS Pcd::GetNextToken(const EFI_GUID *space, UINTN *token) {
  if (token == nullptr) return EFI_INVALID_PARAMETER;
  const bool ex = space != nullptr;
  Key first = MakeKey(space, ex, 0);
  // Number 0 sorts lowest within a space, so this lands on the first token of the space, or on a
  // later space or the end if it has none; the next test tells these apart.
  auto it = tokens_.lower_bound(first);
  auto in_space = [&](const Key &k) {
    return k.ex == ex && (!ex || std::memcmp(&k.space, space, sizeof *space) == 0);
  };
  if (it == tokens_.end() || !in_space(it->first)) return EFI_NOT_FOUND;
  if (*token != PCD_INVALID_TOKEN_NUMBER) {
    auto cur = tokens_.find(MakeKey(space, ex, *token));
    // The given token must exist; the walk does not resume at the next higher number.
    if (cur == tokens_.end()) return EFI_NOT_FOUND;
    it = std::next(cur);
    *token = (it != tokens_.end() && in_space(it->first)) ? it->first.token : PCD_INVALID_TOKEN_NUMBER;
    return EFI_SUCCESS;
  }
  *token = it->first.token;
  return EFI_SUCCESS;
}

EFI_STATUS Pcd::GetNextTokenSpace(const EFI_GUID **space) {
  if (space == nullptr) return EFI_INVALID_PARAMETER;
  // Dynamic-ex keys sort last, so the walk from here to the end of the map meets no dynamic
  // tokens.
  auto it = tokens_.lower_bound(Key{true, {}, 0});
  if (*space == nullptr) {
    if (it == tokens_.end()) return EFI_NOT_FOUND;
    *space = &it->first.space;
    return EFI_SUCCESS;
  }
  // The caller's GUID is compared by value, so it may be its own copy and not the address returned
  // earlier.
  const EFI_GUID current = **space;
  bool found = false;
  // Skips the smaller spaces and every token of the current one, and stops at the first greater
  // space. With two tokens in space A and one in B, starting at A passes two entries and stops at
  // B; starting at B runs to the end and gives null.
  for (; it != tokens_.end(); ++it) {
    int c = std::memcmp(&it->first.space, &current, sizeof current);
    if (c == 0) found = true;
    if (c > 0) break;
  }
  if (!found) return EFI_NOT_FOUND;
  *space = it == tokens_.end() ? nullptr : &it->first.space;
  return EFI_SUCCESS;
}

// Stores and traces the number. Keys hold no SKU, so token values are the same whatever is set
// here.
void Pcd::SetSku(UINTN sku) {
  sku_ = sku;
  platform_.GetTrace().Add("pcd", "SetSku " + std::to_string(sku), {{"op", "SetSku"}, {"sku", sku}});
}

// ---- Scenario configuration ------------------------------------------------------

void ConfigurePcd(const Node &n, Platform *p, const BuildContext &) {
  // A null platform means a check of the description alone: each entry is fully validated, then
  // skipped before anything is defined. If two entries name the same token, the later one replaces
  // the earlier.
  for (const Node &t : n.Items()) {
    t.OnlyKeys({"token", "value", "type", "space"});
    UINTN token = t.At("token").Unsigned();
    // The value carries the token's type: a Boolean token is given as true
    // or false, a numeric one with its declared size ("type"), never a size
    // guessed from the number.
    Node value = t.At("value");
    const bool boolean = value.Json().is_boolean();
    if (!boolean && !t.Has("type"))
      value.Fail("a numeric token gives its type (\"type\": u8, u16, u32 or u64); a Boolean token is true or false");
    std::string type = t.String("type", "bool");
    // Set in each accepted branch below; the last branch relies on Fail() not returning.
    PcdType kind;
    uint64_t max;
    if (type == "bool") kind = PcdType::Bool, max = 1;
    else if (type == "u8") kind = PcdType::Uint8, max = 0xFF;
    else if (type == "u16") kind = PcdType::Uint16, max = 0xFFFF;
    else if (type == "u32") kind = PcdType::Uint32, max = 0xFFFFFFFFu;
    else if (type == "u64") kind = PcdType::Uint64, max = UINT64_MAX;
    else t.At("type").Fail("type is bool, u8, u16, u32 or u64");
    if (boolean != (kind == PcdType::Bool))
      value.Fail(boolean ? "a " + type + " token holds a number, not true or false"
                         : std::string("a Boolean token is true or false"));
    // The bound comes from the declared type, so 255 is the largest value for u8, and the
    // narrowing in Define() loses nothing.
    uint64_t v = boolean ? (value.Bool() ? 1 : 0) : value.Unsigned(max);
    std::optional<EFI_GUID> space;
    if (auto s = t.Get("space")) space = s->Guid();
    if (!p) continue;
    if (space) p->Get<Pcd>().DefineEx(*space, token, kind, v);
    else p->Get<Pcd>().Define(token, kind, v);
  }
}

}  // namespace hostsim
