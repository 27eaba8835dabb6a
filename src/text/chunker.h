#ifndef TESSARK_TEXT_CHUNKER_H_
#define TESSARK_TEXT_CHUNKER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessark {

// A chunk record holds 511 bytes of text.
constexpr std::size_t kMaxChunkBytes = 511;

struct TextChunk {
  uint32_t page = 0;  // 1-based
  std::string text;
};

struct ChunkedText {
  uint32_t pages = 0;  // pages that hold at least one chunk
  std::vector<TextChunk> chunks;
};

// Splits a document into pages and each page into chunks of at most
// `max_bytes` bytes. A form feed starts a new page; in Markdown a level-1 or
// level-2 ATX heading ("# ", "## ") outside a fenced code block does too, and
// the heading opens its page. Pages with nothing but white space are dropped
// and the rest numbered from 1. Markdown headings of any level stand as
// paragraphs of their own.
//
// Inside a page, paragraphs (separated by blank lines) have their white space
// collapsed to single spaces and are packed into chunks, joined by "\n". A
// paragraph longer than a chunk is cut after the last sentence end that fits,
// else after the last space, else (one enormous word) before the last whole
// UTF-8 character that fits, so a chunk never ends inside a character. The
// text must be valid UTF-8 (see isUtf8Text); max_bytes must be at least 4.
ChunkedText chunkText(std::string_view text, bool markdown, std::size_t max_bytes = kMaxChunkBytes);

// True when the bytes look like text the chunker can take: no NUL byte and
// valid UTF-8 throughout.
bool isUtf8Text(std::string_view bytes);

}  // namespace tessark

#endif  // TESSARK_TEXT_CHUNKER_H_
