#include "qv_test_config.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "qv_fd.h"
#include "qv_json_tree.h"
#include "qv_paths.h"

namespace {

constexpr size_t kMaxTestConfigSize = 1 << 20;

// Written on the main thread, read by the log-data and polled-data threads.
std::mutex g_mutex;
std::string g_log_config;
std::string g_pd_config;

}  // namespace

void qv_test_config_init() {
  std::string text;
  // Only a regular file is read; one too big to read fails validation.
  bool too_big = false;
  if (!agent_utils::qv_read_file(agent_utils::qv_fixed_path("/etc/tavrix/tavrix_test.conf").c_str(), kMaxTestConfigSize,
                                 &text)) {
    if (errno != EFBIG) return;
    too_big = true;
  }
  if (!too_big && text.empty()) printf("fread has read 0 bytes: may have reached end of file or error.\n");
  // A NUL would hide the rest of the text from the validator.
  if (too_big || text.find('\0') != std::string::npos || !qv_json_validate(text.c_str())) {
    printf("json validate failed\n");
    fflush(stdout);
    return;
  }
  JsonNode *root = qv_json_decode(text.data(), text.size());
  if (!root) {
    printf("json decode failed\n");
    fflush(stdout);
    return;
  }
  // A later element replaces what an earlier one gave.
  std::string log_config, pd_config;
  const JsonNode *config = qv_json_find_member(root, "config");
  for (const JsonNode *e = config && config->tag == QV_JSON_ARRAY ? qv_json_first_child(config) : nullptr; e;
       e = e->next) {
    const JsonNode *log = qv_json_find_member(e, "log_config");
    const JsonNode *pd = qv_json_find_member(e, "polled_data_config");
    if (log && log->tag == QV_JSON_STRING) log_config = log->string_;
    if (pd && pd->tag == QV_JSON_STRING) pd_config = pd->string_;
  }
  qv_json_delete(root);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log_config = log_config;
  g_pd_config = pd_config;
}

std::string qv_test_config_log_get() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_log_config;
}

std::string qv_test_config_pd_get() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_pd_config;
}

void qv_test_config_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log_config.clear();
  g_pd_config.clear();
}
