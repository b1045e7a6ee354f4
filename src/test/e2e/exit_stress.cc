// Ends the process the way the launcher does while gRPC's own threads still
// run: it connects to a running test server, leaves a call done or in
// flight, and then leaves through tamso_util::die, tamso_util::pdie or exit.
//
//   velto_exit_stress SERVER_DIR HOW STATE CODE
//     HOW    die | pdie | exit
//     STATE  done           a Ping has completed
//            inflight       a Run is streaming; the main thread ends while
//                           no one reads it
//            reading        a Run is streaming; another thread is blocked
//                           reading it while the main thread ends
//            from_thread    a Run is streaming; the main thread is blocked
//                           reading it while another thread ends
//     CODE   the exit status to end with
// Anything unexpected ends it with status 99 and a line on stderr.

#include <errno.h>
#include <grpcpp/grpcpp.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "src/main/cpp/util/errors.h"
#include "src/main/protobuf/command_server.grpc.pb.h"
#include "src/main/protobuf/command_server.pb.h"
#include "src/test/cpp/test_support/slurp.h"

namespace {

using command_server::CommandServer;
using tamso_test::Slurp;

const int kUnexpected = 99;

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "exit_stress: %s\n", what.c_str());
  fflush(stderr);
  _exit(kUnexpected);
}

[[noreturn]] void End(const std::string& how, int code) {
  if (how == "die") {
    tamso_util::die(code, "exit_stress: die");
  }
  if (how == "pdie") {
    errno = ENOENT;
    tamso_util::pdie(code, "exit_stress: pdie");
  }
  exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) Fail("usage: SERVER_DIR HOW STATE CODE");
  const std::string server_dir = argv[1];
  const std::string how = argv[2];
  const std::string state = argv[3];
  const int code = atoi(argv[4]);
  if (how != "die" && how != "pdie" && how != "exit") Fail("bad HOW " + how);

  const std::string port = Slurp(server_dir + "/command_port");
  const std::string cookie = Slurp(server_dir + "/request_cookie");
  if (port.empty() || cookie.empty()) Fail("no server in " + server_dir);
  std::unique_ptr<CommandServer::Stub> stub = CommandServer::NewStub(
      grpc::CreateChannel(port, grpc::InsecureChannelCredentials()));

  if (state == "done") {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(30));
    command_server::PingRequest request;
    request.set_cookie(cookie);
    command_server::PingResponse response;
    grpc::Status status = stub->Ping(&context, request, &response);
    if (!status.ok()) Fail("ping: " + status.error_message());
    End(how, code);
  }

  // Never freed: the process ends with the call open.
  grpc::ClientContext* context = new grpc::ClientContext;
  command_server::RunRequest request;
  request.set_cookie(cookie);
  for (const char* arg : {"build", "--test_step=id:stress",
                          "--test_step=tick:5", "--test_step=exit:0"}) {
    request.add_arg(arg);
  }
  std::unique_ptr<grpc::ClientReader<command_server::RunResponse>> reader(
      stub->Run(context, request));
  command_server::RunResponse response;
  // Two messages: the id, then the first tick, so the command is running.
  if (!reader->Read(&response) || !reader->Read(&response)) {
    Fail("the command did not start: " + reader->Finish().error_message());
  }

  if (state == "inflight") {
    End(how, code);
  }
  if (state == "reading") {
    std::thread([&reader] {
      command_server::RunResponse r;
      while (reader->Read(&r)) {
      }
    }).detach();
    End(how, code);
  }
  if (state == "from_thread") {
    std::thread([&how, code] {
      // Lets the main thread get into its Read.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      End(how, code);
    }).detach();
    while (reader->Read(&response)) {
    }
    Fail("the stream ended before the process did");
  }
  Fail("bad STATE " + state);
}
