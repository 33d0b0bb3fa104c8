# Makes amtboot-sim's man page from its --help with help2man: the top-level
# help is the page's synopsis, options and exit status; each subcommand's
# own --help (the list below) becomes a part of the COMMANDS section.
#   cmake -DSIM=amtboot-sim -DHELP2MAN=help2man -DOUT=amtboot-sim.1 -DWORK=DIR -P man_page.cmake
cmake_minimum_required(VERSION 3.25)
set(commands "run" "vars export-efivarfs" "vars import-efivarfs" "vars diff" "sweep" "check" "describe")
get_filename_component(sim_dir ${SIM} DIRECTORY)
set(text "[COMMANDS]\n")
foreach(command IN LISTS commands)
  separate_arguments(words UNIX_COMMAND "${command}")
  execute_process(COMMAND ${SIM} ${words} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "amtboot-sim ${command} --help exited ${rc}")
  endif()
  # The usage line names the program as it was started: the page names it by its name.
  string(REPLACE "${SIM}" "amtboot-sim" help "${help}")
  # roff: a backslash is \e, and a line that starts with a dot or quote is text.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "${help}")
  string(APPEND text ".SS \"amtboot-sim ${command}\"\n.nf\n${help}.fi\n")
endforeach()
string(APPEND text "[FILES]\n"
  "The scenario format, the state folder and the fault sweep are described in docs/scenario-format.md, "
  "docs/state-folder.md and docs/fault-sweep.md of the source tree.\n"
  "[SEE ALSO]\n.BR efibootmgr (8), help2man (1)\n")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/commands.h2m "${text}")
execute_process(COMMAND ${HELP2MAN} --no-info --section 1 --source "amtboot"
                        --name "run boot scenarios of the amtboot UEFI driver on a simulated platform"
                        --include ${WORK}/commands.h2m --output ${OUT} ${SIM}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc}): ${err}")
endif()
