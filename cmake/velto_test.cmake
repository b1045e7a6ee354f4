# velto_test(<target>
#            SOURCES <file>...
#            [LIBRARIES <library>...]
#            [LABEL <unit|e2e|jvm>]             default: unit
#            [DEFINITIONS <NAME=VALUE>...]
#            [DEPENDS <target>...]
#            [TIMEOUT <seconds>]
#            [PRE_TEST]
#            [PROPERTIES <property> <value>...])
#
# Declares a GoogleTest executable and registers every one of its cases with
# CTest under the case's own name, Suite.Case, so that "ctest -R Suite" and
# "ctest -R Suite.Case" select the same way in every binary. The executable
# links GoogleTest's main (and gmock), is held to our warnings and takes the
# ThreadSanitizer suppressions in a thread tree. DEPENDS names targets the
# tests run (servers, packaged launchers) that the link does not bring in.
# PRE_TEST lists the cases when CTest runs instead of right after the link,
# for binaries that a tree builds only in part. PROPERTIES are set on every
# case, after LABELS and TIMEOUT.
function(velto_test target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "PRE_TEST" "LABEL;TIMEOUT"
                        "SOURCES;LIBRARIES;DEFINITIONS;DEPENDS;PROPERTIES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velto_test(${target}): unexpected arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "velto_test(${target}): SOURCES is required")
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_LABEL MATCHES "^(unit|e2e|jvm)$")
    message(FATAL_ERROR "velto_test(${target}): LABEL is unit, e2e or jvm, not '${ARG_LABEL}'")
  endif()

  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
  velto_strict(${target})
  velto_tsan_suppressions(${target})

  set(properties LABELS ${ARG_LABEL})
  if(ARG_TIMEOUT)
    list(APPEND properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  list(APPEND properties ${ARG_PROPERTIES})
  if(ARG_PRE_TEST)
    set(mode PRE_TEST)
  else()
    set(mode POST_BUILD)
  endif()
  # Listing the cases runs the binary; under a sanitizer on a loaded machine
  # that takes far longer than GoogleTest's default of five seconds.
  gtest_discover_tests(${target}
    DISCOVERY_MODE ${mode}
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
endfunction()
