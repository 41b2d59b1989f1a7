// Real programs run with and without the preloaded library, each test case
// in its own IPC namespace: their output, exit status and errno values must
// not change, and what they do must land in their own records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv_filename.h"
#include "qv_shm_utils.h"
#include "qv_socket.h"
#include "qv_tlv.h"
#include "ring_support.h"
#include "socket_support.h"
#include "test_support.h"
#include "track.h"

namespace {

struct Proc {
  uint64_t flags, fio_rd, fio_wr, sock_rd, sock_wr, sends, recvs;
  std::string name;
  uint64_t created;  // the segment's count of process records when this one was made
};

// Every PROC record of segment 'X' by pid, with the counts as the daemon
// reads them: the record's own counters and its threads' slots.
std::multimap<int, Proc> proc_records() {
  std::multimap<int, Proc> out;
  qvi_tlv_detach_segment();
  if (!qv_tlv_init(0)) return out;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (qv_atomic_load(&r->type) != VX_TLV_PROC) continue;
    const TrackProcess *p = (const TrackProcess *)qv_tlv_payload(r);
    uint64_t c[QV_CNT_KINDS] = {
        p->fio.bytesRd,           p->fio.bytesWr,          p->transactions.tio.bytesRd, p->transactions.tio.bytesWr,
        p->transactions.recv_num, p->transactions.send_num};
    for (VX_TLV_TYPE *q = qv_tlv_next(nullptr); q; q = qv_tlv_next(q))
      if (qv_atomic_load(&q->type) == VX_TLV_COUNTS && q->owner.id == r->owner.id)
        qv_counts_add(q, p->uname.fields.procCreateCount, c);
    out.emplace(p->id.pid,
                Proc{p->flags, c[QV_CNT_FILE_RD], c[QV_CNT_FILE_WR], c[QV_CNT_SOCK_RD], c[QV_CNT_SOCK_WR],
                     c[QV_CNT_SOCK_SND], c[QV_CNT_SOCK_RCV],
                     std::string(p->id.name, strnlen(p->id.name, sizeof p->id.name)), p->uname.fields.procCreateCount});
  }
  return out;
}

using socket_test::socket_slots;

struct FileEntry {
  uint32_t fd32;
  uint64_t flag;
  std::string name;
};

// The entries of every FNAMES record of the latest process with `pid`.
std::vector<FileEntry> file_entries(int pid) {
  std::vector<FileEntry> out;
  qvi_tlv_detach_segment();
  if (!qv_tlv_init(0)) return out;
  tlvOwner_t owner = socket_test::latest_owner(pid);
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (qv_atomic_load(&r->type) != VX_TLV_FNAMES || !socket_test::owned_by(r, owner)) continue;
    TrackFilesExtended_t *t = (TrackFilesExtended_t *)qv_tlv_payload(r);
    if (qv_fnames_payload_size(t->entrycount, t->entrysize) > r->length) continue;
    for (uint64_t i = 0; i < t->entrycount; i++) {
      FileEntryHdr *e = qv_fnames_entry(t, i);
      if (e->fd == QV_FFD_FREE) continue;
      out.push_back({qv_ffd_fd32(e->fd), e->flag,
                     std::string(qv_fnames_entry_name(e), strnlen(qv_fnames_entry_name(e), t->entrysize))});
    }
  }
  return out;
}

uint32_t sock_field(const TrackSocket &s, uint32_t mask, uint32_t shift) { return qv_sockf_get(s.flag, mask, shift); }
int local_port(const TrackSocket &s) { return ntohs(s.sa.addr.in4.sin_port); }
int peer_port(const TrackSocket &s) { return ntohs(s.pa.addr.in4.sin_port); }

long field(const std::string &out, const std::string &key) {
  size_t at = out.find(key + "=");
  return at == std::string::npos ? -1 : atol(out.c_str() + at + key.size() + 1);
}

std::string python() { return tavrix_test::path_exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// A loopback HTTP server that answers every request with the same page.
class PageServer {
 public:
  PageServer() {
    fd_ = tavrix_test::loopback_listener(&port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        char buf[4096];
        ssize_t n = recv(c, buf, sizeof buf, 0);
        (void)n;
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nhello world\n";
        ssize_t w = send(c, reply, sizeof reply - 1, 0);
        (void)w;
        close(c);
      }
    });
  }
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      connect(c, (sockaddr *)&a, sizeof a);
      close(c);
      thread_.join();
    }
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Wrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIX_SKIP_IF_HOST_CONFIGURED();
    ASSERT_FALSE(tavrix_test::install_libraries(dir_.path()).empty());
  }
  std::string lib(int bits) const { return dir_ / (bits == 32 ? "libtavrix32.so" : "libtavrix64.so"); }
  std::string probe(int bits) const { return bits == 32 ? WRAPPER_PROBE32 : WRAPPER_PROBE64; }
  std::vector<int> bit_sizes() const {
    std::vector<int> b{64};
    if (std::string(WRAPPER_PROBE32) != "" && tavrix_test::runs_32bit_programs()) b.push_back(32);
    else tavrix_test::note_32bit_half_skipped();
    return b;
  }
  // A fresh working directory for one run.
  std::string work(const std::string &name) {
    std::string w = dir_ / name;
    std::filesystem::create_directories(w);
    return w;
  }
  // The pid and record of the last probe run of `bits` (found by its name)
  // that `match` accepts, or {-1, null}; the record lives in records_.
  // "Last" is the latest made: the records of earlier cases stay, and once
  // pids wrap round a later run may have the lower pid.
  std::pair<int, const Proc *> find_probe(int bits, const std::function<bool(int, const Proc &)> &match = nullptr) {
    records_ = proc_records();
    std::string name = std::filesystem::canonical(probe(bits)).string();
    std::pair<int, const Proc *> found{-1, nullptr};
    for (auto &[pid, p] : records_)
      if (p.name == name && (!match || match(pid, p)) && (!found.second || p.created > found.second->created))
        found = {pid, &p};
    return found;
  }
  const Proc *probe_record(int bits) { return find_probe(bits).second; }
  const Proc *probe_record(int bits, long pid) {
    return find_probe(bits, [pid](int rpid, const Proc &) { return rpid == pid; }).second;
  }
  // The probe process of `bits` that read from a socket.
  int socket_reader_pid(int bits) {
    return find_probe(bits, [](int, const Proc &rec) { return rec.sock_rd > 0; }).first;
  }
  std::multimap<int, Proc> records_;
  tavrix_test::RunResult run(int bits, const std::vector<std::string> &argv, bool preload) {
    std::vector<std::string> env;
    if (preload) env.push_back("LD_PRELOAD=" + lib(bits));
    return tavrix_test::run(argv, env, 120);
  }
  // As an installation preloads: one "$LIB" path that the runtime linker of
  // each word size expands to its own folder, so a 32-bit program that execs
  // a 64-bit one hands it the 64-bit library (a bare 32-bit path would make
  // the 64-bit linker print "wrong ELF class" on standard error).
  tavrix_test::RunResult run_installed(const std::vector<std::string> &argv) {
    std::string preload = dir_ / "preload";
    const struct {
      const char *dir;
      int bits;
    } k_lib_dirs[] = {{"lib/x86_64-linux-gnu", 64}, {"lib64", 64}, {"lib/i386-linux-gnu", 32}, {"lib32", 32}};
    for (const auto &d : k_lib_dirs) {
      std::filesystem::path link = std::filesystem::path(preload) / d.dir / "libtavrix.so";
      if (std::filesystem::is_symlink(link) || (d.bits == 32 && tavrix_test::lib32_path().empty())) continue;
      std::filesystem::create_directories(link.parent_path());
      std::filesystem::create_symlink(lib(d.bits), link);
      // The library looks for its configuration beside the name it was loaded by.
      std::filesystem::copy_file(dir_ / "tavrix.conf", link.parent_path() / "tavrix.conf");
    }
    return tavrix_test::run(argv, {"LD_PRELOAD=" + preload + "/$LIB/libtavrix.so"}, 120);
  }
  tavrix_test::TempDir dir_;
};

