#ifndef TESSARK_TOOLS_TESSARK_CLI_DB_H_
#define TESSARK_TOOLS_TESSARK_CLI_DB_H_

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json_fields.h"
#include "tessark.h"

namespace tessark::cli {

// A failure the user has to act on; main prints "tessark: <what>" and exits
// with 1.
class CliError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The type and relation that tie an ingested file to its chunks.
constexpr const char* kDocumentType = "document";
constexpr const char* kSourceRelation = "sourceDocument";

// The vocabulary to embed with: `given` when not empty, else the one the
// project ships (beside an installed tool, or in the source tree the tool was
// built from). Throws CliError when none is readable.
std::string findVocabulary(const std::string& given);

// The data directory must already exist (kExisting), or is made with its
// parents when missing (kCreate). Either way a path that exists but is not a
// directory is an error.
enum class DirMode { kExisting, kCreate };

// Runs one of the directory calls that answer in a caller's buffer
// (tsrk_dir_*) and returns the answer. With `repeatable` the buffer grows
// until the answer fits; a repair runs once, with a large buffer from the
// start, since asking again would repair again. CliError for a missing
// directory or a failed call.
std::string dirCall(const std::string& dir,
                    const std::function<tsrk_status(char* buffer, int32_t length)>& call,
                    bool repeatable = true);

// Throws CliError unless the data directory verifies clean: a command that
// writes would otherwise save over a damaged file what the open could read
// of it, and lose the rest.
void requireUndamaged(const std::string& dir);

// One open database. Closing never saves: only an explicit save() writes, so
// a command that fails or is interrupted leaves the files as they were.
// `format` (TSRK_FORMAT_*) applies to a directory without chunk files yet.
class Database {
 public:
  Database(const std::string& dir, DirMode mode, int32_t format = TSRK_FORMAT_DEFAULT);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  tsrk_db* get() const { return db_; }
  const std::string& dir() const { return dir_; }
  void save();

 private:
  std::string dir_;
  tsrk_db* db_ = nullptr;
};

class Embedder {
 public:
  explicit Embedder(const std::string& vocab_path);
  ~Embedder();
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;
  tsrk_embedder* get() const { return embedder_; }

 private:
  tsrk_embedder* embedder_ = nullptr;
};

// A sync handle for stamping objects, so that what the tool stores travels
// in the next delta; destroyed before the database is closed.
class SyncHandle {
 public:
  SyncHandle(tsrk_db* db, const std::string& device);
  ~SyncHandle();
  SyncHandle(const SyncHandle&) = delete;
  SyncHandle& operator=(const SyncHandle&) = delete;
  tsrk_sync* get() const { return sync_; }

 private:
  tsrk_sync* sync_ = nullptr;
};

// The library's JSON array of at most `limit` objects of the type (field
// and value may be empty: no filter), each with its "id" member.
std::string queryObjectsText(tsrk_db* db, const std::string& type, const std::string& field,
                             const std::string& value, int32_t limit);
// The same, parsed, with no limit.
std::vector<Json> queryObjects(tsrk_db* db, const std::string& type, const std::string& field,
                               const std::string& value);
// The object as JSON text; CliError "no object <id>" when there is none
// with the id.
std::string getObject(tsrk_db* db, uint64_t id);
// True when a live object has the id.
bool hasObject(tsrk_db* db, uint64_t id);
// Every target of `from` under `name`.
std::vector<uint64_t> relationTargets(tsrk_db* db, const std::string& name, uint64_t from);
// The sources pointing at `to` under `name`, in the order the edges were added.
std::vector<uint64_t> relationSources(tsrk_db* db, const std::string& name, uint64_t to);

// Runs one of the calls that answer JSON text in a caller's buffer and give
// TSRK_ERR_INVALID_ARGUMENT with "" when it is too small: the buffer grows
// until the answer fits. CliError "<what>: <status text>" for a failure.
std::string growingCall(const std::function<tsrk_status(char* buffer, int32_t length)>& call,
                        const std::string& what);

// TSRK_FORMAT_CLASSIC for "classic", TSRK_FORMAT_MAPPED for "mapped";
// UsageError otherwise.
int32_t parseFormat(const std::string& text);

// Throws CliError "<what>: <status text>" unless status is TSRK_OK.
void check(tsrk_status status, const std::string& what);

// The whole file; CliError when it cannot be read.
std::string readWholeFile(const std::string& path);
// Parses an unsigned decimal id; UsageError otherwise.
uint64_t parseId(const std::string& text, const char* what);

}  // namespace tessark::cli

#endif  // TESSARK_TOOLS_TESSARK_CLI_DB_H_
