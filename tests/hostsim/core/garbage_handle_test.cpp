// Every boot service that takes a handle checks it against the handle
// database: a value that was never a handle is refused with
// EFI_INVALID_PARAMETER and reported, and the memory it points at is not
// read or written.
#include <cstring>
#include <functional>
#include <vector>

#include "tests/common/platform_fixture.h"
#include "hostsim/images/images.h"

namespace host_test {
namespace {

using hostsim::DefectKind;

// One test body is run over a table of boot service calls, each wrapped in a lambda that puts the
// garbage value into a single handle argument and keeps the other arguments plausible. The body
// installs kGuidA on a live handle, makes the call, and then checks the status, the defect count,
// the memory behind the garbage value and the live handle. Services that take several handles have
// a case for each position tested, so a check missing for one argument is not hidden by the check
// of another.
struct GarbageCase {
  const char *service;
  std::function<EFI_STATUS(EFI_BOOT_SERVICES *, EFI_HANDLE garbage, EFI_HANDLE live, void *iface)> call;
};

class GarbageHandleTest : public PlatformTest, public ::testing::WithParamInterface<GarbageCase> {
 protected:
  void SetUp() override {
    // Images is added before StartComponents so that it is among the components started. The table
    // includes the image services LoadImage, StartImage, UnloadImage and Exit.
    platform.Add<hostsim::Images>();
    platform.StartComponents();
  }
};

TEST_P(GarbageHandleTest, IsRefusedReportedAndNeverTouched) {
  // The garbage value points at readable memory filled with a pattern, so a
  // service that dereferenced it would neither crash nor go unnoticed.
  std::vector<UINT8> bait(256, 0xA5);
  // Pointing 16 bytes into the block leaves pattern on both sides, 16 bytes before and 240 from
  // there on, so a write at a small negative offset is noticed too.
  EFI_HANDLE garbage = bait.data() + 16;
  // Only the address matters, as the interface pointer; the value is not examined.
  int iface = 7;
  EFI_HANDLE live = nullptr;
  // A null handle asks the service to create a new one, so live is a handle the database really
  // knows.
  ASSERT_EQ(bs->InstallProtocolInterface(&live, &kGuidA, EFI_NATIVE_INTERFACE, &iface), EFI_SUCCESS);
  // Taken after the setup, so that the difference below belongs to the tested call alone.
  size_t before = DefectCount(DefectKind::InvalidHandle);

  EXPECT_EQ(GetParam().call(bs, garbage, live, &iface), EFI_INVALID_PARAMETER);
  // Exactly one more: a service that reported the same bad handle twice would fail here as well.
  EXPECT_EQ(DefectCount(DefectKind::InvalidHandle), before + 1);
  for (UINT8 b : bait) ASSERT_EQ(b, 0xA5);
  void *still = nullptr;
  // The refused call must not have had a partial effect. This matters most for cases that name the
  // live handle or its interface, such as closing, disconnecting and uninstalling.
  EXPECT_EQ(bs->HandleProtocol(live, &kGuidA, &still), EFI_SUCCESS);
  EXPECT_EQ(still, &iface);
}

// Gives the lambdas a valid place for an interface pointer. It is static so that the address stays
// valid after the return; the cases share it, and its content is not read.
VOID *Out() {
  static VOID *sink;
  return &sink;
}

INSTANTIATE_TEST_SUITE_P(
    Services, GarbageHandleTest,
    ::testing::Values(
        GarbageCase{"HandleProtocol",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *) {
                      return bs->HandleProtocol(g, &kGuidA, static_cast<VOID **>(Out()));
                    }},
        GarbageCase{"InstallProtocolInterface",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *i) {
                      // The service takes a pointer to the handle, so the garbage goes into a
                      // local. Being non-null, it asks to extend an existing handle, not to create
                      // one.
                      EFI_HANDLE h = g;
                      // kGuidB is not installed anywhere in the test, so a duplicate protocol
                      // cannot be the reason for the refusal.
                      return bs->InstallProtocolInterface(&h, &kGuidB, EFI_NATIVE_INTERFACE, i);
                    }},
        GarbageCase{"UninstallProtocolInterface",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *i) {
                      // The GUID and interface are the pair installed on the live handle, which
                      // leaves the handle as the only mismatch.
                      return bs->UninstallProtocolInterface(g, &kGuidA, i);
                    }},
        GarbageCase{"ReinstallProtocolInterface",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *i) {
                      return bs->ReinstallProtocolInterface(g, &kGuidA, i, i);
                    }},
        GarbageCase{"OpenProtocolHandle",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE live, void *) {
                      // GET_PROTOCOL does not need a controller handle, so the null there is legal
                      // and only the first argument is wrong.
                      return bs->OpenProtocol(g, &kGuidA, static_cast<VOID **>(Out()), live, nullptr,
                                              EFI_OPEN_PROTOCOL_GET_PROTOCOL);
                    }},
        GarbageCase{"OpenProtocolAgent",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE live, void *) {
                      // BY_DRIVER needs both an agent and a controller. The controller is live, so
                      // the refusal must come from the agent.
                      return bs->OpenProtocol(live, &kGuidA, static_cast<VOID **>(Out()), g, live,
                                              EFI_OPEN_PROTOCOL_BY_DRIVER);
                    }},
        GarbageCase{"OpenProtocolController",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE live, void *) {
                      // Here the agent is live and the garbage stands in the controller position,
                      // which this attribute also requires.
                      return bs->OpenProtocol(live, &kGuidA, static_cast<VOID **>(Out()), live, g,
                                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
                    }},
        GarbageCase{"CloseProtocolHandle",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE live, void *) {
                      // A null controller is allowed when closing, so it does not account for the
                      // refusal.
                      return bs->CloseProtocol(g, &kGuidA, live, nullptr);
                    }},
        GarbageCase{"CloseProtocolAgent",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE live, void *) {
                      return bs->CloseProtocol(live, &kGuidA, g, nullptr);
                    }},
        GarbageCase{"OpenProtocolInformation",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *) {
                      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
                      UINTN count = 0;
                      return bs->OpenProtocolInformation(g, &kGuidA, &entries, &count);
                    }},
        GarbageCase{"ProtocolsPerHandle",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *) {
                      EFI_GUID **guids = nullptr;
                      UINTN count = 0;
                      return bs->ProtocolsPerHandle(g, &guids, &count);
                    }},
        GarbageCase{"ConnectController",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *) {
                      // A null driver list leaves the choice of drivers to the service, so the
                      // controller is the only handle given.
                      return bs->ConnectController(g, nullptr, nullptr, FALSE);
                    }},
        GarbageCase{"ConnectControllerDriverList",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE live, void *) {
                      // The bad value is an element of the null-terminated list, not an argument,
                      // so the service has to check what the list contains.
                      EFI_HANDLE drivers[] = {g, nullptr};
                      return bs->ConnectController(live, drivers, nullptr, FALSE);
                    }},
        GarbageCase{"DisconnectController",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *) {
                      // Null for driver and child means all of them, so this call reaches no other
                      // handle check.
                      return bs->DisconnectController(g, nullptr, nullptr);
                    }},
        GarbageCase{"DisconnectControllerDriver",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE live, void *) {
                      return bs->DisconnectController(live, g, nullptr);
                    }},
        GarbageCase{"DisconnectControllerChild",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE live, void *) {
                      return bs->DisconnectController(live, nullptr, g);
                    }},
        GarbageCase{"InstallMultipleProtocolInterfaces",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *i) {
                      EFI_HANDLE h = g;
                      // The argument list is pairs of GUID and interface closed by a null; without
                      // the null the service would read past the arguments.
                      return bs->InstallMultipleProtocolInterfaces(&h, &kGuidB, i, nullptr);
                    }},
        GarbageCase{"UninstallMultipleProtocolInterfaces",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *i) {
                      return bs->UninstallMultipleProtocolInterfaces(g, &kGuidA, i, nullptr);
                    }},
        GarbageCase{"LoadImageParent",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *) {
                      // The buffer has only the first two bytes of an image and the rest is zero,
                      // so it could not be loaded anyway. The parent has to be checked before the
                      // content is judged.
                      UINT8 buffer[64] = {'M', 'Z'};
                      EFI_HANDLE image = nullptr;
                      return bs->LoadImage(FALSE, g, nullptr, buffer, sizeof buffer, &image);
                    }},
        GarbageCase{"StartImage",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *) {
                      UINTN size = 0;
                      CHAR16 *data = nullptr;
                      return bs->StartImage(g, &size, &data);
                    }},
        GarbageCase{"UnloadImage",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *) { return bs->UnloadImage(g); }},
        GarbageCase{"Exit",
                    [](EFI_BOOT_SERVICES *bs, EFI_HANDLE g, EFI_HANDLE, void *) {
                      // Exit of a running image does not come back to its caller. With a garbage
                      // handle it must return, as the test needs the status.
                      return bs->Exit(g, EFI_SUCCESS, 0, nullptr);
                    }}),
    [](const ::testing::TestParamInfo<GarbageCase> &info) { return std::string(info.param.service); });

}  // namespace
}  // namespace host_test
