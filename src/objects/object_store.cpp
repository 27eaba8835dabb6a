#include "objects/object_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "util/component_file.h"
#include "util/counted_file.h"
#include "util/crc32.h"
#include "util/file_reader.h"
#include "util/log.h"
#include "util/wall_clock.h"

namespace tessark {

using tessark::json;

namespace {

constexpr const char* kComponent = "ObjectStore";
constexpr uint64_t kLastId = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kLastClock = std::numeric_limits<uint64_t>::max();

// A type name as a record can hold it: what precedes the first NUL, at most
// kMaxTypeBytes of it. Every look-up goes through this too, so a name always
// finds what it stored, before and after a reload.
std::string storedType(const std::string& type) {
  return type.substr(0, std::min(type.find('\0'), ObjectStore::kMaxTypeBytes));
}

// The record's type and text as they read back; a record from a file or a
// peer may lack the terminating zero, so neither runs past its field.
std::string typeOf(const ObjectRecord& record) {
  const char* begin = record.type_name;
  return std::string(begin, std::find(begin, begin + ObjectStore::kMaxTypeBytes, '\0'));
}

std::string textOf(const ObjectRecord& record) {
  const char* begin = record.data;
  return std::string(begin, std::find(begin, begin + sizeof record.data, '\0'));
}

// The lenient reader throws only for an unconvertible number or too deep a
// nesting; such a record is skipped. Running out of memory still throws.
std::optional<json> parseText(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return std::nullopt;
}

std::optional<json> parseRecord(const ObjectRecord& record) { return parseText(textOf(record)); }

// The text a member is indexed under, or false for a kind that is not.
bool valueKey(const json& member, std::string& key) {
  switch (member.kind()) {
    case json::Kind::String:
      key = member.asString();
      return true;
    case json::Kind::Integer:
    case json::Kind::Unsigned:
    case json::Kind::Float:
      key = member.toText(-1);
      return true;
    default:
      return false;
  }
}

bool isNumber(const json& value) {
  const json::Kind kind = value.kind();
  return kind == json::Kind::Integer || kind == json::Kind::Unsigned || kind == json::Kind::Float;
}

void eraseId(std::vector<uint64_t>& ids, uint64_t id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace

ObjectStore::ObjectStore() = default;

ObjectStore::ObjectStore(std::string path) : path_(std::move(path)) {}

const CountedFileFormat ObjectStore::kFileFormat = [] {
  CountedFileFormat format{kComponent, kMagic, kVersion, false};
  format.version_line_names_path = true;
  format.magic_before_length = true;
  return format;
}();

FileFault ObjectStore::readFile(CountedFileReader& in,
                                const std::function<void(const ObjectRecord&)>& fn) {
  ObjectRecord record;
  while (in.read(&record, 1) == 1) fn(record);
  return in.finish();
}

bool ObjectStore::open() {
  if (path_.empty()) return true;

  // The file is read into fresh containers without the lock; the store
  // changes only when they are swapped in, so a refused file leaves it as it
  // was and readers are held up only for the swap.
  CountedFileReader in(path_, kFileFormat, sizeof(ObjectRecord), false);
  const HeaderResult header = in.readHeader();
  if (header == HeaderResult::kMissing) {
    logInfo(kComponent, "No existing file, starting empty");
    return true;
  }
  if (header == HeaderResult::kRefused) {
    logHeaderFault(kFileFormat, path_, in.headerFault());
    return false;
  }

  RecordMap records;
  records.reserve(static_cast<std::size_t>(in.present()));
  uint64_t max_clock = 0;
  const FileFault fault = readFile(in, [&](const ObjectRecord& record) {
    max_clock = std::max(max_clock, record.sync_vector_clock);
    records.insert_or_assign(record.id, record);
  });
  TypeIndex types;
  TypeFieldIndex fields;
  buildIndices(records, types, fields);

  std::unique_lock<std::shared_mutex> lock(mu_);
  records_.swap(records);
  type_index_.swap(types);
  field_index_.swap(fields);
  next_id_ = first_id_;
  for (const auto& entry : records_) noteIdLocked(entry.first);
  clock_ = max_clock;
  if (fault.kind == FileFault::Kind::kCutShort) {
    logError(kComponent, "Read error at record %llu",
             static_cast<unsigned long long>(fault.record));
    return false;
  }
  logInfo(kComponent, "Loaded %zu records", records_.size());
  return true;
}

bool ObjectStore::save() const {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return false;
  const uint64_t count = records_.size();
  const SaveLines lines{kComponent,
                        formatMessage("Saved %zu records", static_cast<std::size_t>(count)), false};
  return saveComponentFile(path_, lines, [&](FileWriter& out) {
    out.write(kMagic, sizeof kMagic);
    out.writeValue(kVersion);
    out.writeValue(count);
    uint32_t crc = 0;
    for (const auto& entry : records_) {
      out.writeValue(entry.second);
      crc = crc32Update(crc, &entry.second, sizeof(ObjectRecord));
    }
    out.writeValue(crc);
  });
}

uint64_t ObjectStore::put(const std::string& type, const json& value) {
  uint64_t id = 0;
  switch (putImpl(type, value, id)) {
    case PutResult::kOk:
      break;
    case PutResult::kTooLarge:
      throw std::invalid_argument("object text longer than 4094 bytes");
    case PutResult::kIdOutOfRange:
      throw std::invalid_argument("object id 2^64-1 is out of range");
  }
  return id;
}

ObjectStore::PutResult ObjectStore::tryPut(const std::string& type, const json& value,
                                           uint64_t& id) {
  return putImpl(type, value, id);
}

ObjectStore::PutResult ObjectStore::putImpl(const std::string& type, const json& value,
                                            uint64_t& id) {
  // Everything that depends only on the arguments is worked out before the
  // lock is taken.
  const std::string text = value.toText(-1);
  if (text.size() > kMaxDataBytes) return PutResult::kTooLarge;
  const json& id_member = value["id"];
  const bool explicit_id = isNumber(id_member);
  const uint64_t requested = explicit_id ? id_member.asUnsigned() : 0;
  if (explicit_id && requested == kLastId) return PutResult::kIdOutOfRange;
  const std::string type_name = storedType(type);
  const auto now = static_cast<uint64_t>(wallClockMillis());

  std::unique_lock<std::shared_mutex> lock(mu_);
  uint64_t new_id = requested;
  if (!explicit_id) {
    // Past the range nothing is handed out: ids must not wrap onto old ones.
    if (next_id_ > last_id_) throw std::overflow_error("object ids exhausted");
    new_id = next_id_;
  }
  const auto [it, inserted] = records_.try_emplace(new_id);
  ObjectRecord& record = it->second;  // value-initialised, so zero-filled when new
  if (inserted) {
    record.id = new_id;
    noteIdLocked(new_id);
  } else {
    removeFromIndicesLocked(new_id, typeOf(record));
  }
  std::memset(record.type_name, 0, sizeof record.type_name);
  std::memcpy(record.type_name, type_name.data(), type_name.size());
  std::memset(record.data, 0, sizeof record.data);
  std::memcpy(record.data, text.data(), text.size());
  if (record.created_at == 0) record.created_at = now;
  record.updated_at = now;
  record.is_deleted = 0;
  record.sync_vector_clock = nextClockLocked();
  indexRecordLocked(new_id, type_name, value);
  id = new_id;
  return PutResult::kOk;
}

bool ObjectStore::get(uint64_t id, json& value) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto it = records_.find(id);
  if (it == records_.end() || it->second.is_deleted) return false;
  std::optional<json> parsed = parseRecord(it->second);
  if (!parsed) return false;
  if (parsed->isNull() || parsed->isObject()) {
    (*parsed)["id"] = json(id);
    (*parsed)["_type"] = json(typeOf(it->second));
  }
  value = std::move(*parsed);
  return true;
}

bool ObjectStore::remove(uint64_t id) {
  const auto now = static_cast<uint64_t>(wallClockMillis());
  std::unique_lock<std::shared_mutex> lock(mu_);
  const auto it = records_.find(id);
  if (it == records_.end()) return false;
  ObjectRecord& record = it->second;
  record.is_deleted = 1;
  record.sync_vector_clock = nextClockLocked();
  record.updated_at = now;
  removeFromIndicesLocked(id, typeOf(record));
  return true;
}

bool ObjectStore::getRecord(uint64_t id, ObjectRecord& record) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto it = records_.find(id);
  if (it == records_.end()) return false;
  record = it->second;
  return true;
}

void ObjectStore::reserveIds(uint64_t id) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  noteIdLocked(id);
}

