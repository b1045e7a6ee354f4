// The channel to the command server, as the launcher opens it. Every client
// that stands for the launcher (the benchmarks' floor client among them)
// opens it here, so that library settings cannot differ between them.

#ifndef VELTO_SRC_MAIN_CPP_SERVER_CHANNEL_H_
#define VELTO_SRC_MAIN_CPP_SERVER_CHANNEL_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace tamso {

// The channel arguments of that channel.
grpc::ChannelArguments ServerChannelArguments();

// A plaintext channel to `target` (host:port on the loopback interface).
std::shared_ptr<grpc::Channel> CreateServerChannel(const std::string& target);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_SERVER_CHANNEL_H_
