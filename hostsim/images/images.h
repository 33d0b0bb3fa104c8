// The image services of the host platform: LoadImage, StartImage, Exit,
// UnloadImage and ExitBootServices, and the start of a driver image from a
// firmware volume (the DXE dispatcher's part, the dispatcher marked running
// while the entry point runs, is scenario/driver_dispatch.h's).
//
// Images are files (PE/COFF bytes) that a test or scenario registers
// together with a behaviour: a C++ function that stands in for the image's
// code and runs when the image is started. A loaded file is matched to its
// registration by its exact bytes, so the same file reached through a
// buffer, a firmware volume, a file system or a Load File device runs the
// same behaviour; the registration name is only a label for the trace and
// for per-image settings. (BuildPeImage writes a tag into the file, which
// keeps images of the same kind apart.) A valid file that matches no
// registration runs the default behaviour, which returns EFI_SUCCESS.
//
// Loading follows the firmware: the parent must be a live image handle; the
// file comes from the source buffer, or from the device path, tried in this
// order: a firmware volume followed by a file node (the file's PE32
// section), Simple File System (one file node per path part), Load File 2
// when BootPolicy is FALSE, Load File (BootPolicy passed on, probed for the
// size first). The DOS and PE headers are checked and the file is loaded
// for real (hostsim/pe/pe_loader.h: sections at their RVAs, relocations
// applied; a file the loader refuses gets EFI_LOAD_ERROR with the reason in
// the trace), then the security verdict applies: EFI_ACCESS_DENIED loads nothing; EFI_SECURITY_VIOLATION
// loads the image and returns its handle (the caller must unload it;
// StartImage refuses it).
//
// The image handle carries EFI_LOADED_IMAGE_PROTOCOL (ImageBase and
// ImageSize those of the loaded image) and
// EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL. The protocol structures, the loaded
// image and the paths they point to are firmware memory, not pool: they are
// not part of the pool accounting of a boot.
//
// These services are reached through the boot services table; the C++
// members below are for the tests, scenarios and the machine runner.
#ifndef AMTBOOT_HOSTSIM_IMAGES_IMAGES_H
#define AMTBOOT_HOSTSIM_IMAGES_IMAGES_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostsim/config/build_context.h"
#include "hostsim/pe/pe_loader.h"
#include "hostsim/core/platform.h"
#include "platform/device_path.h"
#include "platform/protocols/loaded_image.h"

namespace hostsim {

// The file GUID of this driver in the platform's firmware volume.
inline constexpr EFI_GUID kAmtBootDriverFileGuid =
    EFI_GUID_INIT(0xD77C900D, 0xA1C7, 0x41C5, 0xB9, 0x89, 0x0C, 0x3D, 0x37, 0xFC, 0xA4, 0x32);

// The DXE core's firmware volume, where the platform's drivers come from.
inline constexpr EFI_GUID kDxeVolumeGuid =
    EFI_GUID_INIT(0x5C60F367, 0xA505, 0x419A, 0x85, 0x9E, 0x2A, 0x4F, 0xF6, 0xCA, 0x6F, 0xE5);

class Images;

// What a behaviour sees of its image while it runs.
class ImageContext {
 public:
  ImageContext(Images &images, EFI_HANDLE handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const LoadedPe *pe)
      : images_(images), handle_(handle), loaded_image_(loaded_image), pe_(pe) {}

  EFI_HANDLE ImageHandle() const { return handle_; }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage() const { return loaded_image_; }
  EFI_SYSTEM_TABLE *SystemTable() const { return loaded_image_->SystemTable; }
  // The loaded image (null for an image the platform made without a file,
  // such as a driver started from a host entry point).
  const LoadedPe *Pe() const { return pe_; }
  Platform &GetPlatform() const;
  // The load options the starter put into the Loaded Image protocol.
  std::vector<uint8_t> LoadOptions() const;

  // Ends the image through the boot services' Exit, as the image's own call
  // would: control goes back to StartImage, which returns `status`. Exit
  // data (the text with its NUL, then `extra`) is copied into pool memory
  // that the caller of StartImage receives and owns. Returns only when Exit
  // refuses, with Exit's status.
  EFI_STATUS Exit(EFI_STATUS status, std::u16string_view text = {}, const std::vector<uint8_t> &extra = {});

  // The image takes the machine over as an operating system loader does:
  // the boot ends here (BootEnded, OsHandoff).
  [[noreturn]] void TakeOver(const std::string &detail);

 private:
  Images &images_;
  EFI_HANDLE handle_;
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image_;
  const LoadedPe *pe_;
};

using ImageBehaviour = std::function<EFI_STATUS(ImageContext &)>;

// The behaviour of an image whose own code runs: its entry point, called
// through the EFIAPI convention with the image handle and the system table.
EFI_STATUS RunEntryPoint(ImageContext &context);

class Images : public Component {
 public:
  explicit Images(Platform &platform);
  ~Images() override;

