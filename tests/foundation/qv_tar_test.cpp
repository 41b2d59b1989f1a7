/*
 * Packs test trees with qv_tar_create and checks the archive in four ways: with Python's tarfile
 * module, with GNU tar, by walking the raw 512-byte records, and through the mtar reading
 * functions. build creates a tree from a list of Entry, and pattern gives each file its own bytes.
 * expected_listing, python_listing and gnu_listing all print the same "name kind mode size same"
 * lines, so each reader's view is compared as one string. LogCapture collects log text so a test
 * can check the reason given for a refusal. changing_read, installed with qv_tar_set_test_read and
 * driven by the global g_change, alters a file while it is being packed; the hook is cleared after
 * each create.
 */
#include "qv_tar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "full_disk.h"
#include "qv_log.h"
#include "test_support.h"

using tavrix_test::read_file;
using tavrix_test::run;
using tavrix_test::TempDir;
using tavrix_test::write_file;

namespace {

// One entry of a tree to pack: 'd' directory, 'f' file, 'l' symbolic link.
struct Entry {
  // Relative to the temporary root, so "diag/a.txt" also names the member inside the archive.
  std::string path;  // relative to the directory that holds the packed tree
  char kind;
  // Content length for 'f' entries; it is 0 for directories and links, which is also what the
  // listings report for directories.
  size_t size;
  // Applied only after the whole tree exists; links keep whatever mode the system gives them.
  int mode;
  const char *target;  // of a link
};

// "diag/" plus 60 characters is 65 bytes, and kLongSub is 65 + 1 + 60 = 126 bytes. That is longer
// than the 100-byte name field of a tar header, so RecordLayout expects a ././@LongLink record.
const std::string kLongDir = "diag/" + std::string(60, 'x');
const std::string kLongSub = kLongDir + "/" + std::string(60, 'y');

// In archive order: each directory before its entries, entries by name.
const std::vector<Entry> kTree = {
    {"diag", 'd', 0, 0755, nullptr},
    {"diag/a.txt", 'f', 3000, 0644, nullptr},
    {"diag/dirlink", 'l', 0, 0, "sub"},
    {"diag/empty", 'f', 0, 0600, nullptr},
    {"diag/link", 'l', 0, 0, "a.txt"},
    {"diag/r512", 'f', 512, 0640, nullptr},
    {"diag/r513", 'f', 513, 0755, nullptr},
    {"diag/sub", 'd', 0, 0700, nullptr},
    {"diag/sub/b.txt", 'f', 10, 0644, nullptr},
    {"diag/sub/deeper", 'd', 0, 0750, nullptr},
    {"diag/sub/deeper/c", 'f', 1, 0444, nullptr},
    {kLongDir, 'd', 0, 0755, nullptr},
    {kLongSub, 'd', 0, 0755, nullptr},
    {kLongSub + "/long.txt", 'f', 100, 0600, nullptr},
};

// Bytes that differ per file and cover 0x00 and 0xff.
std::string pattern(size_t n, const std::string &seed) {
  // Byte i is (7i + h) mod 256. Because 7 is odd, every 256 consecutive bytes cover all values,
  // including 0x00 and 0xff, and the seed shifts the start per file. For example, an empty seed
  // leaves h = 5381, whose low byte is 5, giving the bytes 5, 12, 19 and so on.
  std::string s(n, '\0');
  unsigned h = 5381;
  for (char c : seed) h = h * 33 + static_cast<unsigned char>(c);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + h) & 0xff);
  return s;
}

// Every directory is created as 0700 and every file is written first; modes are set in a second
// pass, so a restrictive mode on a directory cannot stop its entries from being created.
void build(const std::string &root, const std::vector<Entry> &tree) {
  for (const Entry &e : tree) {
    std::string p = root + "/" + e.path;
    // mkdir and symlink report success as 0, while write_file returns a bool; this line turns all
    // three into one flag.
    bool made = e.kind == 'd'   ? mkdir(p.c_str(), 0700) == 0
                : e.kind == 'f' ? write_file(p, pattern(e.size, e.path))
                                : symlink(e.target, p.c_str()) == 0;
    ASSERT_TRUE(made) << p;
  }
  // Links are skipped because chmod follows a link and would change the mode of its target
  // instead.
  for (const Entry &e : tree)
    if (e.kind != 'l') { ASSERT_EQ(chmod((root + "/" + e.path).c_str(), e.mode), 0); }
}

