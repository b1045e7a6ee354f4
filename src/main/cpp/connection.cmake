# The server connection over gRPC and the signal handler, part of the
# launcher library.
if(TARGET launcher)
  target_sources(launcher PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/grpc_tamso_server.cc
    ${CMAKE_CURRENT_LIST_DIR}/signal_handler.cc)
  target_link_libraries(launcher PUBLIC protocol Threads::Threads)
endif()
