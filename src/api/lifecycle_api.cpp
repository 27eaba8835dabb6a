/*
 * Implements the C calls that govern a database handle's life, from default settings through open,
 * save and compact to close, along with the version, error-text and logging calls. Arguments are
 * checked first, outside any guard; the real work then runs inside guardCall or guardStatus, which
 * take the value to answer on failure. An open hands the caller ownership of the handle, and
 * saving, compacting and closing all go through saveHandle. The error readers take no handle,
 * because the last failure is kept per thread.
 */
#include <cstddef>

#include "api/c_boundary.h"
#include "api/database.h"
#include "api/last_error.h"
#include "tessark.h"
#include "tessark_version.h"
#include "util/log.h"
#include "util/log_level.h"

// The layout callers compile against; a change here breaks every binary that
// links the library.
static_assert(sizeof(tsrk_config) == 56, "tsrk_config size is part of the ABI");
// With 8-byte pointers, data_dir fills bytes 0 to 7 and reserved_ptr bytes 48 to 55, which gives
// the total of 56. A reordered, widened or inserted field trips one of these checks at compile
// time.
static_assert(offsetof(tsrk_config, data_dir) == 0, "tsrk_config layout");
static_assert(offsetof(tsrk_config, hnsw_m) == 8, "tsrk_config layout");
static_assert(offsetof(tsrk_config, hnsw_ef_construction) == 12, "tsrk_config layout");
static_assert(offsetof(tsrk_config, hnsw_ef_search) == 16, "tsrk_config layout");
static_assert(offsetof(tsrk_config, vector_weight) == 20, "tsrk_config layout");
static_assert(offsetof(tsrk_config, page_weight) == 24, "tsrk_config layout");
static_assert(offsetof(tsrk_config, keyword_weight) == 28, "tsrk_config layout");
static_assert(offsetof(tsrk_config, max_context_tokens) == 32, "tsrk_config layout");
static_assert(offsetof(tsrk_config, reserved_int) == 36, "tsrk_config layout");
static_assert(offsetof(tsrk_config, enable_kg) == 40, "tsrk_config layout");
static_assert(offsetof(tsrk_config, reserved_ptr) == 48, "tsrk_config layout");
// tsrk_open_ex compares the caller's struct_size with this same size, so growing the struct would
// also make it refuse callers built against the old one.
static_assert(sizeof(tsrk_open_options) == 8, "tsrk_open_options size is part of the ABI");

using tessark::FailureLine;
using tessark::guardCall;
using tessark::guardStatus;
using tessark::noteFailure;

namespace {

// The checks tsrk_open and tsrk_open_ex share; false (the reason recorded)
// for a config they cannot open.
bool usableConfig(const tsrk_config* config) {
  // Must come before the data_dir check, which dereferences config. Only null pointers are refused
  // here; an empty path passes.
  if (config == nullptr) {
    noteFailure("config is NULL");
    return false;
  }
  if (config->data_dir == nullptr) {
    noteFailure("config->data_dir is NULL");
    return false;
  }
  return true;
}

// Every save of a handle: deleted slots past half of a small vector index
// cost every search and every save more than a rebuild costs once, so they
// go first; `compact` drops them whatever their number.
bool saveHandle(tsrk_db& db, bool compact) {
  // Compaction runs before the save so that the files written already lack the dropped slots. The
  // flag is inverted: a plain save passes true and leaves the choice to the threshold,
  // tsrk_compact passes false.
  tessark::compactVectors(db, !compact);
  return tessark::saveDatabase(db);
}

}  // namespace

