#ifndef TESSARK_EXPORT_H_
#define TESSARK_EXPORT_H_

/* TSRK_API, the one export macro, is defined by the C header so that the C
 * interface and the exported classes are marked the same way. */
#include "tessark.h"

#endif /* TESSARK_EXPORT_H_ */
