# Unit tests of the launcher's driver.
add_executable(launcher_test
  base_directories_test.cc
  install_base_test.cc
  java_verdict_test.cc
  java_version_test.cc
  jvm_command_line_test.cc
  server_lifecycle_test.cc
  test_zip_writer.cc
)
target_link_libraries(launcher_test PRIVATE launcher test_support ZLIB::ZLIB GTest::gtest GTest::gmock GTest::gtest_main)
velto_strict(launcher_test)
gtest_discover_tests(launcher_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
