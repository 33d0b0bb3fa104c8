// Programs that are not our driver, run by the host platform through their
// entry points: Debian's GRUB (an image made by grub-mkstandalone with its
// grub.cfg, at test time) and the tests' own probe (tests/programs/probe.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "hostsim/core/pool.h"
#include "hostsim/hardware/console.h"
#include "hostsim/hardware/image_hardware.h"
#include "hostsim/images/images.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/text/text_encoding.h"
#include "tests/common/bytes.h"
#include "tests/common/media.h"
#include "tests/common/temp_dir.h"

namespace hostsim {
namespace {

const std::string kProbe = std::string(AMTBOOT_PROGRAMS_DIR) + "/probe.efi";

class ProgramRunTest : public ::testing::Test {
 protected:
  // The programs' own port and memory accesses reach the platform's models.
  static void SetUpTestSuite() { TrapImageHardware(); }

  // A GRUB image with `cfg` as its grub.cfg and `files` (memdisk name, host
  // path) beside it in its memdisk.
  std::string StandaloneGrub(const std::string &cfg, const std::vector<std::pair<std::string, std::string>> &files = {}) {
    const std::string cfg_path = (dir_.path() / "grub.cfg").string();
    std::ofstream(cfg_path) << cfg;
    const std::string out = (dir_.path() / "grub.efi").string();
    std::string command = "grub-mkstandalone -O x86_64-efi --locales= --fonts= --themes= -o " + out +
                          " boot/grub/grub.cfg=" + cfg_path;
    for (const auto &[name, path] : files) command += " " + name + "=" + path;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }

  // A 16 MiB GPT disk whose FAT system partition (sectors 2048-32767) holds
  // `files` (path on the volume, host path).
  std::string SystemDisk(const std::vector<std::pair<std::string, std::string>> &files) {
    const std::string disk = (dir_.path() / "disk.img").string();
    std::string command = "truncate -s 16M " + disk + " && printf 'label: gpt\\nstart=2048, size=28672, type=" +
                          "C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n' | sfdisk --quiet " + disk +
                          " && mkfs.vfat -F 16 --offset 2048 " + disk + " 14336 >/dev/null 2>&1";
    for (const auto &[name, path] : files) command += " && mcopy -i " + disk + "@@1048576 " + path + " ::" + name;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return disk;
  }

  // Connects every controller, as the boot manager does before a boot.
  static void ConnectAll(HostPlatform &host) {
    EFI_BOOT_SERVICES *bs = host->BootServices();
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    ASSERT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_SUCCESS);
    for (UINTN i = 0; i < count; ++i) bs->ConnectController(handles[i], nullptr, nullptr, TRUE);
    bs->FreePool(handles);
  }