  // Creates the image handle of the platform's own firmware (the DXE core,
  // which runs the platform's boot code): the parent for images that the
  // platform itself loads.
  void Start() override;
  // Reports images that were loaded and neither started nor unloaded (the
  // caller of LoadImage owns them), unless the boot ended abruptly.
  void Finish(bool ended_by_reset) override;

  // ---- Set-up by tests and scenarios ------------------------------------
  // Registers a file and what it does when started. A second registration
  // of the same bytes replaces the first.
  // A program (`program` true) is not our driver and runs its own code:
  // the defects found while its code runs are its own
  // (Platform::ReportProgramDefect).
  void Register(std::string name, std::vector<uint8_t> file, ImageBehaviour behaviour, bool program = false);
  // The security verdict for the image registered under `name`, or for any
  // image loaded through exactly this device path (the path's verdict wins).
  // EFI_SUCCESS, EFI_SECURITY_VIOLATION or EFI_ACCESS_DENIED.
  void SetImageVerdict(const std::string &name, EFI_STATUS verdict);
  void SetPathVerdict(std::vector<uint8_t> device_path, EFI_STATUS verdict);
  void SetDefaultBehaviour(ImageBehaviour behaviour) { default_behaviour_ = std::move(behaviour); }

  // ---- The driver, started as the DXE dispatcher starts it ----------------
  // (DispatchDriver and DispatchDriverFile in scenario/driver_dispatch.h add
  // the dispatcher's own state around these.)
  // Creates an image handle whose Loaded Image says the driver came from
  // `volume` (a firmware volume handle) as file `file_guid`, with
  // EfiBootServicesCode, and calls `entry(handle, system table)`. An entry
  // point that fails gets its image unloaded, as the dispatcher does.
  // Returns the entry point's status; *handle (when given) receives the
  // image handle, null when the image was unloaded.
  EFI_STATUS StartDriver(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE volume, const EFI_GUID &file_guid,
                         EFI_HANDLE *handle = nullptr);
  // The same for a driver that is a file in `volume` (a firmware volume
  // handle): loaded with LoadImage from the volume's path and FvFile(file
  // guid), as the dispatcher loads it, then started. The file's image runs
  // what its registration says (RunEntryPoint for the driver's own code).
  // LoadImage's error when the file cannot be loaded.
  EFI_STATUS StartDriverFile(EFI_HANDLE volume, const EFI_GUID &file_guid, EFI_HANDLE *handle = nullptr);

  // ---- Queries ----------------------------------------------------------
  EFI_HANDLE FirmwareImageHandle() const { return firmware_image_; }
  bool IsImage(EFI_HANDLE handle) const { return images_.count(handle) != 0; }
  // "handle N" in the trace: the number the protocol database gave the
  // image's handle.
  std::optional<unsigned> ImageNumber(EFI_HANDLE handle) const;
  std::optional<std::string> ImageName(EFI_HANDLE handle) const;
  bool IsStarted(EFI_HANDLE handle) const;
  // How far ExitBootServices got (kept by the platform for the service rules).
  using ExitBootServicesState = hostsim::ExitBootServicesState;
  ExitBootServicesState ExitState() const { return platform_.ExitState(); }
  bool ExitBootServicesCalled() const { return ExitState() == ExitBootServicesState::Done; }

  // ---- The services (the table slots call these) ---------------------------
  // LoadImage: EFI_SUCCESS; EFI_SECURITY_VIOLATION with a handle;
  //   EFI_ACCESS_DENIED (*image_handle NULL); EFI_NOT_FOUND when neither a
  //   buffer nor a path is given or nothing on the path serves the file;
  //   EFI_LOAD_ERROR for a malformed header; EFI_UNSUPPORTED for a machine
  //   other than x64 and EBC (IA32 included) or a subsystem other than 10,
  //   11, 12; EFI_OUT_OF_RESOURCES for a file too large to hold; a device's
  //   own error while reading;
  //   EFI_INVALID_PARAMETER (and a defect) for a null ImageHandle, a parent
  //   that is not an image, a malformed device path. Allowed at
  //   TPL_APPLICATION only (a defect above).
  EFI_STATUS LoadImage(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *device_path,
                       VOID *source_buffer, UINTN source_size, EFI_HANDLE *image_handle);
  // StartImage: the image's exit status (Exit) or its behaviour's return;
  //   EFI_SECURITY_VIOLATION for an image loaded against the policy;
  //   EFI_INVALID_PARAMETER (and a defect) for a handle that is not a loaded
  //   image or an image already started. Exit data (optional pointers) goes
  //   to the caller, who frees it; when the caller does not take it, it is
  //   freed. An application is unloaded when it ends, a driver only when it
  //   fails. TPL_APPLICATION only.
  EFI_STATUS StartImage(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data);
  // Exit: unwinds to the StartImage of the running image and does not
  //   return; EFI_SUCCESS after unloading an image that was never started;
  //   EFI_INVALID_PARAMETER (and a defect) for a handle that is not an image
  //   or not the running one. Up to TPL_CALLBACK.
  EFI_STATUS Exit(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size, CHAR16 *exit_data);
  // UnloadImage: EFI_SUCCESS for an image not started, or a started one whose
  //   Unload function agrees; EFI_UNSUPPORTED for a started image without
  //   one (or one that is running); the Unload function's error;
  //   EFI_INVALID_PARAMETER (and a defect) for a handle that is not an image.
  //   Up to TPL_CALLBACK.
  EFI_STATUS UnloadImage(EFI_HANDLE image_handle);
  // ExitBootServices: EFI_INVALID_PARAMETER for a map key other than the
  //   current memory map's (no defect: the caller reads the map again and
  //   retries; until it succeeds only GetMemoryMap and ExitBootServices may
  //   be called); EFI_INVALID_PARAMETER (and a defect) for a handle that is
  //   not an image or a call after it succeeded. On success the timers and
  //   the watchdog stop, the members of the exit-boot-services group are
  //   notified (memory allocation and protocol database services are
  //   defects there), then the system table's BootServices, ConIn, ConOut,
  //   StdErr and their handles become NULL and its CRC32 is recomputed.
  //   Any boot service or protocol member called afterwards is a defect
  //   (service_rules.h). TPL_APPLICATION only.
  EFI_STATUS ExitBootServices(EFI_HANDLE image_handle, UINTN map_key);

