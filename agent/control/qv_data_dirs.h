// Whether the data folders can be used: DataDir always, DataKeepDir while
// DataKeep keeps items. A folder that cannot be used (missing, a file, not
// writable, on a read-only file system) is named in the log with its path
// and the system's reason when the daemon starts and once a minute while it
// lasts, and once more when it can be used again; the daemon runs on, and
// every writer of the folder goes on as soon as it can. Main thread.
#pragma once

#include <cstdint>
#include <string>

namespace qv_control {

// The reason `path` cannot be used as a data folder (the system's text, as
// strerror gives it), or "" when it is a folder the daemon may list, create
// entries in and enter.
std::string qv_data_dir_problem(const char *path);

// What the last look found, per folder: "" when usable.
struct qv_data_dirs_state {
  std::string data_dir, data_dir_problem;
  std::string keep_dir, keep_dir_problem;
};

// Looks at the folders of the configuration in force and logs as above;
// called at the start and then once a minute.
void qv_data_dirs_check(qv_data_dirs_state &st);

}  // namespace qv_control
