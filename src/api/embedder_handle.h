#ifndef TESSARK_API_EMBEDDER_HANDLE_H_
#define TESSARK_API_EMBEDDER_HANDLE_H_

#include "embed/hashed_embedder.h"
#include "tessark.h"

// The handle behind tsrk_embedder. It exists only once its vocabulary loaded.
struct tsrk_embedder {
  tessark::HashedEmbedder embedder;
};

#endif  // TESSARK_API_EMBEDDER_HANDLE_H_
