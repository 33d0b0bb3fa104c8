# Fails when a driver source or header includes against the layers below:
# each offending #include is named with its file, its line and the rule it
# breaks. docs/architecture.md describes the folders and the layers.
#
#   cmake -DROOT=<source dir> [-DDIRS=<folder>,<folder>,...] -P check_driver_includes.cmake
#
# DIRS, when given, is the build's list of driver folders (comma-separated):
# a folder in it that holds sources but has no layer here fails the check.


# ---- The table: the driver's folders in layers, lowest first ----------------
# A file may include the headers of its own folder and of every folder on a
# lower line. Folders on one line are side by side: neither includes the
# other.
set(DRIVER_LAYERS
  "platform"
  "support"
  "services"
  "devices"
  "boot_manager"
  "legacy"
  "recovery"
  "preboot_auth"
  "amt_boot"
  "amt"
  "core")
# Include roots that the build generates, and the folder whose sources they
# are made from (they rank as that folder).
set(GENERATED_ROOTS "strings=core" "preboot_strings=preboot_auth")
# ------------------------------------------------------------------------------

set(layer_of_folders "")
set(index 0)
foreach(line IN LISTS DRIVER_LAYERS)
  string(REPLACE " " ";" folders "${line}")
  foreach(folder IN LISTS folders)
    set(layer_${folder} ${index})
    list(APPEND all_folders ${folder})
  endforeach()
  math(EXPR index "${index} + 1")
endforeach()
foreach(entry IN LISTS GENERATED_ROOTS)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 root)
  list(GET pair 1 owner)
  set(generated_${root} ${owner})
endforeach()

# What a file of Folder may include, for the messages.
function(allowed_list Folder Out)
  set(result "")
  foreach(other IN LISTS all_folders)
    if(layer_${other} LESS layer_${Folder} OR other STREQUAL Folder)
      list(APPEND result ${other})
    endif()
  endforeach()
  string(REPLACE ";" ", " result "${result}")
  set(${Out} "${result}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/source_checks.cmake)

set(failures "")
set(checked_files 0)
set(checked_includes 0)

string(REPLACE "," ";" build_dirs "${DIRS}")
foreach(dir IN LISTS build_dirs)
  if(NOT DEFINED layer_${dir} AND IS_DIRECTORY ${ROOT}/${dir})
    file(GLOB_RECURSE stray RELATIVE ${ROOT} ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp)
    if(stray)
      list(APPEND failures "${dir}/: a driver folder of the build without a layer in tests/check_driver_includes.cmake")
    endif()
  endif()
endforeach()

foreach(folder IN LISTS all_folders)
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  allowed_list(${folder} allowed)
  foreach(file IN LISTS files)
    math(EXPR checked_files "${checked_files} + 1")
    source_includes(${ROOT}/${file} includes)
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^([0-9]+)\\|.*$" "\\1" number "${include}")
      string(REGEX REPLACE "^[0-9]+\\|" "" target "${include}")
      math(EXPR checked_includes "${checked_includes} + 1")
      set(where "${file}:${number}")
      if(NOT target MATCHES "^\"([^\"/]+)/[^\"]+\"")
        list(APPEND failures "${where}: #include ${target}: the driver includes only its own headers, by their path from the source root")
        continue()
      endif()
      set(root "${CMAKE_MATCH_1}")
      if(root STREQUAL "hostsim")
        list(APPEND failures "${where}: #include ${target}: driver code never includes the host platform (hostsim/)")
        continue()
      endif()
      set(rank "${root}")
      if(DEFINED generated_${root})
        set(rank "${generated_${root}}")
      endif()
      if(NOT DEFINED layer_${rank})
        list(APPEND failures "${where}: #include ${target}: ${root}/ is no driver folder (allowed for ${folder}/: ${allowed})")
      elseif(NOT rank STREQUAL folder AND NOT layer_${rank} LESS layer_${folder})
        list(APPEND failures "${where}: #include ${target}: ${folder}/ may include only ${allowed} (${rank}/ is not below it)")
      endif()
    endforeach()
  endforeach()
endforeach()

report_source_check("${failures}" "driver include(s) against the layers"
                    "${checked_includes} includes of ${checked_files} driver files follow the layers")
