# Installing and packaging velto.
#
# The installed velto is the packaged launcher with its ELF part stripped: the
# same install archive (so the same install key) behind the launcher without
# symbols. Its debug information stays in the build: beside it as
# install/velto.debug (named by its .gnu_debuglink, so "gdb build/install/velto"
# finds it) and as debug/.build-id/NN/REST.debug, the layout that debuggers
# search by build id and that the velto-dbgsym package installs under
# /usr/lib/debug. build/velto itself keeps its symbols for the tests, the
# benchmarks' probes and debuggers.
#
# The completions and the manual page are written at build time: the startup
# options, with the descriptions zsh shows, from the launcher's option table
# (velto-startup-option-words), the commands with theirs, the info keys and
# the manual's option texts from the server's code (Reference), so that
# neither can say something this build does not do.
include(GNUInstallDirs)

set(_out ${PROJECT_BINARY_DIR})
set(_src ${PROJECT_SOURCE_DIR})

# The stripped launcher and its debug file.
find_program(VELTO_READELF NAMES readelf REQUIRED)
set(_stripped ${_out}/install/velto-launcher)
add_custom_command(
  OUTPUT ${_stripped} ${_out}/install/velto.debug
  COMMAND ${CMAKE_COMMAND} -DINPUT=$<TARGET_FILE:velto-launcher> -DOUTPUT=${_stripped}
          -DDEBUG_FILE=${_out}/install/velto.debug -DDEBUG_DIR=${_out}/debug
          -DOBJCOPY=${CMAKE_OBJCOPY} -DREADELF=${VELTO_READELF}
          -P ${_src}/cmake/split_debug.cmake
  DEPENDS velto-launcher ${_src}/cmake/split_debug.cmake
  COMMENT "Splitting the launcher's debug information off"
  VERBATIM)
velto_package(OUTPUT ${_out}/install/velto LAUNCHER ${_stripped}
              ENTRIES ${VELTO_INSTALL_ENTRIES} DEPENDS ${VELTO_INSTALL_DEPENDS}
              TARGET velto-installable)

# What the completions and the manual page say.
set(_ref ${_out}/reference)
add_custom_command(
  OUTPUT ${_ref}/startup_option_words.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_ref}
  COMMAND velto-startup-option-words > ${_ref}/startup_option_words.txt
  DEPENDS velto-startup-option-words
  COMMENT "Listing the launcher's startup options")
add_custom_command(
  OUTPUT ${_ref}/commands.txt ${_ref}/help_topics.txt ${_ref}/info_keys.txt
         ${_ref}/commands.roff ${_ref}/startup_options.roff
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_ref}/classes
  COMMAND ${Java_JAVAC_EXECUTABLE} --release 11 -encoding UTF-8 -nowarn
          -cp ${VELTO_SERVER_JAR} -d ${_ref}/classes ${_src}/src/main/java/build/Reference.java
  COMMAND ${Java_JAVA_EXECUTABLE} -cp ${_ref}/classes:${VELTO_SERVER_JAR}
          com.strovan.velto.server.Reference ${_ref}
  DEPENDS velto-server-jar ${VELTO_SERVER_JAR} ${_src}/src/main/java/build/Reference.java
  COMMENT "Reading the server's commands, info keys and startup options"
  VERBATIM)
set(_templates ${_src}/src/main/completion/velto.bash.in ${_src}/src/main/completion/_velto.in
               ${_src}/src/main/man/velto.1.in)
add_custom_command(
  OUTPUT ${_out}/completion/velto ${_out}/completion/_velto ${_out}/velto.1
  COMMAND ${CMAKE_COMMAND} -DWORDS=${_ref}/startup_option_words.txt -DREFERENCE=${_ref}
          -DSOURCE=${_src} -DBINARY=${_out} -DVERSION=${PROJECT_VERSION}
          -P ${_src}/cmake/write_reference.cmake
  DEPENDS ${_ref}/startup_option_words.txt ${_ref}/commands.txt ${_ref}/help_topics.txt
          ${_ref}/info_keys.txt ${_ref}/commands.roff ${_ref}/startup_options.roff ${_templates}
          ${_src}/cmake/write_reference.cmake
  COMMENT "Writing the shell completions and the manual page"
  VERBATIM)
