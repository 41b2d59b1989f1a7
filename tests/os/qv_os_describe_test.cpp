// Readers behind the system description: processor models and the mount
// table from fixture /proc trees, and a file system's total size against df.
#include "qv_os_describe.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_os_roots.h"
#include "test_support.h"

using namespace qv_os;
using tavrix_test::TempDir;

namespace {

// /proc below a temporary directory while the object lives.
class ProcFixture {
 public:
  // Makes proc before proc/self, since mkdir creates one level at a time, and then points the
  // readers' proc root at the new tree.
  ProcFixture() {
    mkdir((tmp_ / "proc").c_str(), 0755);
    mkdir((tmp_ / "proc/self").c_str(), 0755);
    proc_ = tmp_ / "proc";
    qv_os_set_roots(proc_.c_str(), nullptr);
  }
  // Hands both roots back as nullptr when the object dies, so each test case's fixture ends with
  // its own scope.
  ~ProcFixture() { qv_os_set_roots(nullptr, nullptr); }
  // ASSERT_TRUE here only returns from put; the calling test keeps running after a failed write.
  void put(const std::string &rel, const std::string &content) {
    ASSERT_TRUE(tavrix_test::write_file(tmp_ / rel, content));
  }
  std::string path(const std::string &rel) const { return tmp_ / rel; }

 private:
  TempDir tmp_;
  std::string proc_;
};

// Models are indexed by processor number, so a missing block leaves an empty text in its slot.
// Vendor and model are joined with ": ". A lone vendor keeps that separator, and a lone model goes
// without it.
TEST(CpuModels, OneTextPerProcessorNumber) {
  const std::string long_model(300, 'M');
  struct Case {
    const char *what;
    std::string cpuinfo;
    std::vector<std::string> models;
  } cases[] = {
      {"x86: vendor and model name",
       "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
       "flags\t\t: fpu sse\n\nprocessor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ "
       "2.20GHz\n",
       {"GenuineIntel: Intel(R) Xeon(R) CPU @ 2.20GHz", "GenuineIntel: Intel(R) Xeon(R) CPU @ 2.20GHz"}},
      {"no vendor line",
       "processor : 0\nBogoMIPS : 50.00\nmodel name : ARMv8 Processor rev 1 (v8l)\n",
       {"ARMv8 Processor rev 1 (v8l)"}},
      {"vendor only", "processor : 0\nvendor_id : AuthenticAMD\n", {"AuthenticAMD: "}},
      {"neither", "processor : 0\nBogoMIPS : 50.00\n", {""}},
      {"a number without its block stays empty",
       "processor : 0\nmodel name : A\n\nprocessor : 2\nmodel name : C\n",
       {"A", "", "C"}},
      {"a model is cut at 260 characters",
       "processor : 0\nmodel name : " + long_model + "\n",
       {long_model.substr(0, 260)}},
      {"lines before the first processor and damaged numbers are ignored",
       "model name : orphan\nprocessor : x\nmodel name : X\nprocessor : 99999999999\nmodel name : Y\n"
       "processor : 0\nmodel name : Z\n",
       {"Z"}},
      {"empty file", "", {}},
  };
  // A fresh fixture per case gives each cpuinfo text a proc tree of its own.
  for (const Case &c : cases) {
    ProcFixture f;
    f.put("proc/cpuinfo", c.cpuinfo);
    std::vector<std::string> models;
    // The return value is the number of models, so an empty file gives 0 rather than an error.
    EXPECT_EQ(qv_os_read_cpu_models(&models), (int)c.models.size()) << c.what;
    EXPECT_EQ(models, c.models) << c.what;
  }
}

TEST(CpuModels, MissingFileIsAnError) {
  ProcFixture f;
  std::vector<std::string> models;
  // Cleared first, so the check sees the value the reader left.
  errno = 0;
  EXPECT_EQ(qv_os_read_cpu_models(&models), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Builds no fixture, so this reads the machine's own cpuinfo; the list may be longer than the
// online count, hence a lower bound only.
TEST(CpuModels, LiveMachineHasOnePerOnlineProcessor) {
  std::vector<std::string> models;
  ASSERT_GT(qv_os_read_cpu_models(&models), 0);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_GE((long)models.size(), online);
}

// With a null filter the proc row is dropped. The duplicate /data rows stay in table order, and
// the escaped \040 comes back as a blank.
TEST(Mounts, KnownTypesInTableOrderWithDuplicates) {
  ProcFixture f;
  f.put("proc/self/mounts",
        "/dev/a /data ext4 rw 0 0\n"
        "proc /proc proc rw 0 0\n"
        "/dev/b /data xfs rw 0 0\n"
        "tank /tank zfs rw 0 0\n"
        "/dev/c /with\\040blank ext4 rw 0 0\n");
  std::vector<qv_mount_row> rows;
  ASSERT_EQ(qv_os_read_mounts(nullptr, &rows), 4);
  std::vector<std::string> got;
  for (const qv_mount_row &r : rows) got.push_back(r.dir + " " + r.type);
  EXPECT_EQ(got, (std::vector<std::string>{"/data ext4", "/data xfs", "/tank zfs", "/with blank ext4"}));

  rows.clear();
  // A filter that accepts only "proc" turns the same table into one row.
  EXPECT_EQ(qv_os_read_mounts([](const char *type) { return std::string(type) == "proc"; }, &rows), 1);
}

TEST(Mounts, MissingTableIsAnError) {
  ProcFixture f;
  std::vector<qv_mount_row> rows;
  errno = 0;
  EXPECT_EQ(qv_os_read_mounts(nullptr, &rows), -1);
  EXPECT_EQ(errno, ENOENT);
  // On failure the output vector is left empty.
  EXPECT_TRUE(rows.empty());
}

// df -B1 reports the size in bytes, and the sscanf skips the header word before the number.
TEST(FsTotal, AgreesWithDf) {
  TempDir tmp;
  for (const std::string &path : {std::string("/"), tmp.path()}) {
    uint64_t bytes = 0;
    ASSERT_EQ(qv_os_fs_total_bytes(path.c_str(), &bytes), 1) << path;
    tavrix_test::RunResult r = tavrix_test::run({"df", "-B1", "--output=size", path});
    ASSERT_EQ(r.status, 0) << r.err;
    unsigned long long size = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "%*s %llu", &size), 1) << r.out;
    EXPECT_EQ(bytes, size) << path;
  }
  // Preset to 7 to show that a failed call leaves the output alone. A missing path gives 0 here,
  // not the -1 the other readers use.
  uint64_t bytes = 7;
  errno = 0;
  EXPECT_EQ(qv_os_fs_total_bytes((tmp / "absent").c_str(), &bytes), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(bytes, 7u);
}

}  // namespace
