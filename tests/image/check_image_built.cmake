# The host build's image tests run the driver image, its debug image and the firmware volume that
# the uefi preset builds (they are not part of this build). Without them this
# one test fails with the command that makes them, and the image tests it
# sets up are not run, instead of each failing on a missing file.
#   cmake -DIMAGE=... -DVOLUME=... -DDEBUG_IMAGE=... -P check_image_built.cmake
foreach(file IN ITEMS "${IMAGE}" "${VOLUME}" "${DEBUG_IMAGE}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: the image tests run the uefi build's image; build it first with\n"
                        "  cmake --preset uefi && cmake --build --preset uefi")
  endif()
endforeach()
