#include "embed/hashed_embedder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "embed/embedding_hash.h"
#include "embed/token_vector_cache.h"
#include "util/log.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "Embedder";
constexpr int32_t kMaxPositions = 128;
constexpr std::size_t kMaxPieces = kMaxPositions - 2;

// e[k] += (v[k] * 2^-15) / n, float steps in this order. The compiler may run
// it several components at a time; each component's arithmetic is unchanged.
void addTokenValues(float* e, const int16_t* v, float n) {
  for (int k = 0; k < kEmbeddingDim; ++k) {
    e[k] += (static_cast<float>(v[k]) * kHashValueScale) / n;
  }
}

void hashBytes(std::string_view text, float* e) {
  const float length = static_cast<float>(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The byte as a signed 8-bit number, whatever the signedness of char.
    const int8_t c = static_cast<int8_t>(static_cast<unsigned char>(text[i]));
    const uint32_t base = static_cast<uint32_t>(static_cast<int32_t>(c)) * 0x9E3779B1u +
                          static_cast<uint32_t>(i) * 1000003u;
    for (int k = 0; k < kEmbeddingDim; ++k) {
      uint32_t x = base + static_cast<uint32_t>(k) * 40503u;
      x ^= x >> 16;
      x *= 40763u;
      const int v = static_cast<int>(x & 0xFFFFu) - 32768;
      e[k] += (static_cast<float>(v) * kHashValueScale) / length;
    }
  }
}

// Sum of squares in component order, so the result does not depend on how
// the loop is compiled.
void normalize(float* e) {
  float sum = 0.0f;
  for (int k = 0; k < kEmbeddingDim; ++k) sum += e[k] * e[k];
  const float norm = std::sqrt(sum);
  if (norm > 1e-8f) {
    for (int k = 0; k < kEmbeddingDim; ++k) e[k] /= norm;
  }
}

}  // namespace

HashedEmbedder::HashedEmbedder() = default;

HashedEmbedder::~HashedEmbedder() { shutdown(); }

bool HashedEmbedder::initialize(const std::string& model_path, const std::string& vocab_path,
                                int /*num_threads*/) {
  tokenizer_ = std::make_unique<WordPieceTokenizer>();
  if (!tokenizer_->loadVocab(vocab_path)) {
    logError(kComponent, "Failed to load vocab from %s", vocab_path.c_str());
    initialized_ = false;
    return false;
  }
  // Ids 100..102 are used without being looked up, so they are always cached.
  const std::size_t ids = std::max<std::size_t>(
      static_cast<std::size_t>(tokenizer_->maxTokenId()) + 1, WordPieceTokenizer::kEndId + 1);
  if (!cache_ || cache_->capacity() < std::min(ids, TokenVectorCache::kMaxIds)) {
    cache_ = std::make_unique<TokenVectorCache>(ids);
  }
  logInfo(kComponent, "Initialized with vocab from %s", vocab_path.c_str());
  logInfo(kComponent, "Model path: %s (ORT linking required for real inference)",
          model_path.c_str());
  initialized_ = true;
  return true;
}

bool HashedEmbedder::embed(std::string_view text, float* output) const {
  if (!initialized_) {
    logError(kComponent, "Not initialized");
    return false;
  }
  generateFallbackEmbedding(text, output);
  return true;
}

bool HashedEmbedder::embedBatch(const std::vector<std::string>& texts,
                                std::vector<std::vector<float>>& output) const {
  if (!initialized_) return false;
  output.resize(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    output[i].assign(kEmbeddingDim, 0.0f);
    generateFallbackEmbedding(texts[i], output[i].data());
  }
  return true;
}

void HashedEmbedder::hashTokens(std::string_view text, float* e) const {
  std::vector<int32_t> pieces;
  pieces.reserve(kMaxPieces);
  tokenizer_->appendPieceIds(text, kMaxPieces, pieces);
  // n counts every position, the start and end ids included.
  const float n = static_cast<float>(pieces.size() + 2);
  int16_t scratch[kEmbeddingDim];
  const auto add = [&](int64_t id) {
    // Id 0 is padding: it counts in n but adds nothing.
    if (id == WordPieceTokenizer::kPadId) return;
    const int16_t* values = scratch;
    if (cache_) {
      values = cache_->values(id, scratch);
    } else {
      tokenHashValues(id, scratch);
    }
    addTokenValues(e, values, n);
  };
  add(WordPieceTokenizer::kStartId);
  for (int32_t id : pieces) add(id);
  add(WordPieceTokenizer::kEndId);
}

void HashedEmbedder::generateFallbackEmbedding(std::string_view text, float* output) const {
  float e[kEmbeddingDim] = {};
  if (text.empty()) {
    e[0] = 1.0f;
  } else {
    if (tokenizer_ && tokenizer_->isLoaded()) {
      hashTokens(text, e);
    } else {
      hashBytes(text, e);
    }
    normalize(e);
  }
  std::memcpy(output, e, sizeof e);
}

void HashedEmbedder::shutdown() {
  tokenizer_.reset();
  cache_.reset();
  initialized_ = false;
}

}  // namespace tessark
