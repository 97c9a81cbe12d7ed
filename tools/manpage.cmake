# Writes the man page tessavo(1) from the tool's own help: help2man turns
# `tessavo --help` into the page, and every command listed under
# "Subcommands:" adds its `tessavo COMMAND --help` as a section, so a new
# command or option appears in the page without an edit here.
#
#   cmake -DTOOL=path/to/tessavo -DHELP2MAN=help2man -DVERSION=0.1.0
#         -DOUTPUT=tessavo.1 -DWORK=folder -P manpage.cmake
cmake_policy(VERSION 3.25)
foreach(var TOOL HELP2MAN VERSION OUTPUT WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake needs -D${var}=...")
  endif()
endforeach()

execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE main_help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed (${rc})")
endif()

# The commands: the indented first words of the lines under "Subcommands:".
string(REPLACE "\n" ";" lines "${main_help}")
set(commands "")
set(inside OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^Subcommands:")
    set(inside ON)
  elseif(inside AND line MATCHES "^  +([a-z][a-z0-9-]*)( |$)")
    list(APPEND commands ${CMAKE_MATCH_1})
  elseif(inside AND NOT line MATCHES "^ ")
    if(commands)
      set(inside OFF)
    endif()
  endif()
endforeach()
if(NOT commands)
  message(FATAL_ERROR "no commands found under 'Subcommands:' in ${TOOL} --help")
endif()

# roff: a backslash is written \e; a line that begins with . or ' would be a
# request, \& in front keeps it text.
function(roff_text text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(include "[COMMANDS]\n")
foreach(command IN LISTS commands)
  if(command STREQUAL "help")
    continue()
  endif()
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${command} --help failed (${rc})")
  endif()
  roff_text("${text}" text)
  string(APPEND include ".SS ${command}\n.nf\n${text}.fi\n")
endforeach()
string(APPEND include "[SEE ALSO]\nThe host guide and the emulator's README of the Tessavo.Communication sources.\n")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/tessavo.h2m "${include}")

execute_process(COMMAND ${HELP2MAN} --no-info --section=1 --manual "User Commands"
                  --source "Tessavo.Communication ${VERSION}" --version-string "${VERSION}"
                  --name "talk to the Kavlo safety-inspection instrument, and emulate it"
                  --include ${WORK}/tessavo.h2m --output ${OUTPUT} ${TOOL}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc})")
endif()
