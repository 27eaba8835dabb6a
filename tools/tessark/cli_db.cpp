/*
 * Turns the C library's handles and statuses into C++ values and exceptions for the commands.
 * Answers that come as text are fetched through dirCall or growingCall, which retry with larger
 * buffers, and relation lists through relationEnds, which asks for the size it needs. Statuses end
 * in check(), which throws CliError, while malformed option or id text throws UsageError.
 * Database, Embedder and SyncHandle each own one handle, refuse a null one in the constructor and
 * release it in the destructor.
 */
#include "cli_db.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "args.h"

namespace fs = std::filesystem;

namespace tessark::cli {

namespace {

bool readable(const std::string& path) {
  std::ifstream in(path);
  return in.good();
}

// Directory of the running executable, or "" when it cannot be told.
std::string executableDir() {
  std::error_code ec;
  // The link names the running binary itself, so the result depends neither on the working
  // directory nor on how the tool was started.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

}  // namespace

std::string findVocabulary(const std::string& given) {
  if (!given.empty()) {
    // A vocabulary the user named is never swapped for a default one: if it cannot be read, the
    // search below is not tried.
    if (!readable(given)) throw CliError("cannot read vocabulary " + given);
    return given;
  }
  std::vector<std::string> candidates;
  const std::string exe_dir = executableDir();
  // For /usr/bin/tessark this is /usr/bin/../share/tessark/vocab.txt, returned below as
  // /usr/share/tessark/vocab.txt. It comes first, so an installed vocabulary wins over the source
  // tree's.
  if (!exe_dir.empty()) candidates.push_back(exe_dir + "/../share/tessark/vocab.txt");
#ifdef TESSARK_SOURCE_VOCAB
  candidates.push_back(TESSARK_SOURCE_VOCAB);
#endif
  for (const std::string& path : candidates) {
    if (readable(path)) return fs::path(path).lexically_normal().string();
  }
  throw CliError("no vocabulary found; give one with --vocab FILE");
}

std::string dirCall(const std::string& dir,
                    const std::function<tsrk_status(char* buffer, int32_t length)>& call,
                    bool repeatable) {
  // 64 KiB to start when the call may be repeated, 16 MiB when there is only one try.
  std::string buffer(repeatable ? 1 << 16 : 1 << 24, '\0');
  for (;;) {
    const tsrk_status status = call(buffer.data(), static_cast<int32_t>(buffer.size()));
    // Seven fourfold steps lead from 2^16 to 2^30 bytes. Growth stops there because the next size,
    // 2^32, would not fit the int32_t length; the status then goes to check() like other failures.
    if (status == TSRK_ERR_INVALID_ARGUMENT && repeatable && buffer.size() < (1u << 30)) {
      buffer.assign(buffer.size() * 4, '\0');
      continue;
    }
    if (status == TSRK_ERR_NOT_FOUND) {
      throw CliError("no database at " + dir + " (no such directory)");
    }
    check(status, dir);
    // Going through c_str() ends the string at the first NUL, which drops the unused rest of the
    // buffer.
    return buffer.c_str();
  }
}

void requireUndamaged(const std::string& dir) {
  const std::string report = dirCall(dir, [&](char* buffer, int32_t length) {
    return tsrk_dir_verify(dir.c_str(), buffer, length, nullptr);
  });
  // Relations whose ends are not stored, and passages without their
  // document, are worth a report but put no save at risk: a write goes on.
  static const char* const kReferenceFindings[] = {
      "relations.bin/objects.bin: ", "chunks.bin/objects.bin: ", "records.bin/objects.bin: "};
  int problems = 0;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    bool reference = false;
    // rfind with position 0 matches only at the start of the line, so a prefix quoted later in a
    // finding does not excuse it.
    for (const char* prefix : kReferenceFindings) reference |= line.rfind(prefix, 0) == 0;
    if (!line.empty() && !reference) ++problems;
  }
  if (problems > 0) {
    throw CliError(dir + " is damaged (" + std::to_string(problems) +
                   (problems == 1 ? " problem" : " problems") +
                   "); see 'tessark verify', fix with 'tessark repair'");
  }
}

Database::Database(const std::string& dir, DirMode mode, int32_t format) : dir_(dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  // The path is examined before the library opens it, so that each cause gets its own message
  // instead of the general one for a null handle.
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) throw CliError(dir + " is not a directory");
  } else if (mode == DirMode::kCreate) {
    fs::create_directories(dir, ec);
    if (ec) throw CliError("cannot create " + dir + ": " + ec.message());
  } else {
    throw CliError("no database at " + dir + " (no such directory)");
  }
  // Listing a directory needs read permission and reaching the files in it needs execute
  // permission. Write permission is left to save(), so a command that only reads does not ask for
  // it here.
  if (access(dir.c_str(), R_OK | X_OK) != 0) {
    throw CliError("cannot read " + dir + ": " + std::strerror(errno));
  }
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir_.c_str();
  const tsrk_open_options options{sizeof(tsrk_open_options), format};
  db_ = tsrk_open_ex(&config, &options);
  if (db_ == nullptr) throw CliError("cannot open the database in " + dir);
}

