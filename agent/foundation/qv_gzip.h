// gzip compression of finished files (data files, the diagnostics bundle).
#pragma once

#include <cstdio>

// Replaces path by its gzip form path + ".gz" (mode 0660 for the new file)
// at compression `level`, 1 (fastest) to 9, or zlib's default for -1. True
// only when the ".gz" file has been completely written and closed and the
// source removed; otherwise false after logging, with the source left in
// place and no ".gz" file. Re-entrant.
bool qv_zlib_compress(const char *path, int level = -1);

// A stream whose bytes are compressed straight into a new gzip file `path`
// (mode 0660, replacing one that exists) at `level` as above, so that no
// uncompressed copy is written and read back. fclose finishes the file and
// syncs it to the disk; it fails (EOF) when any byte did not reach the file,
// and so does every write after the first failed one. Null (logged) when
// the file cannot be made. The caller removes the file after a failure.
FILE *qv_gzip_stream_open(const char *path, int level = -1);
