/*
 * Finds a named symbol in a 64-bit little-endian ELF file by reading only what the search needs:
 * the header, the section headers, the section-name table, one symbol string table and the symbol
 * entries, each through a pread bounded by the file's size. open_elf checks the path and the
 * opened descriptor, get_sections loads the headers and their names, get_sym_table picks .symtab
 * or .dynsym, and get_symbol_object scans the symbols in chunks. lookup chains these and, for
 * ET_DYN files, also finds the address the segment loaded from offset 0 is meant for.
 * qv_get_oracle_function finds where that file starts in the target's mappings and adds the
 * difference as a load bias. ElfFile owns the descriptor and buffers, so every early return closes
 * and frees them.
 */
#include "qv_elf.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qv_logging.h"
#include "qv_os_io.h"
#include "qv_os_maps.h"
#include "qv_os_roots.h"

#define QV_EXPORT __attribute__((visibility("default")))

namespace {

// Limits that keep a hostile file from making us map much memory.
constexpr uint64_t k_max_sections = 65536;
// Any string table is read whole, so its size is capped at 64 MiB.
constexpr uint64_t k_max_strtab = 64u << 20;
// 256 symbols of 24 bytes each: a 6144-byte stack buffer per read.
constexpr size_t k_sym_chunk = 256;

// A heap buffer released when the owner goes.
struct Buffer {
  void *p = nullptr;
  bool alloc(size_t n) {
    // A request of 0 asks for 1 byte, so a null result always means the allocation failed.
    p = malloc(n ? n : 1);
    if (!p) qvi_log(QVI_LOG_INFO, 0, "Can't allocate memory");
    return p != nullptr;
  }
  ~Buffer() { free(p); }
};

struct ElfFile {
  int fd = -1;
  uint64_t size = 0;
  Elf64_Ehdr eh{};
  uint64_t shnum = 0;
  Buffer shdr_buf;
  const Elf64_Shdr *shdrs = nullptr;
  Buffer shstr_buf;
  uint64_t shstr_size = 0;
  ~ElfFile() {
    if (fd >= 0) syscall(SYS_close, fd);
  }
};

bool read_data(ElfFile &f, uint64_t off, uint64_t len, void *buf) {
  // off is checked first so that f.size - off cannot wrap; with size 1000, off 900 and len 200 the
  // read fails, since 200 > 100.
  if (off > f.size) {
    qvi_log(QVI_LOG_INFO, 0, "Unable to seek to 0x%lx", (unsigned long)off);
    return false;
  }
  if (len > f.size - off) {
    qvi_log(QVI_LOG_INFO, 0, "Unable to read in 0x%lx bytes", (unsigned long)len);
    return false;
  }
  if (qv_os::qv_os_pread_full(f.fd, buf, (size_t)len, off) != (ssize_t)len) {
    qvi_log(QVI_LOG_INFO, 0, "Unable to read in 0x%lx bytes", (unsigned long)len);
    return false;
  }
  return true;
}

bool get_elf_header(ElfFile &f) {
  // The structures are used exactly as read, with no byte swapping, so only 64-bit little-endian
  // files pass.
  if (f.size < sizeof f.eh || !read_data(f, 0, sizeof f.eh, &f.eh) || memcmp(f.eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      f.eh.e_ident[EI_CLASS] != ELFCLASS64 || f.eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    qvi_log(QVI_LOG_INFO, 0, "This is not an elf object");
    return false;
  }
  return true;
}

// The section headers and the section-name string table.
bool get_sections(ElfFile &f) {
  // The header array is cast to Elf64_Shdr, so the entry size must match it exactly.
  if (f.eh.e_shoff == 0 || f.eh.e_shentsize != sizeof(Elf64_Shdr)) return false;
  uint64_t shnum = f.eh.e_shnum;
  uint64_t shstrndx = f.eh.e_shstrndx;
  if (shnum == 0 || shstrndx == SHN_XINDEX) {
    // extended numbering keeps the real values in section header 0
    Elf64_Shdr first;
    if (!read_data(f, f.eh.e_shoff, sizeof first, &first)) return false;
    if (shnum == 0) shnum = first.sh_size;
    if (shstrndx == SHN_XINDEX) shstrndx = first.sh_link;
  }
  // The count is also capped by what the file could hold, so at most 65536 * 64 bytes (4 MiB) are
  // allocated.
  if (shnum == 0 || shnum > k_max_sections || shnum > f.size / sizeof(Elf64_Shdr)) return false;
  uint64_t bytes = shnum * sizeof(Elf64_Shdr);
  if (!f.shdr_buf.alloc((size_t)bytes) || !read_data(f, f.eh.e_shoff, bytes, f.shdr_buf.p)) return false;
  f.shdrs = static_cast<const Elf64_Shdr *>(f.shdr_buf.p);
  f.shnum = shnum;
  // Checked only after the headers are read, since the index may have come from header 0.
  if (shstrndx >= shnum) return false;
  const Elf64_Shdr &ss = f.shdrs[shstrndx];
  if (ss.sh_type != SHT_STRTAB || ss.sh_size == 0 || ss.sh_size > k_max_strtab) return false;
  if (!f.shstr_buf.alloc((size_t)ss.sh_size) || !read_data(f, ss.sh_offset, ss.sh_size, f.shstr_buf.p)) return false;
  f.shstr_size = ss.sh_size;
  return true;
}

// A NUL-terminated name at off in a string table of size bytes, or null.
const char *string_at(const void *table, uint64_t size, uint64_t off) {
  if (off >= size) return nullptr;
  const char *s = static_cast<const char *>(table) + off;
  // The terminator must lie inside the table, so strcmp on the result cannot read past the buffer.
  if (!memchr(s, '\0', (size_t)(size - off))) return nullptr;
  return s;
}

// Returns the first header of that type whose name matches; headers whose name offset is out of
// range are skipped.
const Elf64_Shdr *find_section(const ElfFile &f, const char *name, uint32_t type) {
  for (uint64_t i = 0; i < f.shnum; i++) {
    const Elf64_Shdr &s = f.shdrs[i];
    if (s.sh_type != type) continue;
    const char *n = string_at(f.shstr_buf.p, f.shstr_size, s.sh_name);
    if (n && strcmp(n, name) == 0) return &s;
  }
  return nullptr;
}

// .symtab with its string table, else .dynsym with its.
bool get_sym_table(const ElfFile &f, const Elf64_Shdr **symtab, const Elf64_Shdr **strtab) {
  const Elf64_Shdr *sym = find_section(f, ".symtab", SHT_SYMTAB);
  if (!sym) sym = find_section(f, ".dynsym", SHT_DYNSYM);
  // sh_link names the symbols' string table; it is checked against shnum before it indexes the
  // array.
  if (!sym || sym->sh_entsize != sizeof(Elf64_Sym) || sym->sh_link >= f.shnum) return false;
  const Elf64_Shdr *str = &f.shdrs[sym->sh_link];
  if (str->sh_type != SHT_STRTAB || str->sh_size == 0 || str->sh_size > k_max_strtab) return false;
  *symtab = sym;
  *strtab = str;
  return true;
}

// The first defined, non-zero symbol called name.
bool get_symbol_object(ElfFile &f, const char *name, uint64_t *value) {
  const Elf64_Shdr *symtab, *strtab;
  if (!get_sym_table(f, &symtab, &strtab)) return false;
  Buffer strings;
  if (!strings.alloc((size_t)strtab->sh_size) || !read_data(f, strtab->sh_offset, strtab->sh_size, strings.p))
    return false;
  // A trailing partial entry is dropped by the division.
  uint64_t count = symtab->sh_size / sizeof(Elf64_Sym);
  if (symtab->sh_offset > f.size || count > (f.size - symtab->sh_offset) / sizeof(Elf64_Sym)) {
    qvi_log(QVI_LOG_INFO, 0, "Unable to read in 0x%lx bytes", (unsigned long)symtab->sh_size);
    return false;
  }
  Elf64_Sym chunk[k_sym_chunk];
  for (uint64_t i = 0; i < count; i += k_sym_chunk) {
    // The last chunk takes what is left: with 600 symbols the reads hold 256, 256 and 88.
    uint64_t n = count - i < k_sym_chunk ? count - i : k_sym_chunk;
    if (!read_data(f, symtab->sh_offset + i * sizeof(Elf64_Sym), n * sizeof(Elf64_Sym), chunk)) return false;
    for (uint64_t j = 0; j < n; j++) {
      const Elf64_Sym &s = chunk[j];
      // Undefined symbols and those with value 0 are skipped, so an import of the name never
      // matches.
      if (s.st_shndx == SHN_UNDEF || s.st_value == 0) continue;
      const char *sn = string_at(strings.p, strtab->sh_size, s.st_name);
      if (sn && strcmp(sn, name) == 0) {
        qvi_log(QVI_LOG_INFO, 0, "Found %s at vma %p", name, reinterpret_cast<void *>(s.st_value));
        *value = s.st_value;
        return true;
      }
    }
  }
  return false;
}

bool open_elf(ElfFile &f, const char *path) {
  struct stat st;
  // Stat by path first only to tell a missing file apart in the log.
  if (syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) != 0) {
    if (errno == ENOENT) qvi_log(QVI_LOG_INFO, 0, "'%s': No such file", path);
    else qvi_log(QVI_LOG_INFO, 0, "Could not locate '%s'.  System error message: %s", path, strerror(errno));
    return false;
  }
  // non-blocking, so that a FIFO put in the file's place cannot hang us
  f.fd = qv_os::qv_os_open_read(path, O_NONBLOCK);
  if (f.fd < 0) {
    qvi_log(QVI_LOG_INFO, 0, "Input file '%s' is not readable.", path);
    return false;
  }
  // fstat on the descriptor checks the file actually opened, whatever the path names by now.
  if (syscall(SYS_fstat, f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    qvi_log(QVI_LOG_INFO, 0, "'%s' is not an ordinary file", path);
    return false;
  }
  f.size = (uint64_t)st.st_size;
  return get_elf_header(f);
}

// The symbol's file address, the file's type and the address its first
// loaded page is meant for.
bool lookup(const char *path, const char *symbol, uint64_t *value, unsigned *type, uint64_t *first_load) {
  if (!path || !symbol || !*symbol) return false;
  ElfFile f;
  if (!open_elf(f, path) || !get_sections(f) || !get_symbol_object(f, symbol, value)) return false;
  *type = f.eh.e_type;
  *first_load = 0;
  // Only ET_DYN files need the load address; for others first_load stays 0.
  if (f.eh.e_type != ET_DYN) return true;
  if (f.eh.e_phentsize != sizeof(Elf64_Phdr) || f.eh.e_phnum == 0) return false;
  bool found = false;
  for (uint64_t i = 0; i < f.eh.e_phnum; i++) {
    Elf64_Phdr ph;
    if (!read_data(f, f.eh.e_phoff + i * sizeof ph, sizeof ph, &ph)) return false;
    // This segment is the one mapped at the file's start, matching the mapping with offset 0.
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
      *first_load = ph.p_vaddr;
      found = true;
      break;
    }
  }
  // Without such a segment no bias can be worked out, so the lookup fails.
  return found;
}

struct BiasWalk {
  const char *path;
  uint64_t start;
  bool found;
};

// Records the start of the first mapping of the file at offset 0 and returns 1; any other mapping
// returns 0.
int _find_file_start(const qv_os_mapping *m, void *ctx) {
  BiasWalk *w = static_cast<BiasWalk *>(ctx);
  // An exact string compare, so w->path must be the resolved name the mappings show.
  if (m->offset != 0 || strcmp(m->path, w->path) != 0) return 0;
  w->start = m->start;
  w->found = true;
  return 1;
}

}  // namespace

