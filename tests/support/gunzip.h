// The whole decompressed text of a gzip file; "" when it cannot be opened.
// For tests that link zlib.
#pragma once

#include <zlib.h>

#include <string>

namespace tavrix_test {

inline std::string gunzip(const std::string &path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

}  // namespace tavrix_test
