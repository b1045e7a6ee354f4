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

# velto_grpc_target(<static|shared>)
#
# Defines the INTERFACE target velto_grpc_<kind>, which links gRPC that way,
# once. `protocol` links the one VELTO_STATIC_GRPC chooses, unless the
# executable being linked names the other in its VELTO_GRPC_LINK property
# (the benchmarks' variants do): so a program takes our libraries as targets
# and still gets gRPC linked either way.
function(velto_grpc_target kind)
  if(NOT TARGET velto_grpc_${kind})
    add_library(velto_grpc_${kind} INTERFACE)
    string(TOUPPER ${kind} upper)
    velto_link_grpc(velto_grpc_${kind} INTERFACE ${upper})
  endif()
endfunction()

# The product's link, and the other one (for experiments).
if(VELTO_STATIC_GRPC)
  set(VELTO_GRPC_DEFAULT static)
  set(VELTO_GRPC_OTHER shared)
else()
  set(VELTO_GRPC_DEFAULT shared)
  set(VELTO_GRPC_OTHER static)
endif()
velto_grpc_target(${VELTO_GRPC_DEFAULT})
# The link item `protocol` names: velto_grpc_ and the consuming executable's
# choice, or the default.
set(VELTO_GRPC_LINK_ITEM
  "velto_grpc_$<IF:$<BOOL:$<TARGET_PROPERTY:VELTO_GRPC_LINK>>,$<TARGET_PROPERTY:VELTO_GRPC_LINK>,${VELTO_GRPC_DEFAULT}>")

# velto_static_cxx_runtime(<executable>)
#
# Where gRPC is linked statically, the C++ runtime (libstdc++, libgcc) is
# linked in as well: resolving the 1,800 symbols the executable takes from
# the shared libstdc++ was most of the dynamic loader's work before `main`.
# The C library stays shared, so that user and host lookups go through NSS
# (LDAP, SSSD) as everywhere else on the system. Only for executables whose
# every C++ library is a static archive: a shared one would bring a second
# copy of the runtime.
function(velto_static_cxx_runtime target)
  if(VELTO_STATIC_GRPC AND NOT VELTO_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
