// Registration of the driver's HII packages.
//
// A package array is laid out as the build tools lay out a driver's
// packages: a 32-bit length in bytes (the length field included), then one
// or more HII packages, each with its EFI_HII_PACKAGE_HEADER.
#ifndef AMTBOOT_BOOT_MANAGER_HII_PACKAGES_H
#define AMTBOOT_BOOT_MANAGER_HII_PACKAGES_H

#include "platform/efi_types.h"
#include "platform/hii.h"

// Builds one package list under PackageListGuid from the package arrays that
// follow DeviceHandle (const VOID * each, ended by a null pointer): the list
// header, every array's packages in argument order, an end package; and
// registers it with NewPackageList of the HII database, DeviceHandle (may be
// null) as the driver handle. The database keeps its own copy; the buffer
// built here is freed before returning.
// Returns the new HII handle, or null when the arrays hold no packages, the
// pool refused, there is no HII database, or the database refused the list.
EFI_HII_HANDLE AddHiiPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...);

#endif
