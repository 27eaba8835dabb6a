#include "objects/json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace tessark {

json::json(Kind kind) : kind_(kind) {}

json::json(std::uint64_t value) { setUnsigned(value); }

json::json(double value) : kind_(Kind::Float), float_(value) {}

json::json(std::string text) : kind_(Kind::String), text_(std::move(text)) {}

json::json(const char* text) : kind_(Kind::String), text_(text) {}

void json::setInteger(std::int64_t value) {
  kind_ = Kind::Integer;
  signed_ = value;
  float_ = static_cast<double>(value);
}

void json::setUnsigned(std::uint64_t value) {
  kind_ = Kind::Unsigned;
  unsigned_ = value;
  float_ = static_cast<double>(value);
}

const json& json::null_json() {
  // Deliberately never destroyed: a database closed from another static
  // object's destructor may still look keys up after this one would be gone.
  struct Holder {
    Holder() : value() {}
    ~Holder() {}
    union {
      json value;
    };
  };
  static const Holder holder;
  return holder.value;
}

bool json::contains(const std::string& key) const {
  return kind_ == Kind::Object && members_.find(key) != members_.end();
}

const json& json::operator[](const std::string& key) const {
  if (kind_ != Kind::Object) return null_json();
  const auto it = members_.find(key);
  return it == members_.end() ? null_json() : it->second;
}

json& json::operator[](const std::string& key) {
  if (kind_ == Kind::Null) kind_ = Kind::Object;
  // For kinds other than Object the member goes into storage that is never
  // read back, so writing through it cannot change this value.
  return members_[key];
}

json& json::operator[](std::size_t index) {
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  if (index >= elements_.size()) {
    // index + 1 must not wrap to 0 and leave the element missing.
    if (index >= elements_.max_size()) throw std::length_error("json: array index too large");
    elements_.resize(index + 1);
  }
  return elements_[index];
}

const json& json::operator[](std::size_t index) const {
  if (kind_ != Kind::Array || index >= elements_.size()) return null_json();
  return elements_[index];
}

std::size_t json::size() const {
  switch (kind_) {
    case Kind::Array:
      return elements_.size();
    case Kind::Object:
      return members_.size();
    default:
      return 0;
  }
}

// The empty containers and text of null_json() stand in for the fields of
// other kinds: they outlive every static destructor, as null_json() does.
const json::Members& json::members() const {
  return kind_ == Kind::Object ? members_ : null_json().members_;
}

const json::Elements& json::elements() const {
  return kind_ == Kind::Array ? elements_ : null_json().elements_;
}

std::uint64_t json::asUnsigned() const {
  return kind_ == Kind::Unsigned ? unsigned_ : static_cast<std::uint64_t>(signed_);
}

double json::asDouble() const {
  switch (kind_) {
    case Kind::Integer:
    case Kind::Unsigned:
    case Kind::Float:
      return float_;
    default:
      return 0.0;
  }
}

const std::string& json::asString() const {
  return kind_ == Kind::String ? text_ : null_json().text_;
}

bool json::asBool() const { return kind_ == Kind::Boolean && bool_; }

// --- writer -------------------------------------------------------------------