  // Loads `file` from a buffer as the platform's firmware would load a boot
  // file, with `options` (UCS-2) as its load options, and starts it.
  EFI_STATUS Run(HostPlatform &host, const std::string &file, const std::u16string &options = u"") {
    Bytes bytes = media_test::FileBytes(file);
    Images &images = host->Get<Images>();
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(images.LoadImage(FALSE, images.FirmwareImageHandle(), nullptr, bytes.data(), bytes.size(), &handle),
              EFI_SUCCESS);
    if (handle == nullptr) return EFI_LOAD_ERROR;
    options_ = options + u'\0';
    if (!options.empty()) {
      VOID *li = nullptr;
      host->BootServices()->HandleProtocol(handle, &gEfiLoadedImageProtocolGuid, &li);
      static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li)->LoadOptions = options_.data();
      static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li)->LoadOptionsSize =
          static_cast<UINT32>(options_.size() * sizeof(char16_t));
    }
    exit_data_size_ = 0;
    exit_data_.clear();
    CHAR16 *data = nullptr;
    EFI_STATUS status = images.StartImage(handle, &exit_data_size_, &data);
    if (data != nullptr) {
      exit_data_ = Utf16ToUtf8Lossy(reinterpret_cast<char16_t *>(data));
      host->BootServices()->FreePool(data);
    }
    return status;
  }

  static bool Shows(HostPlatform &host, const std::string &text) {
    for (const std::string &line : host->Get<Console>().Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // The defects of the boot, one a line ("" for none).
  static std::string Defects(HostPlatform &host) {
    std::string text;
    for (const Defect &d : host.Finish()) text += d.message + "\n";
    return text;
  }

  static nlohmann::json Described(const std::string &name, const std::string &file) {
    return {{"images", {{{"name", name}, {"file", file}}}}};
  }

  host_test::TestTempDir dir_;
  std::u16string options_;
  UINTN exit_data_size_ = 0;
  std::string exit_data_;
};

TEST_F(ProgramRunTest, GrubRunsItsConfigurationAndExitsToItsCaller) {
  const std::string grub = StandaloneGrub("echo hello from grub\nexit\n");
  HostPlatform host(Described("grub", grub));
  host.Start();
  EXPECT_EQ(Run(host, grub), EFI_SUCCESS);
  EXPECT_TRUE(Shows(host, "hello from grub"));
  EXPECT_EQ(Defects(host), "");
}

// GRUB's chainloader loads the probe from a disk's system partition and starts it, nested in
// GRUB's own StartImage; the probe's Exit status and exit data reach GRUB,
// which prints the data as its error and goes on with its script.
TEST_F(ProgramRunTest, ChainloaderStartsAProgramWhoseExitDataReachesGrub) {
  const std::string grub =
      StandaloneGrub("insmod part_gpt\ninsmod fat\nset root=(hd0,gpt1)\nchainloader /probe.efi exit\nboot\necho after the probe\nexit\n");
  const std::string disk = SystemDisk({{"probe.efi", kProbe}});
  HostPlatform host({{"images", {{{"name", "grub"}, {"file", grub}}, {{"name", "probe"}, {"file", kProbe}}}},
                     {"devices",
                      {{{"kind", "disk"}, {"name", "disk"}, {"path", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)"},
                        {"image", disk}}}}});
  host.Start();
  ConnectAll(host);
  EXPECT_EQ(Run(host, grub), EFI_SUCCESS);
  EXPECT_TRUE(Shows(host, "probe: device set path set options 'exit'"));
  EXPECT_TRUE(Shows(host, "probe exit data"));
  EXPECT_TRUE(Shows(host, "after the probe"));
  EXPECT_EQ(Defects(host), "");
  // GRUB's own habits (it opens and unloads the probe's handle after the
  // probe ended, when firmware has unloaded the application already) are
  // its defects, not the boot's.
  ASSERT_FALSE(host->ProgramDefects().empty());
  for (const Defect &d : host->ProgramDefects()) EXPECT_EQ(d.message.rfind("image ", 0), 0u) << d.message;
  for (const Defect &d : host->ProgramDefects()) EXPECT_NE(d.message.find(" (grub): "), std::string::npos) << d.message;
}

struct ProbeCase {
  const char *name;
  std::u16string options;
  EFI_STATUS status;
  std::string exit_data;
  std::string program_defect;  // what the probe's own defect says ("" for none)
};

class ProbeEndTest : public ProgramRunTest, public ::testing::WithParamInterface<ProbeCase> {};

// The probe ends by returning from its entry point or by Exit; what it ends
// with reaches the caller of StartImage. What it does wrong is charged to it,
// not to the boot.
TEST_P(ProbeEndTest, StatusAndExitDataReachTheStarter) {
  HostPlatform host(Described("probe", kProbe));
  host.Start();
  EXPECT_EQ(Run(host, kProbe, GetParam().options), GetParam().status);
  EXPECT_EQ(exit_data_, GetParam().exit_data);
  EXPECT_TRUE(Shows(host, "probe: device none path none options '" + Utf16ToUtf8Lossy(GetParam().options) + "'"));
  EXPECT_EQ(Defects(host), "");
  std::string program_defects;
  for (const Defect &d : host->ProgramDefects()) program_defects += d.message + "\n";
  if (GetParam().program_defect.empty()) {
    EXPECT_EQ(program_defects, "");
  } else {
    EXPECT_EQ(host->ProgramDefects().size(), 1u) << program_defects;
    EXPECT_NE(program_defects.find(" (probe): " + GetParam().program_defect), std::string::npos) << program_defects;
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, ProbeEndTest,
                         ::testing::Values(ProbeCase{"Return", u"", EFI_SUCCESS, "", ""},
                                           ProbeCase{"Exit", u"exit", EFI_ABORTED, "probe exit data", ""},
                                           ProbeCase{"Leak", u"leak", EFI_SUCCESS, "", "pool block "},
                                           ProbeCase{"FreeNull", u"free-null", EFI_SUCCESS, "", "FreePool"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostsim
