// The vocabulary file, loaded by the tokenizer and by the embedder, then used
// on a fixed text and on the file's own words.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "embed/wordpiece_tokenizer.h"
#include "fuzz_support.h"
#include "tessark.h"

namespace {

// The static is initialised on the first call only, so scratchDir runs once and later inputs
// overwrite the same file.
const std::string& vocabFile() {
  static const std::string path = tessark::fuzz::scratchDir("vocab") + "/vocab.txt";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessark::fuzz;
  writeBytes(vocabFile(), data, size);
  tessark::WordPieceTokenizer tokenizer(vocabFile());
  // The cap limits the text to encode, not the vocabulary: the tokenizer has loaded the whole
  // file.
  const std::string own(reinterpret_cast<const char*>(data), std::min<size_t>(size, 512));
  for (const std::string& text : {std::string("The unaffable Curie's radium, 1911!"), own}) {
    const tessark::EncodedInput encoded = tokenizer.encode(text, 32);
    // Holds for an empty text too: a zero-byte input makes own "", which must still give 32 ids
    // and a length of at least 2.
    if (encoded.input_ids.size() != 32 || encoded.length < 2 || encoded.length > 32) {
      __builtin_trap();
    }
    for (const std::string& word : tokenizer.basicTokenize(text)) {
      for (int32_t id : tokenizer.wordPieceTokenize(word)) {
        // kUnknownId is exempt because it may exceed maxTokenId when the vocabulary is small.
        if (id < 0 ||
            (id > tokenizer.maxTokenId() && id != tessark::WordPieceTokenizer::kUnknownId)) {
          __builtin_trap();
        }
      }
    }
  }

  tsrk_embedder* embedder = tsrk_embedder_create("fuzz", vocabFile().c_str(), 0);
  if (embedder != nullptr) {
    float out[384];
    if (tsrk_embed_text(embedder, "Marie Curie measured radium.", out) == TSRK_OK) {
      double norm = 0;
      for (float x : out) norm += double{x} * x;
      // Negated so that a NaN norm traps too; norm is the squared length, so 1.0005 passes and
      // 1.002 traps.
      if (!(std::fabs(norm - 1.0) < 1e-3)) __builtin_trap();
    }
    tsrk_embedder_destroy(embedder);
  }
  return 0;
}
