// The PCD protocols, called through slot positions as the driver calls them.
#include <cstring>
#include <vector>

#include "tests/common/platform_fixture.h"
#include "hostsim/pi/pcd.h"

namespace host_test {
namespace {

using hostsim::Pcd;
using hostsim::PcdType;

// Drives one PCD database through the two protocol tables that publish it: one addresses tokens by
// number, the other by a token space GUID and a number. SetUp adds the component, defines two
// numbered tokens, starts the platform and only then locates both interfaces. The tests call
// members by slot position or by name and compare the results with the component's own view, which
// tells an undefined token from one that is zero. The platform's trace and defect counts show
// which misuse is recorded and which is only answered with a status.
inline constexpr EFI_GUID kSpace =
    EFI_GUID_INIT(0x3D91B1E8, 0xAE2D, 0x4EB9, 0x89, 0xAE, 0x26, 0x89, 0x56, 0x66, 0x45, 0xD1);

// The driver's view: an interface located by GUID, a table of pointers.
typedef BOOLEAN(EFIAPI *GetBoolByNumber)(UINTN);
typedef EFI_STATUS(EFIAPI *SetBoolByNumber)(UINTN, BOOLEAN);
// In this table the token space comes first, so its getter in slot 6 has another signature than
// the getter in slot 6 of the numbered table.
typedef BOOLEAN(EFIAPI *GetBoolBySpace)(const EFI_GUID *, UINTN);
typedef EFI_STATUS(EFIAPI *SetBoolBySpace)(const EFI_GUID *, UINTN, BOOLEAN);

class PcdTest : public PlatformTest {
 protected:
  void SetUp() override {
    // The component must be added before StartComponents, since the protocols can be located only
    // once it has started.
    pcd = &platform.Add<Pcd>();
    pcd->Define(19, PcdType::Bool, 1);
    pcd->Define(5, PcdType::Uint16, 0x1234);
    platform.StartComponents();
    ASSERT_EQ(bs->LocateProtocol(&gPcdProtocolGuid, nullptr, &dynamic), EFI_SUCCESS);
    ASSERT_EQ(bs->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &pi), EFI_SUCCESS);
  }
  // Reads the pointer at a zero-based position in the interface, so slot 6 is the seventh pointer.
  // Nothing checks F against the member found there: a wrong pairing of type and slot calls it
  // with the wrong arguments.
  template <class F>
  F Slot(void *interface, int slot) {
    return reinterpret_cast<F>(static_cast<void **>(interface)[slot]);
  }

