# The lines of a source file as a CMake list, for the include checks
# (check_driver_includes.cmake, check_hostsim_includes.cmake): characters
# that mean something to CMake lists are taken out first, so that element N
# is line N + 1 of the file.
function(source_lines File Out)
  file(READ ${File} text)
  string(REPLACE ";" "" text "${text}")
  string(REPLACE "[" "" text "${text}")
  string(REPLACE "]" "" text "${text}")
  string(REPLACE "\\" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${Out} "${lines}" PARENT_SCOPE)
endfunction()
