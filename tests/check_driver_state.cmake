# Fails when the driver library defines writable data outside the
# "amtboot_state" section (state the host platform could not reset).
find_program(OBJDUMP NAMES llvm-objdump-14 llvm-objdump objdump REQUIRED)
execute_process(COMMAND ${OBJDUMP} -t ${LIB} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(bad "")
foreach(line IN LISTS lines)
  # Symbol lines: address, flags, section, size, name. Sanitizer and
  # compiler-generated bookkeeping is not driver state (the driver has no
  # RTTI, so type descriptors come only from UBSan).
  if(line MATCHES "[ \t](\\.data|\\.bss|\\.tbss|\\.tdata)[.A-Za-z0-9_]*[ \t]+[0-9a-f]+[ \t]+([^ \t]+)$")
    set(sym "${CMAKE_MATCH_2}")
    if(sym MATCHES "^(\\.|__asan|__ubsan|__sancov|___asan|__odr_asan|__unnamed_[0-9]+$|_ZT[IS]|_ZN12_GLOBAL__N_18gHandlerE$)")
      continue()
    endif()
    list(APPEND bad "${sym}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "writable driver globals outside the resettable state section: ${bad}")
endif()
message(STATUS "driver library keeps all writable state in the state section")
