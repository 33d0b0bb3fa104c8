// Reading a 4 MiB file (BIG.BIN) from the FAT16 and FAT32 volumes that
// scripts/make_media.sh makes (run the media.make test, or the script with
// build/<preset>/media, first), through the FAT driver's file protocol in one
// Read, as a loader reads itself. Counters per read: Block I/O calls, and
// bytes the Block I/O read per byte of the file (1.0 when only the file's
// own sectors are read). The volume is mounted once; mounting (boot sector,
// FAT, root directory) is not counted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "hostsim/core/platform.h"
#include "hostsim/storage/block_device.h"
#include "hostsim/storage/fat_driver.h"
#include "hostsim/text/device_path_text.h"
#include "platform/protocols/simple_file_system.h"

namespace {

void ReadBigFile(benchmark::State &state, const char *image) {
  hostsim::Platform platform;
  platform.GetTrace().SetKeepVerbose(false);
  hostsim::BlockDevice::Config config;
  config.device_path = *hostsim::DevicePathFromText("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0,0xFFFF,0x0)", nullptr);
  config.image_file = std::string(AMTBOOT_MEDIA_DIR) + "/" + image;
  if (::access(config.image_file.c_str(), R_OK) != 0) {
    state.SkipWithError(("no " + config.image_file + ": run scripts/make_media.sh " AMTBOOT_MEDIA_DIR).c_str());
    return;
  }
  hostsim::BlockDevice &disk = platform.Add<hostsim::BlockDevice>(config);
  hostsim::FatDriver &fat = platform.Add<hostsim::FatDriver>();
  platform.StartComponents();
  platform.BootServices()->ConnectController(disk.Handle(), nullptr, nullptr, TRUE);
  hostsim::SimpleFileSystem *volume = fat.VolumeOn(disk.Handle());
  if (volume == nullptr) {
    state.SkipWithError("no FAT volume: make the media first");
    return;
  }
  EFI_FILE_PROTOCOL *root = nullptr;
  volume->Protocol()->OpenVolume(volume->Protocol(), &root);
  std::vector<uint8_t> buffer(4u << 20);
  CHAR16 name[] = u"\\BIG.BIN";
  uint64_t calls = 0, bytes = 0, file_bytes = 0;
  for (auto _ : state) {
    EFI_FILE_PROTOCOL *file = nullptr;
    if (root->Open(root, &file, name, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
      state.SkipWithError("no BIG.BIN on the volume");
      break;
    }
    uint64_t reads = disk.ReadCount(), read_bytes = disk.BytesRead();
    UINTN size = buffer.size();
    file->Read(file, &size, buffer.data());
    calls += disk.ReadCount() - reads;
    bytes += disk.BytesRead() - read_bytes;
    file_bytes += size;
    file->Close(file);
  }
  if (root != nullptr) root->Close(root);
  state.counters["block_io_calls"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
  state.counters["bytes_per_file_byte"] = file_bytes ? static_cast<double>(bytes) / static_cast<double>(file_bytes) : 0;
  state.SetBytesProcessed(static_cast<int64_t>(file_bytes));
}

void BM_FatReadFat16(benchmark::State &state) { ReadBigFile(state, "fat16.img"); }
void BM_FatReadFat32(benchmark::State &state) { ReadBigFile(state, "fat32.img"); }
BENCHMARK(BM_FatReadFat16);
BENCHMARK(BM_FatReadFat32);

}  // namespace
