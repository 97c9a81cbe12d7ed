# Writes the man page tessavo(1) from the tool's own help: help2man turns
# `tessavo --help` into the page, and every command listed under
# "Subcommands:" adds its `tessavo COMMAND --help` as a section, so a new
# command or option appears in the page without an edit here.
#
#   cmake -DTOOL=path/to/tessavo -DHELP2MAN=help2man -DVERSION=0.1.0
#         -DOUTPUT=tessavo.1 -DWORK=folder [-DCHECK=tools/tessavo.1] -P manpage.cmake
#
# The page lives in the tree (tools/tessavo.1) and installs from there, so a
# cross build, whose tool cannot run on the build machine, has it too. With
# CHECK the page is written to OUTPUT and compared with the tree's copy
# (the month on its title line aside): a help text changed without the page
# fails, and `cmake --build BUILD --target manpage` writes the page anew.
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
string(APPEND include "[SEE ALSO]\n"
  "\\fBtessavo sim \\-\\-help\\fR for the emulator's options and faults.\n"
  ".PP\n"
  "The host guide \\fIhost\\-guide.md\\fR and the examples in C, Python and C# "
  "(\\fIexamples/\\fR) are installed with the library's development files: "
  "\\fI/usr/share/doc/libtessavo.communication\\-dev/\\fR in the Debian package "
  "libtessavo.communication\\-dev, \\fIshare/doc/Tessavo.Communication/\\fR under the "
  "prefix of a \\fBcmake \\-\\-install\\fR.\n")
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

if(DEFINED CHECK)
  # The month help2man puts on the title line is the day's, not the help's.
  file(READ ${OUTPUT} made)
  file(READ ${CHECK} kept)
  foreach(var made kept)
    string(REGEX REPLACE "\n\\.TH ([^\n]*) \"[^\"\n]*\" (\"[^\"\n]*\" \"User Commands\")" "\n.TH \\1 \"\" \\2"
           ${var} "${${var}}")
  endforeach()
  if(NOT made STREQUAL kept)
    message(FATAL_ERROR "${CHECK} does not match the tool's help (now in ${OUTPUT}): "
                        "write it anew with `cmake --build BUILD --target manpage` and commit it")
  endif()
  message(STATUS "${CHECK} matches the tool's help")
endif()
