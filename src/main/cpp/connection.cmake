# The server connection over gRPC and the signal handler, part of the
# launcher library.
if(TARGET launcher)
  # Its own archive, so that the benchmarks' floor client opens the same
  # channel with the same library settings.
  add_library(server_channel STATIC ${CMAKE_CURRENT_LIST_DIR}/server_channel.cc)
  target_link_libraries(server_channel PUBLIC protocol)
  velto_strict(server_channel)

  target_sources(launcher PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/grpc_tamso_server.cc
    ${CMAKE_CURRENT_LIST_DIR}/signal_handler.cc)
  target_link_libraries(launcher PUBLIC server_channel protocol Threads::Threads)
endif()
