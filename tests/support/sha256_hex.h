// Lower-case hex SHA-256 of a string, as the stand-in collector logs each
// file part. Header only: the tests that use it link OpenSSL::Crypto.
#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace tavrix_test {

inline std::string sha256_hex(const std::string &data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
  std::string hex;
  char buf[3];
  for (unsigned char b : digest) {
    snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

}  // namespace tavrix_test