Database::~Database() { tsrk_close_unsaved(db_); }

void Database::save() {
  // Tested first so that the message carries the system's reason; tsrk_save would give only a
  // status.
  if (access(dir_.c_str(), W_OK) != 0) {
    throw CliError("cannot write to " + dir_ + ": " + std::strerror(errno));
  }
  check(tsrk_save(db_), "saving " + dir_ + " failed");
}

Embedder::Embedder(const std::string& vocab_path) {
  embedder_ = tsrk_embedder_create("tessark-cli", vocab_path.c_str(), 0);
  if (embedder_ == nullptr) throw CliError("cannot load vocabulary " + vocab_path);
}

Embedder::~Embedder() { tsrk_embedder_destroy(embedder_); }

SyncHandle::SyncHandle(tsrk_db* db, const std::string& device) {
  // An empty device name is passed as null, not as an empty string.
  sync_ = tsrk_sync_create(db, device.empty() ? nullptr : device.c_str());
  if (sync_ == nullptr) throw CliError("cannot create a sync handle");
}

SyncHandle::~SyncHandle() { tsrk_sync_destroy(sync_); }

int32_t parseFormat(const std::string& text) {
  if (text == "classic") return TSRK_FORMAT_CLASSIC;
  if (text == "mapped") return TSRK_FORMAT_MAPPED;
  throw UsageError("--format takes classic or mapped, not '" + text + "'");
}

void check(tsrk_status status, const std::string& what) {
  if (status != TSRK_OK) throw CliError(what + ": " + tsrk_error_string(status));
}

std::string growingCall(const std::function<tsrk_status(char* buffer, int32_t length)>& call,
                        const std::string& what) {
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const tsrk_status status = call(buffer.data(), static_cast<int32_t>(buffer.size()));
    // Too small gives "" and INVALID_ARGUMENT: grow and ask again.
    if (status == TSRK_ERR_INVALID_ARGUMENT && buffer[0] == '\0' && buffer.size() < (1u << 30)) {
      buffer.assign(buffer.size() * 4, '\0');
      continue;
    }
    check(status, what);
    return buffer.c_str();
  }
}

std::string queryObjectsText(tsrk_db* db, const std::string& type, const std::string& field,
                             const std::string& value, int32_t limit) {
  return growingCall(
      [&](char* buffer, int32_t length) {
        // Empty strings become null, meaning no filter, so this function cannot search for objects
        // whose field is empty.
        return tsrk_object_query(db, type.c_str(), field.empty() ? nullptr : field.c_str(),
                                 value.empty() ? nullptr : value.c_str(), buffer, length, limit);
      },
      "object query failed");
}

