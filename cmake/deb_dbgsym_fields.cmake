# Gives the debug-symbol package the control fields of Debian's dbgsym
# packages: "Auto-Built-Package: debug-symbols" and "Build-Ids", the build id
# of every debug file it holds. CPack writes neither for a component of our
# own (its own dbgsym packages strip the executables, which would cut the
# install archive off velto), so this runs after it (CPACK_POST_BUILD_SCRIPTS)
# on each package it wrote whose name ends in "-dbgsym".
find_program(VELTO_DPKG_DEB dpkg-deb REQUIRED)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "deb_dbgsym_fields: failed: ${ARGN}")
  endif()
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^[^_]+-dbgsym_.*\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  run(${VELTO_DPKG_DEB} --raw-extract ${deb} ${tree})

  file(GLOB_RECURSE debug_files RELATIVE ${tree}/usr/lib/debug/.build-id
       ${tree}/usr/lib/debug/.build-id/*.debug)
  set(ids "")
  foreach(file IN LISTS debug_files)
    if(NOT file MATCHES "^([0-9a-f][0-9a-f])/([0-9a-f]+)\\.debug$")
      message(FATAL_ERROR "deb_dbgsym_fields: ${name} holds ${file}, not a build id's file")
    endif()
    list(APPEND ids ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
  endforeach()
  if(NOT ids)
    message(FATAL_ERROR "deb_dbgsym_fields: ${name} holds no debug file")
  endif()
  list(JOIN ids " " ids)

  file(READ ${tree}/DEBIAN/control control)
  string(STRIP "${control}" control)
  if(control MATCHES "\nBuild-Ids:")
    message(FATAL_ERROR "deb_dbgsym_fields: ${name} has its fields already")
  endif()
  file(WRITE ${tree}/DEBIAN/control
       "${control}\nAuto-Built-Package: debug-symbols\nBuild-Ids: ${ids}\n")
  run(${VELTO_DPKG_DEB} --root-owner-group -Zgzip --build ${tree} ${deb})
  file(REMOVE_RECURSE ${tree})
endforeach()