// Each case builds its command line for a working directory; the two runs
// get directories of the same shape, so paths in the output are relative.
struct DiffCase {
  const char *name;
  std::vector<std::string> (*argv)(const std::string &work, const Wrappers &fx, int port);
  void (*prepare)(const std::string &work);
  void (*check)(const std::string &work);
};

void make_tree(const std::string &w) {
  std::filesystem::create_directories(w + "/tree/sub/deeper");
  for (int i = 0; i < 20; i++)
    ASSERT_TRUE(
        tavrix_test::write_file(w + "/tree/sub/f" + std::to_string(i), std::string(1000 * i + 1, 'a' + i % 26)));
  ASSERT_TRUE(tavrix_test::write_file(w + "/tree/sub/deeper/big", std::string(300000, 'z')));
}

void same_tree(const std::string &from, const std::string &to) {
  for (auto &e : std::filesystem::recursive_directory_iterator(from)) {
    if (!e.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(e.path(), from);
    EXPECT_EQ(tavrix_test::read_file(e.path()), tavrix_test::read_file(to + "/" + rel)) << rel;
  }
}

const DiffCase k_diff_cases[] = {
    {"python",
     [](const std::string &w, const Wrappers &, int) {
       return std::vector<std::string>{python(), WORKLOAD_PY, w};
     },
     nullptr, nullptr},
    {"tar",
     [](const std::string &w, const Wrappers &, int) {
       return std::vector<std::string>{
           "sh", "-c", "cd '" + w + "' && tar -cf t.tar tree && mkdir x && tar -xf t.tar -C x && tar -tf t.tar | sort"};
     },
     make_tree, [](const std::string &w) { same_tree(w + "/tree", w + "/x/tree"); }},
    {"cp",
     [](const std::string &w, const Wrappers &, int) {
       return std::vector<std::string>{"cp", "-r", w + "/tree", w + "/copy"};
     },
     make_tree, [](const std::string &w) { same_tree(w + "/tree", w + "/copy"); }},
    {"cp_missing",
     [](const std::string &w, const Wrappers &, int) {
       return std::vector<std::string>{"sh", "-c", "cp '" + w + "/none' '" + w + "/x' 2>&1 | sed 's|" + w + "|W|g'"};
     },
     nullptr, nullptr},
    {"curl",
     [](const std::string &w, const Wrappers &, int port) {
       return std::vector<std::string>{"curl",
                                       "-sS",
                                       "-o",
                                       w + "/page",
                                       "-w",
                                       "%{http_code}",
                                       "http://127.0.0.1:" + std::to_string(port) + "/index.html"};
     },
     nullptr, [](const std::string &w) { EXPECT_EQ(tavrix_test::read_file(w + "/page"), "hello world\n"); }},
    {"curl_refused",
     [](const std::string &, const Wrappers &, int) {
       return std::vector<std::string>{"curl", "-s", "http://127.0.0.1:1/"};
     },
     nullptr, nullptr},
};

TEST_F(Wrappers, ProgramsBehaveAlikeWithAndWithoutTheLibrary) {
  PageServer server;
  ASSERT_GT(server.port(), 0);
  for (const DiffCase &c : k_diff_cases) {
    SCOPED_TRACE(c.name);
    tavrix_test::RunResult r[2];
    for (int preload = 0; preload < 2; preload++) {
      std::string w = work(std::string(c.name) + (preload ? "/with" : "/without"));
      if (c.prepare) c.prepare(w);
      r[preload] = run(64, c.argv(w, *this, server.port()), preload);
      if (c.check) c.check(w);
    }
    EXPECT_EQ(r[0].status, r[1].status);
    EXPECT_EQ(r[0].out, r[1].out);
    EXPECT_EQ(r[0].err, r[1].err);
  }
  // The preloaded runs were recorded, each process in its own record.
  auto recs = proc_records();
  std::map<std::string, int> by_name;
  for (auto &[pid, p] : recs) by_name[std::filesystem::path(p.name).filename()]++;
  EXPECT_GE(by_name["tar"], 3);
  EXPECT_GE(by_name["cp"], 2);
  EXPECT_GE(by_name["curl"], 2);
  EXPECT_GE(by_name["cat"], 1);

  // And what they did is in their tables: cp read the source and wrote the
  // copy (through copy_file_range), curl fetched over a client socket, and
  // python used TCP and UDP sockets.
  bool cp_read = false, cp_written = false, curl_client = false, py_tcp = false, py_udp = false;
  const std::string big = "/tree/sub/deeper/big", copy = "/copy/sub/deeper/big";
  for (auto &[pid, p] : recs) {
    std::string name = std::filesystem::path(p.name).filename();
    if (name == "cp") {
      for (const FileEntry &e : file_entries(pid)) {
        if (e.name.size() > big.size() && e.name.compare(e.name.size() - big.size(), big.size(), big) == 0)
          cp_read |= (e.flag & QV_FF_DATA_READ) != 0;
        if (e.name.size() > copy.size() && e.name.compare(e.name.size() - copy.size(), copy.size(), copy) == 0)
          cp_written |= (e.flag & QV_FF_DATA_WRITTEN) && (e.flag & QV_FF_OPEN_CREATE);
      }
    }
    for (const TrackSocket &sl : socket_slots(pid)) {
      uint32_t type = sock_field(sl, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT);
      if (name == "curl" && type == VX_SOCK_TCP && peer_port(sl) == server.port() &&
          sock_field(sl, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT) == VX_SOCK_CLIENT && sl.sio.bytesRd > 0)
        curl_client = true;
      if (name.rfind("python", 0) == 0) {
        py_tcp |= type == VX_SOCK_TCP && sl.sio.bytesRd > 0;
        py_udp |= type == VX_SOCK_UDP && sl.sio.bytesRd > 0;
      }
    }
  }
  EXPECT_TRUE(cp_read);
  EXPECT_TRUE(cp_written);
  EXPECT_TRUE(curl_client);
  EXPECT_TRUE(py_tcp);
  EXPECT_TRUE(py_udp);
}

// Every wrapped name, and the other names Linux programs reach the same
// calls by, is exported by both libraries.
TEST_F(Wrappers, BothLibrariesExportEveryWrapper) {
  static const char *const k_names[] = {"fork",
                                        "vfork",
                                        "posix_spawn",
                                        "posix_spawnp",
                                        "execve",
                                        "execv",
                                        "execvp",
                                        "execvpe",
                                        "execl",
                                        "execle",
                                        "execlp",
                                        "fexecve",
                                        "execveat",
                                        "unlink",
                                        "unlinkat",
                                        "rename",
                                        "renameat",
                                        "renameat2",
                                        "open",
                                        "open64",
                                        "creat",
                                        "creat64",
                                        "openat",
                                        "openat64",
                                        "__open_2",
                                        "__open64_2",
                                        "__openat_2",
                                        "__openat64_2",
                                        "fopen",
                                        "fopen64",
                                        "fclose",
                                        "close",
                                        "dup",
                                        "dup2",
                                        "dup3",
                                        "closedir",
                                        "close_range",
                                        "closefrom",
                                        "unshare",
                                        "clone",
                                        "read",
                                        "__read_chk",
                                        "write",
                                        "pread",
                                        "pread64",
                                        "pwrite",
                                        "pwrite64",
                                        "readv",
                                        "writev",
                                        "fread",
                                        "fread_unlocked",
                                        "__fread_chk",
                                        "fwrite",
                                        "fwrite_unlocked",
                                        "copy_file_range",
                                        "sendfile",
                                        "sendfile64",
                                        "splice",
                                        "socket",
                                        "bind",
                                        "connect",
                                        "_so_connect",
                                        "listen",
                                        "accept",
                                        "accept4",
                                        "recv",
                                        "__recv_chk",
                                        "send",
                                        "recvfrom",
                                        "__recvfrom_chk",
                                        "sendto",
                                        "sendmsg",
                                        "recvmsg",
                                        "__xnet_sendmsg",
                                        "__xnet_recvmsg",
                                        "zone_enter",
                                        "zone_enter_flags",
                                        "prctl",
                                        "syscall",
                                        "qv_libc_read",
                                        "qv_orig_read",
                                        "qv_stub_read"};
  std::vector<std::string> libs{tavrix_test::lib64_path()};
  if (!tavrix_test::lib32_path().empty()) libs.push_back(tavrix_test::lib32_path());
  for (const std::string &lib : libs) {
    SCOPED_TRACE(lib);
    auto r = tavrix_test::run({"nm", "-D", "--defined-only", lib});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> exported;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) exported.insert(line.substr(line.rfind(' ') + 1));
    for (const char *name : k_names) EXPECT_TRUE(exported.count(name)) << name;
  }
}

