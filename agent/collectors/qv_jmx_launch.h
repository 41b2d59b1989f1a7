// Finding the users that run Java processes and a Java runtime to start the
// JMX daemon with, and starting one daemon instance for a user. Everything
// here runs on the JMX link thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "qv_config.h"
#include "qv_string_set.h"

// The directory of the JMX daemons' log: the log directory (--logdir,
// "/var/log" by default) followed by "/jmx-collector", through the fixed-path
// seam. The diagnostics bundle collects it from here.
std::string qv_jmx_log_dir();

namespace qv_jmx {

// 1 when path names an executable called "java" whose "-version" output has
// a line of a supported version (1.7, 1.8, or any major from 9 up); else 0.
// When the agent runs as root the executable must be owned by root and
// writable by nobody else, or it is not run at all.
int _java_version_check(const char *path);

// 1 when the Java at path reports a major version of 9 or later, 0 when it
// reports an older one, -1 when its version cannot be read.
int _java_version_9_or_later(const char *path);

// Adds to users (may be null) the owners of running Java processes (those
// with libjava.so mapped) and to javas (may be null) their executables that
// pass the version check. 0 when /proc cannot be listed, else 1.
int _java_procs_scan(StringSetType *users, StringSetType *javas);

// The Java executable to start daemons with: the installation's java_path
// link, JAVA_HOME, the first of javas (a scan of the running processes when
// javas is null; skipped when javas is empty), PATH, and at last Debian's
// default runtime. Never empty.
std::string _java_path_find(const StringSetType *javas);

// Starts one daemon instance for user with the Java at java, its standard
// output and error appended to the JMX log. 0 once it runs (*pid set),
// -1 when it cannot be started, -2 when the agent does not run as root and
// user is not the agent's own user.
int _launch_jmx_daemon(const char *java, const char *user, const port_thread_info_type &info, pid_t *pid);

}  // namespace qv_jmx
