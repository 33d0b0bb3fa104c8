# One CTest test per GoogleTest suite, instead of one per case: a sanitized
# test binary takes about 50 ms to start, which, paid once per case, was most
# of the unit tests' time. Each test runs its suite's cases in one process
# with GoogleTest's brief output, so a failure shows the failing cases and
# their messages only. One case alone: the binary with --gtest_filter.
#
#   amtboot_gtest_suites(<target> PREFIX <prefix> [PROPERTIES <name> <value>...])
#
# names the tests <prefix><suite> (a parameterized suite keeps its
# instantiation's name: <prefix>Cases/WatchdogTest). The suites are listed
# from the binary after each link (--gtest_list_tests), as GoogleTest's own
# discovery does, into a file that CTest includes.
set(AMTBOOT_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake)

function(amtboot_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "PROPERTIES")
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${target}> -DPREFIX=${arg_PREFIX}
            -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} "-DPROPERTIES=${arg_PROPERTIES}"
            -DOUT=${list_file} -P ${AMTBOOT_GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${list_file}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${list_file}\")\n"
    "  include(\"${list_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