// A failing call leaves the system's errno; a successful one that records
// leaves the caller's errno as it was, whether it took the tables or the
// cached path.
TEST_F(Wrappers, ErrnoIsWhatTheSystemLeaves) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    if (bits == 32 && tavrix_test::emulator_lacks("qemu-i386 aborts on connect(-1, NULL, 0)")) continue;
    auto without = run(bits, {probe(bits), "errno", dir_.path()}, false);
    auto with = run(bits, {probe(bits), "errno", dir_.path()}, true);
    ASSERT_EQ(without.status, 0);
    EXPECT_EQ(with.status, 0);
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.err, "");
  }
}

// Every wrapped read and write call counts into the process's file bytes:
// exactly what the program moved, whether its only thread made the calls
// (to the record) or a second one did (to its slot).
TEST_F(Wrappers, FileBytesCountEveryReadAndWriteCall) {
  for (int bits : bit_sizes()) {
    for (std::string variant : {"", "thread"}) {
      SCOPED_TRACE(std::to_string(bits) + " " + variant);
      std::string w = work("io" + std::to_string(bits) + variant);
      std::vector<std::string> argv{probe(bits), "io", w};
      if (!variant.empty()) argv.push_back(variant);
      auto r = run(bits, argv, true);
      ASSERT_EQ(r.status, 0) << r.err;
      long wr = field(r.out, "wr"), rd = field(r.out, "rd");
      ASSERT_GT(wr, 0);
      const Proc *p = probe_record(bits);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->fio_wr, (uint64_t)wr);  // stdout goes out through the stream buffer
      EXPECT_EQ(p->fio_rd, (uint64_t)rd);
    }
  }
}

// Eight threads move megabytes in calls of 1 to 3000 bytes on descriptors
// they never close; whether they were joined or still run when the process
// calls exit(), every byte is in the record.
TEST_F(Wrappers, EveryThreadsBytesAreInTheRecordAtExit) {
  for (int bits : bit_sizes()) {
    for (const char *how : {"joined", "live"}) {
      SCOPED_TRACE(std::to_string(bits) + " " + how);
      auto r = run(bits, {probe(bits), "threads", "2000", how}, true);
      ASSERT_EQ(r.status, 0) << r.err;
      long wr = field(r.out, "wr"), rd = field(r.out, "rd");
      ASSERT_GT(wr, 8 * 2000);
      const Proc *p = probe_record(bits);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->fio_wr, (uint64_t)wr);
      EXPECT_EQ(p->fio_rd, (uint64_t)rd);
    }
  }
}

