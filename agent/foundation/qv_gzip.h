// gzip compression of finished files (data files, the diagnostics bundle).
#pragma once

// Replaces path by its gzip form path + ".gz" (mode 0664 for the new file)
// at compression `level`, 1 (fastest) to 9, or zlib's default for -1. True
// only when the ".gz" file has been completely written and closed and the
// source removed; otherwise false after logging, with the source left in
// place and no ".gz" file. Re-entrant.
bool qv_zlib_compress(const char *path, int level = -1);
