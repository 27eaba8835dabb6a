#ifndef TESSARK_KG_KG_EXTRACTOR_H_
#define TESSARK_KG_KG_EXTRACTOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kg/entity.h"

namespace tessark {

// Rule-based entity extraction without a model: capitalised word runs,
// acronyms and numbers, and the application's domain terms.
//
// Text is handled as bytes. The character classes are ASCII only and do not
// follow the process locale, so a host that calls setlocale() sees the same
// entities: bytes 0x80-0xFF are never letters, digits or punctuation, lowering
// leaves them alone, and UTF-8 text splits into words at every non-ASCII byte.
//
// Thread safety: every const method may run on any number of threads at once.
// addDomainTerms() must not overlap any other call on the same extractor.
class KGExtractor {
 public:
  static constexpr std::size_t kMaxEntities = 20;

  static constexpr float kDomainTermConfidence = 0.85f;
  static constexpr float kPhraseConfidence = 0.9f;  // run of 2 to 5 words
  static constexpr float kWordConfidence = 0.75f;   // run of 1 word
  static constexpr float kAcronymConfidence = 0.8f;

  // A word with the byte index of its first byte in the tokenised string.
  using PositionedToken = std::pair<std::string, int32_t>;

  KGExtractor();

  // Appends each term lowered byte by byte; nothing else is done to it, so a
  // term with a space or punctuation inside can never match a token.
  void addDomainTerms(const std::vector<std::string>& terms);
  const std::vector<std::string>& domainTerms() const { return domain_terms_; }

  std::string toLower(const std::string& text) const;

  // Lowers, trims space/tab/LF/CR at both ends, then strips ASCII punctuation
  // at both ends. Inner bytes, and whitespace uncovered by the stripping, stay.
  std::string normalize(const std::string& text) const;

  // True when the first byte is an ASCII uppercase letter.
  bool isCapitalized(const std::string& text) const;

  // Cuts after every '.', '!' or '?' (kept at the end of its sentence); the
  // rest after the last terminator is the final sentence if non-empty. No
  // trimming: the blank after a terminator starts the next sentence.
  std::vector<std::string> splitSentences(const std::string& text) const;

  // Maximal runs of word bytes (ASCII letters, digits, '-', '\'').
  std::vector<PositionedToken> tokenizeWithPositions(const std::string& text) const;

  // At most kMaxEntities entities, ordered by confidence (highest first) and
  // then by text, so the cut at kMaxEntities is reproducible. Empty for text
  // without entities; never fails except by throwing on allocation failure.
  std::vector<Entity> extract(const std::string& text) const;

 private:
  std::vector<std::string> domain_terms_;
};

}  // namespace tessark

#endif  // TESSARK_KG_KG_EXTRACTOR_H_