// A thread writes 100 bytes in ten calls and then stays idle; after a pause
// and a 1-byte write by another thread, the process still running, all 101
// are in shared memory.
TEST_F(Wrappers, AnIdleThreadsBytesAreInSharedMemoryWhileItRuns) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    std::string w = work("idle" + std::to_string(bits));
    tavrix_test::RunResult r;
    std::thread runner([&] { r = run(bits, {probe(bits), "idle", w}, true); });
    bool ready = tavrix_test::wait_until([&] { return tavrix_test::path_exists(w + "/ready"); });
    const Proc *p = ready ? probe_record(bits) : nullptr;
    EXPECT_TRUE(ready);
    EXPECT_NE(p, nullptr);
    if (p) { EXPECT_EQ(p->fio_wr, 101u); }
    EXPECT_TRUE(tavrix_test::write_file(w + "/done", ""));
    runner.join();
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// Eight threads read and write files and send and receive datagrams, then
// idle; the process ends in each way a process ends, none of which runs the
// library's exit steps but exit(). Every byte and datagram is in shared
// memory. With "fork" the counts are those of a forked child of a process
// that had threads (the system library then never marks the child
// single-threaded again), which leaves by _exit.
TEST_F(Wrappers, CountsAreExactHoweverTheProcessEnds) {
  for (int bits : bit_sizes()) {
    for (const char *how : {"exit", "term", "kill", "exec", "fork"}) {
      SCOPED_TRACE(std::to_string(bits) + " " + how);
      auto r = run(bits, {probe(bits), "ends", "3000", how}, true);
      long pid = field(r.out, "pid");
      ASSERT_GT(pid, 0) << r.out << r.err;
      const Proc *p = probe_record(bits, pid);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->fio_wr, (uint64_t)field(r.out, "wr"));
      EXPECT_EQ(p->fio_rd, (uint64_t)field(r.out, "rd"));
      EXPECT_EQ(p->sock_wr, (uint64_t)field(r.out, "swr"));
      EXPECT_EQ(p->sock_rd, (uint64_t)field(r.out, "srd"));
      uint64_t datagrams = std::string(how) == "fork" ? 300 : 8 * 300;
      EXPECT_EQ(p->sends, datagrams);
      EXPECT_EQ(p->recvs, datagrams);
    }
  }
}

// One thread execs while seven others write without pause. Each writer
// adds a call's bytes to a counter in a shared file after the call
// returned, so the counter lags the record by at most the calls in flight
// (one per writer) and never leads it.
TEST_F(Wrappers, ExecWhileOtherThreadsWriteLosesOnlyCallsInFlight) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    std::string file = work("busy" + std::to_string(bits)) + "/written";
    auto r = run(bits, {probe(bits), "execbusy", "20000", file}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    long pid = field(r.out, "pid");
    std::string counters = tavrix_test::read_file(file);
    ASSERT_GE(counters.size(), 16u);
    uint64_t written = 0;
    std::memcpy(&written, counters.data(), sizeof written);
    ASSERT_GT(written, 0u);
    const Proc *p = probe_record(bits, pid);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(p->fio_wr, written);
    EXPECT_LE(p->fio_wr, written + 7 * 3000);
  }
}

// A thread that wrote 100 bytes forks; the child writes 7 bytes and
// exits normally. The child's record holds its own 7 bytes only, the
// parent's its 100.
TEST_F(Wrappers, AForkedChildsRecordHoldsOnlyItsOwnBytes) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    auto r = run(bits, {probe(bits), "forkpend"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    auto recs = proc_records();
    auto parent = recs.find((int)field(r.out, "parent"));
    auto child = recs.find((int)field(r.out, "child"));
    ASSERT_NE(parent, recs.end());
    ASSERT_NE(child, recs.end());
    EXPECT_EQ(parent->second.fio_wr, 100u);
    EXPECT_EQ(child->second.fio_wr, 7u);
  }
}

// A child made by a fork the wrapper never sees (daemon(3) forks inside the
// system library) gets a record of its own at its first recorded call: its
// bytes and files are its own, not lost and not its parent's.
TEST_F(Wrappers, ADaemonChildRecordsItsOwnBytesAndFiles) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    std::string w = std::filesystem::canonical(work("daemon" + std::to_string(bits)));
    auto r = run(bits, {probe(bits), "daemon", w}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string pids;
    ASSERT_TRUE(tavrix_test::wait_until(
        [&] {
          pids = tavrix_test::read_file(w + "/pids");
          return !pids.empty();
        },
        60));
    int parent = (int)field(pids, "parent"), child = (int)field(pids, "child");
    ASSERT_GT(child, 0) << pids;
    // The child has ended once its pid is gone (it is not ours to reap).
    ASSERT_TRUE(tavrix_test::wait_until([&] { return kill(child, 0) != 0; }, 60));
    auto recs = proc_records();
    auto p = recs.find(parent), c = recs.find(child);
    ASSERT_NE(p, recs.end());
    ASSERT_NE(c, recs.end()) << "no record of the daemon child";
    EXPECT_EQ(p->second.fio_wr, 100u);
    EXPECT_GE(c->second.fio_wr, 12u);  // 7 + 5, and its pid line through the stream
    bool found = false;
    for (const FileEntry &e : file_entries(child)) found |= e.name == w + "/daemon.out";
    EXPECT_TRUE(found);
  }
}

// Every exec form and posix_spawn does what it does without the library
// (output, status, errno of a failure), and the 100 bytes a thread wrote
// are counted when the new program starts: the probe leaves without its
// exit steps.
TEST_F(Wrappers, ExecAndSpawnPassThroughAndKeepWhatThreadsCounted) {
  for (int bits : bit_sizes()) {
    for (const char *variant :
         {"execve", "execv", "execvp", "execvpe", "execl", "execle", "execlp", "fexecve", "execveat", "posix_spawn"}) {
      for (const char *target : {"ok", "missing"}) {
        SCOPED_TRACE(std::to_string(bits) + " " + variant + " " + target);
        auto without = run(bits, {probe(bits), "exec", variant, target}, false);
        auto with = run_installed({probe(bits), "exec", variant, target});
        ASSERT_EQ(without.status, 0) << without.err;
        EXPECT_EQ(with.status, without.status);
        EXPECT_EQ(with.out, without.out);
        EXPECT_EQ(with.err, without.err);
        const Proc *p = probe_record(bits);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->fio_wr, 100u);
      }
    }
  }
}

// A run-time disable and a zone entry end recording; what a thread counted
// stays counted (the probe then leaves without its exit steps).
TEST_F(Wrappers, DisableAndZoneEntryKeepWhatThreadsCounted) {
  for (int bits : bit_sizes()) {
    for (const char *variant : {"disable", "zone"}) {
      SCOPED_TRACE(std::to_string(bits) + " " + variant);
      auto r = run(bits, {probe(bits), "exec", variant, "ok"}, true);
      ASSERT_EQ(r.status, 0) << r.err;
      const Proc *p = probe_record(bits);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->fio_wr, 100u);
      EXPECT_EQ(qv_procflags_excluded(p->flags),
                (uint64_t)(std::string(variant) == "zone" ? EXCLUDED_SECCOMP : EXCLUDED_DYNAMIC));
    }
  }
}

