// Programs that are not our driver, run by the host platform through their
// entry points: Debian's GRUB (an image made by grub-mkstandalone with its
// grub.cfg, at test time) and the tests' own probe (tests/programs/probe.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "hostsim/core/pool.h"
#include "hostsim/hardware/console.h"
#include "hostsim/hardware/image_hardware.h"
#include "hostsim/images/images.h"
#include "platform/protocols/simple_file_system.h"
#include "hostsim/scenario/host_platform.h"
#include "hostsim/scenario/scenario.h"
#include "hostsim/scenario/scenario_runner.h"
#include "hostsim/text/device_path_text.h"
#include "hostsim/text/text_encoding.h"
#include "tests/common/bytes.h"
#include "tests/common/media.h"
#include "tests/common/temp_dir.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace hostsim {
namespace {

const std::string kProbe = std::string(AMTBOOT_PROGRAMS_DIR) + "/probe.efi";
const std::string kCrash = std::string(AMTBOOT_PROGRAMS_DIR) + "/crash.efi";
const std::string kMonolithicGrub = "/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi";
constexpr char kSataPath[] = "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)";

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
    for (const auto &[name, path] : files) {
      for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
        command += " && (mmd -i " + disk + "@@1048576 ::" + name.substr(0, slash) + " 2>/dev/null || true)";
      command += " && mcopy -i " + disk + "@@1048576 " + path + " ::" + name;
    }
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

// Debian's monolithic GRUB, loaded from the system partition by its path as
// a boot manager loads a boot option, finds grub.cfg beside itself on the
// device its Loaded Image names.
TEST_F(ProgramRunTest, MonolithicGrubFindsItsConfigurationOnTheDeviceItCameFrom) {
  const std::string cfg = (dir_.path() / "grub.cfg").string();
  std::ofstream(cfg) << "echo configuration from the system partition\nexit\n";
  const std::string disk = SystemDisk({{"EFI/debian/grubx64.efi", kMonolithicGrub}, {"EFI/debian/grub.cfg", cfg}});
  HostPlatform host({{"images", {{{"name", "grub"}, {"file", kMonolithicGrub}}}},
                     {"devices", {{{"kind", "disk"}, {"name", "disk"}, {"path", kSataPath}, {"image", disk}}}}});
  host.Start();
  ConnectAll(host);
  // The volume's own path (its partition GUID is sfdisk's), then the file.
  Images &images = host->Get<Images>();
  EFI_HANDLE volume = nullptr;
  {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    ASSERT_EQ(host->BootServices()->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&gEfiSimpleFileSystemProtocolGuid),
                                                       nullptr, &count, &handles),
              EFI_SUCCESS);
    ASSERT_EQ(count, 1u);
    volume = handles[0];
    host->BootServices()->FreePool(handles);
  }
  VOID *volume_path = nullptr;
  ASSERT_EQ(host->BootServices()->HandleProtocol(volume, &gEfiDevicePathProtocolGuid, &volume_path), EFI_SUCCESS);
  std::string text = DevicePathToText(static_cast<const uint8_t *>(volume_path), 0x1000);
  std::string error;
  std::optional<Bytes> path = DevicePathFromText(text + "/\\EFI\\debian\\grubx64.efi", &error);
  ASSERT_TRUE(path) << text << ": " << error;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(images.LoadImage(FALSE, images.FirmwareImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path->data()),
                             nullptr, 0, &handle),
            EFI_SUCCESS);
  EXPECT_EQ(images.StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Shows(host, "configuration from the system partition"));
  EXPECT_EQ(Defects(host), "");
}

