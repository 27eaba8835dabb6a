/*
 * Serves the upkeep of data directories by path, without an open handle: statistics, verification,
 * repair and upgrade, plus closing a handle without saving it. Each directory call first checks
 * its arguments, then, inside guardStatus, that the directory exists, and only then passes the
 * work to the inspector, the repairer or the upgrade. Reports return as text in the caller's
 * buffer, and a text that does not fit gives TSRK_ERR_INVALID_ARGUMENT. Verify and repair also
 * give a problem count, set before the copy so that it survives a buffer that is too small.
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
using tessark::failed;
using tessark::guardCall;
using tessark::guardStatus;

namespace {

// stat follows symbolic links, so a link to a directory counts. Any stat failure, such as a path
// component that cannot be searched, reads as no directory.
bool isDirectory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Every item ends in a newline, the last one too, so blocks can be joined directly; an empty list
// gives an empty text.
std::string lines(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += item + "\n";
  return text;
}

// The answer for a path that is no directory: "" in the buffer and the path
// in the message.
tsrk_status noDirectory(const char* path, char* buffer, int32_t length) {
  // Callers have already checked that the buffer holds at least one byte. Emptying it first leaves
  // the path as the last message recorded.
  copyOut(buffer, length, "");
  return failed(TSRK_ERR_NOT_FOUND, "no directory at %s", path);
}

// The checks of the calls that take a directory and a caller's buffer.
tsrk_status checkDirCall(const char* data_dir, const char* data_dir_name, const char* buffer,
                         int32_t length) {
  // data_dir_name is what the message calls the argument, since repair takes its path from
  // config->data_dir and the others take it directly.
  if (!data_dir) return tessark::nullArgument(data_dir_name);
  if (!buffer || length < 1) return tessark::badBuffer(buffer, length);
  return TSRK_OK;
}

// Caps the count instead of letting the cast wrap: 3000000000 problems would be reported as
// 2147483647.
int32_t problemCount(const DataDirReport& report) {
  return report.problems.size() > INT32_MAX ? INT32_MAX
                                            : static_cast<int32_t>(report.problems.size());
}

}  // namespace

extern "C" {

// Drops whatever was not saved. The handle is destroyed when owned leaves the lambda, so that
// happens within the guarded call, and it must not be used again.
void tsrk_close_unsaved(tsrk_db* db) {
  if (!db) return;
  guardCall<bool>(
      false,
      [&] {
        std::unique_ptr<tsrk_db> owned(db);
        return true;
      },
      tessark::FailureLine{nullptr, "", false});
}

tsrk_status tsrk_dir_stats(const char* data_dir, char* buffer, int32_t length) {
  const tsrk_status checked = checkDirCall(data_dir, "data_dir", buffer, length);
  if (checked != TSRK_OK) return checked;
  return guardStatus(TSRK_ERR_IO, [&] {
    if (!isDirectory(data_dir)) return noDirectory(data_dir, buffer, length);
    const DataDirReport report = DataDirInspector::inspect(data_dir);
    return copyOut(buffer, length, DataDirInspector::statsJson(report)) ? TSRK_OK
                                                                        : TSRK_ERR_INVALID_ARGUMENT;
  });
}

// Finding problems is not a failure: the status is still TSRK_OK, and out_problems, which may be
// null, tells a sound directory (0) from a damaged one. It is left unwritten when the directory
// does not exist.
tsrk_status tsrk_dir_verify(const char* data_dir, char* buffer, int32_t length,
                            int32_t* out_problems) {
  const tsrk_status checked = checkDirCall(data_dir, "data_dir", buffer, length);
  if (checked != TSRK_OK) return checked;
  return guardStatus(TSRK_ERR_IO, [&] {
    if (!isDirectory(data_dir)) return noDirectory(data_dir, buffer, length);
    const DataDirReport report = DataDirInspector::inspect(data_dir);
    if (out_problems) *out_problems = problemCount(report);
    return copyOut(buffer, length, lines(report.problems)) ? TSRK_OK : TSRK_ERR_INVALID_ARGUMENT;
  });
}

// The embedder is optional; the repairer receives null in its place. config is checked before its
// data_dir is read.
tsrk_status tsrk_dir_repair_with_embedder(const tsrk_config* config, tsrk_embedder* embedder,
                                          char* buffer, int32_t length, int32_t* out_problems) {
  if (!config) return tessark::nullArgument("config");
  const tsrk_status checked = checkDirCall(config->data_dir, "config->data_dir", buffer, length);
  if (checked != TSRK_OK) return checked;
  return guardStatus(TSRK_ERR_IO, [&] {
    if (!isDirectory(config->data_dir)) return noDirectory(config->data_dir, buffer, length);
    const DataDirRepairer::Outcome outcome =
        DataDirRepairer::repair(*config, embedder ? &embedder->embedder : nullptr);
    if (out_problems) {
      // Counts what is still bad after the repair, not what was mended: five actions, two losses
      // and one remaining problem give 3.
      const std::size_t n = outcome.lost.size() + outcome.after.problems.size();
      *out_problems = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    }
    // The text opens with the actions taken; each heading appears only when it has something to
    // list, so a full recovery shows actions alone.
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

// Gives no report, so it has no buffer to check and tests its two pointers itself.
tsrk_status tsrk_upgrade(const tsrk_config* config) {
  if (!config) return tessark::nullArgument("config");
  if (!config->data_dir) return tessark::nullArgument("config->data_dir");
  return guardStatus(TSRK_ERR_IO, [&] {
    // upgradeDataDir expects an existing directory, and this establishes it. That no handle has
    // the directory open is for the caller to ensure.
    if (!isDirectory(config->data_dir)) {
      return failed(TSRK_ERR_NOT_FOUND, "no directory at %s", config->data_dir);
    }
    return tessark::upgradeDataDir(*config);
  });
}

}  // extern "C"