void ObjectStore::putRecord(const ObjectRecord& record) {
  // A live record whose text does not parse is listed by type only, as a
  // reload lists it, so counts agree before and after the next open.
  std::optional<json> parsed;
  if (!record.is_deleted) parsed = parseRecord(record);

  std::unique_lock<std::shared_mutex> lock(mu_);
  const auto it = records_.find(record.id);
  if (it != records_.end()) {
    removeFromIndicesLocked(record.id, typeOf(it->second));
    it->second = record;
  } else {
    records_.emplace(record.id, record);
  }
  noteIdLocked(record.id);
  clock_ = std::max(clock_, record.sync_vector_clock);
  if (parsed) {
    indexRecordLocked(record.id, typeOf(record), *parsed);
  } else if (!record.is_deleted) {
    type_index_[typeOf(record)].push_back(record.id);
  }
}

uint64_t ObjectStore::stamp(uint64_t id) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  const uint64_t clock = nextClockLocked();
  const auto it = records_.find(id);
  if (it != records_.end()) it->second.sync_vector_clock = clock;
  return clock;
}

uint64_t ObjectStore::clock() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return clock_;
}

uint64_t ObjectStore::nextClockLocked() {
  // The last value stays: wrapping to 0 would put every later change behind
  // all that came before.
  if (clock_ != kLastClock) ++clock_;
  return clock_;
}

