// The ELF symbol reader against readelf -Ws, the load bias of a running
// position-independent program, and damaged files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qv_elf.h"
#include "test_support.h"

namespace {

const char *k_libc = "/lib/x86_64-linux-gnu/libc.so.6";

// name -> value of the first defined, non-zero entry of the table the reader
// uses: .symtab when the file has one, else .dynsym.
std::map<std::string, uint64_t> readelf_symbols(const std::string &path) {
  auto r = tavrix_test::run({"readelf", "-Ws", path});
  EXPECT_EQ(r.status, 0) << r.err;
  bool has_symtab = r.out.find("Symbol table '.symtab'") != std::string::npos;
  std::string want = has_symtab ? "Symbol table '.symtab'" : "Symbol table '.dynsym'";
  std::map<std::string, uint64_t> out;
  std::istringstream lines(r.out);
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Symbol table '", 0) == 0) {
      in_table = line.rfind(want, 0) == 0;
      continue;
    }
    if (!in_table) continue;
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || num.back() != ':') continue;
    if (ndx == "UND") continue;
    uint64_t v = strtoull(value.c_str(), nullptr, 16);
    if (v == 0) continue;
    // readelf adds the version to .dynsym names; in .symtab an '@' is part
    // of the stored name
    if (!has_symtab) name = name.substr(0, name.find('@'));
    if (!name.empty()) out.emplace(name, v);
  }
  return out;
}

void expect_agrees_with_readelf(const std::string &path, size_t at_least) {
  auto syms = readelf_symbols(path);
  ASSERT_GE(syms.size(), at_least) << path;
  size_t wrong = 0;
  for (const auto &[name, value] : syms) {
    void *got = parse_elf_file(path.c_str(), name.c_str());
    if (reinterpret_cast<uint64_t>(got) != value && wrong++ < 20)
      ADD_FAILURE() << path << " " << name << ": readelf " << std::hex << value << ", reader " << got;
  }
  EXPECT_EQ(wrong, 0u) << "of " << syms.size() << " symbols";
}

TEST(ElfReader, AgreesWithReadelfOnLibc) { expect_agrees_with_readelf(k_libc, 2000); }

TEST(ElfReader, AgreesWithReadelfOnAPositionIndependentProgram) {
  expect_agrees_with_readelf(ELF_PROBE, 10);
  EXPECT_NE(parse_elf_file(ELF_PROBE, "probe_local"), nullptr) << "local symbols come from .symtab";
  EXPECT_EQ(parse_elf_file(ELF_PROBE, "no_such_symbol"), nullptr);
  EXPECT_EQ(parse_elf_file(ELF_PROBE, "printf"), nullptr) << "an undefined symbol has no address";
}

TEST(ElfReader, CgoMarker) {
  EXPECT_EQ(qv_is_cgo_process(ELF_PROBE), 1);
  EXPECT_EQ(qv_is_cgo_process(k_libc), 0);
}

