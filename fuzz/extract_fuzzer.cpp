// Any text through the entity extractor, checking what its results promise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kg/kg_extractor.h"

namespace {

// The terms are added inside the lambda because the extractor is const once it is bound; later
// inputs share this one instance.
const tessark::KGExtractor& extractor() {
  static const tessark::KGExtractor e = [] {
    tessark::KGExtractor x;
    x.addDomainTerms({"radium", "hnsw", "telescope"});
    return x;
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const tessark::KGExtractor& x = extractor();

  std::string joined;
  // The sentences must cover the text without gaps or overlaps, so blanks between them have to
  // belong to one of them.
  for (const std::string& sentence : x.splitSentences(text)) joined += sentence;
  if (joined != text) __builtin_trap();

  for (const auto& [token, at] : x.tokenizeWithPositions(text)) {
    // The order matters: a negative position is caught before the cast, and the bounds before
    // compare(), which throws when its start lies past the end.
    if (token.empty() || at < 0 || static_cast<size_t>(at) + token.size() > text.size() ||
        text.compare(static_cast<size_t>(at), token.size(), token) != 0) {
      __builtin_trap();
    }
  }

  const std::vector<tessark::Entity> entities = x.extract(text);
  if (entities.size() > tessark::KGExtractor::kMaxEntities) __builtin_trap();
  for (size_t i = 0; i < entities.size(); ++i) {
    const tessark::Entity& e = entities[i];
    if (e.text.empty() || e.start < 0 || e.end < e.start ||
        static_cast<size_t>(e.end) > text.size()) {
      __builtin_trap();
    }
    // Entities come with the highest confidence first; equal neighbours are allowed.
    if (i > 0 && entities[i - 1].confidence < e.confidence) __builtin_trap();
  }
  return 0;
}
