# Fails when a driver source or header calls LocateProtocol, LocateDevicePath
# or LocateHandleBuffer anywhere but support/firmware_access.h, the one place
# the driver reaches firmware protocols and handles from: each call is named
# with its file and line. Comments do not count.
#
#   cmake -DROOT=<source dir> -DDIRS=<folder>,<folder>,... -P check_firmware_access.cmake

set(ACCESS_FILE "support/firmware_access.h")
set(RAW_CALL "(LocateProtocol|LocateDevicePath|LocateHandleBuffer)[ \t]*\\(")

include(${CMAKE_CURRENT_LIST_DIR}/source_checks.cmake)

set(failures "")
set(checked_files 0)
string(REPLACE "," ";" folders "${DIRS}")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    if(file STREQUAL ACCESS_FILE)
      continue()
    endif()
    math(EXPR checked_files "${checked_files} + 1")
    source_lines(${ROOT}/${file} lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      string(REGEX REPLACE "//.*$" "" code "${line}")
      if(code MATCHES "${RAW_CALL}")
        list(APPEND failures "${file}:${number}: ${CMAKE_MATCH_1}: reach it through ${ACCESS_FILE}")
      endif()
    endforeach()
  endforeach()
endforeach()

report_source_check("${failures}" "raw firmware look-up(s) outside ${ACCESS_FILE}"
                    "${checked_files} driver files reach firmware look-ups through ${ACCESS_FILE}")
