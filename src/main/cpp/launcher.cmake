# The launcher's driver library and the bare launcher executable; the
# server connection adds its sources to `launcher` right after this file.
add_library(launcher STATIC
  base_directories.cc
  global_variables.cc
  install_base.cc
  java_verdict.cc
  java_version.cc
  jvm_command_line.cc
  server_lifecycle.cc
  tamso.cc
)
target_link_libraries(launcher PUBLIC options platform ziparchive util protocol Threads::Threads)
velto_strict(launcher)

add_executable(velto-launcher main.cc)
target_link_libraries(velto-launcher PRIVATE launcher)
velto_strict(velto-launcher)
velto_tsan_suppressions(velto-launcher)
