// Temporary: stands for the daemon's subprocess layer until it is merged.
#pragma once
#include <sys/types.h>
#include <cstddef>
#include <string>
int qv_shim_run_capture(const char *const argv[], size_t cap, int timeout_sec, std::string *out);
pid_t qv_shim_spawn_background(const char *const argv[], const char *user, int out_fd);