std::vector<Json> queryObjects(tsrk_db* db, const std::string& type, const std::string& field,
                               const std::string& value) {
  const Json objects = parseJson(queryObjectsText(db, type, field, value, INT32_MAX));
  return std::vector<Json>(objects.begin(), objects.end());
}

std::string getObject(tsrk_db* db, uint64_t id) {
  std::string buffer(8192, '\0');
  const tsrk_status status =
      tsrk_object_get(db, id, buffer.data(), static_cast<int32_t>(buffer.size()));
  // Handled before check() so that a missing object is reported by its id and not by a status
  // text.
  if (status == TSRK_ERR_NOT_FOUND) throw CliError("no object " + std::to_string(id));
  check(status, "reading object " + std::to_string(id) + " failed");
  return buffer.c_str();
}

bool hasObject(tsrk_db* db, uint64_t id) {
  std::string buffer(8192, '\0');
  const tsrk_status status =
      tsrk_object_get(db, id, buffer.data(), static_cast<int32_t>(buffer.size()));
  // Only a missing object counts as false. Other failures throw, so a read error is not taken for
  // absence.
  if (status == TSRK_ERR_NOT_FOUND) return false;
  check(status, "reading object " + std::to_string(id) + " failed");
  return true;
}

namespace {

using EndsCall = tsrk_status (*)(tsrk_db*, const char*, uint64_t, uint64_t*, int32_t*);

// `count` goes in as the capacity and comes back as the number of ids written. With 300 ends, the
// first pass fills all 256 places, the size query answers 300, and the second pass fetches them
// all. With exactly 256, the query answers 256 and the list is returned without another pass.
std::vector<uint64_t> relationEnds(EndsCall call, tsrk_db* db, const std::string& name,
                                   uint64_t id) {
  std::vector<uint64_t> ids(256);
  for (;;) {
    int32_t count = static_cast<int32_t>(ids.size());
    check(call(db, name.c_str(), id, ids.data(), &count), "relation lookup failed");
    // A full buffer may have cut the list: a capacity of 0 asks for the
    // size that holds it (another writer may add more meanwhile).
    int32_t needed = 0;
    if (static_cast<std::size_t>(count) == ids.size()) {
      check(call(db, name.c_str(), id, nullptr, &needed), "relation lookup failed");
    }
    if (static_cast<std::size_t>(needed) > ids.size()) {
      ids.resize(static_cast<std::size_t>(needed));
      continue;
    }
    ids.resize(static_cast<std::size_t>(count));
    return ids;
  }
}

}  // namespace

std::vector<uint64_t> relationTargets(tsrk_db* db, const std::string& name, uint64_t from) {
  return relationEnds(tsrk_relation_get_targets, db, name, from);
}

std::vector<uint64_t> relationSources(tsrk_db* db, const std::string& name, uint64_t to) {
  return relationEnds(tsrk_relation_get_sources, db, name, to);
}

std::string readWholeFile(const std::string& path) {
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux and fail only on reading, so it is ruled
  // out first.
  if (fs::is_directory(path, ec)) throw CliError(path + " is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CliError("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  // For an empty file this sets the fail bit on `out`, which is not tested, so the result is "".
  out << in.rdbuf();
  if (in.bad()) throw CliError("cannot read " + path);
  return out.str();
}

uint64_t parseId(const std::string& text, const char* what) {
  // Checked before strtoull, which would accept leading blanks and a sign and turn "-1" into the
  // largest value. The largest 64-bit id, 18446744073709551615, has 20 digits.
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(std::string(what) + " must be a whole number, not '" + text + "'");
  }
  // strtoull sets errno on overflow but does not clear it on success. A 20-digit text such as
  // 18446744073709551616 passes the check above and is caught here.
  errno = 0;
  const unsigned long long id = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) throw UsageError(std::string(what) + " is too large");
  return id;
}

}  // namespace tessark::cli
