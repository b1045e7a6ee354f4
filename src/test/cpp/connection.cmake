# Unit tests of the server connection and the signal handler.
if(TARGET launcher)
  add_executable(grpc_tamso_server_test grpc_tamso_server_test.cc)
  target_link_libraries(grpc_tamso_server_test PRIVATE launcher test_support GTest::gtest_main)
  # The connection is tested against the real test server process.
  target_compile_definitions(grpc_tamso_server_test PRIVATE
    VELTO_TEST_SERVER_PATH="$<TARGET_FILE:velto_test_server>")
  add_dependencies(grpc_tamso_server_test velto_test_server)
  velto_strict(grpc_tamso_server_test)
  velto_tsan_suppressions(grpc_tamso_server_test)
  gtest_discover_tests(grpc_tamso_server_test
    DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit TIMEOUT 120)

  add_executable(signal_handler_test signal_handler_test.cc)
  target_link_libraries(signal_handler_test PRIVATE launcher GTest::gtest_main)
  velto_strict(signal_handler_test)
  velto_tsan_suppressions(signal_handler_test)
  gtest_discover_tests(signal_handler_test
    DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit TIMEOUT 120)
endif()