// "name kind mode size" per member, as both readers must report them; file
// lines end with whether the content equals the source.
std::string expected_listing(const std::vector<Entry> &tree, const std::string &left_out = "") {
  std::ostringstream out;
  char line[400];
  for (const Entry &e : tree) {
    if (e.kind == 'l' || e.path == left_out) continue;
    snprintf(line, sizeof line, "%s %c %04o %zu %s\n", e.path.c_str(), e.kind, e.mode, e.size,
             e.kind == 'f' ? "same" : "-");
    out << line;
  }
  return out.str();
}

std::string python_listing(const std::string &archive, const std::string &src) {
  static const char *script = R"(
import os, sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    for m in t:
        kind = 'd' if m.isdir() else 'f' if m.isreg() else '?'
        same = '-'
        if m.isreg():
            with open(os.path.join(sys.argv[2], m.name), 'rb') as f:
                same = 'same' if f.read() == t.extractfile(m).read() else 'differs'
        print('%s %s %04o %d %s' % (m.name, kind, m.mode, m.size, same))
)";
  // The script opens each regular member's source under src and prints "same" only when the
  // archive bytes equal it. Directory sizes come out as 0, matching expected_listing.
  auto r = run({"python3", "-c", script, archive, src});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// GNU tar lists the names; its extraction gives types, modes, sizes, bytes.
std::string gnu_listing(const std::string &archive, const std::string &src, const std::string &out_dir) {
  auto names = run({"tar", "-tf", archive});
  EXPECT_EQ(names.status, 0) << names.err;
  // The mkdir result is ignored, because tar reports a failure to extract on the next line anyway.
  mkdir(out_dir.c_str(), 0700);
  // -p keeps the stored modes, so the lstat below sees what the archive holds rather than modes
  // cut by the umask.
  auto x = run({"tar", "-xpf", archive, "-C", out_dir});
  EXPECT_EQ(x.status, 0) << x.err;
  std::istringstream in(names.out);
  std::ostringstream out;
  std::string name;
  char line[400];
  while (std::getline(in, name)) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    struct stat st;
    std::string p = out_dir + "/" + name;
    if (lstat(p.c_str(), &st) != 0) {
      out << name << " missing\n";
      continue;
    }
    char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : '?';
    // Directories are reported with size 0 because that is what tarfile and expected_listing
    // print, whatever st_size the file system gives.
    size_t size = kind == 'd' ? 0 : static_cast<size_t>(st.st_size);
    const char *same = kind != 'f' ? "-" : read_file(p) == read_file(src + "/" + name) ? "same" : "differs";
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, the same bits
    // that %04o prints for the other readers.
    snprintf(line, sizeof line, "%s %c %04o %zu %s\n", name.c_str(), kind, st.st_mode & 07777, size, same);
    out << line;
  }
  return out.str();
}

// Each instance replaces the current log sink and clears it on destruction. The sink refers to
// this object, so it must not outlive the object.
class LogCapture {
 public:
  LogCapture() {
    qv_log_set_test_sink([this](int, const std::string &t) { lines_ += t + "\n"; });
  }
  ~LogCapture() { qv_log_set_test_sink(nullptr); }
  const std::string &text() const { return lines_; }

 private:
  std::string lines_;
};

// Each test gets a fresh temporary root holding kTree. dir() is the directory handed to
// qv_tar_create, and the archive is created next to it as diag.tar.
class TarTree : public ::testing::Test {
 protected:
  void SetUp() override { build(tmp_.path(), kTree); }
  std::string dir() const { return tmp_ / "diag"; }
  TempDir tmp_;
};

TEST_F(TarTree, GnuTarAndPythonReadTheSameMembers) {
  LogCapture log;
  const char *archive = qv_tar_create(dir().c_str());
  ASSERT_NE(archive, nullptr) << log.text();
  EXPECT_EQ(std::string(archive), dir() + ".tar");
  std::string want = expected_listing(kTree);
  EXPECT_EQ(python_listing(archive, tmp_.path()), want);
  EXPECT_EQ(gnu_listing(archive, tmp_.path(), tmp_ / "gnu"), want);
  // The links were neither stored nor followed.
  EXPECT_EQ(log.text().find("unable"), std::string::npos) << log.text();
}