add_custom_target(velto-reference ALL
  DEPENDS ${_out}/completion/velto ${_out}/completion/_velto ${_out}/velto.1)

# Debian policy: the manual page and the changelog go compressed (gzip -9,
# no name or time inside, so the build stays reproducible), the copyright
# file beside the changelog.
set(_changelog ${_src}/src/main/deb/changelog)
file(STRINGS ${_changelog} _changelog_head LIMIT_COUNT 1)
if(NOT _changelog_head MATCHES "^velto \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "${_changelog} begins with '${_changelog_head}', "
                      "not with an entry for velto ${PROJECT_VERSION}")
endif()
find_program(VELTO_GZIP gzip REQUIRED)
set(_docs ${_out}/install/doc)
add_custom_command(
  OUTPUT ${_docs}/velto.1.gz ${_docs}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_docs}
  COMMAND ${CMAKE_COMMAND} -E copy ${_out}/velto.1 ${_changelog} ${_docs}
  COMMAND ${VELTO_GZIP} -9nf ${_docs}/velto.1 ${_docs}/changelog
  DEPENDS ${_out}/velto.1 ${_changelog}
  COMMENT "Compressing the manual page and the changelog"
  VERBATIM)
add_custom_target(velto-compressed-docs ALL
  DEPENDS ${_docs}/velto.1.gz ${_docs}/changelog.gz)
# velto-dbgsym's documentation is velto's, which it depends on (Policy 12.5).
file(MAKE_DIRECTORY ${_docs})
file(CREATE_LINK velto ${_docs}/velto-dbgsym SYMBOLIC)

# cmake --install: everything under the prefix.
install(PROGRAMS ${_out}/install/velto DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT velto)
install(FILES ${_out}/completion/velto
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT velto)
install(FILES ${_out}/completion/_velto
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT velto)
install(FILES ${_docs}/velto.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT velto)
install(FILES ${_src}/README.md ${_src}/src/main/deb/copyright ${_docs}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT velto)
install(DIRECTORY ${_src}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT velto)
# Only for the debug package: a plain install leaves the debug file in the build.
install(DIRECTORY ${_out}/debug/.build-id DESTINATION lib/debug
        COMPONENT dbgsym EXCLUDE_FROM_ALL)
install(FILES ${_docs}/velto-dbgsym DESTINATION ${CMAKE_INSTALL_DATADIR}/doc
        COMPONENT dbgsym EXCLUDE_FROM_ALL)

# cpack -G DEB (or the "package" target): velto and velto-dbgsym.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Strovan")
set(CPACK_PACKAGE_CONTACT "Velto developers <dev@velto.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Both packages come from one source, which lets velto-dbgsym share velto's
# documentation directory.
set(CPACK_DEBIAN_PACKAGE_SOURCE velto)
set(CPACK_COMPONENTS_ALL velto dbgsym)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each description's first line is its package's summary.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_VELTO_PACKAGE_NAME velto)
set(CPACK_DEBIAN_VELTO_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_VELTO_DESCRIPTION "launcher of the Velto build tool
velto runs the commands of the Velto build tool in a workspace. It starts a
long-lived server in the background, reuses it across invocations and talks
to it over gRPC on the loopback interface. The server and the Java runtime it
needs are embedded in the executable.")
# The Depends line is read off the executable; with gRPC and the C++ runtime
# linked in and the Java runtime embedded, it loads only libc and zlib.
set(CPACK_DEBIAN_VELTO_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME velto-dbgsym)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "velto (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DBGSYM_DESCRIPTION "debug symbols for velto
The debug information of the velto launcher, installed where debuggers look
for it by build id: with this package gdb shows the functions and source lines
of /usr/bin/velto.")
# The fields of Debian's dbgsym packages, which CPack leaves out.
set(CPACK_POST_BUILD_SCRIPTS ${_src}/cmake/deb_dbgsym_fields.cmake)
# CPack's own stripping would cut the install archive off the executable.
set(CPACK_STRIP_FILES OFF)
include(CPack)
