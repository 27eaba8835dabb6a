// Any text through the tokenizer and the embedder of the shipped vocabulary:
// frames of the asked length, ids of the vocabulary, embeddings of length 1.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "embed/hashed_embedder.h"
#include "embed/wordpiece_tokenizer.h"
#include "fuzz_support.h"
#include "tessark.h"

namespace {

// Built on the first call and kept for later inputs, so the vocabulary file is read once per
// process rather than once per run.
const tessark::WordPieceTokenizer& tokenizer() {
  static const tessark::WordPieceTokenizer t(tessark::fuzz::vocabularyPath());
  return t;
}

// Sums the squares in double to keep rounding small and compares the squared length, so no root is
// needed: 1.0005 passes, 1.002 traps.
void checkUnit(const float* v) {
  double norm = 0;
  for (int i = 0; i < 384; ++i) {
    if (!std::isfinite(v[i])) __builtin_trap();
    norm += double{v[i]} * v[i];
  }
  if (!(std::fabs(norm - 1.0) < 1e-3)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const tessark::WordPieceTokenizer& t = tokenizer();
  const tessark::EncodedInput encoded = t.encode(text, 128);
  if (encoded.input_ids.size() != 128 || encoded.attention_mask.size() != 128 ||
      encoded.length < 2 || encoded.length > 128) {
    __builtin_trap();
  }
  for (int64_t id : encoded.input_ids) {
    if (id < 0 || id > t.maxTokenId()) __builtin_trap();
  }
  const std::string normal = t.normalizeText(text);
  for (char c : normal) {
    if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
  }
  int words = 0;
  for (const std::string& word : t.basicTokenize(text)) {
    // Stops after 64 words to bound the time a long input takes; an empty word also ends the loop
    // rather than being skipped.
    if (word.empty() || ++words > 64) break;
    (void)t.wordPieceTokenize(word);
  }

  float out[384];
  tsrk_embedder* embedder = tessark::fuzz::sharedEmbedder();
  // c_str() ends at the first zero byte, so this call may see only a prefix of the input, while
  // the raw embedder below gets all of it.
  if (tsrk_embed_text(embedder, text.c_str(), out) != TSRK_OK) __builtin_trap();
  checkUnit(out);
  tessark::HashedEmbedder raw;
  raw.generateFallbackEmbedding(std::string_view(text), out);
  checkUnit(out);
  return 0;
}
