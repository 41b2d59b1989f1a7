#include "qv_diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "agent_utils.h"
#include "qv_collection_path.h"
#include "qv_collector_api.h"
#include "qv_data_cache.h"
#include "qv_data_names.h"
#include "qv_disk_gate.h"
#include "qv_gzip.h"
#include "qv_jmx_launch.h"
#include "qv_json_writer.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "qv_shm_dump.h"
#include "qv_spawn.h"
#include "qv_system_file.h"
#include "qv_tar.h"
#include "qv_version_line.h"

using agent_utils::qv_dir_stream;
using agent_utils::qv_fd;

namespace {

// A hung tool (docker against a daemon that does not answer) must not stop
// the main loop for good.
constexpr uint64_t kCommandTimeoutMs = 120000;

constexpr const char *kProxyFileName = "tavrix_proxy.conf";
constexpr const char *kLatestCopyName = ".tavrix-active.diag.tar.gz";

// Closes a descriptor when the scope ends.
// Where a child's standard streams go: -1 leaves the daemon's own.
struct Streams {
  int out = -1;
  int err = -1;
};

// Runs argv (no shell) and waits, at most kCommandTimeoutMs. pass_fd becomes
// the child's descriptor 3 (-1: none). The outcome is not examined: a failed
// tool leaves a missing or empty entry, which is itself a finding.
void _run(std::initializer_list<const char *> args, Streams streams, int pass_fd = -1) {
  std::vector<const char *> argv(args);
  argv.push_back(nullptr);
  agent_utils::qv_spawn_options opts;
  opts.timeout_ms = kCommandTimeoutMs;
  opts.pass_fd = pass_fd;
  if (streams.out >= 0) {
    opts.output = agent_utils::qv_spawn_output::to_fd;
    opts.output_fd = streams.out;
    opts.error_fd = streams.err >= 0 ? streams.err : STDERR_FILENO;
  }
  agent_utils::qv_spawn_result result;
  agent_utils::qv_exec_cmd(argv.data(), opts, &result);
  if (result.timed_out) qv_log(QV_LOG_WARN, 0, "diagnostics: %s did not finish in time", argv[0]);
}

// A new file in the directory at dir_fd that nothing can redirect.
int _create_at(int dir_fd, const char *name) {
  return openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// A new directory below dir_fd, opened; -1 when it cannot be made.
int _mkdir_at(int dir_fd, const char *name) {
  if (mkdirat(dir_fd, name, 0700) != 0) return -1;
  return openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Runs argv with its standard output in the new file dir_fd/name and its
// standard error in err (-1: the daemon's).
void _run_to_file(int dir_fd, const char *name, std::initializer_list<const char *> args, int err = -1) {
  qv_fd out(_create_at(dir_fd, name));
  if (out.get() < 0) return;
  _run(args, Streams{.out = out.get(), .err = err});
}

bool _exists(const std::string &path) {
  struct stat st;
  return !path.empty() && lstat(path.c_str(), &st) == 0;
}

// Copies one regular file (qv_copy_file): these lie in folders others can
// write, so a link, pipe or device there is left out, never followed, read
// or waited on.
void _copy_file(const std::string &src, const std::string &dst) { qv_copy_file(src.c_str(), dst.c_str()); }

// The configuration directory entry by entry, leaving out the proxy file:
// it holds the proxy password.
void _copy_config(const std::string &work, int work_fd) {
  qv_fd dst(_mkdir_at(work_fd, "config"));
  if (dst.get() < 0) return;
  std::string src_path = agent_utils::qv_fixed_path("/etc/tavrix");
  qv_fd src(open(src_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src.get() < 0) return;
  DIR *dir = qv_dir_stream(qv_fd(dup(src.get())));
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dir)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strcmp(e->d_name, kProxyFileName)) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  std::string target = work + "/config/";
  // The child reaches the directory we listed as its descriptor 3, so a
  // directory swapped in meanwhile is never copied instead.
  for (const std::string &name : names) {
    std::string from = "/proc/self/fd/3/" + name;
    _run({"cp", "-p", "-R", "--", from.c_str(), target.c_str()}, Streams{}, src.get());
  }
}

// The JMX daemon's log and its rotated files 1 to 8 that exist.
void _copy_jmx_logs(const std::string &work, int work_fd) {
  qv_fd logs(_mkdir_at(work_fd, "logs"));
  if (logs.get() < 0) return;
  std::string log = qv_jmx_log_dir() + "/log";
  std::string target = work + "/logs/log";
  if (_exists(log)) _copy_file(log, target);
  for (int i = 1; i <= 8; i++) {
    std::string suffix = std::to_string(i);
    if (_exists(log + suffix)) _copy_file(log + suffix, target + suffix);
  }
}

void _write_shmem(int work_fd, const std::string &work) {
  int fd = _create_at(work_fd, "shmem.txt");
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "unable to open output %s/shmem.txt\n", work.c_str());
    return;
  }
  agent_utils::qv_print_version(f);
  qv_shmem_dump(f, 0, nullptr);
  if (fclose(f) != 0)
    qv_log(QV_LOG_ERR, 0, "diagnostics: writing %s/shmem.txt failed: %s", work.c_str(), strerror(errno));
}

