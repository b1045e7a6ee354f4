# The packager: appends the install archive to a bare launcher executable.

add_executable(velto-packager
  ${CMAKE_CURRENT_LIST_DIR}/packager/main.cc
  ${CMAKE_CURRENT_LIST_DIR}/packager/entries.cc
  ${CMAKE_CURRENT_LIST_DIR}/packager/install_key.cc
  ${CMAKE_CURRENT_LIST_DIR}/packager/zip_writer.cc)
target_link_libraries(velto-packager PRIVATE util ZLIB::ZLIB)
velto_strict(velto-packager)

# velto_package(OUTPUT <path>
#               LAUNCHER <target-or-path>
#               ENTRIES <entry>...
#               [DEPENDS <file-or-target>...]
#               [TARGET <name>])
#
# Adds a custom command that writes OUTPUT: a copy of LAUNCHER (an executable
# target, or the path of an existing executable) with the install archive
# appended, mode 0755.
#
# ENTRIES, in archive order; the first must be the server's jar:
#   NAME=FILE       the file FILE stored as the entry NAME;
#   PREFIX/=DIR     every file below the directory DIR, in sorted order, stored
#                   under PREFIX/ (for example "embedded_tools/jdk/=${jdk}").
# FILE and DIR may be relative to the current source directory and may use
# generator expressions. The entry "install_base_key" is added by the packager.
#
# The command depends on the launcher, the packager and every FILE named in
# ENTRIES. Directories are not tracked: name in DEPENDS whatever produces a
# DIR or changes its contents (a target, or a stamp file its command writes). TARGET, if given, names a custom target
# built by default that brings OUTPUT up to date; it must differ from OUTPUT's
# file name (Ninja gives both the same path).
function(velto_package)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "OUTPUT;LAUNCHER;TARGET"
                        "ENTRIES;DEPENDS")
  if(NOT ARG_OUTPUT OR NOT ARG_LAUNCHER OR NOT ARG_ENTRIES)
    message(FATAL_ERROR "velto_package: OUTPUT, LAUNCHER and ENTRIES are required")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velto_package: unexpected arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()

  if(TARGET ${ARG_LAUNCHER})
    set(launcher_path "$<TARGET_FILE:${ARG_LAUNCHER}>")
    set(launcher_deps ${ARG_LAUNCHER})
  else()
    get_filename_component(launcher_path "${ARG_LAUNCHER}" ABSOLUTE)
    set(launcher_deps "${launcher_path}")
  endif()

  set(entry_args "")
  set(entry_deps "")
  foreach(entry IN LISTS ARG_ENTRIES)
    string(FIND "${entry}" "=" eq)
    if(eq LESS 1)
      message(FATAL_ERROR "velto_package: entry '${entry}' is not NAME=FILE or PREFIX/=DIR")
    endif()
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR rest "${eq} + 1")
    string(SUBSTRING "${entry}" ${rest} -1 path)
    if(NOT path MATCHES "^\\$<" AND NOT IS_ABSOLUTE "${path}")
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${path}")
    endif()
    list(APPEND entry_args "${name}=${path}")
    # A directory that another command produces does not exist yet when the
    # build starts; its producer comes in through DEPENDS instead.
    if(NOT name MATCHES "/$")
      list(APPEND entry_deps "${path}")
    endif()
  endforeach()

  get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE
                         BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(output_name "${output}" NAME)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND velto-packager --launcher "${launcher_path}" --output "${output}"
            ${entry_args}
    DEPENDS velto-packager ${launcher_deps} ${entry_deps} ${ARG_DEPENDS}
    COMMENT "Packaging ${output_name}"
    VERBATIM)
  if(ARG_TARGET)
    add_custom_target(${ARG_TARGET} ALL DEPENDS "${output}")
  endif()
endfunction()
