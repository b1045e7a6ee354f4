#ifndef VELTO_SRC_TEST_CPP_OPTION_TEST_ENV_H_
#define VELTO_SRC_TEST_CPP_OPTION_TEST_ENV_H_

#include <limits.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/test_support/scoped_env.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso {

// A private tree that is also the working directory, with HOME at its
// "home", so that no rc file of the person running the tests gets in, and an
// option processor with default startup options. The working directory and
// HOME are put back afterwards.
class OptionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(old_cwd_, sizeof(old_cwd_)));
    root_ = tmp_.path();
    ASSERT_EQ(0, chdir(root_.c_str()));
    MakeDirs("home");
    home_ =
        std::make_unique<tamso_test::ScopedEnv>("HOME", Path("home").c_str());
    processor_ = NewProcessor();
  }
  void TearDown() override {
    home_.reset();
    EXPECT_EQ(0, chdir(old_cwd_));
  }

  std::string Path(const std::string& rel) const { return tmp_.Path(rel); }
  void MakeDirs(const std::string& rel) const { tmp_.MakeDirs(rel); }
  void Write(const std::string& rel, const std::string& content) const {
    tmp_.WriteFile(rel, content);
  }

  std::unique_ptr<OptionProcessor> NewProcessor() {
    return std::make_unique<OptionProcessor>(
        &layout_, std::make_unique<StartupOptions>(&layout_));
  }

  // Parses `args` with processor_ for `workspace`; the error goes to error_
  // and what it writes on stderr to stderr_.
  tamso_exit_code::ExitCode ParseQuietly(const std::vector<std::string>& args,
                                         const std::string& workspace) {
    error_.clear();
    testing::internal::CaptureStderr();
    const tamso_exit_code::ExitCode result =
        processor_->ParseOptions(args, workspace, root_, &error_);
    stderr_ = testing::internal::GetCapturedStderr();
    return result;
  }

  StartupOptions* startup() { return processor_->GetParsedStartupOptions(); }

  char old_cwd_[PATH_MAX];
  tamso_test::TempDir tmp_;
  std::string root_;
  std::unique_ptr<tamso_test::ScopedEnv> home_;
  WorkspaceLayout layout_;
  std::unique_ptr<OptionProcessor> processor_;
  std::string error_;
  std::string stderr_;
};

}  // namespace tamso

#endif  // VELTO_SRC_TEST_CPP_OPTION_TEST_ENV_H_
