# Precompiled headers of the host build (never of the driver, whose sources
# see no standard header in the image build and must not come to rely on one
# here).
#
#   amtboot_host_headers(<target> [TESTS | FUZZ])
#
# gives <target> the headers most host sources include (TESTS: GoogleTest's
# too). The first target of each kind compiles them; the others of that kind
# (the tests, the fuzz targets: each kind built with the same flags) reuse
# that one.
set(AMTBOOT_HOST_HEADERS
  <algorithm> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <fstream> <functional> <map>
  <memory> <optional> <set> <stdexcept> <string> <string_view> <vector> <nlohmann/json.hpp>)
set(AMTBOOT_TEST_HEADERS ${AMTBOOT_HOST_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

function(amtboot_host_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TESTS;FUZZ" "" "")
  if(arg_TESTS)
    set(kind TESTS)
  elseif(arg_FUZZ)
    set(kind FUZZ)
  else()
    target_precompile_headers(${target} PRIVATE ${AMTBOOT_HOST_HEADERS})
    return()
  endif()
  get_property(first GLOBAL PROPERTY AMTBOOT_HEADERS_${kind})
  if(first)
    target_precompile_headers(${target} REUSE_FROM ${first})
  else()
    set_property(GLOBAL PROPERTY AMTBOOT_HEADERS_${kind} ${target})
    if(arg_TESTS)
      target_precompile_headers(${target} PRIVATE ${AMTBOOT_TEST_HEADERS})
    else()
      target_precompile_headers(${target} PRIVATE ${AMTBOOT_HOST_HEADERS})
    endif()
  endif()
endfunction()
