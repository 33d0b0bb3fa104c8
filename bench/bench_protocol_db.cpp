// LocateHandleBuffer over a database of 1,000 handles, as the boot manager
// does when it enumerates devices: by protocol (half the handles match) and
// over all handles, each time with the pool buffer handed back.
#include <benchmark/benchmark.h>

#include "hostsim/core/platform.h"
#include "hostsim/core/protocol_db.h"

namespace {

// Fills a platform's protocol database once per benchmark run, then times repeated lookups through
// the boot services table. Three GUIDs installed at different densities let the same loop compare
// a broad match, a sparse match and a full listing. Each lookup's count is checked against the
// density the setup implies, so a wrong answer stops the run.
constexpr EFI_GUID kCommon = EFI_GUID_INIT(0x6A1EE763, 0xD47A, 0x43B4, 0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC);
constexpr EFI_GUID kHalf = EFI_GUID_INIT(0x964E5B21, 0x6459, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
constexpr EFI_GUID kRare = EFI_GUID_INIT(0x2F707EBB, 0x4A1A, 0x11D4, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);

struct Database {
  hostsim::Platform platform;
  int interfaces[1000] = {};

  Database() {
    platform.GetTrace().SetKeepVerbose(false);
    EFI_BOOT_SERVICES *bs = platform.BootServices();
    for (int i = 0; i < 1000; ++i) {
      EFI_HANDLE h = nullptr;
      // A null handle makes the first install create a new one and store it in h; the installs
      // below then add to that same handle, keeping the total at 1000.
      bs->InstallProtocolInterface(&h, &kCommon, EFI_NATIVE_INTERFACE, &interfaces[i]);
      if (i % 2 == 0) bs->InstallProtocolInterface(&h, &kHalf, EFI_NATIVE_INTERFACE, &interfaces[i]);
      if (i % 100 == 0) bs->InstallProtocolInterface(&h, &kRare, EFI_NATIVE_INTERFACE, &interfaces[i]);
    }
  }
};

void Locate(benchmark::State &state, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, UINTN expected) {
  Database db;
  EFI_BOOT_SERVICES *bs = db.platform.BootServices();
  for (auto _ : state) {
    UINTN count = 0;
    EFI_HANDLE *buffer = nullptr;
    EFI_STATUS status = bs->LocateHandleBuffer(type, guid, nullptr, &count, &buffer);
    // Expected is never zero here, so passing this check also makes buffer[count - 1] valid.
    if (status != EFI_SUCCESS || count != expected) {
      state.SkipWithError("LocateHandleBuffer gave an unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(buffer[count - 1]);
    bs->FreePool(buffer);
  }
  // Counts handles in the database, not matches: the rare lookup returns 10 but still scores 1000,
  // keeping the rates comparable.
  state.SetItemsProcessed(state.iterations() * 1000);
  db.platform.FinishBoot(false);
}

void BM_LocateHandleBuffer_ByProtocolHalf(benchmark::State &state) { Locate(state, ByProtocol, &kHalf, 500); }
// i = 0, 100, ..., 900 gives 10 handles.
void BM_LocateHandleBuffer_ByProtocolRare(benchmark::State &state) { Locate(state, ByProtocol, &kRare, 10); }
void BM_LocateHandleBuffer_AllHandles(benchmark::State &state) { Locate(state, AllHandles, nullptr, 1000); }

BENCHMARK(BM_LocateHandleBuffer_ByProtocolHalf);
BENCHMARK(BM_LocateHandleBuffer_ByProtocolRare);
BENCHMARK(BM_LocateHandleBuffer_AllHandles);

}  // namespace
