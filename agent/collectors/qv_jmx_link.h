// The JMX link: a thread that listens on the agent's JMX socket, starts one
// JMX daemon per user that owns Java processes or JMX commands, hands each
// daemon the JMX commands of its user, turns the values it sends into
// polled-data results and collects bean lists into the bean-list file.
//
// Other threads reach the link only through one-byte requests; the JMX
// command list comes from the polled-data configuration's mailbox.
#pragma once

#include <functional>

#include "qv_config.h"

// Starts the link with the settings `info` when they differ (byte for byte)
// from those it runs with, stopping a running link first. 1 when it runs
// with them; 0 with "Creation of jmx thread failed". Main thread only.
int qv_jmx_thread_restart_if_needed(const port_thread_info_type *info);

// Stops every daemon and ends the link thread, waiting for it. Main thread
// only; nothing happens when it does not run.
void qv_jmx_thread_stop();

// Asks the link to send the configuration to every daemon again (and to
// start daemons for users that have none). Any thread.
void qv_jmx_config_update();

// Asks the link for a bean-list collection from every Java user; the result
// is written to the bean-list file. Any thread.
void qv_jmx_bean_list_request();

// Moves a finished bean-list file into the snapshot directory `dir` (ending
// in a slash) as "jmx_bean_list", keeping a copy at the kept-copy path. The
// list is first renamed to a private unique name, so one the link renames
// into place meanwhile waits for the next snapshot. Collector thread.
void qv_jmx_bean_list_get(const char *dir);
// Test seam: called between the claim of the bean list and its copy.
void qv_jmx_set_bean_list_claimed_hook_for_tests(std::function<void()> hook);

// Seconds a launched daemon has to connect and say hello before it is
// forgotten (so that its user is launched again), and that a bean-list
// collection waits for its last answer. Tests shorten them.
void qv_jmx_set_timeouts_for_tests(int hello_sec, int bean_list_sec);
