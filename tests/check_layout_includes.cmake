# Fails when a platform declaration header is not included by
# platform/layout_checks.cpp: such a header's layout assertions would be
# evaluated only by the builds of whatever code happens to include it.
file(READ ${ROOT}/platform/layout_checks.cpp checks)
file(GLOB_RECURSE headers RELATIVE ${ROOT} ${ROOT}/platform/*.h)
set(missing "")
foreach(header IN LISTS headers)
  string(FIND "${checks}" "#include \"${header}\"" at)
  if(at EQUAL -1)
    list(APPEND missing ${header})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "platform headers missing from platform/layout_checks.cpp: ${missing}")
endif()
list(LENGTH headers count)
message(STATUS "all ${count} platform headers are compiled by platform/layout_checks.cpp")
