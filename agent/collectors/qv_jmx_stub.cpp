// Stand-in until the JMX link exists: the request is noted once and dropped.
#include <atomic>

#include "qv_jmx_bean_list.h"
#include "qv_log.h"

void qv_jmx_bean_list_request() {
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) qv_log(QV_LOG_INFO, 0, "PolledData : jmx_bean_list requested, no JMX link in this build");
}
