// Interim definitions until the data-directory disk gates land with the
// upload pass; that change replaces this file.
#include "qv_upload_gate.h"

std::atomic<uint32_t> g_new_upload_files{0};

namespace agent_utils {

bool qv_should_create_data(bool) { return true; }

}  // namespace agent_utils
