#ifndef VELTO_SRC_TEST_CPP_TEST_SUPPORT_SCOPED_ENV_H_
#define VELTO_SRC_TEST_CPP_TEST_SUPPORT_SCOPED_ENV_H_

#include <stdlib.h>

#include <string>

namespace tamso_test {

// Sets (or, with a null `value`, removes) one environment variable for the
// life of the object, then puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_value_ = old != nullptr;
    if (had_value_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_value_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_value_;
};

}  // namespace tamso_test

#endif  // VELTO_SRC_TEST_CPP_TEST_SUPPORT_SCOPED_ENV_H_