QV_EXPORT void *parse_elf_file(const char *path, const char *symbol) {
  uint64_t value;
  unsigned type;
  uint64_t first_load;
  // The type and load address are not used here; the address is returned unbiased.
  if (!lookup(path, symbol, &value, &type, &first_load)) return nullptr;
  return reinterpret_cast<void *>(value);
}

QV_EXPORT int qv_get_oracle_function(int pid, const char *path, const char *symbol, void **out) {
  if (pid <= 0 || !out) return 0;
  char exe[4096];
  char file[4096];
  if (path) {
    // the mappings name files by their resolved path
    if (!realpath(path, file)) return 0;
  } else {
    // readlinkat on the process's exe link gives the resolved name that its mappings use.
    if (!qv_os::qv_os_path(exe, sizeof exe, qv_os::qv_os_proc_root(), "/%d/exe", pid)) return 0;
    ssize_t n = (ssize_t)syscall(SYS_readlinkat, AT_FDCWD, exe, file, sizeof file - 1);
    if (n <= 0) return 0;
    // readlinkat does not terminate; n is at most sizeof file - 1, so the NUL fits.
    file[n] = '\0';
  }
  uint64_t value;
  unsigned type;
  uint64_t first_load;
  // the executable is read through /proc, which still reaches a replaced or deleted file
  if (!lookup(path ? file : exe, symbol, &value, &type, &first_load)) return 0;
  uint64_t bias = 0;
  if (type == ET_DYN) {
    BiasWalk w{file, 0, false};
    if (!qv_os_walk_maps(pid, _find_file_start, &w) || !w.found) return 0;
    long ps = sysconf(_SC_PAGESIZE);
    // The mapping start minus the page-aligned first_load: with start 0x7f0000400000, first_load
    // 0x200 and 4 KiB pages, the bias is 0x7f0000400000, and a symbol at 0x1234 ends up at
    // 0x7f0000401234. A 4096 mask is used when sysconf fails.
    bias = w.start - (first_load & ~(uint64_t)(ps > 0 ? ps - 1 : 4095));
  }
  *out = reinterpret_cast<void *>(value + bias);
  return 1;
}

QV_EXPORT int qv_is_cgo_process(const char *path) { return parse_elf_file(path, "x_cgo_init") != nullptr ? 1 : 0; }
