// Compiles every platform declaration header in both builds, so that each
// layout assertion is evaluated by the host compiler and by the PE32+ image
// compiler alike. Defines nothing.
//
// Cross-header checks (a structure of one header read through another's
// offsets) live here too.

#include "platform/csm/legacy_bios.h"
#include "platform/device_path.h"
#include "platform/driver_state.h"
#include "platform/efi_system_table.h"
#include "platform/efi_types.h"
#include "platform/firmware.h"
#include "platform/global_variable.h"
#include "platform/hardware_io.h"
#include "platform/hii.h"
#include "platform/load_option.h"
#include "platform/partition.h"
#include "platform/pe_image.h"
#include "platform/protocols/component_name.h"
#include "platform/protocols/component_name2.h"
#include "platform/protocols/disk_info.h"
#include "platform/protocols/driver_binding.h"
#include "platform/protocols/hii_database.h"
#include "platform/protocols/hii_string.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/pci_root_bridge_io.h"
#include "platform/protocols/storage_security_command.h"
#include "platform/protocols/usb_io.h"
#include "platform/unaligned.h"

// A package list holds its header, the packages and an end package: an
// empty list is 24 bytes.
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) + EFI_HII_PACKAGE_END_LENGTH == 24, "empty package list");

// The BBS node handed to LegacyBoot: header, device type, status flag, then
// the description string.
static_assert(__builtin_offsetof(BBS_BBS_DEVICE_PATH, DeviceType) == 4, "layout");
static_assert(__builtin_offsetof(BBS_BBS_DEVICE_PATH, StatusFlag) == 6, "layout");
static_assert(__builtin_offsetof(BBS_BBS_DEVICE_PATH, String) == 8, "layout");

// Hard-drive media node fields the partition matching reads.
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24, "layout");
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40, "layout");
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, SignatureType) == 41, "layout");

// SATA node: the port multiplier port is the 16-bit value at node offset 6.
static_assert(__builtin_offsetof(SATA_DEVICE_PATH, HBAPortNumber) == 4, "layout");
static_assert(__builtin_offsetof(SATA_DEVICE_PATH, PortMultiplierPortNumber) == 6, "layout");
static_assert(__builtin_offsetof(PCI_DEVICE_PATH, Function) == 4, "layout");
static_assert(__builtin_offsetof(PCI_DEVICE_PATH, Device) == 5, "layout");