void _write_system_created(int work_fd) {
  qv_fd fd(_create_at(work_fd, "system-created.json"));
  if (fd.get() < 0) return;
  jsonOutFile *jout = qv_jsonOutfileFromFileDesc(fd.get());
  if (!jout) return;
  qv_os_createSystemFileToUpload(jout);
  qv_closeJsonOutfile(jout);
}

void _write_containers(int work_fd) {
  qv_fd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
  qv_fd docker(_mkdir_at(work_fd, "docker"));
  if (docker.get() >= 0) {
    _run_to_file(docker.get(), "ps.txt", {"docker", "ps"}, null_fd.get());
    _run_to_file(docker.get(), "info.txt", {"docker", "info"}, null_fd.get());
    _run_to_file(docker.get(), "version.txt", {"docker", "version"}, null_fd.get());
  }
  qv_fd lxd(_mkdir_at(work_fd, "lxd"));
  if (lxd.get() >= 0) {
    _run_to_file(lxd.get(), "list.txt", {"lxc", "list"}, null_fd.get());
    _run_to_file(lxd.get(), "image_list.txt", {"lxc", "image", "list"}, null_fd.get());
    _run_to_file(lxd.get(), "info.txt", {"lxc", "info"}, null_fd.get());
    _run_to_file(lxd.get(), "version.txt", {"lxc", "version"}, null_fd.get());
  }
}

// The polled-data configuration as the collector hands it out now. A failed
// fetch leaves an empty entry, which tells support that it failed.
void _write_poll_config(const qv_config_ptr &config, const std::string &work, int work_fd) {
  qv_control::qv_get_polled_config_to_file(work.c_str(), "tavrix_poll.conf", config);
  struct stat st;
  if (fstatat(work_fd, "tavrix_poll.conf", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    qv_fd empty(_create_at(work_fd, "tavrix_poll.conf"));
  }
}

// Makes the working directory, which must be new: an existing directory
// would be packed and then deleted with everything in it. Returns it
// opened, or -1 after logging.
int _make_work_dir(const std::string &work) {
  size_t slash = work.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : work.substr(0, slash);
  std::string name = slash == std::string::npos ? work : work.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    qv_log(QV_LOG_ERR, 0, "diagnostics: %s cannot be a working directory", work.c_str());
    return -1;
  }
  if (!qv_mkpath(parent.c_str())) {
    qv_log(QV_LOG_ERR, 0, "diagnostics: cannot create %s: %s", parent.c_str(), strerror(errno));
    return -1;
  }
  qv_fd parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  qv_fd fd(parent_fd.valid() ? _mkdir_at(parent_fd.get(), name.c_str()) : -1);
  if (!fd.valid()) {
    qv_log(QV_LOG_ERR, 0, "diagnostics: cannot create %s: %s", work.c_str(), strerror(errno));
    return -1;
  }
  // The umask may have taken bits away; never added any.
  if (fchmod(fd.get(), 0700) != 0) {
    qv_log(QV_LOG_ERR, 0, "diagnostics: cannot set the mode of %s: %s", work.c_str(), strerror(errno));
    return -1;
  }
  return fd.release();
}

bool _ends_with(const std::string &text, const char *suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The latest copy is replaced by renaming, so it is never seen half-written.
void _refresh_latest_copy(const std::string &bundle, const char *data_dir) {
  std::string latest = agent_utils::qv_path_join(data_dir, kLatestCopyName);
  std::string fresh = latest + ".new";
  qv_unlink(fresh.c_str());
  if (!qv_copy_file(bundle.c_str(), fresh.c_str()) || chmod(fresh.c_str(), agent_utils::QV_DATA_FILE_MODE) != 0 ||
      rename(fresh.c_str(), latest.c_str()) != 0) {
    qv_log(QV_LOG_ERR, 0, "diagnostics: cannot refresh %s: %s", latest.c_str(), strerror(errno));
    qv_unlink(fresh.c_str());
  }
}

}  // namespace

