/*
 * Hands the caller's bytes to FileReplacer and turns its result into a bool and at most one log
 * line.
 */
#include "util/component_file.h"

#include "util/log.h"

namespace tessark {

bool saveComponentFile(const std::string& path, const SaveLines& lines,
                       const std::function<void(FileWriter&)>& fill) {
  const ReplaceResult result = FileReplacer::replace(path, fill);
  if (lines.component == nullptr) return result == ReplaceResult::kOk;
  // FileReplacer gives this result before it calls `fill`, so there is no write for `saved_line`
  // to report.
  if (result == ReplaceResult::kCannotCreate) {
    if (lines.report_cannot_open) {
      logError(lines.component, "Cannot open %s for writing", path.c_str());
    }
    return false;
  }
  if (!lines.saved_line.empty()) logInfo(lines.component, "%s", lines.saved_line.c_str());
  return result == ReplaceResult::kOk;
}

}  // namespace tessark
