#ifndef TESSARK_API_FORMAT_UPGRADE_H_
#define TESSARK_API_FORMAT_UPGRADE_H_

#include "tessark.h"

namespace tessark {

// Converts config.data_dir to the mapped format (see tsrk_upgrade). The
// directory exists and is not open.
tsrk_status upgradeDataDir(const tsrk_config& config);

}  // namespace tessark

#endif  // TESSARK_API_FORMAT_UPGRADE_H_