bool qv_diag_copy_data_files(const char *work_dir, const qv_config_ptr &config) {
  if (!work_dir || !config) return false;
  std::string dk_path = std::string(work_dir) + "/dk";
  if (mkdir(dk_path.c_str(), 0700) != 0) {
    qv_log(QV_LOG_ERR, 0, "diagnostics: cannot create %s: %s", dk_path.c_str(), strerror(errno));
    return false;
  }
  qv_fd dk(open(dk_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dk.get() < 0) return false;
  qv_fd keep(open(config->DataKeepDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (keep.get() < 0) return true;  // nothing kept

  std::vector<std::string> kept;
  DIR *dir = qv_dir_stream(qv_fd(dup(keep.get())));
  if (!dir) return true;
  while (struct dirent *e = readdir(dir))
    if (!strncmp(e->d_name, "tavrix-", 7)) kept.emplace_back(e->d_name);
  closedir(dir);

  std::string target = dk_path + "/";
  for (const std::string &name : kept) {
    std::string from = "/proc/self/fd/3/" + name;
    _run({"cp", "-r", "--", from.c_str(), target.c_str()}, Streams{}, keep.get());
  }

  // A kept snapshot directory's data file goes up into dk under the
  // directory's name. Only real directories are entered: a copied link
  // must not make us move a file from elsewhere.
  for (const std::string &name : kept) {
    qv_fd sub(openat(dk.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) continue;
    for (const char *suffix : {".json.gz", ".jvl"}) {
      std::string file = name + suffix;
      struct stat st;
      if (fstatat(sub.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (renameat(sub.get(), file.c_str(), dk.get(), file.c_str()) != 0)
        qv_log(QV_LOG_ERR, 0, "diagnostics: cannot move %s/%s/%s: %s", dk_path.c_str(), name.c_str(), file.c_str(),
               strerror(errno));
      break;
    }
  }
  return true;
}

std::string qv_diag_handler(const qv_config_ptr &config, const char *work_dir) {
  if (!config || !work_dir) return "";
  std::string work = work_dir;
  while (work.size() > 1 && work.back() == '/') work.pop_back();
  qv_fd work_fd(_make_work_dir(work));
  if (work_fd.get() < 0) return "";
  int wfd = work_fd.get();

  _write_shmem(wfd, work);
  _run_to_file(wfd, "tasklist.txt", {"ps", "-ef"});
  _copy_config(work, wfd);
  const char *active = qv_data_cache_get_sysfile_name();
  if (active && _exists(active)) _copy_file(active, work + "/system-active.json");
  _write_system_created(wfd);
  if (_exists(g_collection_path.backtrace_file)) _copy_file(g_collection_path.backtrace_file, work + "/backtrace");
  if (_exists(g_collection_path.coredump_file)) _copy_file(g_collection_path.coredump_file, work + "/coredump");
  _copy_jmx_logs(work, wfd);
  qv_diag_copy_data_files(work.c_str(), config);
  _run_to_file(wfd, "upload_directory.txt", {"ls", "-al", "--", config->DataDir});
  _write_containers(wfd);
  _write_poll_config(config, work, wfd);

  const char *tar = qv_tar_create(work.c_str());
  if (!tar) {
    qv_log(QV_LOG_ERR, 0, "diagnostics: cannot pack %s", work.c_str());
    return "";
  }
  std::string tar_path = tar;
  if (!qv_unlink_dir(work.c_str())) qv_log(QV_LOG_ERR, 0, "diagnostics: cannot remove %s", work.c_str());
  // An uncompressed bundle is still a bundle.
  return qv_zlib_compress(tar_path.c_str()) ? tar_path + ".gz" : tar_path;
}

bool qv_upload_diag(const qv_config_ptr &config) {
  if (!config) return false;
  if (!agent_utils::qv_should_create_data(false)) {
    qv_log(QV_LOG_WARN, 0, "diagnostics: no bundle built, %s has no room for it", config->DataDir);
    return false;
  }
  // Built inside a hidden directory, so that the upload pass never takes a
  // part of it and the start-up clean-up removes what a crash left behind;
  // the working directory inside carries the bundle's own name, which its
  // members begin with.
  char name[QV_DATA_NAME_SIZE];
  if (!qv_build_upload_file_name(name, ".", config->DataDir)) return false;
  std::string holder = std::string(name) + ".diag";
  std::string visible = holder.substr(holder.rfind("/.") + 2);
  std::string work = agent_utils::qv_path_join(holder, visible);
  std::string exposed = agent_utils::qv_path_join(config->DataDir, visible + ".tar.gz");
  if (work.size() + strlen(".tar.gz") >= QV_DATA_NAME_SIZE) {
    qv_log(QV_LOG_ERR, 0, "diagnostics: the bundle path %s.tar.gz is too long", work.c_str());
    return false;
  }
  if (mkdir(holder.c_str(), 0700) != 0) {
    qv_log(QV_LOG_ERR, 0, "diagnostics: cannot create %s: %s", holder.c_str(), strerror(errno));
    return false;
  }
  std::string bundle = qv_diag_handler(config, work.c_str());
  bool done = false;
  // Packing or compression failed: nothing half-made stays behind.
  if (_ends_with(bundle, ".tar.gz")) {
    _refresh_latest_copy(bundle, config->DataDir);
    done = rename(bundle.c_str(), exposed.c_str()) == 0;
    if (!done) qv_log(QV_LOG_ERR, 0, "diagnostics: cannot expose %s: %s", exposed.c_str(), strerror(errno));
  }
  if (!qv_unlink(holder.c_str())) qv_log(QV_LOG_ERR, 0, "diagnostics: cannot remove %s", holder.c_str());
  if (done) g_new_upload_files.fetch_add(1, std::memory_order_relaxed);
  return done;
}

void qv_write_backtrace(int) {}
void qv_write_coredump() {}
