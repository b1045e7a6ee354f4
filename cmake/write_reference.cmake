# Writes the shell completions and the manual page from their templates.
#
#   cmake -DWORDS=FILE -DREFERENCE=DIR -DSOURCE=DIR -DBINARY=DIR -DVERSION=V
#         -P write_reference.cmake
#
# WORDS is the output of velto-startup-option-words (WORD<TAB>KIND lines);
# REFERENCE the directory the server's Reference tool wrote. Reads from
# SOURCE/src/main/completion and SOURCE/src/main/man; writes
# BINARY/completion/velto, BINARY/completion/_velto and BINARY/velto.1.
foreach(var WORDS REFERENCE SOURCE BINARY VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "write_reference: ${var} is not set")
  endif()
endforeach()

function(read_lines path out)
  file(STRINGS ${path} lines)
  if(NOT lines)
    message(FATAL_ERROR "write_reference: ${path} is empty")
  endif()
  set(${out} ${lines} PARENT_SCOPE)
endfunction()

read_lines(${WORDS} words)
set(switches "")
set(valued "")
set(dir_options "")
set(file_options "")
foreach(line IN LISTS words)
  if(NOT line MATCHES "^(--[a-z_]+=?)\t(switch|value|dir|file)$")
    message(FATAL_ERROR "write_reference: bad line in ${WORDS}: '${line}'")
  endif()
  set(word ${CMAKE_MATCH_1})
  set(kind ${CMAKE_MATCH_2})
  if(kind STREQUAL "switch")
    list(APPEND switches ${word})
  else()
    list(APPEND valued ${word})
  endif()
  string(REGEX REPLACE "=$" "" option ${word})
  if(kind STREQUAL "dir")
    list(APPEND dir_options ${option})
  elseif(kind STREQUAL "file")
    list(APPEND file_options ${option})
  endif()
endforeach()
read_lines(${REFERENCE}/commands.txt commands)
read_lines(${REFERENCE}/info_keys.txt info_keys)
foreach(name IN LISTS commands info_keys)
  if(NOT name MATCHES "^[a-z_]+$")
    message(FATAL_ERROR "write_reference: '${name}' is not a plain word")
  endif()
endforeach()

list(JOIN switches " " VELTO_SWITCHES)
list(JOIN valued " " VELTO_VALUED)
list(JOIN dir_options " " VELTO_DIR_OPTIONS)
list(JOIN file_options " " VELTO_FILE_OPTIONS)
list(JOIN commands " " VELTO_COMMANDS)
list(JOIN info_keys " " VELTO_INFO_KEYS)
file(READ ${REFERENCE}/commands.roff VELTO_COMMANDS_ROFF)
file(READ ${REFERENCE}/startup_options.roff VELTO_STARTUP_OPTIONS_ROFF)
string(REGEX REPLACE "\n$" "" VELTO_COMMANDS_ROFF "${VELTO_COMMANDS_ROFF}")
string(REGEX REPLACE "\n$" "" VELTO_STARTUP_OPTIONS_ROFF "${VELTO_STARTUP_OPTIONS_ROFF}")
set(VELTO_VERSION ${VERSION})

configure_file(${SOURCE}/src/main/completion/velto.bash.in ${BINARY}/completion/velto @ONLY)
configure_file(${SOURCE}/src/main/completion/_velto.in ${BINARY}/completion/_velto @ONLY)
configure_file(${SOURCE}/src/main/man/velto.1.in ${BINARY}/velto.1 @ONLY)
