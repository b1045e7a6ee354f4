// A command server for the benchmarks, installed as bin/java of a fake Java
// home so that the launcher starts it like its real server. It answers Ping,
// Cancel and Run, and its commands cost next to nothing, so what is timed is
// the client. Run arguments it understands (anywhere in the argument list):
//   --bench_bytes=N   send N bytes of standard output (in --bench_chunk=N
//                     byte messages, 64 KiB by default)
//   --bench_say=TEXT  send TEXT and a newline on standard output
//   --bench_record    write the request's arguments, one a line, to
//                     OUTPUT_BASE/server/bench_last_run
// The command "shutdown" ends the server. It leaves CLOCK_MONOTONIC stamps
// (nanoseconds) of its exec and of the moment it could serve in
// server/bench_exec_ns and server/bench_ready_ns.

#include <grpcpp/grpcpp.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "src/main/protobuf/command_server.grpc.pb.h"

namespace {

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t Seconds() { return MonotonicNs() / 1000000000; }

// Written under a temporary name and renamed: a client polling for the file
// never reads half of it.
bool WriteFileAtomically(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << data;
    if (!out.flush()) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

std::string RandomCookie() {
  unsigned char bytes[16] = {0};
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool Flag(const std::string& arg, const char* prefix, std::string* value) {
  size_t n = strlen(prefix);
  if (arg.compare(0, n, prefix) != 0) return false;
  *value = arg.substr(n);
  return true;
}

class BenchService final : public command_server::CommandServer::Service {
 public:
  BenchService(std::string server_dir, std::string request_cookie,
               std::string response_cookie)
      : server_dir_(std::move(server_dir)),
        request_cookie_(std::move(request_cookie)),
        response_cookie_(std::move(response_cookie)),
        last_activity_(Seconds()) {}

  grpc::Status Ping(grpc::ServerContext*,
                    const command_server::PingRequest* request,
                    command_server::PingResponse* response) override {
    last_activity_ = Seconds();
    if (request->cookie() != request_cookie_) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad cookie");
    }
    response->set_cookie(response_cookie_);
    return grpc::Status::OK;
  }

  grpc::Status Cancel(grpc::ServerContext*,
                      const command_server::CancelRequest*,
                      command_server::CancelResponse* response) override {
    response->set_cookie(response_cookie_);
    return grpc::Status::OK;
  }

  grpc::Status Run(
      grpc::ServerContext*, const command_server::RunRequest* request,
      grpc::ServerWriter<command_server::RunResponse>* writer) override {
    last_activity_ = Seconds();
    if (request->cookie() != request_cookie_) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad cookie");
    }
    if (request->arg_size() > 0 && request->arg(0) == "shutdown") {
      // Answered like any command, so that the launcher sees a clean end.
      command_server::RunResponse done;
      done.set_cookie(response_cookie_);
      done.set_finished(true);
      done.set_exit_code(0);
      writer->Write(done);
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
      cv_.notify_all();
      return grpc::Status::OK;
    }
    uint64_t bytes = 0;
    size_t chunk = 64 * 1024;
    std::string say, value;
    bool record = false;
    for (const std::string& arg : request->arg()) {
      if (Flag(arg, "--bench_bytes=", &value)) {
        bytes = strtoull(value.c_str(), nullptr, 10);
      } else if (Flag(arg, "--bench_chunk=", &value)) {
        chunk = strtoull(value.c_str(), nullptr, 10);
        if (chunk == 0) chunk = 1;
      } else if (Flag(arg, "--bench_say=", &value)) {
        say = value + "\n";
      } else if (arg == "--bench_record") {
        record = true;
      }
    }
    if (record) {
      std::string all;
      for (const std::string& arg : request->arg()) all += arg + "\n";
      WriteFileAtomically(server_dir_ + "/bench_last_run", all);
    }
    command_server::RunResponse response;
    response.set_cookie(response_cookie_);
    response.set_command_id("bench-1");
    if (bytes > 0) {
      const std::string block(chunk, 'x');
      while (bytes > 0) {
        size_t n = bytes < chunk ? static_cast<size_t>(bytes) : chunk;
        if (n == chunk) {
          response.set_standard_output(block);
        } else {
          response.set_standard_output(block.substr(0, n));
        }
        if (!writer->Write(response)) return grpc::Status::OK;
        response.clear_command_id();
        bytes -= n;
      }
      response.clear_standard_output();
    }
    response.set_standard_output(say);
    response.set_finished(true);
    response.set_exit_code(0);
    writer->Write(response);
    last_activity_ = Seconds();
    return grpc::Status::OK;
  }

  // Returns when shut down or idle for longer than idle_secs.
  void Wait(int64_t idle_secs) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!shutdown_) {
      cv_.wait_for(lock, std::chrono::seconds(1));
      if (Seconds() - last_activity_ > idle_secs) return;
    }
  }

 private:
  const std::string server_dir_;
  const std::string request_cookie_;
  const std::string response_cookie_;
  std::atomic<int64_t> last_activity_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool shutdown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t exec_ns = MonotonicNs();
  std::string output_base, value;
  int64_t idle_secs = 900;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-version") {
      fprintf(stderr, "openjdk version \"17.0.99\" (bench server)\n");
      return 0;
    }
    if (Flag(arg, "--output_base=", &value)) output_base = value;
    if (Flag(arg, "--max_idle_secs=", &value)) idle_secs = atoll(value.c_str());
  }
  if (output_base.empty()) {
    fprintf(stderr, "bench_server: no --output_base= given\n");
    return 2;
  }
  const std::string server_dir = output_base + "/server";
  WriteFileAtomically(server_dir + "/bench_exec_ns", std::to_string(exec_ns));

  const std::string request_cookie = RandomCookie();
  const std::string response_cookie = RandomCookie();
  BenchService service(server_dir, request_cookie, response_cookie);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    fprintf(stderr, "bench_server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  // Cookies first: a client that sees the port finds the cookies too.
  if (!WriteFileAtomically(server_dir + "/request_cookie", request_cookie) ||
      !WriteFileAtomically(server_dir + "/response_cookie", response_cookie) ||
      !WriteFileAtomically(server_dir + "/command_port",
                           "127.0.0.1:" + std::to_string(port))) {
    fprintf(stderr, "bench_server: cannot write to %s\n", server_dir.c_str());
    return 1;
  }
  WriteFileAtomically(server_dir + "/bench_ready_ns",
                      std::to_string(MonotonicNs()));
  service.Wait(idle_secs);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
