# Writes the shell completions and the manual page from their templates.
#
#   cmake -DWORDS=FILE -DREFERENCE=DIR -DSOURCE=DIR -DBINARY=DIR -DVERSION=V
#         -P write_reference.cmake
#
# WORDS is the output of velto-startup-option-words (WORD<TAB>KIND<TAB>
# DESCRIPTION lines); REFERENCE the directory the server's Reference tool
# wrote. Reads from SOURCE/src/main/completion and SOURCE/src/main/man; writes
# BINARY/completion/velto, BINARY/completion/_velto and BINARY/velto.1.
#
# The completions offer every word the launcher takes except the aliases kept
# for compatibility (those without a description), zsh with the description
# beside each.
foreach(var WORDS REFERENCE SOURCE BINARY VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "write_reference: ${var} is not set")
  endif()
endforeach()

# A description may hold ";", CMake's list separator: it stands in as this
# character until the lists are joined.
string(ASCII 31 semicolon)

function(read_lines path out)
  file(READ ${path} text)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  if(text STREQUAL "")
    message(FATAL_ERROR "write_reference: ${path} is empty")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# One element of a zsh array for _describe: 'NAME:DESCRIPTION', quoted.
function(zsh_described name description out)
  string(REPLACE "'" "'\\''" description "${description}")
  set(${out} "'${name}:${description}'" PARENT_SCOPE)
endfunction()

# Reads NAME<TAB>DESCRIPTION lines: the names into `names`, the zsh
# elements into `described`.
function(read_described path names described)
  read_lines(${path} lines)
  set(all_names "")
  set(all_described "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([a-z_]+)\t(.+)$")
      message(FATAL_ERROR "write_reference: bad line in ${path}: '${line}'")
    endif()
    list(APPEND all_names ${CMAKE_MATCH_1})
    zsh_described(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}" element)
    list(APPEND all_described "${element}")
  endforeach()
  set(${names} ${all_names} PARENT_SCOPE)
  set(${described} "${all_described}" PARENT_SCOPE)
endfunction()

read_lines(${WORDS} words)
set(switches "")
set(valued "")
set(takes_value "")
set(dir_options "")
set(file_options "")
set(zsh_switches "")
set(zsh_valued "")
foreach(line IN LISTS words)
  if(NOT line MATCHES "^(--[a-z_]+=?)\t(switch|value|dir|file)\t(.*)$")
    message(FATAL_ERROR "write_reference: bad line in ${WORDS}: '${line}'")
  endif()
  set(word ${CMAKE_MATCH_1})
  set(kind ${CMAKE_MATCH_2})
  set(description "${CMAKE_MATCH_3}")
  string(REGEX REPLACE "=$" "" option ${word})
  # An alias still takes its value the same way, from a path too.
  if(NOT kind STREQUAL "switch")
    list(APPEND takes_value ${word})
  endif()
  if(kind STREQUAL "dir")
    list(APPEND dir_options ${option})
  elseif(kind STREQUAL "file")
    list(APPEND file_options ${option})
  endif()
  if(description STREQUAL "")
    continue()
  endif()
  zsh_described(${word} "${description}" element)
  if(kind STREQUAL "switch")
    list(APPEND switches ${word})
    list(APPEND zsh_switches "${element}")
  else()
    list(APPEND valued ${word})
    list(APPEND zsh_valued "${element}")
  endif()
endforeach()

read_described(${REFERENCE}/commands.txt commands zsh_commands)
read_described(${REFERENCE}/help_topics.txt topics zsh_topics)
read_lines(${REFERENCE}/info_keys.txt info_keys)
foreach(name IN LISTS info_keys)
  if(NOT name MATCHES "^[a-z_]+$")
    message(FATAL_ERROR "write_reference: '${name}' is not a plain word")
  endif()
endforeach()

list(JOIN switches " " VELTO_SWITCHES)
list(JOIN valued " " VELTO_VALUED)
list(JOIN takes_value " " VELTO_TAKES_VALUE)
list(JOIN dir_options " " VELTO_DIR_OPTIONS)
list(JOIN file_options " " VELTO_FILE_OPTIONS)
list(JOIN commands " " VELTO_COMMANDS)
list(JOIN topics " " VELTO_HELP_TOPICS)
list(JOIN info_keys " " VELTO_INFO_KEYS)
# One element a line, so that the completion file stays readable.
list(JOIN zsh_switches "\n    " VELTO_ZSH_SWITCHES)
list(JOIN zsh_valued "\n    " VELTO_ZSH_VALUED)
list(JOIN zsh_commands "\n    " VELTO_ZSH_COMMANDS)
list(JOIN zsh_topics "\n    " VELTO_ZSH_HELP_TOPICS)
foreach(var VELTO_ZSH_SWITCHES VELTO_ZSH_VALUED VELTO_ZSH_COMMANDS VELTO_ZSH_HELP_TOPICS)
  string(REPLACE "${semicolon}" ";" ${var} "${${var}}")
endforeach()
file(READ ${REFERENCE}/commands.roff VELTO_COMMANDS_ROFF)
file(READ ${REFERENCE}/startup_options.roff VELTO_STARTUP_OPTIONS_ROFF)
string(REGEX REPLACE "\n$" "" VELTO_COMMANDS_ROFF "${VELTO_COMMANDS_ROFF}")
string(REGEX REPLACE "\n$" "" VELTO_STARTUP_OPTIONS_ROFF "${VELTO_STARTUP_OPTIONS_ROFF}")
set(VELTO_VERSION ${VERSION})

configure_file(${SOURCE}/src/main/completion/velto.bash.in ${BINARY}/completion/velto @ONLY)
configure_file(${SOURCE}/src/main/completion/_velto.in ${BINARY}/completion/_velto @ONLY)
configure_file(${SOURCE}/src/main/man/velto.1.in ${BINARY}/velto.1 @ONLY)
