// Temporary until the polled-data configuration lands: a list set by tests.
#include "qv_jmx_commands.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<qv_jmx_command> g_list;
}  // namespace

void qv_jmx_commands_set_for_tests(std::vector<qv_jmx_command> list) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_list = std::move(list);
}

std::vector<qv_jmx_command> qv_jmx_commands_in_force() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_list;
}