namespace {

// Every byte below 0x20 is escaped, so any strict reader accepts the text and
// the stored text, which ends at its first NUL, never holds one. Bytes from
// 0x80 up are left alone: strings are bytes, and UTF-8 passes through.
void writeString(const std::string& text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

// True when the reader converts the text without a range error.
bool readsBack(const char* text) {
  errno = 0;
  std::strtod(text, nullptr);
  return errno != ERANGE;
}

void writeFloat(double value, std::string& out) {
  // "%.17g" never needs more than "-2.2250738585072014e-308" plus the terminator.
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%g", value);
  // Just above the smallest normal double, six digits round below it
  // (2.2250738585072014e-308 gives "2.22507e-308", a subnormal), and the
  // reader would refuse what was written; such a value takes the fewest
  // further digits that read back. (At the top, six digits round DBL_MAX
  // down, never past it.)
  const double magnitude = std::fabs(value);
  if (magnitude != 0.0 && magnitude < 2.3e-308) {
    for (int digits = 7; digits <= 17 && !readsBack(buf); ++digits) {
      n = std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    }
  }
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void json::write(std::string& out, int indent, std::size_t depth) const {
  const bool pretty = indent > 0;
  const char* newline = pretty ? "\n" : "";
  const std::size_t own = pretty ? static_cast<std::size_t>(indent) * depth : 0;
  const std::size_t child = pretty ? static_cast<std::size_t>(indent) * (depth + 1) : 0;
  switch (kind_) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Boolean:
      out += bool_ ? "true" : "false";
      break;
    case Kind::Integer:
      out += std::to_string(signed_);
      break;
    case Kind::Unsigned:
      out += std::to_string(unsigned_);
      break;
    case Kind::Float:
      writeFloat(float_, out);
      break;
    case Kind::String:
      writeString(text_, out);
      break;
    case Kind::Array: {
      out += '[';
      out += newline;
      bool first = true;
      for (const json& e : elements_) {
        if (!first) {
          out += ',';
          out += newline;
        }
        first = false;
        out.append(child, ' ');
        e.write(out, indent, depth + 1);
      }
      out += newline;
      out.append(own, ' ');
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      out += newline;
      bool first = true;
      for (const auto& [key, value] : members_) {
        if (!first) {
          out += ',';
          out += newline;
        }
        first = false;
        out.append(child, ' ');
        writeString(key, out);
        out += pretty ? ": " : ":";
        value.write(out, indent, depth + 1);
      }
      out += newline;
      out.append(own, ' ');
      out += '}';
      break;
    }
  }
}

std::string json::toText(int indent) const {
  std::string out;
  write(out, indent, 0);
  return out;
}

// --- reader -------------------------------------------------------------------

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits to unsigned 64-bit, throwing as the standard conversions do.
// Done by hand rather than with stoull, which would also accept a sign and
// wrap a negative number around.
std::uint64_t toUnsigned(const char* begin, const char* end) {
  if (begin == end) throw std::invalid_argument("json: number without digits");
  std::uint64_t v = 0;
  for (const char* p = begin; p != end; ++p) {
    const auto d = static_cast<std::uint64_t>(*p - '0');
    if (v > (UINT64_MAX - d) / 10) throw std::out_of_range("json: integer out of range");
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

class json::Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The root as readValue(0) reads it when it is an object (readObject(1)),
  // with the streamed members' arrays read as readArray(2) reads them.
  bool streamRoot(const StreamedPick& streamed, const StreamedValue& on_member,
                  const StreamedValue& on_element) {
    skipWhitespace();
    if (!at('{')) {
      readValue(0);  // for what it throws
      return false;
    }
    checkDepth(1);
    ++pos_;  // '{'
    skipWhitespace();
    if (at('}')) {
      ++pos_;
      return true;
    }
    for (std::size_t member = 0;; ++member) {
      skipWhitespace();
      if (!at('"')) break;
      const std::string key = readString();
      skipWhitespace();
      if (at(':')) ++pos_;
      skipWhitespace();
      if (at('[') && streamed(key)) {
        streamArray(member, key, on_element);
      } else {
        on_member(member, key, readValue(1));
      }
      skipWhitespace();
      if (!at(',')) break;
      ++pos_;
    }
    if (at('}')) ++pos_;
    return true;
  }

  // depth counts the arrays and objects enclosing the value being read.
  json readValue(int depth) {
    skipWhitespace();
    if (atEnd()) return json();
    const char c = s_[pos_];
    if (c == '"') return json(readString());
    if (c == '-' || isDigit(c)) return readNumber();
    if (c == '[') return readArray(depth + 1);
    if (c == '{') return readObject(depth + 1);
    if (c == 't' || c == 'f' || c == 'n') return readLiteral();
    return json();
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  void skipWhitespace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consumeWord(const char* word, std::size_t length) {
    if (s_.compare(pos_, length, word) != 0) return false;
    pos_ += length;
    return true;
  }

  std::string readString() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      const char c = s_[pos_++];
      if (c != '\\' || pos_ >= s_.size()) {
        out += c;
        continue;
      }
      const char escaped = s_[pos_++];
      switch (escaped) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          readUnicodeEscape(out);
          break;
        default:
          // '"', '\\' and '/', and any byte no escape begins with.
          out += escaped;
      }
    }
    if (pos_ < s_.size()) ++pos_;  // closing quote, when there is one
    return out;
  }

  // The UTF-16 code unit spelled by the four hex digits from s_[at] on, or
  // -1 when fewer than four hex digits start there.
  int hexUnit(std::size_t at) const {
    if (at > s_.size() || s_.size() - at < 4) return -1;
    int unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char h = s_[i];
      int digit = 0;
      if (h >= '0' && h <= '9') {
        digit = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        digit = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        digit = h - 'A' + 10;
      } else {
        return -1;
      }
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // Reads what follows "\u". Without four hex digits the 'u' is kept as the
  // escaped byte, as every unknown escape is. A high surrogate takes the low
  // one escaped right after it; a surrogate without its partner becomes
  // U+FFFD, and whatever followed it is read on its own.
  void readUnicodeEscape(std::string& out) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    const int unit = hexUnit(pos_);
    if (unit < 0) {
      out += 'u';
      return;
    }
    pos_ += 4;
    auto code = static_cast<std::uint32_t>(unit);
    if (code >= 0xD800 && code <= 0xDBFF) {
      const int low = s_.compare(pos_, 2, "\\u") == 0 ? hexUnit(pos_ + 2) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
      } else {
        code = kReplacement;
      }
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      code = kReplacement;
    }
    appendUtf8(code, out);
  }

