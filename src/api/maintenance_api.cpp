/*
 * Offers C callers the work done on a data directory as a whole: statistics, a list of problems,
 * repair and format upgrade, and also a way to drop a handle without saving. The directory calls
 * check their arguments, confirm inside a guard that the path is a directory, and pass the work to
 * the inspector, the repairer or the upgrade. All but the upgrade then copy a text account into
 * the caller's buffer. They take a path or a configuration, not an open handle, and the upgrade
 * requires that the directory is not open.
 */
#include <sys/stat.h>

#include <memory>
#include <string>

#include "api/c_boundary.h"
#include "api/data_dir_inspector.h"
#include "api/data_dir_repairer.h"
#include "api/database.h"
#include "api/embedder_handle.h"
#include "api/format_upgrade.h"
#include "api/text_out.h"
#include "tessark.h"

using tessark::copyOut;
using tessark::DataDirInspector;
using tessark::DataDirRepairer;
using tessark::DataDirReport;
using tessark::guardCall;
using tessark::guardStatus;

namespace {

// stat follows symbolic links, so a link to a directory counts. Any stat failure, a denied
// permission included, gives false, which callers report as TSRK_ERR_NOT_FOUND.
bool isDirectory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Every item ends in a newline, the last one too, so further text can be appended directly; an
// empty list gives an empty string.
std::string lines(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += item + "\n";
  return text;
}

int32_t problemCount(const DataDirReport& report) {
  return report.problems.size() > INT32_MAX ? INT32_MAX
                                            : static_cast<int32_t>(report.problems.size());
}

}  // namespace

extern "C" {

void tsrk_close_unsaved(tsrk_db* db) {
  if (!db) return;
  guardCall<bool>(false, [&] {
    // The destructor runs inside the guard, and no save comes before it: changes since the last
    // save are dropped.
    std::unique_ptr<tsrk_db> owned(db);
    return true;
  });
}

tsrk_status tsrk_dir_stats(const char* data_dir, char* buffer, int32_t length) {
  if (!data_dir || !buffer || length < 1) return TSRK_ERR_INVALID_ARGUMENT;
  return guardStatus(TSRK_ERR_IO, [&] {
    if (!isDirectory(data_dir)) {
      copyOut(buffer, length, "");
      return TSRK_ERR_NOT_FOUND;
    }
    const DataDirReport report = DataDirInspector::inspect(data_dir);
    // An account that does not fit is reported as an invalid argument, so the caller can try again
    // with a larger buffer.
    return copyOut(buffer, length, DataDirInspector::statsJson(report)) ? TSRK_OK
                                                                        : TSRK_ERR_INVALID_ARGUMENT;
  });
}

tsrk_status tsrk_dir_verify(const char* data_dir, char* buffer, int32_t length,
                            int32_t* out_problems) {
  if (!data_dir || !buffer || length < 1) return TSRK_ERR_INVALID_ARGUMENT;
  return guardStatus(TSRK_ERR_IO, [&] {
    if (!isDirectory(data_dir)) {
      copyOut(buffer, length, "");
      return TSRK_ERR_NOT_FOUND;
    }
    const DataDirReport report = DataDirInspector::inspect(data_dir);
    // Set before the copy, so the count is right even when the text does not fit. Problems do not
    // change the status: TSRK_OK with a count of 3 means the check ran and found three.
    if (out_problems) *out_problems = problemCount(report);
    return copyOut(buffer, length, lines(report.problems)) ? TSRK_OK : TSRK_ERR_INVALID_ARGUMENT;
  });
}

tsrk_status tsrk_dir_repair_with_embedder(const tsrk_config* config, tsrk_embedder* embedder,
                                          char* buffer, int32_t length, int32_t* out_problems) {
  if (!config || !config->data_dir || !buffer || length < 1) return TSRK_ERR_INVALID_ARGUMENT;
  return guardStatus(TSRK_ERR_IO, [&] {
    if (!isDirectory(config->data_dir)) {
      copyOut(buffer, length, "");
      return TSRK_ERR_NOT_FOUND;
    }
    const DataDirRepairer::Outcome outcome =
        DataDirRepairer::repair(*config, embedder ? &embedder->embedder : nullptr);
    if (out_problems) {
      // Counts what could not be restored plus what is still wrong: 2 lost items and 1 remaining
      // problem give 3.
      const std::size_t n = outcome.lost.size() + outcome.after.problems.size();
      *out_problems = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    }
    // The actions come first without a heading; the other two sections appear only when they have
    // something to list.
    std::string text = lines(outcome.actions);
    if (!outcome.lost.empty()) text += "could not restore:\n" + lines(outcome.lost);
    if (!outcome.after.clean()) text += "still wrong:\n" + lines(outcome.after.problems);
    // The repair is done whether or not its account fits.
    return copyOut(buffer, length, text) ? TSRK_OK : TSRK_ERR_INVALID_ARGUMENT;
  });
}

tsrk_status tsrk_dir_repair(const tsrk_config* config, char* buffer, int32_t length,
                            int32_t* out_problems) {
  return tsrk_dir_repair_with_embedder(config, nullptr, buffer, length, out_problems);
}

tsrk_status tsrk_upgrade(const tsrk_config* config) {
  if (!config || !config->data_dir) return TSRK_ERR_INVALID_ARGUMENT;
  return guardStatus(TSRK_ERR_IO, [&] {
    // upgradeDataDir expects an existing directory, so this is checked first.
    if (!isDirectory(config->data_dir)) return TSRK_ERR_NOT_FOUND;
    return tessark::upgradeDataDir(*config);
  });
}

}  // extern "C"
