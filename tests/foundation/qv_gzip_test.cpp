/*
 * Tests qv_zlib_compress, which replaces a file with a gzip copy beside it, and
 * qv_gzip_stream_open, which gives a FILE stream that compresses into a file. Round trips are
 * checked by running the gzip tool on the result. Failures from a missing source, a blocked
 * output, a file size limit or a nearly full tmpfs must keep the source unchanged and leave no .gz
 * behind. The helpers make data that does or does not compress and capture log text, and each
 * full-disk case reports back through the return value of its lambda.
 */
#include "qv_gzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "full_disk.h"
#include "qv_log.h"
#include "test_support.h"

using tavrix_test::path_exists;
using tavrix_test::read_file;
using tavrix_test::run;
using tavrix_test::TempDir;
using tavrix_test::write_file;

namespace {

// Bytes that do not compress, so that sizes on disk are predictable.
std::string noise(size_t n) {
  // Equal lengths give equal bytes, and the seed mixes in n so that different lengths give
  // different bytes.
  std::string s(n, '\0');
  unsigned long long x = 0x9e3779b97f4a7c15ull + n;
  for (size_t i = 0; i < n; i++) {
    // A 64-bit linear congruential step that wraps modulo 2^64 in unsigned arithmetic; the top
    // byte of each state becomes one output byte.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

// Repeats one fixed line and cuts the result to exactly n bytes, which gives data that compresses
// well.
std::string text(size_t n) {
  std::string s;
  while (s.size() < n) s += "pid=4711 name=java state=running bytes=123456\n";
  return s.substr(0, n);
}

// While alive, appends each logged text and a newline to lines; the destructor sets the sink back
// to none.
struct LogCapture {
  LogCapture() {
    qv_log_set_test_sink([this](int, const std::string &t) { lines += t + "\n"; });
  }
  ~LogCapture() { qv_log_set_test_sink(nullptr); }
  std::string lines;
};

TEST(ZlibCompress, ReplacesFileByGzipThatDecompressesToTheSameBytes) {
  TempDir tmp;
  // The umask can only be read by setting it, so it is set to 0 and at once put back; the .gz must
  // then have mode 0660 minus these bits, for example 0640 under umask 022.
  mode_t mask = umask(0);
  umask(mask);
  const std::string cases[] = {"", "x", text(1024), text(3000), text(5 * 1024 + 1), noise(300000), text(1 << 20)};
  for (int level : {-1, 1, 9}) {
    for (const std::string &content : cases) {
      SCOPED_TRACE(level);
      // Each file is named by its content size, so every case writes to a file of its own.
      std::string path = tmp / std::string("f").append(std::to_string(content.size()));
      ASSERT_TRUE(write_file(path, content));
      ASSERT_TRUE(qv_zlib_compress(path.c_str(), level)) << content.size();
      EXPECT_FALSE(path_exists(path));
      struct stat st;
      ASSERT_EQ(stat((path + ".gz").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0660 & ~mask);
      // gzip -t checks the integrity of the archive, and -dc writes the decompressed bytes to
      // standard output so they can be compared.
      auto test = run({"gzip", "-t", path + ".gz"});
      EXPECT_EQ(test.status, 0) << test.err;
      auto plain = run({"gzip", "-dc", path + ".gz"});
      EXPECT_EQ(plain.status, 0);
      EXPECT_TRUE(plain.out == content) << content.size() << " bytes came back as " << plain.out.size();
    }
  }
}

// An absent source fails when it is opened for reading. A directory at the .gz name blocks the
// open for writing, and it must be left in place. A directory given as the source opens but fails
// on read. In every case the source stays as it was.
TEST(ZlibCompress, FailureKeepsSourceAndLeavesNoGzip) {
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp / "blocked", "data"));
  ASSERT_EQ(mkdir((tmp / "blocked.gz").c_str(), 0755), 0);  // the output cannot be created
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);         // opens, but every read fails
  struct {
    const char *name;
    const char *log;
    bool gz_exists_after;  // something that was there before and is not ours
  } cases[] = {
      {"absent", "for reading", false},
      {"blocked", "for writing", true},
      {"dir", "read failed", false},
  };
  for (const auto &c : cases) {
    std::string path = tmp / c.name;
    // The state of the source before the call, for comparison after it.
    bool existed = path_exists(path);
    std::string before = read_file(path);
    LogCapture log;
    EXPECT_FALSE(qv_zlib_compress(path.c_str())) << c.name;
    EXPECT_NE(log.lines.find(c.log), std::string::npos) << c.name << ": " << log.lines;
    EXPECT_EQ(path_exists(path), existed) << c.name;
    EXPECT_EQ(read_file(path), before) << c.name;
    EXPECT_EQ(path_exists(path + ".gz"), c.gz_exists_after) << c.name;
  }
}

// A full disk, by a file size limit: the failure shows in a write during the
// copy or only when gzclose writes out the rest.
TEST(ZlibCompress, FullDiskKeepsSource) {
  TempDir tmp;
  // 300000 bytes that do not compress pass an 8192-byte limit while the data is still being
  // copied; 3000 bytes stay buffered, so limits of 100 and 0 bytes only fail at the close.
  struct {
    size_t size;
    rlim_t limit;
    const char *log;
  } cases[] = {
      {300000, 8192, "write failed"},
      {3000, 100, "close failed"},
      {3000, 0, "close failed"},
  };
  for (const auto &c : cases) {
    std::string path = tmp / std::string("f").append(std::to_string(c.size));
    std::string content = noise(c.size);
    ASSERT_TRUE(write_file(path, content));
    // The lambda returns 0 for a failure with the expected log message, 1 if compression succeeded
    // and 2 if the message was missing.
    int rc = full_disk::with_file_size_limit(c.limit, [&] {
      LogCapture log;
      if (qv_zlib_compress(path.c_str())) return 1;
      return log.lines.find(c.log) != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(rc, 0) << c.size << " bytes, limit " << c.limit;
    // Whatever point the failure came at, the source keeps its bytes and no partial .gz is left.
    EXPECT_TRUE(read_file(path) == content) << c.size;
    EXPECT_FALSE(path_exists(path + ".gz")) << c.size;
  }
}

TEST(ZlibCompress, FullTmpfsKeepsSource) {
  TempDir tmp;
  std::string mnt = tmp / "small";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // A 64 KiB tmpfs holds the 48 KiB source, but the compressed copy of noise is about as large and
  // cannot fit beside it.
  int rc = full_disk::with_small_tmpfs(mnt, 64 * 1024, [&] {
    std::string path = mnt + "/data";
    std::string content = noise(48 * 1024);
    // If even the source does not fit, the case proves nothing and is skipped.
    if (!write_file(path, content)) return full_disk::kSkipped;
    if (qv_zlib_compress(path.c_str())) return 1;
    if (read_file(path) != content) return 2;
    if (path_exists(path + ".gz")) return 3;
    return 0;
  });
  if (rc == full_disk::kSkipped) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(rc, 0);
}

}  // namespace

// What goes through a compressing stream comes out of its file byte for
// byte, however it was cut into writes; a file system that fills up fails
// the stream by its close at the latest, and a file that cannot be made
// gives no stream.
TEST(GzipStream, WritesComeBackWholeAndAFullDiskFailsTheClose) {
  // Empty content writes nothing, so fclose alone must produce an archive that gzip reads as
  // empty; pieces of 7 and 70000 bytes cut the data at many points and at few.
  TempDir tmp;
  struct Case {
    const char *what;
    std::string content;
    size_t piece;  // bytes per write
  } cases[] = {
      {"nothing", "", 1},
      {"text in small writes", text(100000), 7},
      {"noise in large writes", noise(300000), 70000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (int level : {-1, 1}) {
      std::string path = tmp / "s.gz";
      FILE *f = qv_gzip_stream_open(path.c_str(), level);
      ASSERT_NE(f, nullptr);
      // The last piece is shortened to what is left: 100000 bytes in 7-byte pieces end with a
      // 5-byte write.
      for (size_t at = 0; at < c.content.size(); at += c.piece)
        ASSERT_EQ(fwrite(c.content.data() + at, 1, std::min(c.piece, c.content.size() - at), f),
                  std::min(c.piece, c.content.size() - at));
      ASSERT_EQ(fclose(f), 0);
      auto plain = run({"gzip", "-dc", path});
      EXPECT_EQ(plain.status, 0);
      EXPECT_TRUE(plain.out == c.content) << plain.out.size();
    }
  }
  LogCapture log;
  // The parent directory does not exist, so no stream is returned and the failure is logged.
  EXPECT_EQ(qv_gzip_stream_open((tmp / "missing/s.gz").c_str()), nullptr);
  EXPECT_NE(log.lines.find("Unable to open"), std::string::npos);

  std::string mnt = tmp / "small";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // 256 KiB of noise cannot fit in 64 KiB, so the lambda returns 2 only if both the write and the
  // close report success.
  int rc = full_disk::with_small_tmpfs(mnt, 64 * 1024, [&] {
    FILE *f = qv_gzip_stream_open((mnt + "/s.gz").c_str(), 1);
    if (!f) return 1;
    std::string content = noise(256 * 1024);
    bool written = fwrite(content.data(), 1, content.size(), f) == content.size();
    bool closed = fclose(f) == 0;
    return written && closed ? 2 : 0;
  });
  if (rc == full_disk::kSkipped) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(rc, 0);
}