void ObjectStore::forEach(const std::function<void(const ObjectRecord&)>& fn) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const auto& entry : records_) fn(entry.second);
}

uint64_t ObjectStore::totalCount() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return static_cast<uint64_t>(std::count_if(
      records_.begin(), records_.end(), [](const auto& e) { return e.second.is_deleted == 0; }));
}

std::vector<json> ObjectStore::query(const std::string& type, const std::string& field,
                                     const std::string& value, int32_t limit) const {
  std::vector<json> result;
  if (limit <= 0) return result;
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto by_type = field_index_.find(storedType(type));
  if (by_type == field_index_.end()) return result;
  const auto by_field = by_type->second.find(field);
  if (by_field == by_type->second.end()) return result;
  const auto ids = by_field->second.find(value);
  if (ids == by_field->second.end()) return result;
  for (const uint64_t id : ids->second) {
    if (result.size() >= static_cast<std::size_t>(limit)) break;
    const auto it = records_.find(id);
    if (it == records_.end() || it->second.is_deleted) continue;
    std::optional<json> parsed = parseRecord(it->second);
    if (!parsed) continue;
    (*parsed)["id"] = json(id);
    result.push_back(std::move(*parsed));
  }
  return result;
}

std::vector<json> ObjectStore::getAll(const std::string& type, int32_t offset,
                                      int32_t limit) const {
  std::vector<json> result;
  if (limit <= 0) return result;
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto ids = type_index_.find(storedType(type));
  if (ids == type_index_.end()) return result;
  int32_t passed = 0;
  for (const uint64_t id : ids->second) {
    const auto it = records_.find(id);
    if (it == records_.end() || it->second.is_deleted) continue;
    // A record counts towards the offset whether or not its text parses.
    if (passed < offset) {
      ++passed;
      continue;
    }
    if (result.size() >= static_cast<std::size_t>(limit)) break;
    std::optional<json> parsed = parseRecord(it->second);
    if (!parsed) continue;
    (*parsed)["id"] = json(id);
    result.push_back(std::move(*parsed));
  }
  return result;
}

