// What every producer of upload items asks and tells the upload pass: the
// data-directory disk gate, and the count of items exposed since the pass
// last looked.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent_utils {

// True when there is room to write a new upload item (always with force).
bool qv_should_create_data(bool force);

}  // namespace agent_utils

// Items exposed for upload since the upload pass last reset the count.
extern std::atomic<uint32_t> g_new_upload_files;