  // Borrowed: Add returns a reference to the component, and the fixture never deletes it.
  Pcd *pcd = nullptr;
  void *dynamic = nullptr;
  void *pi = nullptr;
};

TEST_F(PcdTest, DynamicBooleanThroughSlotsSixAndTwenty) {
  auto get = Slot<GetBoolByNumber>(dynamic, 6);
  auto set = Slot<SetBoolByNumber>(dynamic, 20);
  EXPECT_EQ(get(337), FALSE);  // never set: FALSE
  EXPECT_EQ(get(19), TRUE);    // defined by the platform
  // The read above did not create the token: the caller got FALSE, yet the database still has no
  // value for it.
  EXPECT_EQ(pcd->Value(337), std::nullopt);
  EXPECT_EQ(set(337, TRUE), EFI_SUCCESS);
  EXPECT_EQ(get(337), TRUE);
  EXPECT_EQ(pcd->Value(337), 1u);
  EXPECT_EQ(TraceCount("pcd", "SetBool 337 = TRUE"), 1u);
  // Setting FALSE does create the token, so its value becomes 0 instead of staying absent.
  EXPECT_EQ(set(338, FALSE), EFI_SUCCESS);
  EXPECT_EQ(pcd->Value(338), 0u);
  // The two sets made through the protocol count; the two definitions made in SetUp do not.
  EXPECT_EQ(pcd->SetCount(), 2u);
}

TEST_F(PcdTest, DynamicExBooleanThroughSlotsSixAndThirteen) {
  auto get = Slot<GetBoolBySpace>(pi, 6);
  auto set = Slot<SetBoolBySpace>(pi, 13);
  EXPECT_EQ(get(&kSpace, 0x20000022), FALSE);
  EXPECT_EQ(set(&kSpace, 0x20000022, TRUE), EFI_SUCCESS);
  EXPECT_EQ(get(&kSpace, 0x20000022), TRUE);
  EXPECT_EQ(pcd->ValueEx(kSpace, 0x20000022), 1u);
  // Another space, and the dynamic token of the same number, are other tokens.
  EXPECT_EQ(get(&kGuidA, 0x20000022), FALSE);
  EXPECT_EQ(Slot<GetBoolByNumber>(dynamic, 6)(0x20000022), FALSE);
  // PCD_PROTOCOL's Ex members serve the same dynamic-ex tokens.
  auto *p = static_cast<PCD_PROTOCOL *>(dynamic);
  EXPECT_EQ(p->GetBoolEx(&kSpace, 0x20000022), TRUE);
  EXPECT_EQ(p->SetBoolEx(&kSpace, 0x20000022, FALSE), EFI_SUCCESS);
  EXPECT_EQ(get(&kSpace, 0x20000022), FALSE);
}

TEST_F(PcdTest, NumericSetOfAnotherSizeIsRefusedAndChangesNothing) {
  auto *p = static_cast<PCD_PROTOCOL *>(dynamic);
  // Token 5 is two bytes wide, so the one-byte and four-byte setters are refused, even though 0x99
  // would fit.
  EXPECT_EQ(p->Set8(5, 0x99), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->SetBool(5, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Set32(5, 0x99), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Get16(5), 0x1234);
  EXPECT_EQ(p->GetSize(5), 2u);
  EXPECT_EQ(p->Set16(5, 0xBEEF), EFI_SUCCESS);
  EXPECT_EQ(p->Get16(5), 0xBEEF);
  // Only the matching Set16 is counted, not the three refused calls.
  EXPECT_EQ(pcd->SetCount(), 1u);
  // A refused set is no defect, because the caller learns of it from the status. A getter has no
  // status to return, so there a wrong size is recorded instead.
  EXPECT_TRUE(platform.Defects().empty());
}

TEST_F(PcdTest, GetOfAnotherSizeIsADefect) {
  auto *p = static_cast<PCD_PROTOCOL *>(dynamic);
  // The value is cut to the width asked for, 0x1234 to 0x34, and the mismatch is recorded as a
  // defect.
  EXPECT_EQ(p->Get8(5), 0x34);  // the low byte
  EXPECT_EQ(DefectCount(hostsim::DefectKind::InvalidArgument), 1u);
  EXPECT_EQ(p->Get64(7), 0u);   // undefined: no size to disagree with
  EXPECT_EQ(DefectCount(hostsim::DefectKind::InvalidArgument), 1u);
  EXPECT_EQ(p->GetBool(0), FALSE);  // token 0 is never a token
  EXPECT_EQ(DefectCount(hostsim::DefectKind::InvalidArgument), 2u);
  // The Ex getter needs a token space, so a null one is a further defect and reads as FALSE.
  EXPECT_EQ(p->GetBoolEx(nullptr, 5), FALSE);
  EXPECT_EQ(DefectCount(hostsim::DefectKind::InvalidArgument), 3u);
}

TEST_F(PcdTest, PointerTokenKeepsItsMaximum) {
  // Three bytes are in use and four are the maximum. GetSize reports the first number, and SetPtr
  // is limited by the second.
  pcd->DefinePtrEx(kSpace, 9, {1, 2, 3}, 4);
  auto *p = static_cast<EFI_PCD_PROTOCOL *>(pi);
  EXPECT_EQ(p->GetSize(&kSpace, 9), 3u);
  const auto *before = static_cast<const uint8_t *>(p->GetPtr(&kSpace, 9));
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before[2], 3);
  uint8_t big[5] = {9, 9, 9, 9, 9};
  // The size is both input and output: the refused call replaces the 5 passed in with the maximum,
  // 4, so it must be set again before the next call.
  UINTN size = sizeof big;
  EXPECT_EQ(p->SetPtr(&kSpace, 9, &size, big), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(pcd->BytesEx(kSpace, 9), (std::vector<uint8_t>{1, 2, 3}));
  uint8_t fits[4] = {7, 6, 5, 4};
  size = sizeof fits;
  EXPECT_EQ(p->SetPtr(&kSpace, 9, &size, fits), EFI_SUCCESS);
  // A caller may keep the pointer from GetPtr across a set, even when the value grows from three
  // bytes to four.
  EXPECT_EQ(p->GetPtr(&kSpace, 9), before);  // the storage does not move
  EXPECT_EQ(pcd->BytesEx(kSpace, 9), (std::vector<uint8_t>{7, 6, 5, 4}));
  EXPECT_EQ(p->GetPtr(&kSpace, 10), nullptr);
}

// The callback is a plain function with no context argument, so what it saw has to be kept in
// globals. A test resets the token before relying on it.
UINTN gCallbackToken = 0;
UINTN gCallbackSize = 0;
uint8_t gCallbackFirstByte = 0;
VOID EFIAPI OnSet(const EFI_GUID *, UINTN token, VOID *data, UINTN size) {
  gCallbackToken = token;
  gCallbackSize = size;
  gCallbackFirstByte = *static_cast<uint8_t *>(data);
}

TEST_F(PcdTest, CallbackRunsAfterASetUntilCancelled) {
  auto *p = static_cast<PCD_PROTOCOL *>(dynamic);
  gCallbackToken = 0;
  // A null space stands for the numbered tokens. Token 323 is not defined yet, and registering for
  // it still succeeds.
  EXPECT_EQ(p->CallbackOnSet(nullptr, 323, &OnSet), EFI_SUCCESS);
  EXPECT_EQ(p->SetBool(323, TRUE), EFI_SUCCESS);
  EXPECT_EQ(gCallbackToken, 323u);
  EXPECT_EQ(gCallbackSize, 1u);
  // The callback is handed the new value, 1.
  EXPECT_EQ(gCallbackFirstByte, 1);
  EXPECT_EQ(p->CancelCallback(nullptr, 323, &OnSet), EFI_SUCCESS);
  // The first cancel removed the registration, so the second finds none to remove.
  EXPECT_EQ(p->CancelCallback(nullptr, 323, &OnSet), EFI_INVALID_PARAMETER);
  gCallbackToken = 0;
  EXPECT_EQ(p->SetBool(323, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gCallbackToken, 0u);
}

TEST_F(PcdTest, GetNextTokenAndTokenSpaceWalkInOrder) {
  // Tokens and spaces are defined out of order on purpose, so a walk in order of definition would
  // fail the checks below.
  pcd->DefineEx(kGuidB, 2, PcdType::Uint32, 1);
  pcd->DefineEx(kGuidB, 1, PcdType::Uint32, 1);
  pcd->DefineEx(kGuidA, 7, PcdType::Uint8, 1);
  auto *p = static_cast<PCD_PROTOCOL *>(dynamic);

  std::vector<UINTN> dynamic_tokens;
  // Token 0 both starts the walk and marks its end, which is reported with EFI_SUCCESS; the loop
  // therefore has to test the token as well as the status.
  UINTN token = 0;
  while (p->GetNextToken(nullptr, &token) == EFI_SUCCESS && token != 0) dynamic_tokens.push_back(token);
  EXPECT_EQ(dynamic_tokens, (std::vector<UINTN>{5, 19}));

  std::vector<UINTN> b_tokens;
  token = 0;
  while (p->GetNextToken(&kGuidB, &token) == EFI_SUCCESS && token != 0) b_tokens.push_back(token);
  EXPECT_EQ(b_tokens, (std::vector<UINTN>{1, 2}));
  // Going on from a token the space does not hold is an error, unlike reaching the end after token
  // 2.
  token = 3;
  EXPECT_EQ(p->GetNextToken(&kGuidB, &token), EFI_NOT_FOUND);

  std::vector<UINT32> spaces;
  // Null plays the part that 0 plays for tokens: it starts the walk and, with EFI_SUCCESS, ends
  // it.
  const EFI_GUID *space = nullptr;
  while (p->GetNextTokenSpace(&space) == EFI_SUCCESS && space != nullptr) spaces.push_back(space->Data1);
  EXPECT_EQ(spaces, (std::vector<UINT32>{kGuidA.Data1, kGuidB.Data1}));
  const EFI_GUID unknown = kSpace;
  space = &unknown;
  EXPECT_EQ(p->GetNextTokenSpace(&space), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace host_test