  static void appendUtf8(std::uint32_t code, std::string& out) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  json readNumber() {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    bool floating = false;
    if (at('.')) {
      floating = true;
      ++pos_;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (at('e') || at('E')) {
      floating = true;
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }

    if (floating) return json(toDouble(std::string(s_.substr(start, pos_ - start))));

    const char* begin = s_.data() + digits;
    const char* end = s_.data() + pos_;
    const std::uint64_t magnitude = toUnsigned(begin, end);
    json v;
    if (negative) {
      const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + 1;
      if (magnitude > limit) throw std::out_of_range("json: integer out of range");
      // Negate in unsigned arithmetic so that -2^63 does not overflow.
      v.setInteger(static_cast<std::int64_t>(0 - magnitude));
    } else if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
      v.setUnsigned(magnitude);
    } else {
      v.setInteger(static_cast<std::int64_t>(magnitude));
    }
    return v;
  }

  // The scanner hands over only sign, digits, '.', 'e'/'E' and an exponent
  // sign, so strtod never sees the "inf", "nan" or hexadecimal forms it would
  // otherwise accept. It may stop early ("1e" converts as 1), as stod allows.
  static double toDouble(const std::string& number) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(number.c_str(), &end);
    if (end == number.c_str()) throw std::invalid_argument("json: number without digits");
    if (errno == ERANGE) throw std::out_of_range("json: float out of range");
    return v;
  }

  json readLiteral() {
    if (consumeWord("true", 4)) return json(true);
    if (consumeWord("false", 5)) return json(false);
    consumeWord("null", 4);
    return json();
  }

  void checkDepth(int level) const {
    if (level > json::kMaxDepth) throw std::out_of_range("json: nesting too deep");
  }

  void streamArray(std::size_t member, const std::string& key, const StreamedValue& on_element) {
    checkDepth(2);
    ++pos_;  // '['
    skipWhitespace();
    if (at(']')) {
      ++pos_;
      return;
    }
    while (!atEnd()) {
      skipWhitespace();
      on_element(member, key, readValue(2));
      skipWhitespace();
      if (!at(',')) break;
      ++pos_;
    }
    if (at(']')) ++pos_;
  }

  json readArray(int level) {
    checkDepth(level);
    ++pos_;  // '['
    json v(json::Kind::Array);
    skipWhitespace();
    if (at(']')) {
      ++pos_;
      return v;
    }
    json::Elements& elements = v.elements_;
    while (!atEnd()) {
      skipWhitespace();
      elements.push_back(readValue(level));
      skipWhitespace();
      if (!at(',')) break;
      ++pos_;
    }
    if (at(']')) ++pos_;
    return v;
  }

  json readObject(int level) {
    checkDepth(level);
    ++pos_;  // '{'
    json v(json::Kind::Object);
    skipWhitespace();
    if (at('}')) {
      ++pos_;
      return v;
    }
    for (;;) {
      skipWhitespace();
      if (!at('"')) break;
      std::string key = readString();
      skipWhitespace();
      if (at(':')) ++pos_;
      skipWhitespace();
      v.members_.insert_or_assign(std::move(key), readValue(level));
      skipWhitespace();
      if (!at(',')) break;
      ++pos_;
    }
    if (at('}')) ++pos_;
    return v;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

json json::parse(const std::string& text) { return Reader(text).readValue(0); }

bool json::parseStreamed(std::string_view text, const StreamedPick& streamed,
                         const StreamedValue& on_member, const StreamedValue& on_element) {
  return Reader(text).streamRoot(streamed, on_member, on_element);
}

}  // namespace tessark
