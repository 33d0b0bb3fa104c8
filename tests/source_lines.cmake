# read_source_lines(File Out): the lines of File as a CMake list, one element
# a line, with the characters that mean something to CMake lists (; [ ] \)
# taken out first.
function(read_source_lines File Out)
  file(READ ${File} text)
  string(REPLACE ";" "" text "${text}")
  string(REPLACE "[" "" text "${text}")
  string(REPLACE "]" "" text "${text}")
  string(REPLACE "\\" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${Out} "${lines}" PARENT_SCOPE)
endfunction()
