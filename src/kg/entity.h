#ifndef TESSARK_KG_ENTITY_H_
#define TESSARK_KG_ENTITY_H_

#include <cstdint>
#include <string>

namespace tessark {

// One entity found by KGExtractor::extract. `text` is the normalised form
// (lowercase, no surrounding whitespace or punctuation, words joined by single
// spaces) and is the entity's whole identity in the knowledge graph; the other
// fields are dropped when the entity is recorded there.
struct Entity {
  std::string text;
  std::string type;  // "PROPER_NOUN" or "TECHNICAL_TERM"
  // Byte offsets of the first token's first byte and just past the last
  // token's last byte, counted from the start of the sentence the entity was
  // found in (as cut by KGExtractor::splitSentences), not of the whole text.
  int32_t start = 0;
  int32_t end = 0;
  float confidence = 0.0f;  // 0.75, 0.8, 0.85 or 0.9, fixed by the rule
};

}  // namespace tessark

#endif  // TESSARK_KG_ENTITY_H_
