// The least a client of the command server can do: read the connection
// files, Ping, Run, copy the stream to stdout/stderr, exit with the code.
// It is the yardstick the launcher is measured against, so it does nothing
// else: no options, no rc files, no lock, no install base.
//
// Usage: floor_client OUTPUT_BASE [ARG...]

#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "src/main/cpp/server_channel.h"
#include "src/main/protobuf/command_server.grpc.pb.h"

namespace {

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in),
              std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s OUTPUT_BASE [ARG...]\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/server/";
  std::string port, request_cookie, response_cookie;
  if (!ReadWhole(dir + "command_port", &port) ||
      !ReadWhole(dir + "request_cookie", &request_cookie) ||
      !ReadWhole(dir + "response_cookie", &response_cookie)) {
    fprintf(stderr, "floor_client: no server in %s\n", dir.c_str());
    return 36;
  }

#ifdef FLOOR_CLIENT_KNOBS
  // Experiments only: what channel settings would change. Each knob is an
  // environment variable so that one binary serves every variant.
  grpc::ChannelArguments channel_args = tamso::ServerChannelArguments();
  if (getenv("FLOOR_NO_BDP") != nullptr) {
    channel_args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  }
  if (const char* window = getenv("FLOOR_WINDOW")) {
    channel_args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, atoi(window));
  }
  if (const char* quota_mb = getenv("FLOOR_QUOTA_MB")) {
    grpc::ResourceQuota quota("floor");
    quota.Resize(static_cast<size_t>(atoi(quota_mb)) << 20);
    channel_args.SetResourceQuota(quota);
  }
  std::string target = port;
  if (const char* prefix = getenv("FLOOR_TARGET_PREFIX"))
    target = prefix + port;
  auto stub = command_server::CommandServer::NewStub(grpc::CreateCustomChannel(
      target, grpc::InsecureChannelCredentials(), channel_args));
#else
  auto stub =
      command_server::CommandServer::NewStub(tamso::CreateServerChannel(port));
#endif

  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(10));
    command_server::PingRequest request;
    request.set_cookie(request_cookie);
    command_server::PingResponse response;
    grpc::Status status = stub->Ping(&context, request, &response);
    if (!status.ok() || response.cookie() != response_cookie) {
      fprintf(stderr, "floor_client: ping failed: %s\n",
              status.error_message().c_str());
      return 37;
    }
  }

  command_server::RunRequest request;
  request.set_cookie(request_cookie);
  request.set_block_for_lock(true);
  request.set_client_description("pid=" + std::to_string(getpid()));
  for (int i = 2; i < argc; ++i) request.add_arg(argv[i]);

  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<command_server::RunResponse>> reader(
      stub->Run(&context, request));
  command_server::RunResponse response;
  int exit_code = -1;
  bool finished = false;
  while (reader->Read(&response)) {
    if (response.cookie() != response_cookie) {
      fprintf(stderr, "floor_client: bad response cookie\n");
      return 37;
    }
    if (!response.standard_output().empty() &&
        !WriteAll(STDOUT_FILENO, response.standard_output())) {
      return 36;
    }
    if (!response.standard_error().empty() &&
        !WriteAll(STDERR_FILENO, response.standard_error())) {
      return 36;
    }
    if (response.finished()) {
      finished = true;
      exit_code = response.exit_code();
    }
  }
  grpc::Status status = reader->Finish();
  if (!status.ok() || !finished) {
    fprintf(stderr, "floor_client: stream ended without a result: %s\n",
            status.error_message().c_str());
    return 37;
  }
  // Tearing the channel down costs more than the call itself and gains a
  // client that is about to exit nothing: leave at once.
  _exit(exit_code);
}
