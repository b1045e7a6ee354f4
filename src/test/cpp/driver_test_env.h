#ifndef VELTO_SRC_TEST_CPP_DRIVER_TEST_ENV_H_
#define VELTO_SRC_TEST_CPP_DRIVER_TEST_ENV_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/test_support/temp_dir.h"

namespace tamso {

// A fresh temporary directory, removed after the test also when it fails,
// and a GlobalVariables with default startup options, installed as
// tamso::globals for the test's duration.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = temp_dir_.path();
    layout_.reset(new WorkspaceLayout());
    options_.reset(new StartupOptions(layout_.get()));
    vars_.reset(new GlobalVariables(nullptr));
    vars_->options = options_.get();
    globals = vars_.get();
  }

  void TearDown() override { globals = nullptr; }

  std::string Path(const std::string& relative) const {
    return tamso_util::JoinPath(tmp_, relative);
  }

  // Writes `content` to the relative path, creating parent directories.
  void Write(const std::string& relative, const std::string& content,
             unsigned int mode = 0644) {
    const size_t slash = relative.rfind('/');
    if (slash != std::string::npos)
      temp_dir_.MakeDirs(relative.substr(0, slash));
    ASSERT_TRUE(tamso_test::WriteFile(Path(relative), content, mode))
        << Path(relative);
  }

  tamso_test::TempDir temp_dir_;
  std::string tmp_;
  std::unique_ptr<WorkspaceLayout> layout_;
  std::unique_ptr<StartupOptions> options_;
  std::unique_ptr<GlobalVariables> vars_;
};

}  // namespace tamso

#endif  // VELTO_SRC_TEST_CPP_DRIVER_TEST_ENV_H_
