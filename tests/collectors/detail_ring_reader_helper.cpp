// Reads one detail ring of the caller's IPC namespace the way the daemon's
// detail thread does and prints the upload file it made:
//   detail_ring_reader_helper <data dir> <source type 50|51|52>
// Messages of the daemon's log go to standard error.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qv_config.h"
#include "qv_log.h"
#include "qv_log_threads.h"
#include "qv_shm_utils.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <data dir> <source type>\n", argv[0]);
    return 2;
  }
  qv_log_set_test_syslog([](int, const std::string &text) { fprintf(stderr, "%s\n", text.c_str()); });
  qv_config_modify([&](collect_config &c) { snprintf(c.DataDir, sizeof c.DataDir, "%s", argv[1]); });
  setLogOutputFormat(QV_LOG_OUTPUT_JSON);
  log_data source{};
  source.id = 1;
  source.type = atoi(argv[2]);
  strcpy(source.source, "helper");
  strcpy(source.filter, ".");
  int ring = source.type - QV_LOG_SOURCE_EVENT_DETAILS + VX_DETAIL_ID_EVENT;
  if (!qv_details_start(ring, QV_DETAIL_SEG_ID_BASE + ring)) {
    fprintf(stderr, "ring %d not attached\n", ring);
    return 1;
  }
  agent_utils::LogUploadFile *file = upload_file_create(source.id);
  if (!file || !upload_file_set_log(file, source.id) || !upload_file_set_name(file, source.source)) return 1;
  int full = 0;
  read_events_from_shm(file, &source, &full);
  upload_file_publish(&file);
  DIR *d = opendir(argv[1]);
  if (!d) return 1;
  while (dirent *e = readdir(d)) {
    if (strncmp(e->d_name, "tavrix-", 7) != 0) continue;
    std::string path = std::string(argv[1]) + "/" + e->d_name;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return 1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
    fclose(f);
  }
  closedir(d);
  return 0;
}