// A running copy of the probe, ended when its standard input closes.
struct Probe {
  pid_t pid = -1;
  int to_child = -1;
  void *marker = nullptr;
  Probe() {
    tavrix_test::PipedChild c = tavrix_test::spawn_piped({ELF_PROBE});
    if (c.from < 0) return;
    pid = c.pid;
    to_child = c.to;
    char line[64] = {};
    size_t got = 0;
    while (got + 1 < sizeof line) {
      ssize_t n = read(c.from, line + got, 1);
      if (n <= 0 || line[got] == '\n') break;
      got++;
    }
    close(c.from);
    marker = reinterpret_cast<void *>(strtoull(line, nullptr, 16));
  }
  ~Probe() {
    if (to_child >= 0) close(to_child);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

TEST(ElfReader, OracleFunctionAddsTheLoadBias) {
  Probe p;
  ASSERT_GT(p.pid, 0);
  ASSERT_NE(p.marker, nullptr);
  void *file_addr = parse_elf_file(ELF_PROBE, "probe_marker");
  ASSERT_NE(file_addr, nullptr);
  EXPECT_NE(file_addr, p.marker) << "a position-independent program is loaded away from its file addresses";
  void *addr = nullptr;
  ASSERT_EQ(qv_get_oracle_function(p.pid, nullptr, "probe_marker", &addr), 1);
  EXPECT_EQ(addr, p.marker);
  addr = nullptr;
  ASSERT_EQ(qv_get_oracle_function(p.pid, ELF_PROBE, "probe_marker", &addr), 1);
  EXPECT_EQ(addr, p.marker);
  EXPECT_EQ(qv_get_oracle_function(p.pid, nullptr, "no_such_symbol", &addr), 0);
  // a file the process has not mapped has no load address there
  EXPECT_EQ(qv_get_oracle_function(p.pid, "/bin/true", "main", &addr), 0);
}

TEST(ElfReader, RefusesWhatIsNoElfFile) {
  tavrix_test::TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(tavrix_test::write_file(dir.path() + "/empty", ""));
  ASSERT_TRUE(tavrix_test::write_file(dir.path() + "/text", "#!/bin/sh\necho not an elf file\n"));
  std::string elf = tavrix_test::read_file(ELF_PROBE);
  ASSERT_TRUE(tavrix_test::write_file(dir.path() + "/header-only", elf.substr(0, 64)));
  std::string as32 = elf;
  as32[4] = 1;  // ELFCLASS32
  ASSERT_TRUE(tavrix_test::write_file(dir.path() + "/class32", as32));
  const char *names[] = {"missing", "", "fifo", "empty", "text", "header-only", "class32"};
  for (const char *n : names) {
    std::string path = dir.path() + "/" + n;
    EXPECT_EQ(parse_elf_file(path.c_str(), "probe_marker"), nullptr) << path;
  }
  EXPECT_EQ(parse_elf_file(nullptr, "probe_marker"), nullptr);
  EXPECT_EQ(parse_elf_file(ELF_PROBE, ""), nullptr);
}

// Truncated and mutated copies of the probe: the reader answers null or an
// address, never reads out of bounds (ASan) or hangs.
TEST(ElfReader, TenThousandDamagedFiles) {
  tavrix_test::TempDir dir;
  const std::string elf = tavrix_test::read_file(ELF_PROBE);
  ASSERT_GT(elf.size(), 1000u);
  const std::string path = dir.path() + "/damaged";
  const void *good = parse_elf_file(ELF_PROBE, "probe_marker");
  ASSERT_NE(good, nullptr);
  std::mt19937_64 rng(20261214);
  // The places a reader trusts: the ELF header, the section headers, and
  // the symbol and string tables.
  uint64_t shoff;
  memcpy(&shoff, elf.data() + 0x28, 8);
  ASSERT_LT(shoff, elf.size());
  const uint64_t fields[] = {
      0, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull, 1, 0x40, elf.size(), elf.size() - 1, 0x10000};
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int found = 0;
  for (int round = 0; round < 10000; round++) {
    std::string bad = elf;
    int kind = round % 4;
    if (kind == 0) {
      bad.resize(rng() % elf.size());
    } else if (kind == 1) {
      for (int k = 0, n = 1 + (int)(rng() % 8); k < n; k++) bad[rng() % bad.size()] = (char)rng();
    } else {
      // an 8-, 4- or 2-byte field in the ELF header or a section header set
      // to a hostile value
      size_t at = kind == 2 ? rng() % 64 : shoff + rng() % (elf.size() - shoff);
      size_t width = size_t(1) << (1 + rng() % 3);
      if (at + width > bad.size()) at = bad.size() - width;
      uint64_t v = fields[rng() % (sizeof fields / sizeof fields[0])];
      memcpy(&bad[at], &v, width);
    }
    ASSERT_EQ(ftruncate(fd, (off_t)bad.size()), 0);
    ASSERT_EQ(pwrite(fd, bad.data(), bad.size(), 0), (ssize_t)bad.size());
    void *got = parse_elf_file(path.c_str(), "probe_marker");
    // the section headers sit at the end of the file: every cut loses them
    if (kind == 0) { EXPECT_EQ(got, nullptr) << "cut at " << bad.size(); }
    if (got == good) found++;
  }
  close(fd);
  // the damage is not all caught by one early check
  EXPECT_GT(found, 100);
}

}  // namespace
