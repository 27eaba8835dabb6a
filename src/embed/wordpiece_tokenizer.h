#ifndef TESSARK_EMBED_WORDPIECE_TOKENIZER_H_
#define TESSARK_EMBED_WORDPIECE_TOKENIZER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessark {

class VocabTable;

// The framed ids of one text for a requested length L: the start id, the
// word pieces, the end id, then padding. All three arrays hold L values.
struct EncodedInput {
  std::vector<int64_t> input_ids;       // 101, pieces..., 102, 0...
  std::vector<int64_t> attention_mask;  // 1 for the first `length` positions, 0 after
  std::vector<int64_t> token_type_ids;  // all 0
  int32_t length = 0;                   // pieces + 2
};

// Turns text into the token ids of a BERT-style vocabulary: folds it to
// lowercase ASCII (bytes read as Latin-1, never decoded as UTF-8), splits it
// into words and punctuation marks, and breaks each word into the longest
// vocabulary pieces from the left.
//
// The vocabulary file has one token per line; a token's id is its line number
// from 0, counting every line (empty ones too). Trailing line feeds, carriage
// returns and blanks are stripped (tabs are kept); a line left empty stores
// nothing; a token on several lines takes the last line's number. Lines past
// number 2^31 - 1 cannot be numbered and are not read.
//
// Thread-safety: every const method only reads, so any number of threads may
// tokenise at once; loadVocab must not overlap any other call.
class WordPieceTokenizer {
 public:
  static constexpr int32_t kPadId = 0;
  static constexpr int32_t kUnknownId = 100;
  static constexpr int32_t kStartId = 101;
  static constexpr int32_t kEndId = 102;

  // Empty vocabulary, not loaded.
  WordPieceTokenizer();
  // Loads the file as loadVocab does; check isLoaded() for the outcome.
  explicit WordPieceTokenizer(const std::string& vocab_path);
  ~WordPieceTokenizer();
  WordPieceTokenizer(const WordPieceTokenizer&) = delete;
  WordPieceTokenizer& operator=(const WordPieceTokenizer&) = delete;

  // Replaces the vocabulary with the file's and logs how many entries it
  // holds; true if there is at least one. A file that cannot be opened is
  // logged and leaves the previous vocabulary in place (false).
  bool loadVocab(const std::string& path);

  bool isLoaded() const { return loaded_; }
  std::size_t vocabSize() const;
  // Largest id in the vocabulary, -1 when it is empty.
  int32_t maxTokenId() const;

  // Capitals to lowercase, accented Latin-1 vowels to plain vowels, every
  // other byte >= 0x80 dropped. The result is ASCII.
  std::string normalizeText(std::string_view text) const;

  // Words and punctuation marks of the normalised text, in order. Tab, line
  // feed, carriage return and blank separate words; every other byte that is
  // not ASCII punctuation belongs to a word.
  std::vector<std::string> basicTokenize(std::string_view text) const;

  // Greedy longest-match pieces of one word (continuations looked up with a
  // "##" prefix). A word with a position no piece fits becomes the unknown id
  // alone; an empty word gives an empty list. Costs at most one probe per
  // byte position and candidate length up to the longest vocabulary entry.
  std::vector<int32_t> wordPieceTokenize(std::string_view word) const;

  // Frames the first max_length - 2 pieces of the text. Throws
  // std::invalid_argument when max_length < 2 (the start and end ids would not
  // fit). Reads the text only as far as those pieces need.
  EncodedInput encode(std::string_view text, int32_t max_length) const;

  // The piece ids encode() would place between the start and end ids, at most
  // max_pieces of them, appended to `out`; no framing, no padding.
  void appendPieceIds(std::string_view text, std::size_t max_pieces,
                      std::vector<int32_t>& out) const;

 private:
  // Appends the word's pieces, but stores no more than `out` can take below
  // `limit`; a word that fails still replaces its stored pieces by one unknown
  // id.
  void appendWordPieces(std::string_view word, std::size_t limit, std::vector<int32_t>& out) const;

  std::unique_ptr<VocabTable> vocab_;
  bool loaded_ = false;
};

}  // namespace tessark

#endif  // TESSARK_EMBED_WORDPIECE_TOKENIZER_H_