// A seccomp filter never makes the library kill or fail a program: where
// the library's calls would be killed or trapped the program runs
// unrecorded, with no record (filter installed before it started) or with
// recording ended as EXCLUDED_SECCOMP (installed by prctl or syscall() in
// the program, before its next recorded call); where they are allowed, or
// fail with an error, it is still recorded.
TEST_F(Wrappers, SeccompFiltersNeverKillTheProgram) {
  enum Rec { NONE, RECORDED, ASIDE };
  static const struct {
    const char *action, *when;
    Rec rec;
  } k_cases[] = {
      {"kill", "before", NONE},          {"trap", "before", NONE},         {"errno", "before", NONE},
      {"unrelated", "before", RECORDED}, {"kill", "after", ASIDE},         {"trap", "after", ASIDE},
      {"errno", "after", RECORDED},      {"unrelated", "after", RECORDED}, {"strict", "after", ASIDE},
  };
  for (int bits : bit_sizes()) {
    if (bits == 32 && tavrix_test::emulator_lacks(tavrix_test::kEmulatorNoSeccomp)) continue;
    for (const auto &c : k_cases) {
      SCOPED_TRACE(std::to_string(bits) + " " + c.action + " " + c.when);
      bool before = std::string(c.when) == "before";
      tavrix_test::RunResult r[2];
      for (int preload = 0; preload < 2; preload++) {
        std::vector<std::string> argv{probe(bits), "seccomp", c.action, c.when};
        if (before) argv.push_back(preload ? lib(bits) : "");
        r[preload] = run(bits, argv, preload && !before);
        EXPECT_EQ(r[preload].status, 0) << r[preload].err;
        EXPECT_NE(r[preload].out.find(" done"), std::string::npos);
      }
      EXPECT_EQ(r[1].err, r[0].err);
      auto recs = proc_records();
      auto p = recs.find((int)field(r[1].out, "pid"));
      if (c.rec == NONE) {
        EXPECT_EQ(p, recs.end());
        continue;
      }
      ASSERT_NE(p, recs.end());
      EXPECT_EQ(qv_procflags_excluded(p->second.flags), (uint64_t)(c.rec == ASIDE ? EXCLUDED_SECCOMP : IS_INCLUDED));
      EXPECT_EQ(p->second.fio_wr, c.rec == ASIDE ? 0u : 100u);
    }
  }
}

// The library keeps its thread data in the static TLS block; opened with
// dlopen into a program whose threads already run, it still loads.
TEST_F(Wrappers, LibraryLoadsWithDlopenIntoAThreadedProgram) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    auto r = run(bits, {probe(bits), "dlopen", lib(bits)}, false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dlopen=ok\n");
  }
}

// A child that shares its parent's memory writes a megabyte; none of it may
// reach the parent's record.
TEST_F(Wrappers, ChildrenSharingTheParentsMemoryNeverCountForIt) {
  const long k_bytes = 1 << 20;
  for (int bits : bit_sizes()) {
    for (const char *mode : {"vfork", "spawn"}) {
      SCOPED_TRACE(std::to_string(bits) + " " + mode);
      auto r = run(bits, {probe(bits), mode, std::to_string(k_bytes)}, true);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(field(r.out, "status"), 0);
      bool parent_found = false;
      for (auto &[pid, p] : proc_records()) {
        if (pid != field(r.out, "parent")) continue;
        parent_found = true;
        // The parent's own two bytes (vfork), nothing of the child's.
        EXPECT_EQ(p.fio_wr, std::string(mode) == "vfork" ? 2u : 0u) << "pid " << pid;
      }
      EXPECT_TRUE(parent_found);
    }
  }
}

// Linux has no zones: zone_enter fails with ENOSYS, zone_enter_flags
// answers 13, and recording has ended before either returns.
TEST_F(Wrappers, ZoneEntryEndsRecording) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    auto r = run(bits, {probe(bits), "zone", "100000"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field(r.out, "zone_enter"), -1);
    EXPECT_EQ(field(r.out, "errno"), ENOSYS);
    EXPECT_EQ(field(r.out, "zone_enter_flags"), 13);
    // This run's record, by its pid: earlier cases leave records of the
    // same program behind.
    auto recs = proc_records();
    auto p = recs.find((int)field(r.out, "pid"));
    ASSERT_NE(p, recs.end());
    EXPECT_EQ(p->second.name, std::filesystem::canonical(probe(bits)).string());
    EXPECT_EQ(qv_procflags_excluded(p->second.flags), (uint64_t)EXCLUDED_SECCOMP);
    EXPECT_LT(p->second.fio_wr, 100000u);
  }
}

// A loopback TCP exchange lands in the socket table as three slots with
// their roles and byte counts; a peek counts nothing, and the duplicate of
// the client socket carries on with the client's addresses.
TEST_F(Wrappers, TcpExchangeIsRecordedPerSocket) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    auto r = run(bits, {probe(bits), "tcp"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    int port = (int)field(r.out, "port");
    int pid = socket_reader_pid(bits);
    ASSERT_GT(pid, 0);
    auto recs = proc_records();
    const Proc &proc = recs.find(pid)->second;
    EXPECT_EQ(proc.sock_rd, 157u);
    EXPECT_EQ(proc.sock_wr, 157u);
    EXPECT_EQ(proc.fio_rd, 0u);
    EXPECT_EQ(proc.fio_wr, 0u);
    int listening = 0, client = 0, accepted = 0, duplicate = 0;
    for (const TrackSocket &s : socket_slots(pid)) {
      if (s.flag & QV_SOCKF_LOCAL) continue;  // the pipes of standard output and error
      EXPECT_EQ(sock_field(s, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT), (uint32_t)VX_SOCK_CLOSED);
      EXPECT_EQ(sock_field(s, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT), (uint32_t)VX_SOCK_TCP);
      uint32_t role = sock_field(s, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT);
      uint32_t method = sock_field(s, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT);
      if (s.flag & QV_SOCKF_LISTEN) {
        listening++;
        EXPECT_EQ(role, (uint32_t)VX_SOCK_SERVER);
        EXPECT_EQ(local_port(s), port);
      } else if (s.sd == 100) {
        duplicate++;
        EXPECT_EQ(peer_port(s), port);
        EXPECT_EQ(s.sio.bytesWr, 7u);
        EXPECT_EQ(role, (uint32_t)VX_SOCK_CLIENT);
      } else if (role == VX_SOCK_CLIENT) {
        client++;
        EXPECT_EQ(method, (uint32_t)VX_SOCK_CONNECT);
        EXPECT_EQ(peer_port(s), port);
        EXPECT_EQ(s.sio.bytesWr, 100u);
        EXPECT_EQ(s.sio.bytesRd, 50u);
      } else {
        accepted++;
        EXPECT_EQ(role, (uint32_t)VX_SOCK_SERVER);
        EXPECT_EQ(method, (uint32_t)VX_SOCK_BIND_ACCEPT);
        EXPECT_EQ(local_port(s), port);
        EXPECT_EQ(s.sio.bytesRd, 107u);
        EXPECT_EQ(s.sio.bytesWr, 50u);
        EXPECT_EQ(s.num_resps, 1u);  // the last request got no answer
      }
    }
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(client, 1);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(duplicate, 1);
  }
}

