#ifndef TESSARK_API_DATA_DIR_H_
#define TESSARK_API_DATA_DIR_H_

#include <string>

namespace tessark {

// Path of one component file inside the data directory: the bare name for an
// empty directory text, no extra separator after a trailing '/' or '\\'.
std::string joinDataPath(const std::string& data_dir, const char* file_name);

}  // namespace tessark

#endif  // TESSARK_API_DATA_DIR_H_
