# Option processing: workspace layout, option syntax, startup options, rc
# files and the option processor.
add_library(options STATIC
  ${CMAKE_CURRENT_LIST_DIR}/workspace_layout.cc
  ${CMAKE_CURRENT_LIST_DIR}/tamso_util.cc
  ${CMAKE_CURRENT_LIST_DIR}/startup_options.cc
  ${CMAKE_CURRENT_LIST_DIR}/rc_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/option_processor.cc
)
target_link_libraries(options PUBLIC util platform)
velto_strict(options)
