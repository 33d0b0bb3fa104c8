# Writes OUT: an add_test per GoogleTest suite of BINARY (see gtest_suites.cmake).
#   cmake -DBINARY=... -DPREFIX=... -DWORKING_DIRECTORY=... -DPROPERTIES=... -DOUT=... -P gtest_suites_list.cmake
execute_process(COMMAND ${BINARY} --gtest_list_tests
                WORKING_DIRECTORY ${WORKING_DIRECTORY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${BINARY} --gtest_list_tests exited with ${result}:\n${listing}${errors}")
endif()

# A suite line starts in the first column and ends in a dot, perhaps followed
# by "  # TypeParam = ..."; its cases follow, indented. The comments go first
# (a parameter's text may hold the characters that CMake lists split at).
string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "[" "" listing "${listing}")
string(REPLACE "]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\. *$")
    set(suite ${CMAKE_MATCH_1})
    if(suite MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    set(name "${PREFIX}${suite}")
    string(APPEND script
      "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${suite}.*]==] --gtest_brief=1)\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
    set(props ${PROPERTIES})
    while(props)
      list(POP_FRONT props key value)
      string(APPEND script " ${key} [==[${value}]==]")
    endwhile()
    string(APPEND script ")\n")
  endif()
endforeach()
file(WRITE ${OUT} "${script}")
