#ifndef TESSARK_API_EMBEDDER_HANDLE_H_
#define TESSARK_API_EMBEDDER_HANDLE_H_

#include "tessark.h"
#include "tessark/onnx_embedder.h"

// The handle behind tsrk_embedder. It exists only once its vocabulary loaded.
struct tsrk_embedder {
  tessark::OnnxEmbedder embedder;
};

#endif  // TESSARK_API_EMBEDDER_HANDLE_H_
