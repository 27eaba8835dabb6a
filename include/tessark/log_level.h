#ifndef TESSARK_LOG_LEVEL_H_
#define TESSARK_LOG_LEVEL_H_

#include "tessark/export.h"

namespace tessark {

// The process-wide log level set by tsrk_set_log_level (initially 2). It is
// kept for callers that read it back; the library writes every log line
// whatever its value.
TSRK_API int& globalLogLevel();

}  // namespace tessark

#endif  // TESSARK_LOG_LEVEL_H_
