// Entry point of the daemon.
#include <cstdio>
#include <string>

#include "qv_arguments.h"
#include "qv_collection_path.h"
#include "qv_config.h"
#include "qv_diag.h"
#include "qv_json_writer.h"
#include "qv_log.h"
#include "qv_preload.h"
#include "qv_shm_dump.h"
#include "qv_shm_utils.h"
#include "qv_system_file.h"

namespace {
arguments g_arguments;

// `tavrixd -x system`: the description as the configuration file makes it,
// then a newline.
int _dump_system() {
  g_collection_path.qv_set_path_from_libdir_argument(g_arguments.libdir);
  agent_utils::qv_get_config_info(g_collection_path.config_file.c_str());
  std::fflush(stdout);
  jsonOutFile *jout = qv_jsonOutfileFromFileDesc(1);
  qv_os_createSystemFileToUpload(jout);
  int status = jout && qv_closeJsonOutfile(jout) == 0 ? 0 : 1;
  std::printf("\n");
  std::fflush(stdout);
  return status;
}
// `tavrixd -b [DIR]`: a diagnostics bundle from DIR, named DIR.tar.gz.
int _write_diag() {
  g_collection_path.qv_set_path_from_libdir_argument(g_arguments.libdir);
  qv_config_modify([](collect_config &c) { c.arguments = g_arguments; });
  agent_utils::qv_get_config_info(g_collection_path.config_file.c_str());
  std::string bundle = qv_diag_handler(qv_config.get(), g_arguments.diag_dir);
  if (bundle.empty()) {
    // A one-shot action that wrote nothing must not look done.
    std::fprintf(stderr, "tavrixd: no diagnostic output written to %s\n", g_arguments.diag_dir);
    return 1;
  }
  std::printf("diagnostic output written to %s\n", bundle.c_str());
  std::fflush(stdout);
  return 0;
}
}  // namespace

int main(int argc, char **argv) {
  read_arguments(argc, argv, &g_arguments);
  // Attach an existing segment 'X' only: a one-shot action never creates one.
  qv_shm_init(0);
  for (const char *o = g_arguments.opts; *o; o++) {
    if (*o == 'd') {
      qv_log(QV_LOG_INFO, 0, "Debug level is %d", g_arguments.debug);
      agent_utils::qv_os_test();
      continue;
    }
    if (*o == 'u') {
      g_collection_path.qv_set_path_from_libdir_argument(g_arguments.libdir);
      // A removal that failed must not look done to the script that asked.
      return qv_control::_unpreload_intercept_library() ? 0 : 1;
    }
    if (*o == 'b') return _write_diag();
    if (*o != 'x') continue;
    if (g_arguments.dump_system) return _dump_system();
    if (!g_arguments.dump_shmem) return 0;
    // Without a segment the dump says "Extended shared memory segment not
    // present".
    qv_shmem_dump(stdout, 0, nullptr);
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr, "tavrixd: the daemon's start-up is not built yet\n");
  return 1;
}