extern "C" {

// Fills in every setting but the path: data_dir stays null, which both opens refuse, so the caller
// must set it afterwards. The three weights add up to 1 (0.7 + 0.2 + 0.1).
void tsrk_default_config(tsrk_config* config) {
  if (!config) return;
  config->data_dir = nullptr;
  config->hnsw_m = 16;
  config->hnsw_ef_construction = 200;
  config->hnsw_ef_search = 64;
  config->vector_weight = 0.7f;
  config->page_weight = 0.2f;
  config->keyword_weight = 0.1f;
  config->max_context_tokens = 3200;
  config->reserved_int = 2;
  config->enable_kg = 1;
  config->reserved_ptr = nullptr;
}

// Returns a handle the caller owns and must give back through tsrk_close or tsrk_close_unsaved, or
// null with the reason recorded for the thread.
tsrk_db* tsrk_open(const tsrk_config* config) {
  if (!usableConfig(config)) return nullptr;
  return guardCall<tsrk_db*>(
      nullptr,
      [&] {
        auto db = tessark::openDatabase(*config);
        // Logged while the smart pointer still owns the database: if anything throws before
        // release, the database is destroyed rather than leaked.
        tessark::logInfo("Tessark", "Opened at %s", db->data_dir.c_str());
        return db.release();
      },
      FailureLine{"Tessark", "Failed to open: "});
}

tsrk_db* tsrk_open_ex(const tsrk_config* config, const tsrk_open_options* options) {
  if (!usableConfig(config)) return nullptr;
  // Without options this is exactly tsrk_open, which leaves the format to openDatabase's default
  // argument.
  if (options == nullptr) return tsrk_open(config);
  // The size must match exactly; a smaller or a larger struct is refused before its format field
  // is read.
  if (options->struct_size != sizeof(tsrk_open_options)) {
    noteFailure("options->struct_size %u is not sizeof(tsrk_open_options), %u",
                static_cast<unsigned>(options->struct_size),
                static_cast<unsigned>(sizeof(tsrk_open_options)));
    return nullptr;
  }
  const int32_t format = options->format;
  // Checked before the open, so an unknown number never reaches openDatabase and the directory is
  // left untouched.
  if (format != TSRK_FORMAT_DEFAULT && format != TSRK_FORMAT_CLASSIC &&
      format != TSRK_FORMAT_MAPPED) {
    noteFailure("unknown format %d", static_cast<int>(format));
    return nullptr;
  }
  return guardCall<tsrk_db*>(
      nullptr,
      [&] {
        auto db = tessark::openDatabase(*config, format);
        tessark::logInfo("Tessark", "Opened at %s", db->data_dir.c_str());
        return db.release();
      },
      FailureLine{"Tessark", "Failed to open: "});
}

int32_t tsrk_db_format(const tsrk_db* db) { return db ? db->format : 0; }

// A save that returns false becomes TSRK_ERR_IO. The handle stays open and owned by the caller
// either way.
tsrk_status tsrk_save(tsrk_db* db) {
  if (!db) return tessark::nullHandle("db");
  return guardStatus(
      TSRK_ERR_IO, [&] { return saveHandle(*db, false) ? TSRK_OK : TSRK_ERR_IO; },
      FailureLine{"Tessark", "Save failed: "});
}

// The same path as tsrk_save, except that deleted vector slots go even when they are too few for
// an ordinary save to bother.
tsrk_status tsrk_compact(tsrk_db* db) {
  if (!db) return tessark::nullHandle("db");
  return guardStatus(
      TSRK_ERR_IO, [&] { return saveHandle(*db, true) ? TSRK_OK : TSRK_ERR_IO; },
      FailureLine{"Tessark", "Save failed: "});
}

// Saves, then destroys the handle whether or not the save worked. A caller that must know the
// outcome calls tsrk_save first; the handle is invalid afterwards.
void tsrk_close(tsrk_db* db) {
  if (!db) return;
  // Close reports nothing; a failed save has already logged its own lines,
  // and the thread's last error stays the caller's.
  guardCall<bool>(
      false, [&] { return saveHandle(*db, false); }, FailureLine{nullptr, "", false});
  std::unique_ptr<tsrk_db> owned(db);
}

const char* tsrk_version_string(void) { return TESSARK_VERSION_STRING; }

// Takes a plain int so that a number outside the enum still gets an answer, "Unknown error". The
// texts are literals: they describe the status alone, stay valid and are not to be freed.
const char* tsrk_error_string(int status) {
  switch (status) {
    case TSRK_OK:
      return "OK";
    case TSRK_ERR_NULL_HANDLE:
      return "Null handle";
    case TSRK_ERR_IO:
      return "I/O error";
    case TSRK_ERR_NO_MEMORY:
      return "Out of memory";
    case TSRK_ERR_NOT_FOUND:
      return "Not found";
    case TSRK_ERR_INVALID_ARGUMENT:
      return "Invalid argument";
    case TSRK_ERR_RUNTIME:
      return "Embedder error";
    case TSRK_ERR_SYNC:
      return "Sync error";
    default:
      return "Unknown error";
  }
}

// Must be called on the thread whose call failed, and the text copied if it is to outlive that
// thread's next failure.
const char* tsrk_errmsg(void) { return tessark::lastErrorMessage(); }

int64_t tsrk_errsize(void) { return tessark::lastErrorSize(); }

// Writes the one level shared by the whole process, so it affects all open handles, not just the
// caller's.
void tsrk_set_log_level(int level) { tessark::globalLogLevel() = level; }

void tsrk_set_log_callback(tsrk_log_callback fn, void* user) { tessark::setLogSink(fn, user); }

}  // extern "C"
