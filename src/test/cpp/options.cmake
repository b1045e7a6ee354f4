# Tests of option processing: one binary per source file under test.
foreach(name workspace_layout tamso_util startup_options rc_file option_processor)
  add_executable(${name}_test ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cc)
  target_link_libraries(${name}_test PRIVATE options test_support GTest::gtest_main)
  velto_strict(${name}_test)
  gtest_discover_tests(${name}_test
    PROPERTIES LABELS unit
    DISCOVERY_TIMEOUT 60)
endforeach()
