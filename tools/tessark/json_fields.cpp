#include "json_fields.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tessark::cli {

Json parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at ...": the tag means
    // nothing to a user.
    const std::string what = e.what();
    const std::size_t tag_end = what.find("] ");
    throw std::runtime_error(tag_end == std::string::npos ? what : what.substr(tag_end + 2));
  }
}

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json jsonScore(double value) {
  if (!std::isfinite(value)) return 0;
  // Through the decimal text, so that the shortest text of the double
  // written is those 6 digits and not the float's binary tail.
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  const double rounded = std::strtod(text, nullptr);
  // A whole score reads "1", not "1.0", as scripts written against the
  // tool's earlier output expect.
  if (std::fabs(rounded) < 1e6 && rounded == std::floor(rounded)) {
    return static_cast<int64_t>(rounded);
  }
  return rounded;
}

const Json* findMember(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

uint64_t unsignedMember(const Json& value, const char* key, uint64_t fallback) {
  const Json* member = findMember(value, key);
  if (member == nullptr) return fallback;
  if (member->is_number_unsigned()) return member->get<uint64_t>();
  if (member->is_number_integer() && member->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(member->get<int64_t>());
  }
  return fallback;
}

std::string stringMember(const Json& value, const char* key, const std::string& fallback) {
  const Json* member = findMember(value, key);
  return member != nullptr && member->is_string() ? member->get<std::string>() : fallback;
}

}  // namespace tessark::cli
