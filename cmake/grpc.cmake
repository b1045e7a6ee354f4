# velto_link_grpc(<target> <PUBLIC|PRIVATE|INTERFACE> <STATIC|SHARED>)
#
# Links gRPC and protobuf into <target>, either Debian's shared libraries or
# their static archives. Loading the shared gRPC (55 libraries, resolved
# symbol by symbol) is most of a warm invocation's cost, so releases link
# the archives (VELTO_STATIC_GRPC); sanitizer trees keep the shared
# libraries, which their suppressions name. The static link takes the
# unsecure variant: every channel is a plaintext loopback one.
function(velto_link_grpc target scope kind)
  if(kind STREQUAL "SHARED")
    target_link_libraries(${target} ${scope} gRPC::grpc++ protobuf::libprotobuf)
  elseif(kind STREQUAL "STATIC")
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(VELTO_GRPC_STATIC REQUIRED grpc++_unsecure protobuf)
    set(flags ${VELTO_GRPC_STATIC_STATIC_LDFLAGS})
    # pkg-config wraps -latomic in an --as-needed group that -Bstatic breaks.
    list(REMOVE_ITEM flags -Wl,--push-state,--as-needed -Wl,--pop-state -latomic)
    target_link_libraries(${target} ${scope}
      -Wl,-Bstatic ${flags} -lupb -laddress_sorting -lcares -lre2
      -Wl,-Bdynamic atomic Threads::Threads ZLIB::ZLIB)
  else()
    message(FATAL_ERROR "velto_link_grpc(${target}): STATIC or SHARED, not '${kind}'")
  endif()
endfunction()
