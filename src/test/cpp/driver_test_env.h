#ifndef VELTO_SRC_TEST_CPP_DRIVER_TEST_ENV_H_
#define VELTO_SRC_TEST_CPP_DRIVER_TEST_ENV_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/workspace_layout.h"

namespace tamso {

// A fresh temporary directory and a GlobalVariables with default startup
// options, installed as tamso::globals for the test's duration.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto_driver_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tamso_util::MakeCanonical(tmpl);
    layout_.reset(new WorkspaceLayout());
    options_.reset(new StartupOptions(layout_.get()));
    vars_.reset(new GlobalVariables(nullptr));
    vars_->options = options_.get();
    globals = vars_.get();
  }

  void TearDown() override {
    globals = nullptr;
    std::string cmd = "rm -rf '" + tmp_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string Path(const std::string& relative) const {
    return tamso_util::JoinPath(tmp_, relative);
  }

  // Writes `content` to the relative path, creating parent directories.
  void Write(const std::string& relative, const std::string& content,
             unsigned int mode = 0644) {
    std::string path = Path(relative);
    ASSERT_TRUE(tamso_util::MakeDirectories(tamso_util::Dirname(path), 0755));
    ASSERT_TRUE(tamso_util::WriteFile(content, path, mode));
  }

  std::string tmp_;
  std::unique_ptr<WorkspaceLayout> layout_;
  std::unique_ptr<StartupOptions> options_;
  std::unique_ptr<GlobalVariables> vars_;
};

}  // namespace tamso

#endif  // VELTO_SRC_TEST_CPP_DRIVER_TEST_ENV_H_