// Walks the records: every header has the checksum form "%06o\0 ", no
// magic, and data padded to whole records; the archive ends with two zero
// records.
TEST_F(TarTree, RecordLayout) {
  // Even with a trailing slash, the members must still be named "diag/…", as the cases below
  // require.
  const char *archive = qv_tar_create((dir() + "/").c_str());
  ASSERT_NE(archive, nullptr);
  std::string tar = read_file(archive);
  ASSERT_EQ(tar.size() % 512, 0u);
  ASSERT_GE(tar.size(), 1024u);
  std::vector<std::pair<std::string, size_t>> records;  // name, data records
  size_t off = 0;
  while (off + 512 <= tar.size() && tar[off] != '\0') {
    const unsigned char *h = reinterpret_cast<const unsigned char *>(tar.data() + off);
    // The checksum sums every header byte but treats the 8-byte checksum field at 148 as spaces,
    // which is 8 × 32 = 256.
    unsigned sum = 256;
    for (int i = 0; i < 512; i++)
      if (i < 148 || i >= 156) sum += h[i];
    char want[9];
    snprintf(want, sizeof want, "%06o", sum);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h) + 148, 8), std::string(want, 6) + '\0' + ' ');
    // Bytes from 257 on must be zero: no ustar magic, version, owner names or prefix are written.
    for (int i = 257; i < 512; i++) ASSERT_EQ(h[i], 0) << "byte " << i << " of header at " << off;
    size_t size = strtoul(std::string(reinterpret_cast<const char *>(h) + 124, 12).c_str(), nullptr, 8);
    // The size field is 12 octal bytes at offset 124. For example, a.txt holds 3000 bytes, and
    // (3000 + 511) / 512 = 6 data records; r513 needs 2 and r512 needs 1.
    size_t data_records = (size + 511) / 512;
    for (size_t i = size; i < data_records * 512; i++) ASSERT_EQ(h[512 + i], 0) << "padding at " << off;
    records.emplace_back(reinterpret_cast<const char *>(h), data_records);
    off += 512 * (1 + data_records);
  }
  // Exactly two zero records follow the last member, and nothing comes after them.
  EXPECT_EQ(tar.size(), off + 1024);
  EXPECT_EQ(tar.substr(off), std::string(1024, '\0'));
  struct {
    const char *name;
    size_t data_records;
  } cases[] = {{"diag", 0},      {"diag/empty", 0}, {"diag/r512", 1},
               {"diag/r513", 2}, {"diag/a.txt", 6}, {"././@LongLink", 1}};
  for (const auto &c : cases) {
    bool found = false;
    for (const auto &r : records)
      if (r.first == c.name) {
        found = true;
        EXPECT_EQ(r.second, c.data_records) << c.name;
      }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(TarTree, MembersReadBackWithTheReadingSide) {
  const char *archive = qv_tar_create(dir().c_str());
  ASSERT_NE(archive, nullptr);
  mtar_t tar;
  ASSERT_EQ(mtar_open(&tar, archive, "r"), MTAR_SUCCESS);
  for (const char *name : {"diag/r513", "diag/empty", "diag/sub/deeper/c", "diag/a.txt"}) {
    mtar_header_t h;
    // mtar_find leaves the reader at the member's data, so the mtar_read_data calls below read
    // that member.
    ASSERT_EQ(mtar_find(&tar, name, &h), MTAR_SUCCESS) << name;
    std::string want = pattern(h.size, name);
    // The header size must equal the source file size, and the bytes must equal what pattern
    // produced for that same path.
    EXPECT_EQ(h.size, read_file(tmp_ / name).size()) << name;
    std::string got(h.size, '\0');
    if (h.size > 0) {
      // In two parts, to cover continued reads.
      unsigned first = h.size / 2;
      ASSERT_EQ(mtar_read_data(&tar, got.data(), first), MTAR_SUCCESS);
      ASSERT_EQ(mtar_read_data(&tar, got.data() + first, h.size - first), MTAR_SUCCESS);
    }
    EXPECT_EQ(got, want) << name;
    EXPECT_EQ(h.type, static_cast<unsigned>(MTAR_TYPE_FILE));
  }
  mtar_header_t h;
  EXPECT_EQ(mtar_find(&tar, "diag/sub", &h), MTAR_SUCCESS);
  EXPECT_EQ(h.type, static_cast<unsigned>(MTAR_TYPE_DIR));
  EXPECT_EQ(h.mode, 0700u);
  // Symbolic links are not stored, so they cannot be found.
  EXPECT_EQ(mtar_find(&tar, "diag/link", nullptr), MTAR_NOT_FOUND);
  EXPECT_EQ(mtar_close(&tar), MTAR_SUCCESS);

  // A damaged header is detected, not read as a member.
  std::string bytes = read_file(archive);
  // Flipping one bit of the first name byte changes the byte sum, so the stored checksum no longer
  // matches.
  bytes[0] ^= 1;
  std::string damaged = tmp_ / "damaged.tar";
  ASSERT_TRUE(write_file(damaged, bytes));
  EXPECT_EQ(mtar_open(&tar, damaged.c_str(), "r"), MTAR_BAD_CHECKSUM);
  ASSERT_TRUE(write_file(damaged, std::string(1024, '\0')));
  // An archive that is only zero records has no first member to open.
  EXPECT_EQ(mtar_open(&tar, damaged.c_str(), "r"), MTAR_NULL_RECORD);
  EXPECT_EQ(mtar_open(&tar, (tmp_ / "absent.tar").c_str(), "r"), MTAR_OPEN_FAILED);
}

TEST(TarErrors, Texts) {
  struct {
    int err;
    const char *text;
  } cases[] = {{MTAR_SUCCESS, "success"},
               {MTAR_FAILURE, "failure"},
               {MTAR_OPEN_FAILED, "could not open"},
               {MTAR_READ_FAILED, "could not read"},
               {MTAR_WRITE_FAILED, "could not write"},
               {MTAR_SEEK_FAILED, "could not seek"},
               {MTAR_BAD_CHECKSUM, "bad checksum"},
               {MTAR_NULL_RECORD, "null record"},
               {MTAR_NOT_FOUND, "file not found"},
               {-9, "unknown error"},
               {1, "unknown error"}};
  // Any code outside the known set, positive or negative, maps to "unknown error".
  for (const auto &c : cases) EXPECT_STREQ(mtar_strerror(c.err), c.text) << c.err;
}

TEST(TarCreate, RefusesWhatCannotBePacked) {
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp / "plain", "x"));
  ASSERT_EQ(mkdir((tmp / "occupied").c_str(), 0755), 0);
  // A directory already sits where the archive file would go, so creating the archive fails.
  ASSERT_EQ(mkdir((tmp / "occupied.tar").c_str(), 0755), 0);  // the archive cannot be created
  ASSERT_EQ(symlink("occupied", (tmp / "link").c_str()), 0);
  // Each component stays short enough for mkdir; the full path is 200 + 1 + 100 bytes beyond the
  // temporary root.
  std::string too_long = tmp / std::string(200, 'l');
  ASSERT_EQ(mkdir(too_long.c_str(), 0755), 0);
  too_long.append("/").append(100, 'm');
  ASSERT_EQ(mkdir(too_long.c_str(), 0755), 0);
  struct {
    std::string dir;
    const char *log;
  } cases[] = {
      {tmp / "absent", "unable to stat"}, {tmp / "plain", "not a directory"},     {tmp / "link", "not a directory"},
      {too_long, "path too long"},        {tmp / "occupied", "unable to create"}, {"", "unable to stat"},
  };
  for (const auto &c : cases) {
    LogCapture log;
    EXPECT_EQ(qv_tar_create(c.dir.c_str()), nullptr) << c.dir;
    EXPECT_NE(log.text().find(c.log), std::string::npos) << c.dir << ": " << log.text();
    // For "occupied" the .tar path exists from setup, and for "" the check would name ".tar" in
    // the working directory, so both are skipped.
    if (!c.dir.empty() && c.dir != tmp / "occupied") {
      EXPECT_FALSE(tavrix_test::path_exists(c.dir + ".tar")) << c.dir;
    }
  }
}

