/*
 * Finds the version of a Java runtime in text and compares it with a minimum. The text is either
 * the output of a "java -version" run, which GetJvmVersion starts, or the content of a runtime's
 * release file. An empty result means that no version was found.
 */
#include "src/main/cpp/java_version.h"

#include <string>
#include <vector>

#include "src/main/cpp/tamso_util_process.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"

namespace tamso {

std::string GetJvmVersion(const std::string& java_exe) {
  std::vector<std::string> args = {"java", "-version"};
  return ReadJvmVersion(RunProgram(java_exe, args));
}

std::string ReadJvmVersion(const std::string& version_output) {
  static const std::string version_pattern = "version \"";
  std::string::size_type start = version_output.find(version_pattern);
  if (start == std::string::npos) {
    return "";
  }
  start += version_pattern.size();
  std::string::size_type end = version_output.find('"', start);
  if (end == std::string::npos) {
    return version_output.substr(start);
  }
  return version_output.substr(start, end - start);
}

std::string ReadReleaseVersion(const std::string& release) {
  static const std::string kKey = "JAVA_VERSION=\"";
  for (std::string::size_type line = 0; line < release.size();) {
    std::string::size_type end = release.find('\n', line);
    if (end == std::string::npos) end = release.size();
    // Matched only where a line begins, so the key inside a longer name does not count.
    if (release.compare(line, kKey.size(), kKey) == 0) {
      const std::string::size_type start = line + kKey.size();
      const std::string::size_type quote = release.find('"', start);
      // A missing quote is npos, which is greater than `end`, so it gives "" just as a quote on a
      // later line does.
      return quote < end ? release.substr(start, quote - start) : "";
    }
    line = end + 1;
  }
  return "";
}

bool CheckJavaVersionIsAtLeast(const std::string& jvm_version,
                               const std::string& minimum_version) {
  std::vector<std::string> version = tamso_util::Split(jvm_version, '.');
  std::vector<std::string> minimum_parts =
      tamso_util::Split(minimum_version, '.');
  size_t i = 0;
  for (; i < version.size() && i < minimum_parts.size(); ++i) {
    int have = tamso_util::strto32(version[i].c_str(), nullptr, 10);
    int want = tamso_util::strto32(minimum_parts[i].c_str(), nullptr, 10);
    // The first part that differs decides: 17.0.15 passes against 17.0.9 because 15 > 9 as
    // numbers, and 9 passes against 1.8 without a look at the 8.
    if (have > want) return true;
    if (have < want) return false;
  }
  // A shorter version is still enough if the minimum only pads with zeros.
  for (; i < minimum_parts.size(); ++i) {
    // So 11 passes against 11.0.0 but fails against 11.0.1.
    if (minimum_parts[i] != "0") return false;
  }
  return true;
}

}  // namespace tamso