std::vector<uint64_t> ObjectStore::getIdsForType(const std::string& type) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto ids = type_index_.find(storedType(type));
  if (ids == type_index_.end()) return {};
  return ids->second;
}

uint64_t ObjectStore::count(const std::string& type) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto ids = type_index_.find(storedType(type));
  if (ids == type_index_.end()) return 0;
  return static_cast<uint64_t>(
      std::count_if(ids->second.begin(), ids->second.end(), [&](uint64_t id) {
        const auto it = records_.find(id);
        return it != records_.end() && it->second.is_deleted == 0;
      }));
}

std::map<std::string, uint64_t> ObjectStore::typeCounts() const {
  std::map<std::string, uint64_t> counts;
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const auto& entry : records_) {
    if (entry.second.is_deleted == 0) ++counts[typeOf(entry.second)];
  }
  return counts;
}

bool ObjectStore::isLive(uint64_t id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto it = records_.find(id);
  return it != records_.end() && it->second.is_deleted == 0;
}

uint32_t ObjectStore::computeCRC32(const void* data, std::size_t length) const {
  return crc32(data, length);
}

void ObjectStore::indexRecordLocked(uint64_t id, const std::string& type, const json& value) {
  // Every caller has just taken the id out of the indices under the record's
  // previous type (or it had none), and an id is only ever listed under its
  // record's type, so it cannot be in this list: no search is needed.
  type_index_[type].push_back(id);
  indexFields(field_index_, id, type, value);
}

void ObjectStore::removeFromIndicesLocked(uint64_t id, const std::string& type) {
  const auto ids = type_index_.find(type);
  if (ids != type_index_.end()) eraseId(ids->second, id);
  const auto fields = field_index_.find(type);
  if (fields == field_index_.end()) return;
  for (auto& field : fields->second) {
    for (auto& value : field.second) eraseId(value.second, id);
  }
}

void ObjectStore::noteIdLocked(uint64_t id) {
  // next_id_ only grows within the range, and stops one past its end, which
  // the range's end (at most 2^64 - 2) leaves room for.
  if (id >= next_id_ && id >= first_id_ && id <= last_id_) next_id_ = id + 1;
}

void ObjectStore::setIdRange(uint64_t first, uint64_t last) {
  if (first == 0 || first > last || last == kLastId) {
    throw std::invalid_argument("object id range must lie within [1, 2^64 - 2]");
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  first_id_ = first;
  last_id_ = last;
  next_id_ = first;
  for (const auto& entry : records_) noteIdLocked(entry.first);
}

void ObjectStore::indexFields(TypeFieldIndex& fields, uint64_t id, const std::string& type,
                              const json& value) {
  if (!value.isObject()) return;
  FieldIndex* by_field = nullptr;
  std::string key;
  for (const auto& member : value.members()) {
    if (!valueKey(member.second, key)) continue;
    if (by_field == nullptr) by_field = &fields[type];
    (*by_field)[member.first][key].push_back(id);
  }
}

void ObjectStore::buildIndices(const RecordMap& records, TypeIndex& types, TypeFieldIndex& fields) {
  for (const auto& entry : records) {
    const ObjectRecord& record = entry.second;
    if (record.is_deleted) continue;
    const std::string type = typeOf(record);
    types[type].push_back(record.id);
    // A text that does not parse leaves the record listed by type only.
    if (const std::optional<json> parsed = parseRecord(record)) {
      indexFields(fields, record.id, type, *parsed);
    }
  }
}

}  // namespace tessark