// A program cut short is refused by the loader, with the reason.
TEST_F(ProgramRunTest, ATruncatedProgramIsALoadError) {
  Bytes grub = media_test::FileBytes(kMonolithicGrub);
  grub.resize(64 * 1024);
  HostPlatform host;
  host.Start();
  Images &images = host->Get<Images>();
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(images.LoadImage(FALSE, images.FirmwareImageHandle(), nullptr, grub.data(), grub.size(), &handle),
            EFI_LOAD_ERROR);
  EXPECT_EQ(handle, nullptr);
  bool reason = false;
  for (const TraceEvent &e : host->GetTrace().Events())
    reason = reason || e.text.find("LoadImage buffer -> EFI_LOAD_ERROR (") != std::string::npos;
  EXPECT_TRUE(reason);
  EXPECT_EQ(Defects(host), "");
}

// GRUB's lsefi prints the handle database and never frees the buffers
// ProtocolsPerHandle gave it: leaks of GRUB's, not of the boot.
TEST_F(ProgramRunTest, GrubsLsefiLeaksAreItsOwn) {
  const std::string grub = StandaloneGrub("lsefi\nexit\n");
  HostPlatform host(Described("grub", grub));
  host.Start();
  EXPECT_EQ(Run(host, grub), EFI_SUCCESS);
  EXPECT_TRUE(Shows(host, "Handle 0x"));
  EXPECT_EQ(Defects(host), "");
  size_t leaks = 0;
  for (const Defect &d : host->ProgramDefects())
    leaks += d.kind == DefectKind::Leak && d.message.find(" (grub): ") != std::string::npos &&
             d.message.find("allocated by image RVA 0x") != std::string::npos;
  EXPECT_GT(leaks, 0u);
}

