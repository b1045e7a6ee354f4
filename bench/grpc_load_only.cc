// Loads what the floor client loads, then exits before using any of it.
// The one reference to the stub keeps the linker from dropping the library.

#include "src/main/protobuf/command_server.grpc.pb.h"

int main(int argc, char**) {
  if (argc > 99) {
    return command_server::CommandServer::NewStub(nullptr) != nullptr;
  }
  return 0;
}
