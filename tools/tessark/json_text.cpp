/*
 * Writes and reads the JSON used by the commands. jsonQuote and jsonNumber produce fragments that
 * callers join together; parseJson runs a recursive descent Parser over a text and returns a tree
 * of JsonValue, which the member lookups then search. The Parser's methods share one cursor, pos_,
 * and leave it just past what they consumed. Numbers stay in the tree as spelled and are converted
 * only on request.
 */
#include "json_text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tessark::cli {

// Escapes quotes, backslashes and control characters; other bytes, UTF-8 sequences included, are
// copied unchanged. The input is not checked for being valid UTF-8.
std::string jsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string jsonNumber(double value) {
  // JSON has no way to write NaN or infinity, so they become 0 to keep the document readable.
  if (!std::isfinite(value)) return "0";
  char text[32];
  // Keeps six significant digits: 0.1234567 is written as 0.123457, and 1234567 as 1.23457e+06,
  // which is still a valid JSON number.
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Searches in source order, so the first of several members with the same name wins. The pointer
// refers into this value and is good only while the value lives and its members are unchanged.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& member : members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

// Accepts plain decimal digits only. An absent member, another kind of value, a sign, a fraction
// or an exponent ("-1", "1.0", "1e3") gives the fallback.
uint64_t JsonValue::unsignedMember(std::string_view key, uint64_t fallback) const {
  const JsonValue* value = find(key);
  if (value == nullptr || value->kind != Kind::kNumber) return fallback;
  const std::string& digits = value->text;
  // strtoull would itself accept "-1" and wrap it to a huge number, so the digits are checked
  // first.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return fallback;
  }
  // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // spoil a good number. 18446744073709551615 still fits; one more gives the fallback.
  errno = 0;
  const unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, 10);
  return errno == ERANGE ? fallback : parsed;
}

std::string JsonValue::stringMember(std::string_view key, const std::string& fallback) const {
  const JsonValue* value = find(key);
  return value != nullptr && value->kind == Kind::kString ? value->text : fallback;
}

namespace {

// Parses one text once, from front to back. Any mistake throws with the current byte position, so
// there is no partial result to handle.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // A text must hold exactly one value: "{} x" fails at byte 3, where the leftover text starts.
  JsonValue document() {
    JsonValue value = parseValue(0);
    skipSpace();
    if (pos_ != text_.size()) fail("unexpected text after the value");
    return value;
  }

 private:
  // Bounds the recursion so that a hostile or broken text ends in an error and not in a stack
  // overflow. The outermost value has depth 0, so 513 nested levels pass and the next one fails.
  static constexpr int kMaxDepth = 512;

  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("invalid JSON at byte ") + std::to_string(pos_) + ": " +
                             what);
  }

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // Moves the cursor only on a full match, so callers can try one word after another. substr
  // shortens the piece near the end of the text, where it then simply fails to match.
  bool consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Chooses the form by the first byte after any spaces. Spaces after the value are left for the
  // caller to skip.
  JsonValue parseValue(int depth) {
    if (depth > kMaxDepth) fail("nested too deeply");
    skipSpace();
    if (pos_ >= text_.size()) fail("unexpected end");
    JsonValue value;
    const char c = text_[pos_];
    if (c == '{') {
      value.kind = JsonValue::Kind::kObject;
      ++pos_;
      skipSpace();
      // The empty object is handled before the loop, so a name is required after each comma and
      // {"a":1,} is refused.
      if (consume("}")) return value;
      for (;;) {
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a member name");
        std::string key = parseString();
        skipSpace();
        if (!consume(":")) fail("expected ':'");
        // Members are appended in source order, and repeated names are all kept. std::move alone
        // moves nothing, so the order in which the two arguments are evaluated does not matter.
        value.members.emplace_back(std::move(key), parseValue(depth + 1));
        skipSpace();
        if (consume("}")) return value;
        if (!consume(",")) fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      value.kind = JsonValue::Kind::kArray;
      ++pos_;
      skipSpace();
      if (consume("]")) return value;
      for (;;) {
        // After a comma another value is required, so "[1,]" fails on the closing bracket.
        value.items.push_back(parseValue(depth + 1));
        skipSpace();
        if (consume("]")) return value;
        if (!consume(",")) fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      value.text = parseString();
      return value;
    }
    if (consume("true")) {
      value.kind = JsonValue::Kind::kBool;
      value.boolean = true;
      return value;
    }
    if (consume("false")) {
      value.kind = JsonValue::Kind::kBool;
      return value;
    }
    // The value is returned as it was constructed, with nothing filled in.
    if (consume("null")) return value;
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = pos_;
      if (text_[pos_] == '-') ++pos_;
      // Collects the run of number characters as text without converting it, so a large id keeps
      // all its digits where a double would round it.
      while (pos_ < text_.size() &&
             (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.' ||
              text_[pos_] == 'e' || text_[pos_] == 'E' || text_[pos_] == '+' ||
              text_[pos_] == '-')) {
        ++pos_;
      }
      value.kind = JsonValue::Kind::kNumber;
      value.text = std::string(text_.substr(start, pos_ - start));
      if (value.text == "-") fail("bad number");
      return value;
    }
    fail("unexpected character");
  }

  // Encodes a code point in one to four bytes, with the length given in the first byte and six
  // bits in each later one. 0x20AC falls in the three-byte range and becomes E2 82 AC.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four hex digits, shifting the earlier ones up by four bits each time: "00e9"
  // gives 0xE9. The length test up front keeps the loop inside the text.
  uint32_t hex4() {
    if (pos_ + 4 > text_.size()) fail("short \\u escape");
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') {
        cp |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        cp |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        cp |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        fail("bad \\u escape");
      }
    }
    return cp;
  }

  // Expects the cursor on the opening quote and leaves it after the closing one. Unescaped bytes
  // are copied as they are.
  std::string parseString() {
    ++pos_;  // the opening quote
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last byte has nothing to escape and ends in the "unterminated string"
      // error.
      if (pos_ >= text_.size()) break;
      const char e = text_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && consume("\\u")) {
            const uint32_t low = hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          // Covers the quote, backslash and slash, which stand for themselves after a backslash.
          out.push_back(e);
      }
    }
    fail("unterminated string");
  }

  // A view, not a copy, so the caller's text must last as long as the Parser.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The Parser is gone when this returns, but the tree holds its own copies of all strings and does
// not depend on text afterwards.
JsonValue parseJson(std::string_view text) { return Parser(text).document(); }

}  // namespace tessark::cli