// GRUB's chainloader loads the probe from a disk's system partition and starts it, nested in
// GRUB's own StartImage; the probe's Exit status and exit data reach GRUB,
// which prints the data as its error and goes on with its script.
TEST_F(ProgramRunTest, ChainloaderStartsAProgramWhoseExitDataReachesGrub) {
  const std::string grub =
      StandaloneGrub("insmod part_gpt\ninsmod fat\nset root=(hd0,gpt1)\nchainloader /probe.efi exit\nboot\necho after the probe\nexit\n");
  const std::string disk = SystemDisk({{"probe.efi", kProbe}});
  HostPlatform host({{"images", {{{"name", "grub"}, {"file", grub}}, {{"name", "probe"}, {"file", kProbe}}}},
                     {"devices", {{{"kind", "disk"}, {"name", "disk"}, {"path", kSataPath}, {"image", disk}}}}});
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
                                           ProbeCase{"Leak", u"leak", EFI_SUCCESS, "", "pool#"},
                                           ProbeCase{"FreeNull", u"free-null", EFI_SUCCESS, "", "FreePool"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A file a program opened and never closed is the program's leak, not the
// boot's.
TEST_F(ProgramRunTest, AFileAProgramLeavesOpenIsItsOwnLeak) {
  nlohmann::json description = Described("probe", kProbe);
  description["devices"] = {{{"kind", "usb_controller"},
                             {"name", "xhci"},
                             {"devices", {{{"port", 3}, {"name", "stick"}, {"storage", {{"files", {{"a.txt", "61"}}}}}}}}}};
  HostPlatform host(description);
  host.Start();
  ConnectAll(host);
  EXPECT_EQ(Run(host, kProbe, u"leak-file"), EFI_SUCCESS);
  EXPECT_EQ(Defects(host), "");
  ASSERT_EQ(host->ProgramDefects().size(), 1u);
  EXPECT_NE(host->ProgramDefects()[0].message.find("1 file handle(s) never closed"), std::string::npos)
      << host->ProgramDefects()[0].message;
}

struct ProbeEndOfBootCase {
  const char *name;
  std::u16string options;
  BootEnded::Reason reason;
  std::string detail;          // in the boot's end
  std::string trace;           // in a trace line ("" for none)
  std::string program_defect;  // in the probe's one defect ("" for none)
};

class ProbeEndOfBootTest : public ProgramRunTest, public ::testing::WithParamInterface<ProbeEndOfBootCase> {};

// A program that faults where the platform serves nothing ends its boot (it
// halts), with a report naming the program, where its code was and what it
// did; once it has exited boot services the machine is its own, and the boot
// ends os-handoff where it returns, faults or calls the firmware again.
// The process always goes on, and no defect is the boot's.
TEST_P(ProbeEndOfBootTest, TheBootEndsWithAReport) {
  const ProbeEndOfBootCase &c = GetParam();
  HostPlatform host(Described("probe", kProbe));
  host.Start();
  std::optional<BootEnded> ended;
  try {
    Run(host, kProbe, c.options);
  } catch (const BootEnded &e) {
    ended = e;
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(static_cast<int>(ended->reason), static_cast<int>(c.reason)) << ended->detail;
  EXPECT_NE(ended->detail.find(c.detail), std::string::npos) << ended->detail;
  bool traced = c.trace.empty();
  for (const TraceEvent &e : host->GetTrace().Events()) traced = traced || e.text.find(c.trace) != std::string::npos;
  EXPECT_TRUE(traced) << c.trace;
  EXPECT_TRUE(host->Defects().empty()) << host->Defects().front().message;
  std::string program_defects;
  for (const Defect &d : host->ProgramDefects()) program_defects += d.message + "\n";
  if (c.program_defect.empty()) {
    EXPECT_EQ(program_defects, "");
  } else {
    EXPECT_EQ(host->ProgramDefects().size(), 1u) << program_defects;
    EXPECT_EQ(program_defects.find("image "), 0u) << program_defects;
    EXPECT_NE(program_defects.find(" (probe): "), std::string::npos) << program_defects;
    EXPECT_NE(program_defects.find(c.program_defect), std::string::npos) << program_defects;
  }
}

using Reason = BootEnded::Reason;
INSTANTIATE_TEST_SUITE_P(
    Ends, ProbeEndOfBootTest,
    ::testing::Values(
        ProbeEndOfBootCase{"JumpToZero", u"jump0", Reason::Halt, "probe RVA 0x", "called 0x0, which is no code",
                           "called 0x0, which is no code"},
        ProbeEndOfBootCase{"WriteUnmapped", u"write-unmapped", Reason::Halt,
                           "wrote memory it was never given at 0x10000000000", "", "probe RVA 0x"},
        ProbeEndOfBootCase{"WriteLowMemory", u"write-low", Reason::Halt, "wrote memory it was never given at 0x500", "",
                           "probe RVA 0x"},
        ProbeEndOfBootCase{"ReadThroughNull", u"read-null", Reason::Halt, "read memory it was never given at 0x2", "",
                           "probe RVA 0x"},
        ProbeEndOfBootCase{"ExitBootServicesAndReturn", u"ebs", Reason::OsHandoff,
                           "returned EFI_SUCCESS to its starter after ExitBootServices",
                           "(memory map of ", ""},
        ProbeEndOfBootCase{"BootServiceAfterExitBootServices", u"ebs-stall", Reason::OsHandoff,
                           "(probe): Stall called after ExitBootServices", "", "Stall called after ExitBootServices"},
        ProbeEndOfBootCase{"UnservedInstructionAfterExitBootServices", u"ebs-wrmsr", Reason::OsHandoff,
                           "probe RVA 0x", "an instruction the platform does not serve (0F 30", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The loader's retry is in the trace of its hand-off: one refused call.
TEST_F(ProgramRunTest, TheHandOffTracesTheMapKeyAndTheRetries) {
  HostPlatform host(Described("probe", kProbe));
  host.Start();
  EXPECT_THROW(Run(host, kProbe, u"ebs"), BootEnded);
  const TraceEvent *handoff = nullptr;
  for (const TraceEvent &e : host->GetTrace().Events())
    if (e.text.find("(memory map of ") != std::string::npos) handoff = &e;
  ASSERT_NE(handoff, nullptr);
  EXPECT_NE(handoff->text.find("after 1 refused calls"), std::string::npos) << handoff->text;
  EXPECT_EQ(handoff->data.at("retries"), 1);
  EXPECT_EQ(handoff->data.at("memory_map").size(), host->Get<Pool>().MemoryMap().size());
}

// The default road with a scripted loader on a redirected CD of FAT blocks,
// for the tests to put their own loader in.
const std::string kScriptedRoad = std::string(AMTBOOT_SCENARIOS_DIR) + "/../tests/hostsim/images/scripted_road.json";

// The default road with a loader on the redirected CD that crashes: the
// driver armed the watchdog before it started the loader, so the machine
// that stopped at the crash resets when the watchdog expires, the next
// boot goes on and the store keeps every variable.
TEST_F(ProgramRunTest, ALoaderThatCrashesIsResetByTheWatchdogAndTheNextBootGoesOn) {
  nlohmann::json document;
  std::ifstream(kScriptedRoad) >> document;
  for (nlohmann::json &image : document["platform"]["images"])
    if (image["name"] == "usbr-loader") image = {{"name", "usbr-loader"}, {"file", kCrash}};
  document["expect"] = nlohmann::json::object();
  document["max_boots"] = 2;
  Scenario scenario = ParseScenario(document, "crashing-loader.json");
  RunOptions options;
  options.driver_entry = &DriverEntry;
  RunResult result = RunScenario(scenario, options);
  ASSERT_EQ(result.boots.size(), 2u);
  EXPECT_EQ(result.boots[0].ended, "reset (EfiResetCold)");
  bool reported = false;
  for (const TraceEvent &e : result.boots[0].trace)
    reported = reported || (e.category == "program-defect" && e.text.find("(usbr-loader)") != std::string::npos &&
                            e.text.find("called 0x0, which is no code") != std::string::npos);
  EXPECT_TRUE(reported);
  EXPECT_TRUE(result.boots[0].defects.empty()) << result.boots[0].defects.front().message;
  for (const VariableRecord &v : result.initial_store.Records())
    EXPECT_NE(result.final_store.Find(v.name, v.guid), nullptr) << Utf16ToUtf8Lossy(v.name);
}

// The default road with real GRUB as the loader on the redirected CD, the
// driver as the library and as its image: GRUB runs its configuration and
// exits, and the driver's boot goes on as its rules say.
class DriverStartsGrubTest : public ProgramRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DriverStartsGrubTest, GrubRunsOnTheDefaultRoadAndExitsToTheDriver) {
  const std::string grub = StandaloneGrub("echo hello from the redirected CD\nexit\n");
  nlohmann::json document;
  std::ifstream(kScriptedRoad) >> document;
  for (nlohmann::json &image : document["platform"]["images"])
    if (image["name"] == "usbr-loader") image = {{"name", "usbr-loader"}, {"file", grub}};
  // The CD grows to hold GRUB and its modules.
  std::function<void(nlohmann::json &)> grow = [&](nlohmann::json &node) {
    if (node.is_object() && node.contains("storage") && node["storage"].contains("blocks"))
      node["storage"]["blocks"] = 32768;
    if (node.is_object() || node.is_array())
      for (auto &child : node) grow(child);
  };
  grow(document["platform"]);
  document["expect"] = {{"console_contains", {"hello from the redirected CD"}},
                        {"trace_contains", {"StartImage 23 with 16 bytes of load options",
                                            "image 23 (usbr-loader) unloaded (application returned)"}},
                        {"boots", 1}};
  document["boots"][0].erase("expect");
  Scenario scenario = ParseScenario(document, "default-with-grub.json");
  RunOptions options;
  if (GetParam()) {
    if (!std::filesystem::exists(AMTBOOT_IMAGE_FILE)) GTEST_SKIP() << AMTBOOT_IMAGE_FILE << " is not built (preset uefi)";
    options.driver_image = media_test::FileBytes(AMTBOOT_IMAGE_FILE);
  } else {
    options.driver_entry = &DriverEntry;
  }
  RunResult result = RunScenario(scenario, options);
  for (const std::string &failure : result.failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(result.Passed());
  ASSERT_EQ(result.boots.size(), 1u);
  EXPECT_EQ(result.boots[0].ended, "returned");
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverStartsGrubTest, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "Image" : "Library"); });

}  // namespace
}  // namespace hostsim
