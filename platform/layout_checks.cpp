// Compiles every platform declaration header in both builds, so that each
// layout assertion is evaluated by the host compiler and by the PE32+ image
// compiler alike. Defines nothing.
//
// Checks that tie one header's layout to another's, or to a value that
// several subsystems rely on, live here too.

#include "platform/amt/amt_config_block.h"
#include "platform/amt/amt_policy.h"
#include "platform/amt/amt_services.h"
#include "platform/amt/application_launcher.h"
#include "platform/amt/asf_boot_options.h"
#include "platform/amt/boot_device_filter.h"
#include "platform/amt/boot_logo.h"
#include "platform/amt/device_description.h"
#include "platform/amt/driver_guid.h"
#include "platform/amt/driver_identity.h"
#include "platform/amt/hand_off_blocks.h"
#include "platform/amt/markers.h"
#include "platform/amt/me_firmware_status.h"
#include "platform/amt/me_interface.h"
#include "platform/amt/me_setup_data.h"
#include "platform/amt/me_unlock_policy.h"
#include "platform/amt/mebx.h"
#include "platform/amt/menu_entry.h"
#include "platform/amt/network_boot_hook.h"
#include "platform/amt/oem_variables.h"
#include "platform/amt/pcd_tokens.h"
#include "platform/amt/platform_boot_hook_table.h"
#include "platform/amt/platform_mode.h"
#include "platform/amt/platform_prompt.h"
#include "platform/amt/platform_state.h"
#include "platform/amt/removable_search_exclusion.h"
#include "platform/amt/usb_device_policy.h"
#include "platform/csm/legacy_bios.h"
#include "platform/device_path.h"
#include "platform/driver_state.h"
#include "platform/efi_system_table.h"
#include "platform/efi_types.h"
#include "platform/eltorito.h"
#include "platform/event_groups.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/hardware_io.h"
#include "platform/hii.h"
#include "platform/load_option.h"
#include "platform/ntfs.h"
#include "platform/partition.h"
#include "platform/pci.h"
#include "platform/pe_image.h"
#include "platform/pi/dxe_services.h"
#include "platform/pi/firmware_volume.h"
#include "platform/pi/hob.h"
#include "platform/pi/legacy_region.h"
#include "platform/pi/memory_type_information.h"
#include "platform/pi/pcd.h"
#include "platform/pi/status_code.h"
#include "platform/platform_hardware.h"
#include "platform/protocols/block_io.h"
#include "platform/protocols/component_name.h"
#include "platform/protocols/component_name2.h"
#include "platform/protocols/disk_info.h"
#include "platform/protocols/disk_io.h"
#include "platform/protocols/driver_binding.h"
#include "platform/protocols/graphics_output.h"
#include "platform/protocols/hii_database.h"
#include "platform/protocols/hii_string.h"
#include "platform/protocols/interactive_section.h"
#include "platform/protocols/load_file.h"
#include "platform/protocols/loaded_image.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/pci_root_bridge_io.h"
#include "platform/protocols/simple_file_system.h"
#include "platform/protocols/simple_text_in.h"
#include "platform/protocols/simple_text_in_ex.h"
#include "platform/protocols/simple_text_out.h"
#include "platform/protocols/storage_security_command.h"
#include "platform/protocols/usb_io.h"
#include "platform/tcg_storage.h"
#include "platform/terminal.h"
#include "platform/unaligned.h"

// A package list holds its header, the packages and an end package: an
// empty list is 24 bytes.
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) + EFI_HII_PACKAGE_END_LENGTH == 24, "empty package list");

// The BBS node handed to LegacyBoot: header, device type, status flag, then
// the description string.
static_assert(__builtin_offsetof(BBS_BBS_DEVICE_PATH, DeviceType) == 4, "layout");
static_assert(__builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag) == 6, "layout");
static_assert(__builtin_offsetof(BBS_BBS_DEVICE_PATH, String) == 8, "layout");
static_assert(BBS_EMBED_NETWORK == BBS_TYPE_EMBEDDED_NETWORK && BBS_CDROM == BBS_TYPE_CDROM &&
                  BBS_HARDDISK == BBS_TYPE_HARDDRIVE,
              "BBS table and BBS node device types are one code set");

// Hard-drive media node fields the partition matching reads.
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24, "layout");
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40, "layout");
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41, "layout");

// Nodes whose fields are read at fixed offsets.
static_assert(__builtin_offsetof(SATA_DEVICE_PATH, HBAPortNumber) == 4, "layout");
static_assert(__builtin_offsetof(SATA_DEVICE_PATH, PortMultiplierPortNumber) == 6, "layout");
static_assert(__builtin_offsetof(PCI_DEVICE_PATH, Function) == 4, "layout");
static_assert(__builtin_offsetof(PCI_DEVICE_PATH, Device) == 5, "layout");
static_assert(__builtin_offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceId) == 4, "layout");

// Hot-key records.
static_assert(sizeof(EFI_KEY_DATA) == 12, "EFI_KEY_DATA is 12 bytes");
static_assert(2 * sizeof(EFI_KEY_DATA) == 24, "the hot-key list holds two records");

// A GUID hand-off block's data starts after its 24-byte header.
static_assert(sizeof(EFI_HOB_GUID_TYPE) == AMT_HOB_DATA_OFFSET, "GUID HOB data offset");
static_assert(AMT_HOB_DATA_OFFSET + __builtin_offsetof(MePlatformData, MeInfo) == 52, "block offset 52");

// The variable-write failure report: a 20-byte status-code data header in
// front of the record, within a 512-byte local buffer at most 492 bytes of
// record.
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20, "status code data header");
static_assert(512 - sizeof(EFI_STATUS_CODE_DATA) == 492, "local report buffer");

// The PCD slots the driver calls.
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetBool) == 6 * sizeof(VOID *), "dynamic Boolean get");
static_assert(__builtin_offsetof(PCD_PROTOCOL, SetBool) == 20 * sizeof(VOID *), "dynamic Boolean set");
static_assert(__builtin_offsetof(EFI_PCD_PROTOCOL, GetBool) == 6 * sizeof(VOID *), "dynamic-ex Boolean get");
static_assert(__builtin_offsetof(EFI_PCD_PROTOCOL, SetBool) == 13 * sizeof(VOID *), "dynamic-ex Boolean set");

// Load option variable: 6 fixed bytes, and this system's 8-byte trailer after
// the optional data.
static_assert(sizeof(EFI_LOAD_OPTION) == EFI_LOAD_OPTION_DESCRIPTION_OFFSET, "description offset");

// The removable boot image check reads these into its caller's buffers.
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64 && sizeof(EFI_IMAGE_NT_HEADERS64) == 264, "header buffers");

// ACPI identifiers as the nodes carry them.
static_assert(EISA_PNP_ID(PNP_ID_PCI_ROOT_BRIDGE) == 0x0A0341D0u, "PciRoot HID");
static_assert((EISA_PNP_ID(PNP_ID_FLOPPY_CONTROLLER) & 0xFFFF0000u) == 0x06040000u, "floppy controller HID");

// A BBS node for a string of n characters is n + 9 bytes long.
static_assert(SIZE_OF_BBS_BBS_DEVICE_PATH + 1 == 9, "BBS node with an empty string");

// Block I/O media fields the boot code reads.
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4, "layout");
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, LogicalPartition) == 6, "layout");