  [[noreturn]] void TakeOver(EFI_HANDLE image_handle, const std::string &detail);

 private:
  struct Registration {
    std::string name;
    ImageBehaviour behaviour;
    bool program = false;
  };
  struct Image {
    unsigned number = 0;
    EFI_HANDLE handle = nullptr;
    std::string name;
    uint16_t subsystem = 0;
    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    std::unique_ptr<LoadedPe> pe;        // the loaded image (none for the DXE core and host entry points)
    std::vector<uint8_t> file_path;      // Loaded Image FilePath
    std::vector<uint8_t> device_path;    // Loaded Image Device Path (empty: none)
    ImageBehaviour behaviour;
    EFI_STATUS verdict = EFI_SUCCESS;
    bool started = false;
    bool program = false;  // runs its own code and is not our driver
  };
  struct Exited;  // the unwind from Exit to StartImage

  EFI_STATUS ReadFromDevicePath(BOOLEAN boot_policy, const EFI_DEVICE_PATH_PROTOCOL *path, size_t path_size,
                                std::vector<uint8_t> *file, EFI_HANDLE *device, std::vector<uint8_t> *rest);
  EFI_STATUS ReadFromFirmwareVolume(EFI_HANDLE device, const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *node,
                                    std::vector<uint8_t> *file);
  EFI_STATUS ReadFromFileSystem(EFI_HANDLE device, const EFI_DEVICE_PATH_PROTOCOL *rest, size_t rest_size,
                                std::vector<uint8_t> *file);
  EFI_STATUS ReadFromLoadFile(const EFI_GUID &protocol, EFI_HANDLE device, EFI_DEVICE_PATH_PROTOCOL *rest,
                              BOOLEAN boot_policy, std::vector<uint8_t> *file);
  Image &CreateImage(EFI_HANDLE parent, EFI_HANDLE device, std::vector<uint8_t> file_path,
                     std::vector<uint8_t> device_path, EFI_MEMORY_TYPE code, EFI_MEMORY_TYPE data);
  void Unload(Image &image, const char *why);
  // The volume's own path (when it has one) followed by `file_path`.
  std::vector<uint8_t> VolumeFilePath(EFI_HANDLE volume, const std::vector<uint8_t> &file_path);
  EFI_STATUS Dispatch(Image &image, EFI_HANDLE *handle);
  void SetName(Image &image, std::string name);
  std::string Label(const Image &image) const;
  std::optional<std::string> ProgramOf(const void *code) const;

  std::map<std::vector<uint8_t>, Registration> registrations_;
  std::map<std::string, EFI_STATUS> image_verdicts_;
  std::map<std::vector<uint8_t>, EFI_STATUS> path_verdicts_;
  ImageBehaviour default_behaviour_;
  std::map<EFI_HANDLE, std::unique_ptr<Image>> images_;
  std::vector<Image *> running_;  // innermost last
  unsigned next_number_ = 1;
  EFI_HANDLE firmware_image_ = nullptr;
  EFI_HANDLE dxe_volume_ = nullptr;           // made by StartDriver when no volume is given
  std::vector<uint8_t> dxe_volume_path_;
};

// Scenario member "images": the described images, registered by name;
// FileContents reads file contents given as {"image": NAME} or as data.
std::vector<Node> ImageList(const Node &platform);
void ConfigureImages(const Node &description, Platform *platform, const BuildContext &context);
Bytes FileContents(const Node &description, const BuildContext &context);

}  // namespace hostsim

#endif