// Datagrams: the bound receiver is the server, and each socket gets a
// per-peer slot next to its master.
TEST_F(Wrappers, UdpDatagramsAreRecordedWithTheirPeers) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    auto r = run(bits, {probe(bits), "udp"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    int port = (int)field(r.out, "port");
    int pid = socket_reader_pid(bits);
    ASSERT_GT(pid, 0);
    uint64_t rd = 0, wr = 0;
    bool server_with_peer = false;
    for (const TrackSocket &s : socket_slots(pid)) {
      if (s.flag & QV_SOCKF_LOCAL) continue;
      EXPECT_EQ(sock_field(s, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT), (uint32_t)VX_SOCK_UDP);
      EXPECT_EQ(sock_field(s, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT), (uint32_t)VX_SOCK_CLOSED);
      rd += s.sio.bytesRd;
      wr += s.sio.bytesWr;
      if (local_port(s) == port && peer_port(s) != 0 &&
          sock_field(s, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT) == VX_SOCK_SERVER)
        server_with_peer = true;
    }
    EXPECT_EQ(rd, 60u);
    EXPECT_EQ(wr, 60u);
    EXPECT_TRUE(server_with_peer);
  }
}

// Bytes the kernel moves for the program (sendfile to a socket, blocking
// and not, by the file position and by offsets, to a file, and splice
// through a pipe) count exactly as read and write calls on the same
// descriptors would: on the sending socket's slot, and the file and pipe
// sides as file bytes.
TEST_F(Wrappers, KernelCopiesCountOnTheirSocketAndFiles) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    std::string w = work("sendfile" + std::to_string(bits));
    auto r = run(bits, {probe(bits), "sendfile", w}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    long pid = field(r.out, "pid"), sent = field(r.out, "sent");
    ASSERT_GT(sent, 2 * (1048576 + 123)) << r.out;
    EXPECT_EQ(field(r.out, "got"), sent);
    EXPECT_EQ(field(r.out, "eagain"), 1);
    auto recs = proc_records();
    auto it = recs.find((int)pid);
    ASSERT_NE(it, recs.end());
    EXPECT_EQ(it->second.sock_wr, (uint64_t)sent);
    EXPECT_EQ(it->second.sock_rd, (uint64_t)sent);
    EXPECT_EQ(it->second.fio_rd, (uint64_t)field(r.out, "frd"));
    EXPECT_EQ(it->second.fio_wr, (uint64_t)field(r.out, "fwr"));
    int sender = 0;
    for (const TrackSocket &s : socket_slots((int)pid)) {
      if (s.flag & QV_SOCKF_LOCAL) continue;
      if (sock_field(s, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT) == VX_SOCK_BIND_ACCEPT &&
          !(s.flag & QV_SOCKF_LISTEN)) {
        sender++;
        EXPECT_EQ(s.sio.bytesWr, (uint64_t)sent);
        EXPECT_EQ(s.sio.bytesRd, 0u);
      }
    }
    EXPECT_EQ(sender, 1);
    bool copy_written = false;
    for (const FileEntry &e : file_entries((int)pid))
      copy_written |= e.name == w + "/copy.bin" && (e.flag & QV_FF_DATA_WRITTEN);
    EXPECT_TRUE(copy_written);
  }
}

// A name given relative to a directory descriptor is recorded by its
// absolute name; one relative to the working directory as given, and so is
// one whose ".." follows a symbolic link (sym/../after from d1 is
// other/after to the kernel, never d1/after).
TEST_F(Wrappers, NamesRelativeToADescriptorAreCompletedOthersKeptAsGiven) {
  const uint64_t MS = QV_FF_MOVE_SOURCE, MD = QV_FF_MOVE_DEST, DEL = QV_FF_DELETED, W = QV_FF_OPEN_WRITE;
  const struct {
    const char *name;  // below the directory when it begins with '/'
    uint64_t bit;
  } k_want[] = {
      {"rel.txt", W},        {"rel.txt", MS},          {"./renamed.txt", MD},       {"sub", QV_FF_OPEN_READ},
      {"/sub/at.txt", W},    {"/sub/at.txt", MS},      {"sub/../at-moved.txt", MD}, {"/renamed.txt", DEL},
      {"../fopened.txt", W}, {"../at-moved.txt", DEL}, {"fopened.txt", DEL},        {"sym/../after", W},
  };
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    std::string w = std::filesystem::canonical(work("relnames" + std::to_string(bits)));
    auto r = run(bits, {probe(bits), "relnames", w}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    auto entries = file_entries((int)field(r.out, "pid"));
    for (const auto &want : k_want) {
      std::string name = want.name[0] == '/' ? w + want.name : want.name;
      bool found = false;
      for (const FileEntry &e : entries) found |= e.name == name && (e.flag & want.bit);
      EXPECT_TRUE(found) << name << " " << std::hex << want.bit;
    }
    for (const FileEntry &e : entries) EXPECT_NE(e.name, w + "/d1/after") << "a folder the kernel did not use";
  }
}

// The working directory changes without a call the wrappers see: inside
// nftw with FTW_CHDIR, in a thread with a directory of its own, by a raw
// system call, by a renamed ancestor. Names are recorded as given, never
// joined to a directory the call did not use; a name relative to a
// descriptor uses the calling thread's descriptor table.
TEST_F(Wrappers, NamesAfterUnseenChangesOfDirectoryAreNeverWrong) {
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    std::string w = std::filesystem::canonical(work("stalecwd" + std::to_string(bits)));
    auto r = run(bits, {probe(bits), "stalecwd", w}, true);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto entries = file_entries((int)field(r.out, "pid"));
    const std::set<std::string> given = {
        "tree/a/x", "tree/y", "x", "y", "after-nftw.txt", "in-thread.txt", "main.txt", "raw.txt", "after-rename.txt"};
    const std::set<std::string> full = {w + "/tree", w + "/moved", w + "/sub", w + "/other", w + "/other/t.txt"};
    for (const std::string &name : given) {
      bool found = false;
      for (const FileEntry &e : entries) found |= e.name == name;
      EXPECT_TRUE(found) << name;
    }
    bool at_other = false;
    for (const FileEntry &e : entries) {
      at_other |= e.name == w + "/other/t.txt";
      if (e.name.rfind(w, 0) == 0) {
        EXPECT_TRUE(full.count(e.name)) << "a name joined to the wrong directory: " << e.name;
      } else if (e.name[0] != '/') {
        EXPECT_TRUE(given.count(e.name)) << e.name;
      }
    }
    EXPECT_TRUE(at_other) << "the thread's own descriptor";
  }
}

