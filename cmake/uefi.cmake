# The PE32+ image. Driver objects are compiled freestanding, with no
# standard headers reachable at all (-nostdinc): including one is a build
# error, and so is a global that needs a constructor.
set(AMTBOOT_UEFI_FLAGS
  --target=x86_64-unknown-windows -ffreestanding -nostdinc -fno-builtin-printf
  -mno-red-zone -fno-stack-protector -mno-stack-arg-probe
  -Os -fno-strict-aliasing
  -Werror=global-constructors -Werror=exit-time-destructors)

add_library(amtboot_uefi_objs OBJECT ${AMTBOOT_DRIVER_SOURCES} ${AMTBOOT_GENERATED_SOURCES})
target_include_directories(amtboot_uefi_objs PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(amtboot_uefi_objs PRIVATE ${AMTBOOT_DRIVER_FLAGS} ${AMTBOOT_UEFI_FLAGS})

set(AMTBOOT_IMAGE ${CMAKE_BINARY_DIR}/AmtBootDxe.efi)
add_custom_command(
  OUTPUT ${AMTBOOT_IMAGE}
  COMMAND ${AMTBOOT_LLD_LINK}
          /nologo /machine:x64 /subsystem:efi_boot_service_driver /entry:DriverEntry
          /nodefaultlib /dynamicbase /nxcompat /opt:ref /debug:none /out:${AMTBOOT_IMAGE}
          $<TARGET_OBJECTS:amtboot_uefi_objs>
  DEPENDS amtboot_uefi_objs $<TARGET_OBJECTS:amtboot_uefi_objs>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking AmtBootDxe.efi")
add_custom_target(amtboot_image ALL DEPENDS ${AMTBOOT_IMAGE})

enable_testing()
find_program(AMTBOOT_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME image_check COMMAND ${AMTBOOT_PYTHON} ${CMAKE_SOURCE_DIR}/tests/image/check_image.py ${AMTBOOT_IMAGE})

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
