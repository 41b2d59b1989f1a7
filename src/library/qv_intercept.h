// The library's life inside one host process: the initialiser and its
// exclusion decision, the process's own PROC record, fork, exit and the
// run-time switches. Library only.
//
// Only one thread runs the initialiser (claimed by compare-and-swap). Every
// change of the PROC record's flag word is an atomic read-modify-write, since
// the daemon writes bits of the same word; a new PROC record gets its command
// line and euid before it is marked active. A quiescent process (VX_INTERCEPT,
// SANDBOX_LOG, PORTAGE_NICENESS) gets its errno back and the initialiser
// released, so the run-time switch can still turn recording on. A process that
// entered a zone is detached for good: the switch cannot turn it on again.
#pragma once

#include <sys/types.h>
#include <time.h>

#include "qv_tlv.h"
#include "track.h"

// `CollectorLogType`: what this process captures.
enum CollectorLogType {
  LOGGING_OFF = 0,
  LOGGING_URL_GENERIC = 1,
  LOGGING_URL_APACHE = 2,  // never chosen
  LOGGING_SQL = 3,
};

// `AppType`: the application a process was recognised as by its path.
enum AppType {
  APPTYPE_UNKNOWN = 0,
  APPTYPE_POSTGRESQL = 1,
  APPTYPE_MYSQL = 2,
  APPTYPE_ORACLE = 3,
  APPTYPE_APACHE = 4,
  APPTYPE_NGINX = 5,
  APPTYPE_SYBASE = 6,
};

// Path tokens that switch capture on at start-up.
#define QV_SQL_APP_TOKENS "tnslsnr;oracle;postgres;postmaster;mysqld;dataserver"
#define QV_URL_APP_TOKENS "http;apache;nginx"

// Process-wide state; a forked child inherits it until it re-initialises.
extern int g_init;            // real functions resolved and decision taken
extern int g_include;         // this process is being recorded
extern TrackProcess *g_self;  // payload of this process's PROC record, or null
extern pid_t qv_pid;          // the process the state belongs to
extern int g_tsc_nogood;      // TSC_NOGOOD was set when this process started
extern int g_log_type;        // CollectorLogType
extern int g_app_type;        // AppType
extern int g_qv_injected;     // always 0: the library is only ever preloaded

// The initialiser: runs to its decision once per process image (again only
// after __qv_runtime_enable_intercepts). bypass = 1 skips the configuration
// filter. Returns its argument. Never blocks and never changes errno.
extern "C" int qv_openInts(int bypass);

// Read-only descriptor of the configuration file that lies with the
// library, or -1.
int qv_open_config_from_lib(void);

// Creates this process's PROC record and makes it the one recorded into;
// on failure nothing is recorded. A record lost to other allocations in
// progress (not to a full segment) is tried for again by a later wrapped
// call: at most one try every 10 ms at first, the spacing doubling up to
// 2 s. `flags` as qvi_tlv_create_how takes them.
namespace qvi {
void _add_proc(pid_t pid, pid_t ppid, const char *path, unsigned flags);
// Makes the PROC record p, already published, the one recorded into.
void _adopt_record(TrackProcess *p);
}  // namespace qvi

// 1 while this process has no record because other allocations were in
// progress when it asked, 2 while one thread tries again, else 0.
extern int qvi_record_retry;

// The wrappers' try for a record lost in a crowd, when one is due: true when
// this process now records. Never sleeps; errno is kept.
bool qvi_retry_record(void);

// Allocates and fills one PROC record; its payload or null.
TrackProcess *qvi_shm_add_proc(pid_t pid, const char *name, pid_t ppid);
// The same with qvi_tlv_create_how's flags and outcome.
TrackProcess *qvi_shm_add_proc_how(pid_t pid, const char *name, pid_t ppid, unsigned flags, qvi_tlv_outcome *how);

// Command line and euid of the record's process; 1, or 0 for null.
int qvi_username_proc_new(TrackProcess *proc);
// Exit time and, when readable, the exit usage; returns proc.
TrackProcess *qvi_username_proc_exit(TrackProcess *proc);

// Whether the process is still younger than 80 s (at its exit, by then).
extern "C" int qv_proc_is_shortlived(void);
extern "C" int qv_proc_is_longlived(void);

// Exit step: exit data into the record (normal exit).
namespace qvi {
void _close_intercept_library(void);
}  // namespace qvi

// A forked child's process record, claimed by the parent before its fork so
// that the child need only stamp it (its pid, parent, start time and type).
// Lives on the forking thread's stack, which the child inherits.
struct qvi_fork_ahead {
  VX_TLV_TYPE *rec;    // null: the child makes its record itself
  VX_TLV_TYPE *files;  // its first file-name table, or null
  VX_TLV_TYPE *socks;  // its first socket table, or null
  uint64_t owner;      // the owner word the child takes the record from
  pid_t parent;
  struct timespec boot_before;  // CLOCK_BOOTTIME just before the fork
};

// Re-initialisation in a forked child (the fork wrapper's child step).
namespace qvi {
void _intercept_child_init(const qvi_fork_ahead *ahead);
}  // namespace qvi
// The fork wrapper's step in the parent before the fork: claims the child's
// record when this process is recording. Its last step is the fork's time.
void qvi_fork_claim(qvi_fork_ahead *ahead);
// The fork failed: the record claimed ahead goes back to the free space.
void qvi_fork_unclaim(qvi_fork_ahead *ahead);
// The fork wrapper's step in the child (result 0); `ahead` may be null.
void qvi_fork_child(const qvi_fork_ahead *ahead = nullptr);

// Zone entry: exit data written, recording ended with EXCLUDED_SECCOMP and
// every segment detached; the process is never recorded again.
void qvi_zone_enter_close(void);

// Standing aside for a seccomp filter: recording ends with EXCLUDED_SECCOMP
// in the record and is never switched on again in this image. No system
// call, nothing detached (another thread may still be inside a recording
// step), so it is safe also after the filter is in force.
void qvi_seccomp_stand_aside(void);

// Sets g_app_type from the first token of `list` that occurs in `path`.
void set_aftype(const char *list, const char *path);

// Run-time switches for a host program that links against the library.
extern "C" int __qv_runtime_disable_intercepts(void);
extern "C" int __qv_runtime_enable_intercepts(void);
