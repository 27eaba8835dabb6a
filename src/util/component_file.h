#ifndef TESSARK_UTIL_COMPONENT_FILE_H_
#define TESSARK_UTIL_COMPONENT_FILE_H_

#include <functional>
#include <string>

#include "util/file_replace.h"

namespace tessark {

// What a component says about its own save. With a null `component` the save
// is silent. Otherwise a file that cannot be created gives
// "<component>: Cannot open <path> for writing" when `report_cannot_open` is
// set, and once the bytes have been written `saved_line` (when not empty) is
// logged whether or not the writes succeeded, as every store reports its save.
struct SaveLines {
  const char* component = nullptr;
  std::string saved_line;
  bool report_cannot_open = true;
};

// The end of every component save: `fill` writes the file's bytes, which
// replace the file at `path` atomically (see FileReplacer). True only when the
// new file is in place; on false the previous file is untouched.
bool saveComponentFile(const std::string& path, const SaveLines& lines,
                       const std::function<void(FileWriter&)>& fill);

}  // namespace tessark

#endif  // TESSARK_UTIL_COMPONENT_FILE_H_