// A file that changes while it is packed, through the read seam: the target
// grows or shrinks after its header, or a read fails.
enum class Change { Grow, Shrink, ReadError };
// A plain function pointer carries no context, so the hook reads its instructions from this
// global. ino picks out the target file, and calls counts only reads of that file.
struct ChangeState {
  Change change;
  ino_t ino;
  std::string path;
  int calls;
} g_change;

ssize_t changing_read(int fd, void *buf, size_t count) {
  struct stat st;
  // Reads of every other file pass straight through.
  if (fstat(fd, &st) != 0 || st.st_ino != g_change.ino) return read(fd, buf, count);
  // The change happens on the first read of the target, after its header is written. Grow appends
  // 5000 bytes, and Shrink cuts the file to 100 bytes before any data is read.
  if (++g_change.calls == 1) {
    if (g_change.change == Change::Grow) {
      std::ofstream(g_change.path, std::ios::app | std::ios::binary) << std::string(5000, 'G');
    } else if (g_change.change == Change::Shrink) {
      if (truncate(g_change.path.c_str(), 100) != 0) return -1;
    }
  }
  // The first read succeeds and the second fails with EIO, so part of the data has already been
  // written when the failure comes.
  if (g_change.change == Change::ReadError && g_change.calls == 2) {
    errno = EIO;
    return -1;
  }
  return read(fd, buf, count);
}

