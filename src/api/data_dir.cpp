#include "api/data_dir.h"

namespace tessark {

std::string joinDataPath(const std::string& data_dir, const char* file_name) {
  if (data_dir.empty()) return file_name;
  const char last = data_dir.back();
  if (last == '/' || last == '\\') return data_dir + file_name;
  return data_dir + "/" + file_name;
}

}  // namespace tessark
