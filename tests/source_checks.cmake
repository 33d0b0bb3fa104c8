# Helpers of the source checks (check_driver_includes.cmake,
# check_hostsim_includes.cmake, check_firmware_access.cmake).

# source_lines(File Out): the lines of File as a CMake list, one element
# a line, with the characters that mean something to CMake lists (; [ ] \)
# taken out first.
function(source_lines File Out)
  file(READ ${File} text)
  string(REPLACE ";" "" text "${text}")
  string(REPLACE "[" "" text "${text}")
  string(REPLACE "]" "" text "${text}")
  string(REPLACE "\\" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${Out} "${lines}" PARENT_SCOPE)
endfunction()

# source_includes(File Out): the #include lines of File as a list of
# "<line number>|<what follows #include>" elements, in file order.
function(source_includes File Out)
  source_lines(${File} lines)
  set(number 0)
  set(found "")
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*(.*)$")
      string(STRIP "${CMAKE_MATCH_1}" target)
      list(APPEND found "${number}|${target}")
    endif()
  endforeach()
  set(${Out} "${found}" PARENT_SCOPE)
endfunction()

# report_source_check(Failures What Passed): fails with the count and the
# list of Failures ("<count> <What>:" then one a line) when there are any,
# else prints Passed.
function(report_source_check Failures What Passed)
  if(Failures)
    list(LENGTH Failures count)
    string(REPLACE ";" "\n  " listing "${Failures}")
    message(FATAL_ERROR "${count} ${What}:\n  ${listing}")
  endif()
  message(STATUS "${Passed}")
endfunction()
