// The names the daemon keeps in folders that users other than root can
// write (DataDir and its caches, the pid folder): whatever a member of such
// a folder's group planted at one of them in place of a regular file is
// moved out of the way, never read, written through or taken for the
// daemon's own file.
#pragma once

#include <string>

namespace agent_utils {

// Makes sure that what lies at path, if anything, is a regular file: a
// link, pipe, socket or device there is removed (never followed) and a
// folder moved aside to path + ".planted." and six random characters (its
// contents are never looked at), each logged once a minute per path. True
// when path is now free or a regular file; false with errno otherwise.
bool qv_clear_fixed_name(const char *path);

// Renames temp over path once anything but a regular file there is
// cleared as above (a folder could not be renamed over). False with errno.
bool qv_rename_over(const std::string &temp, const std::string &path);

}  // namespace agent_utils
