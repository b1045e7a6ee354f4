#include "src/main/cpp/server_channel.h"

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

// gRPC sizes its thread pools and per-CPU shards by the number of configured
// CPUs: on a machine with 15 of them a warm invocation started 20 threads,
// whose creation and teardown cost more kernel time than the rest of the
// run. The launcher holds one channel with one call at a time, so the
// library is told of one CPU; the two functions go together, since shards
// are indexed by the current CPU. Defined in the object that every channel
// comes from, they replace the library's own: the static archive's member
// is never linked, and a shared library's calls bind to these.
extern "C" unsigned gpr_cpu_num_cores(void) { return 1; }
extern "C" unsigned gpr_cpu_current_cpu(void) { return 0; }

namespace tamso {

grpc::ChannelArguments ServerChannelArguments() {
  grpc::ChannelArguments args;
  // Our server is on the loopback: its requests never go to a proxy.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

std::shared_ptr<grpc::Channel> CreateServerChannel(const std::string& target) {
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                   ServerChannelArguments());
}

}  // namespace tamso
