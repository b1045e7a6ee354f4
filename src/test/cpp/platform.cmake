# Unit tests of the platform layer. They start real processes, take real
# locks and look at /proc.
foreach(name process lock identity system)
  set(target tamso_util_${name}_test)
  add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cc)
  target_link_libraries(${target} PRIVATE platform test_support GTest::gtest_main)
  velto_strict(${target})
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES LABELS unit TIMEOUT 120)
endforeach()

add_executable(server_files_test ${CMAKE_CURRENT_LIST_DIR}/server_files_test.cc)
target_link_libraries(server_files_test PRIVATE platform test_support GTest::gtest_main)
velto_strict(server_files_test)
add_test(NAME server_files_test COMMAND server_files_test)
set_tests_properties(server_files_test PROPERTIES LABELS unit TIMEOUT 120)
