// The PCD protocols over one token store: PCD_PROTOCOL (gPcdProtocolGuid) and
// the PI EFI_PCD_PROTOCOL (gEfiPcdProtocolGuid), both installed on one handle.
//
// Dynamic tokens are kept by number; dynamic-ex tokens by (token space GUID,
// number). PCD_PROTOCOL's plain members serve the dynamic tokens, its ...Ex
// members and every member of EFI_PCD_PROTOCOL the dynamic-ex tokens.
//
// Rules, as a PCD database driver has them:
//   - A token no one defined or set answers 0, FALSE, NULL and size 0.
//   - A token has a size (1 for 8-bit and Boolean, 2, 4, 8; a pointer token
//     its current size up to its maximum). A numeric set of another size
//     answers EFI_INVALID_PARAMETER and changes nothing; a numeric get of
//     another size is a defect (the caller's declaration of the token
//     disagrees with the platform's) and answers the token's low bytes.
//   - The first set of an undefined token defines it with the set's size.
//   - SetPtr copies *SizeOfBuffer bytes; more than the token's maximum gives
//     EFI_INVALID_PARAMETER with *SizeOfBuffer set to the maximum.
//   - Token number 0 and a null token space GUID for an ...Ex member are
//     caller faults: a defect, and 0 / EFI_INVALID_PARAMETER.
//   - CallbackOnSet functions run after every successful set of their token.
//   - GetNextToken and GetNextTokenSpace walk in ascending order; after the
//     last they give 0 / NULL with EFI_SUCCESS, and EFI_NOT_FOUND for a
//     starting point that is not a token (space).
//
// Trace: category "pcd", one line per set, e.g. "SetBool 337 = TRUE" or
// "SetBool 3D91B1E8-...:0x20000022 = TRUE", with the status when it failed.
#ifndef AMTBOOT_HOSTSIM_PI_PCD_H
#define AMTBOOT_HOSTSIM_PI_PCD_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/core/platform.h"
#include "platform/pi/pcd.h"

namespace hostsim {

enum class PcdType { Uint8, Uint16, Uint32, Uint64, Bool, Ptr };

class Pcd : public Component {
 public:
  explicit Pcd(Platform &platform);
  void Start() override;

  // Set-up (tests, scenarios): define a token with its type and value.
  void Define(UINTN token, PcdType type, uint64_t value);
  void DefineEx(const EFI_GUID &space, UINTN token, PcdType type, uint64_t value);
  void DefinePtr(UINTN token, std::vector<uint8_t> value, size_t max_size);
  void DefinePtrEx(const EFI_GUID &space, UINTN token, std::vector<uint8_t> value, size_t max_size);

  // Inspection: the value as the protocols would answer it (nullopt when the
  // token is undefined), and the bytes of any token.
  std::optional<uint64_t> Value(UINTN token) const;
  std::optional<uint64_t> ValueEx(const EFI_GUID &space, UINTN token) const;
  std::optional<std::vector<uint8_t>> Bytes(UINTN token) const;
  std::optional<std::vector<uint8_t>> BytesEx(const EFI_GUID &space, UINTN token) const;
  // Successful sets so far, over both protocols.
  uint64_t SetCount() const { return set_count_; }
  UINTN Sku() const { return sku_; }

  PCD_PROTOCOL *Dynamic() { return &dynamic_; }
  EFI_PCD_PROTOCOL *DynamicEx() { return &pi_; }
  EFI_HANDLE Handle() const { return handle_; }

  // The protocols' work; public for the EFIAPI entry points.
  struct Key {
    bool ex;
    EFI_GUID space;
    UINTN token;
    bool operator<(const Key &other) const;
  };
  uint64_t GetNumber(const char *op, const EFI_GUID *space, bool ex, UINTN token, size_t width);
  EFI_STATUS SetNumber(const char *op, const EFI_GUID *space, bool ex, UINTN token, size_t width, uint64_t value,
                       bool boolean);
  VOID *GetPointer(const char *op, const EFI_GUID *space, bool ex, UINTN token);
  UINTN GetSize(const char *op, const EFI_GUID *space, bool ex, UINTN token);
  EFI_STATUS SetPointer(const char *op, const EFI_GUID *space, bool ex, UINTN token, UINTN *size, VOID *buffer);
  EFI_STATUS CallbackOnSet(const EFI_GUID *space, UINTN token, PCD_PROTOCOL_CALLBACK fn);
  EFI_STATUS CancelCallback(const EFI_GUID *space, UINTN token, PCD_PROTOCOL_CALLBACK fn);
  EFI_STATUS GetNextToken(const EFI_GUID *space, UINTN *token);
  EFI_STATUS GetNextTokenSpace(const EFI_GUID **space);
  void SetSku(UINTN sku);

 private:
  struct Token {
    PcdType type;
    std::vector<uint8_t> storage;  // sized to the maximum once; GetPtr hands out its address
    size_t size;                   // current size
  };
  struct Callback {
    Key key;
    PCD_PROTOCOL_CALLBACK fn;
  };

  bool CheckKey(const char *op, const EFI_GUID *space, bool ex, UINTN token);
  static Key MakeKey(const EFI_GUID *space, bool ex, UINTN token);
  void Put(const Key &key, PcdType type, std::vector<uint8_t> bytes, size_t max_size);
  const Token *Lookup(const Key &key) const;
  std::string KeyText(const Key &key) const;
  void AfterSet(const Key &key, Token &token);

  PCD_PROTOCOL dynamic_{};
  EFI_PCD_PROTOCOL pi_{};
  EFI_HANDLE handle_ = nullptr;
  std::map<Key, Token> tokens_;
  std::vector<Callback> callbacks_;
  uint64_t set_count_ = 0;
  UINTN sku_ = 0;
};

// Scenario member "pcd": the tokens defined.
void ConfigurePcd(const Node &description, Platform *platform, const BuildContext &context);

}  // namespace hostsim

#endif