TEST(TarCreate, FileChangingWhilePackedIsCutOrLeftOut) {
  const std::vector<Entry> tree = {
      {"t", 'd', 0, 0755, nullptr},
      {"t/a", 'f', 3000, 0644, nullptr},
      {"t/m", 'f', 700, 0644, nullptr},
      {"t/z", 'f', 3000, 0644, nullptr},
  };
  struct {
    Change change;
    const char *target;
    bool kept;  // the member stays, with the size and bytes of its header
    const char *log;
  } cases[] = {
      {Change::Grow, "t/a", true, ""},
      {Change::Grow, "t/z", true, ""},
      {Change::Shrink, "t/a", false, "shrank"},
      {Change::Shrink, "t/z", false, "shrank"},
      {Change::ReadError, "t/a", false, "issue reading t/a"},
      {Change::ReadError, "t/z", false, "issue reading t/z"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " change " + std::to_string(static_cast<int>(c.change)));
    TempDir tmp;
    build(tmp.path(), tree);
    std::string target = tmp / c.target;
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // All four fields are reset per case, so calls starts from 0 and only this case's target is
    // changed.
    g_change = {c.change, st.st_ino, target, 0};
    std::string original = read_file(target);
    LogCapture log;
    qv_tar_set_test_read(changing_read);
    const char *archive = qv_tar_create((tmp / "t").c_str());
    qv_tar_set_test_read(nullptr);
    ASSERT_NE(archive, nullptr) << log.text();
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    // The source now differs from what was packed; compare with what was there.
    ASSERT_TRUE(write_file(target, original));
    std::string want = expected_listing(tree, c.kept ? "" : c.target);
    EXPECT_EQ(python_listing(archive, tmp.path()), want);
    EXPECT_EQ(gnu_listing(archive, tmp.path(), tmp / "gnu"), want);
    // Nothing of a member taken out is left after the end of the archive.
    size_t records = 2;
    for (const Entry &e : tree)
      if (c.kept || e.path != c.target) records += 1 + (e.size + 511) / 512;
    EXPECT_EQ(read_file(archive).size(), 512 * records);
  }
}

TEST(TarCreate, ArchiveThatCannotBeWrittenIsRemoved) {
  TempDir tmp;
  build(tmp.path(), kTree);
  // Even the largest of these limits is below the full archive, which holds at least 12 headers
  // and 12 data records (12288 bytes). So each create must fail and leave no diag.tar.
  for (rlim_t limit : {rlim_t{0}, rlim_t{2048}, rlim_t{6000}}) {
    int rc = full_disk::with_file_size_limit(limit,
                                             [&] { return qv_tar_create((tmp / "diag").c_str()) == nullptr ? 0 : 1; });
    EXPECT_EQ(rc, 0) << "limit " << limit;
    EXPECT_FALSE(tavrix_test::path_exists(tmp / "diag.tar")) << "limit " << limit;
  }
}

// Ids beyond what seven octal digits hold are written in the base-256 form
// instead of running into the next field.
TEST(TarCreate, LargeOwnerIds) {
  // Both ids exceed 2097151, the largest value that seven octal digits hold. The directory stays
  // root's, which gives "o 0 0 0".
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give away files";
  TempDir tmp;
  build(tmp.path(), {{"o", 'd', 0, 0755, nullptr}, {"o/f", 'f', 5, 0644, nullptr}});
  ASSERT_EQ(chown((tmp / "o/f").c_str(), 3000000, 70000000), 0);
  const char *archive = qv_tar_create((tmp / "o").c_str());
  ASSERT_NE(archive, nullptr);
  auto py =
      run({"python3", "-c",
           "import sys, tarfile\nfor m in tarfile.open(sys.argv[1]): print(m.name, m.uid, m.gid, m.size)", archive});
  EXPECT_EQ(py.out, "o 0 0 0\no/f 3000000 70000000 5\n") << py.err;
  auto gnu = run({"tar", "--numeric-owner", "-tvf", archive});
  EXPECT_EQ(gnu.status, 0) << gnu.err;
  EXPECT_NE(gnu.out.find("3000000/70000000"), std::string::npos) << gnu.out;
}

}  // namespace
