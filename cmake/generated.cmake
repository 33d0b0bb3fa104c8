# Driver sources generated at build time, for both the host and the image
# build: each adds its outputs to AMTBOOT_GENERATED_SOURCES. Outputs go under
# ${CMAKE_BINARY_DIR}/generated/, which is on the driver's include path.

find_program(AMTBOOT_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(AMTBOOT_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# amtboot_hii_strings(<table> <root> <name> <symbol>): the HII string package
# array of a string table (tools/hii_strings.py), as generated/<root>/<name>.h
# declaring `extern const UINT8 <symbol>[]` and <symbol>Size, and its source.
# Each root ranks as the folder its table lives in (GENERATED_ROOTS in
# tests/check_driver_includes.cmake).
function(amtboot_hii_strings table root name symbol)
  set(dir ${AMTBOOT_GENERATED_DIR}/${root})
  set(header ${dir}/${name}.h)
  set(source ${dir}/${name}.cpp)
  set(tool ${CMAKE_SOURCE_DIR}/tools/hii_strings.py)
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${AMTBOOT_PYTHON3} ${tool} ${CMAKE_SOURCE_DIR}/${table} --symbol ${symbol}
            --header ${header} --source ${source} --include-name ${root}/${name}.h
    DEPENDS ${CMAKE_SOURCE_DIR}/${table} ${tool}
    COMMENT "Generating the HII string packages ${name}"
    VERBATIM)
  set(AMTBOOT_GENERATED_SOURCES ${AMTBOOT_GENERATED_SOURCES} ${header} ${source} PARENT_SCOPE)
endfunction()

# The driver's own strings: the language names and the menu entry texts.
amtboot_hii_strings(core/strings/driver_strings.txt strings driver_strings gDriverStringPackages)
# The pre-boot authentication messages in their 15 languages.
amtboot_hii_strings(preboot_auth/strings/preboot_messages.txt preboot_strings preboot_messages
                    PrebootMessagePackage)
