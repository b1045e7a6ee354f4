// The files in which the test server records what it saw. Each record is
// one file "<kind>.<ns-since-epoch>.<pid>.<n>" (so that names sort in time
// order), written atomically, holding fields "<key>\n<length>\n<bytes>\n".

#ifndef VELTO_SRC_TEST_E2E_RECORD_FORMAT_H_
#define VELTO_SRC_TEST_E2E_RECORD_FORMAT_H_

#include <string>
#include <utility>
#include <vector>

namespace velto_e2e {

// The environment variable that names the record directory.
constexpr char kRecordDirEnv[] = "VELTO_TEST_RECORD_DIR";

typedef std::vector<std::pair<std::string, std::string>> RecordFields;

inline void AppendField(const std::string& key, const std::string& value,
                        std::string* out) {
  out->append(key);
  out->append("\n");
  out->append(std::to_string(value.size()));
  out->append("\n");
  out->append(value);
  out->append("\n");
}

// False on a malformed record.
inline bool ParseFields(const std::string& data, RecordFields* fields) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) return false;
    std::string key = data.substr(pos, nl - pos);
    size_t nl2 = data.find('\n', nl + 1);
    if (nl2 == std::string::npos) return false;
    size_t len = 0;
    for (size_t i = nl + 1; i < nl2; ++i) {
      if (data[i] < '0' || data[i] > '9') return false;
      len = len * 10 + (data[i] - '0');
    }
    size_t start = nl2 + 1;
    if (start + len + 1 > data.size() || data[start + len] != '\n') {
      return false;
    }
    fields->emplace_back(key, data.substr(start, len));
    pos = start + len + 1;
  }
  return true;
}

}  // namespace velto_e2e

#endif  // VELTO_SRC_TEST_E2E_RECORD_FORMAT_H_
