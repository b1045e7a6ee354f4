#ifndef VELTO_SRC_MAIN_CPP_JAVA_VERSION_H_
#define VELTO_SRC_MAIN_CPP_JAVA_VERSION_H_

#include <string>

namespace tamso {

// Runs "<java> -version" and returns the quoted version it reports, or "".
std::string GetJvmVersion(const std::string& java_exe);

// The text between `version "` and the next quote (or the end) in the
// output of "java -version"; empty when there is no such pattern.
std::string ReadJvmVersion(const std::string& version_output);

// The quoted JAVA_VERSION of a runtime's "release" file (a line
// JAVA_VERSION="17.0.15"); empty when there is none.
std::string ReadReleaseVersion(const std::string& release);

// Dotted numeric comparison: 1.8.0_101 >= 1.8, 1.8 >= 1.8.0, 9 >= 1.8.
bool CheckJavaVersionIsAtLeast(const std::string& jvm_version,
                               const std::string& minimum_version);

}  // namespace tamso

#endif  // VELTO_SRC_MAIN_CPP_JAVA_VERSION_H_
