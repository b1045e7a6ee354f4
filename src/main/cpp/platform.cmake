# The platform layer: processes, the output-base lock, process identity and
# system queries.
add_library(platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tamso_util_posix.cc
  ${CMAKE_CURRENT_LIST_DIR}/tamso_util_lock.cc
  ${CMAKE_CURRENT_LIST_DIR}/tamso_util_system.cc
  ${CMAKE_CURRENT_LIST_DIR}/tamso_util_linux.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_files.cc
)
target_link_libraries(platform PUBLIC util)
velto_strict(platform)
