#ifndef TESSARK_EMBED_HASHED_EMBEDDER_H_
#define TESSARK_EMBED_HASHED_EMBEDDER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "embed/wordpiece_tokenizer.h"
#include "util/common.h"

namespace tessark {

class TokenVectorCache;

// Turns text into a deterministic, unit-length embedding of kEmbeddingDim
// floats without a neural runtime: one pseudo-random vector per WordPiece id
// of the text (at most 128 positions, start and end ids included), averaged
// and scaled to length 1. Texts sharing word pieces get similar vectors; word
// order, ASCII case and accents on Latin-1 vowels do not matter. Without a
// vocabulary the raw bytes are hashed instead (then byte order matters).
//
// Owns its tokenizer. Thread-safety: after initialize(), embed, embedBatch and
// generateFallbackEmbedding may run on any number of threads at once;
// initialize and shutdown must not overlap any other call.
class HashedEmbedder {
 public:
  HashedEmbedder();
  ~HashedEmbedder();
  HashedEmbedder(const HashedEmbedder&) = delete;
  HashedEmbedder& operator=(const HashedEmbedder&) = delete;

  // Replaces the tokenizer with a new one loading `vocab_path`. The model file
  // is never opened, only reported; `num_threads` has no effect. On false the
  // new, empty tokenizer stays and the embedder is not initialised (embed
  // refuses rather than switching silently to the byte hashing).
  bool initialize(const std::string& model_path, const std::string& vocab_path,
                  int num_threads = 1);

  bool isInitialized() const { return initialized_; }

  // Writes kEmbeddingDim floats. False (logged, output untouched) when not
  // initialised.
  bool embed(std::string_view text, float* output) const;

  // One row of exactly kEmbeddingDim floats per text, in order; the list is
  // resized to texts.size(). False (nothing logged, output untouched) when
  // not initialised.
  bool embedBatch(const std::vector<std::string>& texts,
                  std::vector<std::vector<float>>& output) const;

  // The hashing itself; needs no initialisation. An empty text gives the
  // first unit vector.
  void generateFallbackEmbedding(std::string_view text, float* output) const;

  // Drops the tokenizer; embed fails until the next successful initialize.
  void shutdown();

 private:
  void hashTokens(std::string_view text, float* e) const;

  std::unique_ptr<WordPieceTokenizer> tokenizer_;
  std::unique_ptr<TokenVectorCache> cache_;  // present whenever a vocabulary is loaded
  bool initialized_ = false;
};

}  // namespace tessark

#endif  // TESSARK_EMBED_HASHED_EMBEDDER_H_
