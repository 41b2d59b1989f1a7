// A small ELF symbol reader for 64-bit files, built into libtavrix64: finds
// a symbol in an executable file without loading it. Reads with raw pread
// (never through the library's own wrappers) and bounds every offset by the
// file's size.
//
// Opens without blocking (a FIFO in the file's place cannot hang a host) and
// checks the opened file with fstat. qv_get_oracle_function adds the load bias
// of a position-independent file; parse_elf_file returns the file address.
#pragma once

// The symbol's address as the file states it (its st_value), from .symtab
// when the file has one, else from .dynsym; null when the file is missing,
// unreadable, not a 64-bit little-endian ELF file, malformed, or does not
// define the symbol.
extern "C" void *parse_elf_file(const char *path, const char *symbol);

// The run-time address of symbol in process pid: in the file at path, or in
// the process's executable when path is null. A position-independent file
// is found among the process's mappings and its load bias added. 1 and
// *out on success, 0 on failure.
extern "C" int qv_get_oracle_function(int pid, const char *path, const char *symbol, void **out);

// 1 when the executable at path defines "x_cgo_init", else 0.
extern "C" int qv_is_cgo_process(const char *path);
