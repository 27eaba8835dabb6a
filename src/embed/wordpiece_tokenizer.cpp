/*
 * Turns text into vocabulary ids in two stages: a 256-entry byte table folds and classifies each
 * byte while words are cut out, then each word is split greedily into the longest pieces the
 * vocabulary table holds. The words pass through a callback whose return value can stop the scan,
 * so encoding ends as soon as enough pieces are stored. Loading streams the vocabulary file in
 * blocks and numbers its lines. Tokenising only reads that table, so a vocabulary has to be loaded
 * before words can map to anything but the unknown id.
 */
#include "embed/wordpiece_tokenizer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "embed/vocab_table.h"
#include "util/ascii.h"
#include "util/file_reader.h"
#include "util/log.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "Tokenizer";
constexpr std::size_t kReadBlock = 64 * 1024;

enum ByteKind : uint8_t { kDropped, kWordByte, kSeparator, kPunctuation };

// What one input byte becomes; `out` is the folded character and carries no meaning when the kind
// is kDropped.
struct ByteRule {
  char out;
  ByteKind kind;
};

struct ByteRules {
  ByteRule rule[256];
};

// Latin-1 folding: -1 for a byte that disappears.
constexpr int foldByte(int b) {
  if (b < 0x80) return ascii::toLower(static_cast<char>(b));
  // Each byte is folded alone, so the result depends on the text's encoding: Latin-1 E9 becomes
  // 'e', while the same letter in UTF-8, C3 A9, gives 'a' for C3 and nothing for A9.
  if ((b >= 0xC0 && b <= 0xC5) || (b >= 0xE0 && b <= 0xE5)) return 'a';
  if ((b >= 0xC8 && b <= 0xCB) || (b >= 0xE8 && b <= 0xEB)) return 'e';
  if ((b >= 0xCC && b <= 0xCF) || (b >= 0xEC && b <= 0xEF)) return 'i';
  if ((b >= 0xD2 && b <= 0xD6) || (b >= 0xF2 && b <= 0xF6)) return 'o';
  if ((b >= 0xD9 && b <= 0xDC) || (b >= 0xF9 && b <= 0xFC)) return 'u';
  return -1;
}

// Evaluated at compile time. The kind is decided from the folded character, not the raw byte, so
// an accented vowel ends up as an ordinary word byte.
constexpr ByteRules makeByteRules() {
  ByteRules rules{};
  for (int b = 0; b < 256; ++b) {
    const int out = foldByte(b);
    ByteRule& rule = rules.rule[b];
    if (out < 0) {
      rule = ByteRule{0, kDropped};
    } else if (ascii::isSpace(static_cast<unsigned char>(out))) {
      rule = ByteRule{static_cast<char>(out), kSeparator};
    } else if (ascii::isPunct(static_cast<unsigned char>(out))) {
      rule = ByteRule{static_cast<char>(out), kPunctuation};
    } else {
      rule = ByteRule{static_cast<char>(out), kWordByte};
    }
  }
  return rules;
}

constexpr ByteRules kByteRules = makeByteRules();

// Calls on_word(word) for every word and punctuation mark of the normalised
// text, in order, until it returns false. `word` is scratch space.
template <typename OnWord>
void scanWords(std::string_view text, std::string& word, OnWord on_word) {
  word.clear();
  for (char c : text) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative
    // index.
    const ByteRule rule = kByteRules.rule[static_cast<unsigned char>(c)];
    switch (rule.kind) {
      // A dropped byte does not end the word, so the bytes on either side of it are joined.
      case kDropped:
        break;
      case kWordByte:
        word.push_back(rule.out);
        break;
      case kSeparator:
        if (!word.empty()) {
          if (!on_word(std::string_view(word))) return;
          word.clear();
        }
        break;
      // The pending word goes out before the mark to keep text order: "a,b" gives "a", ",", "b".
      case kPunctuation:
        if (!word.empty()) {
          if (!on_word(std::string_view(word))) return;
          word.clear();
        }
        // This view points at the local `rule`, so the callback must copy it if it needs it after
        // returning.
        if (!on_word(std::string_view(&rule.out, 1))) return;
        break;
    }
  }
  // Text need not end in a separator, so the last word is delivered here; its result is ignored
  // because nothing follows.
  if (!word.empty()) on_word(std::string_view(word));
}

}  // namespace

WordPieceTokenizer::WordPieceTokenizer() : vocab_(std::make_unique<VocabTable>()) {}

// Delegating creates the table first, which loadVocab dereferences.
WordPieceTokenizer::WordPieceTokenizer(const std::string& vocab_path) : WordPieceTokenizer() {
  loadVocab(vocab_path);
}

// Defined here because the header only forward-declares VocabTable, and unique_ptr needs the
// complete type to delete it.
WordPieceTokenizer::~WordPieceTokenizer() = default;