// Files made relative to directory descriptors are recorded under the
// folder each descriptor stands for in the calling thread, however the
// descriptor came to be and whatever happened to its number before. A
// folder moved by another process keeps the name it had when this process
// first used it (docs/hardening.md); one moved by this process, however it
// asked, gets its new name.
TEST_F(Wrappers, NamesRelativeToDirectoryDescriptorsNameTheirFolder) {
  const struct {
    const char *file;
    const char *folder;  // below the run's directory; "" for a name kept as given
  } k_want[] = {
      {"inherited.txt", "inherited"},
      {"nested.txt", "n1/n2/n3"},
      {"before-rename.txt", "old"},
      {"after-rename.txt", "new"},
      {"before-anc.txt", "anc/leaf"},
      {"after-anc.txt", "anc2/leaf"},
      {"before-sys.txt", "far"},
      {"after-sys.txt", "far2"},
      {"before-other.txt", "other"},
      {"after-other.txt", "other"},
      {"via-dup.txt", "dupsrc"},
      {"via-dup2.txt", "dupsrc"},
      {"via-dup2-over.txt", "dupother"},
      {"via-dup3.txt", "dupsrc"},
      {"via-dupfd.txt", "dupsrc"},
      {"via-opath.txt", "opath"},
      {"via-socket.txt", "passed"},
      {"in-first.txt", "first"},
      {"in-second.txt", "second"},
      {"in-da.txt", "da"},
      {"in-db.txt", "db"},
      {"in-ra.txt", "ra"},
      {"in-rb.txt", "rb"},
      {"before-fchdir.txt", "fch"},
      {"cwd-after-fchdir.txt", ""},
      {"at-after-fchdir.txt", "fch"},
      {"own-before.txt", "own-a"},
      {"own-thread.txt", "own-b"},
      {"own-main.txt", "own-a"},
  };
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    if (bits == 32 && tavrix_test::emulator_lacks(tavrix_test::kEmulatorNoExec32)) continue;
    std::string w = std::filesystem::canonical(work("dirfds" + std::to_string(bits)));
    auto r = run(bits, {probe(bits), "dirfds", w, lib(bits)}, false);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto entries = file_entries((int)field(r.out, "pid"));
    ASSERT_FALSE(entries.empty()) << r.out;
    for (const auto &want : k_want) {
      std::string name = want.folder[0] ? w + "/" + want.folder + "/" + want.file : want.file;
      const std::string tail = std::string("/") + want.file;
      bool found = false;
      for (const FileEntry &e : entries) {
        bool same_file = e.name == want.file || (e.name.size() > tail.size() &&
                                                 e.name.compare(e.name.size() - tail.size(), tail.size(), tail) == 0);
        if (!same_file) continue;
        EXPECT_EQ(e.name, name) << "recorded under another folder";
        found |= e.name == name;
      }
      EXPECT_TRUE(found) << name;
    }
    // The folders opened relative to the folder above them.
    for (const char *folder : {"/n1/n2", "/n1/n2/n3"}) {
      bool found = false;
      for (const FileEntry &e : entries) found |= e.name == w + folder;
      EXPECT_TRUE(found) << folder;
    }
  }
}

// A signal handler on an 8 KiB alternate stack calls every wrapper that
// takes a name, with detail lines on: the library adds at most 2 KiB to
// what the C library's calls take there, and still records the names: in
// full when given relative to a directory descriptor, else as given.
TEST_F(Wrappers, NameTakingWrappersFitASmallSignalStack) {
  int ring_id = shmget((key_t)(int32_t)(QV_SHM_KEY_BASE | (uint32_t)(QV_DETAIL_SEG_ID_BASE + VX_DETAIL_ID_EVENT)),
                       QV_DETAIL_SEG_SIZE, IPC_CREAT | 0666);
  ASSERT_GE(ring_id, 0);
  auto *ring = (detailSegType *)shmat(ring_id, nullptr, 0);
  ASSERT_NE(ring, (void *)-1);
  ring_test::init_header(ring);
  ASSERT_NE(qv_tlv_init(1), nullptr);
  ASSERT_TRUE(qv_control_set_enabled(VX_CONTROL_FILE_DETAIL, 1));
  const uint64_t W = QV_FF_OPEN_WRITE, MS = QV_FF_MOVE_SOURCE, MD = QV_FF_MOVE_DEST, DEL = QV_FF_DELETED;
  const struct {
    const char *name;
    uint64_t bit;
    bool at_descriptor;  // given relative to a directory descriptor
  } k_want[] = {
      {"open64", W, false},     {"creat", W, false},    {"creat64", W, false},    {"fopen", W, false},
      {"fopen64", W, false},    {"open", MS, false},    {"renamed", MD, false},   {"openat", MS, true},
      {"renamedat", MD, true},  {"openat64", MS, true}, {"renamedat2", MD, true}, {"renamed", DEL, false},
      {"renamedat", DEL, true},
  };
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    std::string bare_dir = std::filesystem::canonical(work("alt-bare" + std::to_string(bits)));
    std::string lib_dir = std::filesystem::canonical(work("alt-lib" + std::to_string(bits)));
    auto bare = run(bits, {probe(bits), "altstack", bare_dir, "alt-"}, false);
    auto with = run(bits, {probe(bits), "altstack", lib_dir, "alt-"}, true);
    ASSERT_EQ(bare.status, 0) << bare.err;
    ASSERT_EQ(with.status, 0) << with.err;
    for (const char *call :
         {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2", "creat",
          "creat64", "fopen", "fopen64", "rename", "renameat", "renameat2", "unlink", "unlinkat", "chdir"}) {
      long bare_used = field(bare.out, call), with_used = field(with.out, call);
      ASSERT_GE(bare_used, 0) << call << "\n" << bare.out;
      ASSERT_GE(with_used, 0) << call << "\n" << with.out;
      EXPECT_LE(with_used - bare_used, 2048)
          << call << ": " << bare_used << " bytes without the library, " << with_used << " with it";
    }
    auto entries = file_entries((int)field(with.out, "pid"));
    for (const auto &want : k_want) {
      bool found = false;
      std::string name = (want.at_descriptor ? lib_dir + "/" : "") + "alt-" + want.name;
      for (const FileEntry &e : entries) found |= e.name == name && (e.flag & want.bit);
      EXPECT_TRUE(found) << name << " " << std::hex << want.bit;
    }
    bool line = false;
    for (const ring_test::Record &r : ring_test::drain(ring, VX_DETAIL_ID_EVENT))
      line |= r.payload.find(lib_dir + "/alt-renamedat2") != std::string::npos;
    EXPECT_TRUE(line) << "the rename's detail line";
  }
  shmdt(ring);
}

