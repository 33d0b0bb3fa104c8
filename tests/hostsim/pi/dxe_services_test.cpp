// The DXE services table: header, configuration table entry, Dispatch.
#include <vector>

#include "tests/common/platform_fixture.h"
#include "hostsim/core/crc32.h"
#include "hostsim/pi/dxe_services.h"
#include "hostsim/core/protocol_db.h"

namespace host_test {
namespace {

using hostsim::DxeServices;

class DxeServicesTest : public PlatformTest {
 protected:
  void SetUp() override {
    dxe = &platform.Add<DxeServices>();
    platform.StartComponents();
    table = static_cast<EFI_DXE_SERVICES *>(
        platform.Get<hostsim::ProtocolDb>().ConfigurationTable(gEfiDxeServicesTableGuid));
  }
  DxeServices *dxe = nullptr;
  EFI_DXE_SERVICES *table = nullptr;
};

TEST_F(DxeServicesTest, TableIsInstalledWithAValidHeader) {
  ASSERT_EQ(table, dxe->Table());
  EXPECT_EQ(table->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(table->Hdr.HeaderSize, sizeof(EFI_DXE_SERVICES));
  // The checksum is computed with its own field set to zero, so a copy is cleared and summed while
  // the installed table stays unchanged.
  EFI_DXE_SERVICES copy = *table;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(hostsim::Crc32(&copy, sizeof copy), table->Hdr.CRC32);
}

TEST_F(DxeServicesTest, DispatchWithNothingToDispatchIsNotFound) {
  EXPECT_EQ(table->Dispatch(), EFI_NOT_FOUND);
  // A call that finds nothing is still recorded, together with the status it returned.
  ASSERT_EQ(dxe->DispatchCalls().size(), 1u);
  EXPECT_EQ(dxe->DispatchCalls()[0].status, EFI_NOT_FOUND);
}

TEST_F(DxeServicesTest, DispatchRunsTheStepWhichMayInstallProtocols) {
  std::vector<unsigned> calls;
  // Static storage keeps the interface address valid after the test body ends, while the fixture's
  // platform still has the protocol installed.
  static int interface;
  dxe->SetDispatchStep([&](unsigned call) {
    calls.push_back(call);
    // Calls are numbered from 1. Returning false means nothing was dispatched, so the second
    // Dispatch reports not found.
    if (call != 1) return false;
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
    return true;
  });
  EXPECT_EQ(table->Dispatch(), EFI_SUCCESS);
  void *found = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface);
  EXPECT_EQ(table->Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(calls, (std::vector<unsigned>{1, 2}));
  EXPECT_EQ(TraceCount("dxe", "Dispatch"), 2u);
}

TEST_F(DxeServicesTest, DispatchFromInsideTheDispatcherIsAlreadyStarted) {
  bool ran = false;
  // The assignment is also the return value, so a step that runs reports success.
  dxe->SetDispatchStep([&](unsigned) { return ran = true; });
  {
    // While this scope lives the dispatcher counts as running, and Dispatch is refused without
    // calling the step. Leaving the block makes the next call work.
    DxeServices::DispatcherScope scope(*dxe);
    EXPECT_EQ(table->Dispatch(), EFI_ALREADY_STARTED);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(table->Dispatch(), EFI_SUCCESS);
  EXPECT_TRUE(ran);
}

TEST_F(DxeServicesTest, StepCallingDispatchAgainIsAlreadyStarted) {
  EFI_STATUS inner = EFI_SUCCESS;
  dxe->SetDispatchStep([&](unsigned call) {
    // Only the first call nests. The inner refusal must not spoil the outer call, which still
    // succeeds.
    if (call == 1) inner = table->Dispatch();
    return true;
  });
  EXPECT_EQ(table->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(inner, EFI_ALREADY_STARTED);
}

TEST_F(DxeServicesTest, UnmodelledServicesAreUnsupported) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
  EXPECT_EQ(table->GetMemorySpaceDescriptor(0, &descriptor), EFI_UNSUPPORTED);
  EXPECT_EQ(table->Schedule(nullptr, &kGuidA), EFI_UNSUPPORTED);
  EXPECT_EQ(TraceCount("dxe", "not modelled"), 2u);
}

}  // namespace
}  // namespace host_test