bool WordPieceTokenizer::loadVocab(const std::string& path) {
  FileReader in(path);
  if (!in.isOpen()) {
    logError(kComponent, "Cannot open vocab file %s", path.c_str());
    return false;
  }
  // Cleared only once the file is open, which is what preserves the old vocabulary when opening
  // fails.
  vocab_->clear();
  const auto storeLine = [this](std::string& line, int64_t number) {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == ' ' || line[end - 1] == '\n')) {
      --end;
    }
    if (end > 0) vocab_->set(std::string_view(line.data(), end), static_cast<int32_t>(number));
    line.clear();
  };
  // Ids are int32_t while the counter is 64-bit, so counting one past the last id cannot overflow
  // and simply ends the loops.
  constexpr int64_t kLastId = std::numeric_limits<int32_t>::max();
  std::string block(kReadBlock, '\0');
  std::string line;
  int64_t number = 0;
  bool open_line = false;  // bytes read since the last line feed (possibly none yet)
  while (in.remaining() > 0 && number <= kLastId) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<uint64_t>(in.remaining(), block.size()));
    if (!in.read(&block[0], n)) break;
    std::size_t begin = 0;
    while (begin < n && number <= kLastId) {
      const std::size_t feed = block.find('\n', begin);
      // The final block is usually shorter than the buffer, whose tail still holds bytes of the
      // block before; a line feed found at or past n belongs to those and is ignored.
      if (feed == std::string::npos || feed >= n) {
        // The line continues in the next block, so its start is kept in `line` until a line feed
        // arrives.
        line.append(block, begin, n - begin);
        open_line = true;
        break;
      }
      line.append(block, begin, feed - begin);
      // The number advances even when the stripped line stores nothing, keeping later ids equal to
      // their line numbers.
      storeLine(line, number++);
      open_line = false;
      begin = feed + 1;
    }
  }
  // A last line without a line feed still counts as a line.
  if (open_line && number <= kLastId) storeLine(line, number);
  loaded_ = vocab_->size() > 0;
  logInfo(kComponent, "Loaded %zu vocab entries", vocab_->size());
  return loaded_;
}

std::size_t WordPieceTokenizer::vocabSize() const { return vocab_->size(); }

int32_t WordPieceTokenizer::maxTokenId() const { return vocab_->maxId(); }

std::string WordPieceTokenizer::normalizeText(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const ByteRule rule = kByteRules.rule[static_cast<unsigned char>(c)];
    if (rule.kind != kDropped) out.push_back(rule.out);
  }
  return out;
}

std::vector<std::string> WordPieceTokenizer::basicTokenize(std::string_view text) const {
  std::vector<std::string> words;
  std::string word;
  scanWords(text, word, [&words](std::string_view w) {
    words.emplace_back(w);
    return true;
  });
  return words;
}

void WordPieceTokenizer::appendWordPieces(std::string_view word, std::size_t limit,
                                          std::vector<int32_t>& out) const {
  // `out` may already hold pieces of earlier words; a failure rolls back to this mark and leaves
  // those alone.
  const std::size_t mark = out.size();
  std::size_t start = 0;
  int32_t id = 0;
  while (start < word.size()) {
    // With only "un" and "##able" in the vocabulary, "unable" matches 2 bytes at start 0, then 4
    // more as a continuation. Without "##able" the second lookup returns 0 and the stored "un" is
    // replaced by the unknown id.
    const std::size_t length = vocab_->longestPrefix(word.substr(start), start > 0, id);
    if (length == 0) {
      out.resize(mark);
      if (mark < limit) out.push_back(kUnknownId);
      return;
    }
    // Past the limit the rest of the word is still split: a later position
    // without a piece turns the whole word into the unknown id.
    if (out.size() < limit) out.push_back(id);
    start += length;
  }
}

std::vector<int32_t> WordPieceTokenizer::wordPieceTokenize(std::string_view word) const {
  std::vector<int32_t> out;
  appendWordPieces(word, std::numeric_limits<std::size_t>::max(), out);
  return out;
}

void WordPieceTokenizer::appendPieceIds(std::string_view text, std::size_t max_pieces,
                                        std::vector<int32_t>& out) const {
  if (max_pieces == 0) return;
  // The limit is an absolute size of `out`, so ids already in it do not use up max_pieces.
  const std::size_t limit = out.size() + max_pieces;
  std::string word;
  scanWords(text, word, [&](std::string_view w) {
    appendWordPieces(w, limit, out);
    // Returning false once full ends the scan, leaving the rest of the text unread.
    return out.size() < limit;
  });
}

EncodedInput WordPieceTokenizer::encode(std::string_view text, int32_t max_length) const {
  // Checked before the conversion to an unsigned size, where length - 2 would wrap to a huge
  // count.
  if (max_length < 2) {
    throw std::invalid_argument("WordPieceTokenizer::encode: max_length must be at least 2");
  }
  const std::size_t length = static_cast<std::size_t>(max_length);
  std::vector<int32_t> pieces;
  // Only a starting capacity; longer results still grow the vector.
  pieces.reserve(std::min<std::size_t>(length - 2, 512));
  appendPieceIds(text, length - 2, pieces);

  EncodedInput encoded;
  encoded.input_ids.assign(length, kPadId);
  encoded.attention_mask.assign(length, 0);
  encoded.token_type_ids.assign(length, 0);
  // At most `length`, as pieces were capped at length - 2. With max_length 8 and 3 pieces, used is
  // 5: pieces sit at 1 to 3, the end id at 4, and 5 to 7 stay padding with mask 0.
  const std::size_t used = pieces.size() + 2;
  encoded.input_ids[0] = kStartId;
  std::copy(pieces.begin(), pieces.end(), encoded.input_ids.begin() + 1);
  encoded.input_ids[used - 1] = kEndId;
  std::fill(encoded.attention_mask.begin(), encoded.attention_mask.begin() + used, 1);
  encoded.length = static_cast<int32_t>(used);
  return encoded;
}

}  // namespace tessark