// Open flags and fopen modes as the file-name entries show them.
TEST_F(Wrappers, OpenFlagsAndModesReachTheFileEntries) {
  const uint64_t R = QV_FF_OPEN_READ, W = QV_FF_OPEN_WRITE, C = QV_FF_OPEN_CREATE, T = QV_FF_OPEN_TRUNCATE,
                 A = QV_FF_OPEN_APPEND, X = QV_FF_OPEN_EXCLUSIVE, E = QV_FF_OPEN_CLOEXEC;
  const std::map<std::string, uint64_t> want = {
      {"rdonly", R},         {"wronly|creat|trunc", R | W | C | T},
      {"noctty", R},         {"rdwr|append", R | W | A},
      {"a+", R | W | C | A}, {"re", R | E},
      {"wx", W | C | T | X},
  };
  const uint64_t open_bits = R | W | C | T | A | X | E;
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    std::string w = work("flags" + std::to_string(bits));
    auto r = run(bits, {probe(bits), "flags", w}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    int pid = find_probe(bits).first;
    ASSERT_GT(pid, 0);
    auto entries = file_entries(pid);
    for (auto &[name, flags] : want) {
      SCOPED_TRACE(name);
      long fd = field(r.out, name + " fd");
      ASSERT_GE(fd, 0) << r.out;
      bool found = false;
      for (const FileEntry &e : entries) {
        if (e.fd32 != (uint32_t)fd || e.name != w + "/f") continue;
        found = true;
        EXPECT_EQ(e.flag & open_bits, flags);
      }
      EXPECT_TRUE(found);
    }
  }
}

// close_range and closefrom end the entries and socket slots of what they
// close, as close() does, whichever way they are called; a close-on-exec
// mark closes nothing.
TEST_F(Wrappers, CloseRangeAndClosefromEndWhatTheyClose) {
  const std::map<std::string, bool> want_open = {{"kept", true},    {"range", false}, {"syscall", false},
                                                 {"cloexec", true}, {"from1", false}, {"from2", false}};
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    std::string w = work("closerange" + std::to_string(bits));
    auto r = run(bits, {probe(bits), "closerange", w}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    long pid = field(r.out, "pid"), udp = field(r.out, "udp fd");
    ASSERT_GT(pid, 0) << r.out;
    auto entries = file_entries((int)pid);
    for (auto &[name, open] : want_open) {
      SCOPED_TRACE(name);
      int found = 0;
      for (const FileEntry &e : entries) {
        if (e.name != w + "/" + name) continue;
        found++;
        EXPECT_EQ(!(e.flag & QV_FF_CLOSED), open);
      }
      EXPECT_EQ(found, 1);
    }
    int slots = 0;
    for (const TrackSocket &s : socket_slots((int)pid)) {
      if (s.sd != (int32_t)udp) continue;
      slots++;
      EXPECT_NE(sock_field(s, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT), (uint32_t)VX_SOCK_OPEN);
    }
    EXPECT_GE(slots, 1) << r.out;
  }
}

// One thread closes a descriptor while another opens a new file that gets
// the same number at once: the close must end the old file's entry, never
// the new one's, and the new file must have its own open entry. The window
// is short, so many rounds, in several processes (each process's tables have
// room for some hundreds of entries until a daemon frees them).
TEST_F(Wrappers, CloseRacingAnOpenOfTheSameNumberEndsOnlyTheOldEntry) {
  constexpr int kRuns = 6, kRounds = 400;
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    for (int run_no = 0; run_no < kRuns; run_no++) {
      std::string w = work("reuse" + std::to_string(bits) + "_" + std::to_string(run_no));
      auto r = run(bits, {probe(bits), "reuse", w, std::to_string(kRounds)}, true);
      ASSERT_EQ(r.status, 0) << r.err;
      long pid = field(r.out, "pid");
      ASSERT_GT(pid, 0) << r.out;
      std::map<std::string, int> open_new;
      int old_open = 0;
      for (const FileEntry &e : file_entries((int)pid)) {
        bool closed = e.flag & QV_FF_CLOSED;
        if (e.name == w + "/a") old_open += !closed;
        if (e.name.rfind(w + "/b", 0) == 0 && !closed) open_new[e.name]++;
      }
      EXPECT_EQ(old_open, 0);
      EXPECT_EQ(open_new.size(), (size_t)kRounds);
      for (auto &[name, n] : open_new) EXPECT_EQ(n, 1) << name;
    }
  }
}

// The same race with sockets: each round's new socket keeps an open slot.
TEST_F(Wrappers, CloseRacingANewSocketOfTheSameNumberEndsOnlyTheOldSlot) {
  constexpr int kRuns = 4, kRounds = 200;
  for (int bits : bit_sizes()) {
    SCOPED_TRACE(bits);
    for (int run_no = 0; run_no < kRuns; run_no++) {
      std::string w = work("sockreuse" + std::to_string(bits) + "_" + std::to_string(run_no));
      auto r = run(bits, {probe(bits), "reuse", w, std::to_string(kRounds), "sock"}, true);
      ASSERT_EQ(r.status, 0) << r.err;
      long pid = field(r.out, "pid");
      ASSERT_GT(pid, 0) << r.out;
      // The standard descriptors may be sockets too: only the rounds' count.
      std::set<int32_t> round_fds;
      std::istringstream fds(r.out.substr(r.out.find("fds=") + 4));
      for (int32_t fd; fds >> fd;) round_fds.insert(fd);
      ASSERT_EQ(round_fds.size(), (size_t)kRounds) << r.out;
      std::map<int32_t, int> open_slots;
      for (const TrackSocket &s : socket_slots((int)pid))
        if (round_fds.count(s.sd) && sock_field(s, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT) == VX_SOCK_OPEN)
          open_slots[s.sd]++;
      EXPECT_EQ(open_slots.size(), (size_t)kRounds);
      for (auto &[sd, n] : open_slots) EXPECT_EQ(n, 1) << sd;
    }
  }
}

}  // namespace
