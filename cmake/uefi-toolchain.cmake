# Cross-build of the driver as a PE32+ EFI boot-service driver for x86-64,
# with clang++ and lld-link. Only the driver sources are built in this mode.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
find_program(AMTBOOT_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(AMTBOOT_CLANG NAMES clang-14 clang REQUIRED)
find_program(AMTBOOT_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
set(CMAKE_C_COMPILER ${AMTBOOT_CLANG})
set(CMAKE_CXX_COMPILER ${AMTBOOT_CLANGXX})
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
# Nothing can be linked the ordinary way here: probe with static libraries.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(AMTBOOT_UEFI ON CACHE BOOL "" FORCE)
