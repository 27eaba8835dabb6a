#include "text/chunker.h"

#include <algorithm>

namespace tessark {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Lines with their terminator removed; a final line without one included.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool isPageHeading(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 2) return false;
  return hashes == line.size() || line[hashes] == ' ' || line[hashes] == '\t';
}

// Any ATX heading, levels 1 to 6: it stands as a paragraph of its own, so
// a chunk that starts with it shows it as its first line.
bool isHeading(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6) return false;
  return hashes == line.size() || line[hashes] == ' ' || line[hashes] == '\t';
}

bool isFence(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  const std::string_view rest = line.substr(i);
  return rest.rfind("```", 0) == 0 || rest.rfind("~~~", 0) == 0;
}

// Pages as raw text, before white space is touched.
std::vector<std::string> splitPages(std::string_view text, bool markdown) {
  std::vector<std::string> pages(1);
  bool in_fence = false;
  for (std::string_view line : splitLines(text)) {
    bool heading = false;
    if (markdown) {
      if (isFence(line)) in_fence = !in_fence;
      if (!in_fence && isPageHeading(line)) pages.emplace_back();
      heading = !in_fence && isHeading(line);
    }
    if (heading) pages.back().push_back('\n');
    // A form feed may sit anywhere in a line; what follows it is a new page.
    std::size_t feed;
    while ((feed = line.find('\f')) != std::string_view::npos) {
      pages.back().append(line.substr(0, feed));
      pages.emplace_back();
      line.remove_prefix(feed + 1);
    }
    pages.back().append(line);
    pages.back().push_back('\n');
    if (heading) pages.back().push_back('\n');
  }
  return pages;
}

// Paragraphs of a page with white space collapsed, empty ones left out.
std::vector<std::string> paragraphs(const std::string& page) {
  std::vector<std::string> out;
  std::string current;
  bool pending_space = false;
  int newlines = 0;
  for (char c : page) {
    if (isSpace(c)) {
      if (c == '\n') ++newlines;
      pending_space = true;
      continue;
    }
    if (newlines >= 2 && !current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    } else if (pending_space && !current.empty()) {
      current.push_back(' ');
    }
    pending_space = false;
    newlines = 0;
    current.push_back(c);
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Where to cut `text` (longer than `limit`) so that the first piece is at
// most `limit` bytes: after a sentence end, else at a space, else on a
// character boundary. Returns the length of the first piece (>= 1).
std::size_t cutPoint(std::string_view text, std::size_t limit) {
  // A sentence end: '.', '!' or '?' (maybe closed by a quote or bracket)
  // followed by a space that lies within the limit. One in the first half
  // would leave a stub of a chunk, so a word boundary further on wins then.
  for (std::size_t space = limit; space >= limit / 2 && space > 0; --space) {
    if (text[space] != ' ') continue;
    std::size_t i = space;
    while (i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'' || text[i - 1] == ')')) --i;
    if (i > 0 && (text[i - 1] == '.' || text[i - 1] == '!' || text[i - 1] == '?')) return space;
  }
  for (std::size_t space = limit; space > 0; --space) {
    if (text[space] == ' ') return space;
  }
  std::size_t cut = limit;
  while (cut > 0 && isContinuation(static_cast<unsigned char>(text[cut]))) --cut;
  return cut > 0 ? cut : limit;
}

// Pieces of at most `limit` bytes; the spaces at the cuts are dropped.
std::vector<std::string> splitLong(const std::string& paragraph, std::size_t limit) {
  std::vector<std::string> pieces;
  std::string_view rest = paragraph;
  while (rest.size() > limit) {
    const std::size_t cut = cutPoint(rest, limit);
    pieces.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  if (!rest.empty()) pieces.emplace_back(rest);
  return pieces;
}

}  // namespace

ChunkedText chunkText(std::string_view text, bool markdown, std::size_t max_bytes) {
  ChunkedText result;
  for (const std::string& page : splitPages(text, markdown)) {
    const std::vector<std::string> paras = paragraphs(page);
    if (paras.empty()) continue;
    const uint32_t number = ++result.pages;
    std::string current;
    auto flush = [&] {
      if (!current.empty()) result.chunks.push_back({number, std::move(current)});
      current.clear();
    };
    for (const std::string& para : paras) {
      bool first_piece = true;
      for (std::string& piece : splitLong(para, max_bytes)) {
        // Pieces of one paragraph join with a space, paragraphs with a line
        // break, so a chunk's first line is where its first paragraph ends.
        const char joiner = first_piece ? '\n' : ' ';
        first_piece = false;
        if (!current.empty() && current.size() + 1 + piece.size() <= max_bytes) {
          current.push_back(joiner);
          current.append(piece);
          continue;
        }
        flush();
        current = std::move(piece);
      }
    }
    flush();
  }
  return result;
}

bool isUtf8Text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) return false;
    std::size_t extra;
    uint32_t min_value;
    uint32_t value;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min_value = 0x80, value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min_value = 0x800, value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min_value = 0x10000, value = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (!isContinuation(next)) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace tessark
