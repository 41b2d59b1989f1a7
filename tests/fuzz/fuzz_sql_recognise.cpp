// libFuzzer target for the SQL, URL and MySQL-reply recognisers. Each input
// is run through every recogniser in an exactly sized heap block, so reads
// past the received length trip AddressSanitizer.
//
// With TAVRIX_FUZZ_SEEDS=<dir> the target first writes the real protocol
// samples of the unit tests into <dir> as its seed corpus.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qv_intercept.h"
#include "qv_sql_recognise.h"
#include "sql_samples.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *dir = getenv("TAVRIX_FUZZ_SEEDS");
  if (dir == nullptr) return 0;
  int i = 0;
  for (const std::string &s : sql_samples::all()) {
    std::string path = std::string(dir) + "/seed" + std::to_string(i++);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) continue;
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  unsigned char *buf = (unsigned char *)malloc(size ? size : 1);
  if (buf == nullptr) return 0;
  if (size) memcpy(buf, data, size);

  size_t start = 0, len = 0;
  if (qv_url_recognise(buf, size, &start, &len) && start + len > size) abort();
  for (int app = APPTYPE_UNKNOWN; app <= APPTYPE_SYBASE; app++) {
    static qv_sql_capture cap;
    if (qv_sql_recognise(app, buf, size, &cap)) {
      if (cap.len > QV_CAPTURE_TEXT_MAX) abort();
      bool inside = cap.text >= (const char *)buf && cap.text + cap.len <= (const char *)buf + size;
      if (!inside && cap.text != cap.copy) abort();
      // Touch every captured byte.
      volatile unsigned char sum = 0;
      for (size_t k = 0; k < cap.len; k++) sum = (unsigned char)(sum + (unsigned char)cap.text[k]);
    }
  }
  char out[64];
  if (qv_mysql_completion_text(buf, size, out, sizeof out) >= sizeof out) abort();
  uint64_t rows = 0;
  get_mysql_response_type(buf, size, &rows);
  mysql_decode_length_encoded_integer(buf, size);
  free(buf);
  return 0;
}
