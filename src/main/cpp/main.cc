#include <malloc.h>

#include <memory>
#include <utility>

#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/tamso.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/workspace_layout.h"

int main(int argc, char** argv) {
  // gRPC's threads each take a malloc arena of their own, and a long output
  // stream then leaves every arena holding its own freed buffers: one arena
  // keeps the peak flat. Set here, before any thread, rather than through
  // MALLOC_ARENA_MAX, so that it holds whatever the user's environment says.
  mallopt(M_ARENA_MAX, 1);
  // These live until the process ends inside Main.
  std::unique_ptr<tamso::WorkspaceLayout> workspace_layout(
      new tamso::WorkspaceLayout());
  std::unique_ptr<tamso::StartupOptions> startup_options(
      new tamso::StartupOptions(workspace_layout.get()));
  std::unique_ptr<tamso_util::LogHandler> log_handler;
  tamso::OptionProcessor* option_processor = new tamso::OptionProcessor(
      workspace_layout.get(), std::move(startup_options));
  return tamso::Main(argc, const_cast<const char**>(argv),
                     workspace_layout.get(), option_processor,
                     std::move(log_handler));
}
