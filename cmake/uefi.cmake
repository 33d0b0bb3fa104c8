# The PE32+ image. Driver objects are compiled freestanding, with no
# standard headers reachable at all (-nostdinc): including one is a build
# error, and so is a global that needs a constructor. The source and build
# folders are mapped to fixed names so that no absolute path of the machine
# that built the image can end up in it.
set(AMTBOOT_UEFI_FLAGS
  --target=x86_64-unknown-windows -ffreestanding -nostdinc -fno-builtin-printf
  -mno-red-zone -fno-stack-protector -mno-stack-arg-probe
  -Os -ffile-prefix-map=${CMAKE_SOURCE_DIR}=amtboot -ffile-prefix-map=${CMAKE_BINARY_DIR}=build
  -Werror=global-constructors -Werror=exit-time-destructors)

# The Generic system the cross-build runs on gives the compiler no flags for
# header dependency files, so Ninja would not rebuild an object when a header
# it includes changes, and an incremental build would link stale objects.
set(CMAKE_DEPFILE_FLAGS_C "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")

add_library(amtboot_uefi_objs OBJECT ${AMTBOOT_DRIVER_SOURCES} ${AMTBOOT_GENERATED_SOURCES})
target_include_directories(amtboot_uefi_objs PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(amtboot_uefi_objs PRIVATE ${AMTBOOT_DRIVER_FLAGS} ${AMTBOOT_UEFI_FLAGS})

# The image is the same bytes from every build of the same sources: /Brepro
# puts a hash of the image where the link time would go (the file header and
# the one debug directory entry, of type REPRO and without data, that it
# adds), and /debug:none leaves out debug information and any PDB path; the
# compile flags above keep build paths out. lld-link aligns sections
# to 4 KiB, the page size firmware protects memory with, by default (giving
# /align for that only earns a warning); the check holds it to that.
#
# The image is checked as soon as it is linked (tests/image/check_image.py):
# an image that fails the check is deleted, so the build fails now and again
# on the next run rather than leaving a bad image in place.
set(AMTBOOT_IMAGE ${CMAKE_BINARY_DIR}/AmtBootDxe.efi)
set(AMTBOOT_IMAGE_CHECK ${CMAKE_SOURCE_DIR}/tests/image/check_image.py)
add_custom_command(
  OUTPUT ${AMTBOOT_IMAGE}
  COMMAND ${AMTBOOT_LLD_LINK}
          /nologo /machine:x64 /subsystem:efi_boot_service_driver /entry:DriverEntry
          /nodefaultlib /dynamicbase /nxcompat /opt:ref /debug:none /Brepro
          /version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
          /out:${AMTBOOT_IMAGE}
          $<TARGET_OBJECTS:amtboot_uefi_objs>
  COMMAND ${AMTBOOT_PYTHON3} ${AMTBOOT_IMAGE_CHECK} --delete-if-bad ${AMTBOOT_IMAGE}
  DEPENDS amtboot_uefi_objs $<TARGET_OBJECTS:amtboot_uefi_objs> ${AMTBOOT_IMAGE_CHECK}
  COMMAND_EXPAND_LISTS
  COMMENT "Linking and checking AmtBootDxe.efi")
add_custom_target(amtboot_image ALL DEPENDS ${AMTBOOT_IMAGE})

# The debug image: the same sources with the debug messages compiled in
# (services/debug.h), linked and checked the same way. The release image
# above carries none of their text.
add_library(amtboot_uefi_debug_objs OBJECT ${AMTBOOT_DRIVER_SOURCES} ${AMTBOOT_GENERATED_SOURCES})
target_include_directories(amtboot_uefi_debug_objs PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(amtboot_uefi_debug_objs PRIVATE ${AMTBOOT_DRIVER_FLAGS} ${AMTBOOT_UEFI_FLAGS})
target_compile_definitions(amtboot_uefi_debug_objs PRIVATE AMTBOOT_DEBUG_MESSAGES=1)
set(AMTBOOT_DEBUG_IMAGE ${CMAKE_BINARY_DIR}/AmtBootDxe-debug.efi)
add_custom_command(
  OUTPUT ${AMTBOOT_DEBUG_IMAGE}
  COMMAND ${AMTBOOT_LLD_LINK}
          /nologo /machine:x64 /subsystem:efi_boot_service_driver /entry:DriverEntry
          /nodefaultlib /dynamicbase /nxcompat /opt:ref /debug:none /Brepro
          /version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
          /out:${AMTBOOT_DEBUG_IMAGE}
          $<TARGET_OBJECTS:amtboot_uefi_debug_objs>
  COMMAND ${AMTBOOT_PYTHON3} ${AMTBOOT_IMAGE_CHECK} --delete-if-bad ${AMTBOOT_DEBUG_IMAGE}
  DEPENDS amtboot_uefi_debug_objs $<TARGET_OBJECTS:amtboot_uefi_debug_objs> ${AMTBOOT_IMAGE_CHECK}
  COMMAND_EXPAND_LISTS
  COMMENT "Linking and checking AmtBootDxe-debug.efi")
add_custom_target(amtboot_debug_image ALL DEPENDS ${AMTBOOT_DEBUG_IMAGE})

# The driver as integrators take it: its FFS file and a firmware volume that
# holds it, packed by tools/make_fv.py (which says what the dependency
# expression is and why), and checked with UEFIExtract.
set(AMTBOOT_FFS ${CMAKE_BINARY_DIR}/AmtBootDxe.ffs)
set(AMTBOOT_FV ${CMAKE_BINARY_DIR}/AmtBootDxe.fv)
add_custom_command(
  OUTPUT ${AMTBOOT_FFS} ${AMTBOOT_FV}
  COMMAND ${AMTBOOT_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/make_fv.py
          --image ${AMTBOOT_IMAGE} --ffs ${AMTBOOT_FFS} --fv ${AMTBOOT_FV} --version ${PROJECT_VERSION}
  DEPENDS ${AMTBOOT_IMAGE} ${CMAKE_SOURCE_DIR}/tools/make_fv.py
  COMMENT "Packing AmtBootDxe.ffs and AmtBootDxe.fv")
add_custom_target(amtboot_fv ALL DEPENDS ${AMTBOOT_FV})

enable_testing()
add_test(NAME image_check COMMAND ${AMTBOOT_PYTHON3} ${AMTBOOT_IMAGE_CHECK} ${AMTBOOT_IMAGE})
add_test(NAME image_check_debug COMMAND ${AMTBOOT_PYTHON3} ${AMTBOOT_IMAGE_CHECK} ${AMTBOOT_DEBUG_IMAGE})
# Every message text of the driver's sources is in the debug image and none
# is in the release image.
add_test(NAME image_debug_messages
         COMMAND ${AMTBOOT_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/image/check_debug_messages.py
                 ${CMAKE_SOURCE_DIR} ${AMTBOOT_IMAGE} ${AMTBOOT_DEBUG_IMAGE})
add_test(NAME image_check_refuses_bad_images
         COMMAND ${AMTBOOT_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/image/check_image_refuses.py
                 ${AMTBOOT_IMAGE} ${CMAKE_BINARY_DIR}/image_check_refuses)
# The string packages as an independent reader finds them in the image: the
# start-up strings and the 15-language pre-boot authentication messages.
add_test(NAME image_string_packages
         COMMAND ${AMTBOOT_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/image/check_string_packages.py ${AMTBOOT_IMAGE}
                 ${CMAKE_SOURCE_DIR}/core/strings/driver_strings.txt
                 ${CMAKE_SOURCE_DIR}/preboot_auth/strings/preboot_messages.txt)
add_test(NAME image_string_packages_debug
         COMMAND ${AMTBOOT_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/image/check_string_packages.py ${AMTBOOT_DEBUG_IMAGE}
                 ${CMAKE_SOURCE_DIR}/core/strings/driver_strings.txt
                 ${CMAKE_SOURCE_DIR}/preboot_auth/strings/preboot_messages.txt)
add_test(NAME image_fv_extract
         COMMAND ${AMTBOOT_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/image/check_fv.py
                 ${AMTBOOT_FV} ${AMTBOOT_IMAGE} ${AMTBOOT_FFS} ${CMAKE_BINARY_DIR}/fv_extract
                 ${PROJECT_VERSION})
add_test(NAME image_reproducible
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DBINARY_DIR=${CMAKE_BINARY_DIR}/reproduced
                 -DIMAGE=${AMTBOOT_IMAGE} -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE} -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
                 -P ${CMAKE_SOURCE_DIR}/tests/image/check_reproducible.cmake)

# The build refuses what freestanding driver code must not do: each probe is
# compiled with the driver's flags and must fail.
set(AMTBOOT_PROBE_std_header "'cstring' file not found")
set(AMTBOOT_PROBE_global_ctor "declaration requires a global constructor")
foreach(probe std_header global_ctor)
  add_test(NAME freestanding_refuses_${probe}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++20
                   ${AMTBOOT_DRIVER_FLAGS} ${AMTBOOT_UEFI_FLAGS} -I${CMAKE_SOURCE_DIR}
                   -c ${CMAKE_SOURCE_DIR}/tests/image/probe_${probe}.cpp -o ${CMAKE_BINARY_DIR}/probe_${probe}.obj)
  set_tests_properties(freestanding_refuses_${probe} PROPERTIES PASS_REGULAR_EXPRESSION "${AMTBOOT_PROBE_${probe}}")
endforeach()
