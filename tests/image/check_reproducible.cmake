# Builds the image a second time, from nothing, in another build folder, and
# fails unless it is the same bytes as the image of this build: nothing in it
# may depend on when or where it was built.
#
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DIMAGE=... -DTOOLCHAIN=... -DBUILD_TYPE=...
#         -P check_reproducible.cmake
foreach(var SOURCE_DIR BINARY_DIR IMAGE TOOLCHAIN BUILD_TYPE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_reproducible.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${BINARY_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja
          -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target amtboot_image
  OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)

set(second ${BINARY_DIR}/AmtBootDxe.efi)
file(SHA256 ${IMAGE} first_hash)
file(SHA256 ${second} second_hash)
if(NOT first_hash STREQUAL second_hash)
  message(FATAL_ERROR "${IMAGE} (${first_hash}) and ${second} (${second_hash}) differ: "
                      "something in the image depends on when or where it was built, "
                      "or ${IMAGE} is older than its sources")
endif()
message(STATUS "${IMAGE} and ${second} are the same bytes (sha256 ${first_hash})")
file(REMOVE_RECURSE ${BINARY_DIR})
