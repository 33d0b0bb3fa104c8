# Fails when a host platform source or header includes a hostsim folder its
# own folder may not use: each offending #include is named with its file, its
# line and the rule it breaks. hostsim/README.md describes the folders.
#
#   cmake -DROOT=<source dir> -P check_hostsim_includes.cmake
#
# A hostsim folder that holds sources but has no row here fails the check.

include(${CMAKE_CURRENT_LIST_DIR}/source_checks.cmake)

# ---- The table: each hostsim folder and the hostsim folders it may use ----
# (every folder may also use platform/ and the driver's headers, and its own
# folder). The rows are in an order where each folder uses only rows above it.
set(HOSTSIM_FOLDERS
  "text="
  "config=text"
  "pe="
  "core=text,config,pe"
  "images=text,config,core,pe"
  "driver_model=text,core"
  "hardware=text,config,core,pe"
  "pi=text,config,core,images,hardware"
  "storage=text,config,core,pe,images,pi,driver_model,hardware"
  "amt=text,config,core,pi"
  "agents=text,config,core,pe,driver_model"
  "scenario=text,config,pe,core,images,driver_model,hardware,pi,storage,amt,agents")
# ------------------------------------------------------------------------------

set(all_folders "")
foreach(row IN LISTS HOSTSIM_FOLDERS)
  string(REGEX MATCH "^([^=]+)=(.*)$" matched "${row}")
  set(folder "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" uses "${CMAKE_MATCH_2}")
  # A row may only use rows above it: the table itself has no cycle.
  foreach(used IN LISTS uses)
    list(FIND all_folders ${used} above)
    if(above EQUAL -1)
      message(FATAL_ERROR "tests/check_hostsim_includes.cmake: ${folder} may use ${used}, which is not a row above it")
    endif()
  endforeach()
  list(APPEND all_folders ${folder})
  set(uses_${folder} ${uses})
endforeach()

set(failures "")
set(checked_files 0)
set(checked_includes 0)

file(GLOB entries LIST_DIRECTORIES true RELATIVE ${ROOT}/hostsim ${ROOT}/hostsim/*)
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${ROOT}/hostsim/${entry})
    list(FIND all_folders ${entry} known)
    file(GLOB_RECURSE stray ${ROOT}/hostsim/${entry}/*.h ${ROOT}/hostsim/${entry}/*.cpp)
    if(known EQUAL -1 AND stray)
      list(APPEND failures "hostsim/${entry}/: a hostsim folder without a row in tests/check_hostsim_includes.cmake")
    endif()
  endif()
endforeach()

foreach(folder IN LISTS all_folders)
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/hostsim/${folder}/*.h ${ROOT}/hostsim/${folder}/*.cpp)
  set(allowed "${uses_${folder}}")
  string(REPLACE ";" ", " allowed_text "${allowed}")
  if(allowed_text STREQUAL "")
    set(allowed_text "no other hostsim folder")
  endif()
  foreach(file IN LISTS files)
    math(EXPR checked_files "${checked_files} + 1")
    source_includes(${ROOT}/${file} includes)
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^([0-9]+)\\|.*$" "\\1" number "${include}")
      string(REGEX REPLACE "^[0-9]+\\|" "" target "${include}")
      if(NOT target MATCHES "^\"hostsim/([^/\"]+)/")
        continue()
      endif()
      set(used "${CMAKE_MATCH_1}")
      math(EXPR checked_includes "${checked_includes} + 1")
      if(used STREQUAL folder)
        continue()
      endif()
      list(FIND allowed ${used} ok)
      if(ok EQUAL -1)
        list(APPEND failures "${file}:${number}: #include ${target}: hostsim/${folder}/ may use ${allowed_text} (not ${used}/)")
      endif()
    endforeach()
  endforeach()
endforeach()

report_source_check("${failures}" "hostsim include(s) against the folder direction"
                    "${checked_includes} hostsim includes of ${checked_files} files follow the folder direction")
