#include "qv_pd_results.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qv_log.h"
#include "qv_pd_groups.h"
#include "qv_time.h"

namespace {

// An incomplete group is given this long at least before it is dropped.
constexpr uint64_t kMinExpiryMs = 10 * 60 * 1000;

struct ResultGroup {
  uint64_t group_id;
  uint32_t count;
  uint32_t expected;
  uint64_t first_ms;   // monotonic time the first result of this round arrived
  uint64_t expiry_ms;  // how long the round may stay incomplete
  pd_results_t *first;
  ResultGroup *next;
};

std::mutex g_results_lock;
ResultGroup *g_groups_head = nullptr;

char *dup_text(const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s);
  char *out = static_cast<char *>(malloc(n + 1));
  if (out) memcpy(out, s, n + 1);
  return out;
}

void free_one(pd_results_t *r) {
  free(r->name);
  free(r->vm_name);
  free(r->output);
  free(r);
}

void push_result(ResultGroup *g, pd_results_t *r, uint64_t now_ms) {
  if (g->count == 0) g->first_ms = now_ms;
  r->next = g->first;
  g->first = r;
  g->count++;
}

bool holds_name(const ResultGroup *g, const char *name) {
  for (const pd_results_t *r = g->first; r; r = r->next) {
    if (strcmp(r->name, name) == 0) return true;
  }
  return false;
}

}  // namespace

bool pd_results_process(const char *name, uint64_t group_id, const char *output, int32_t error_code,
                        const struct timeval *time, uint64_t pid, const char *vm_name, bool jmx,
                        bool output_truncated) {
  if (!name || !output || !time) return false;
  pd_results_t *r = static_cast<pd_results_t *>(calloc(1, sizeof(pd_results_t)));
  if (!r) return false;
  r->name = dup_text(name);
  r->output = dup_text(output);
  r->vm_name = dup_text(vm_name);
  if (!r->name || !r->output || (vm_name && !r->vm_name)) {
    free_one(r);
    return false;
  }
  r->pid = pid;
  r->group_id = group_id;
  r->error_code = error_code;
  r->time = *time;
  r->jmx = jmx;
  r->output_truncated = output_truncated;

  // Looked up before taking the results lock: the two locks are never held
  // together.
  uint32_t expected = 0;
  uint64_t expiry_ms = kMinExpiryMs;
  if (group_id != 0) {
    pd_group_entry entry;
    expected = pd_cmd_group_count_get(group_id);
    if (expected && pd_groups_lookup(group_id, &entry) && entry.longest_interval_s * 2000 > kMinExpiryMs) {
      expiry_ms = entry.longest_interval_s * 2000;
    }
  }
  // Read under the lock, so that no round starts later than a collection
  // that looks at it.
  std::lock_guard<std::mutex> lock(g_results_lock);
  uint64_t now_ms = qvi_time_monotonic_ms();
  // A result joins the oldest round of its group that lacks its command;
  // an emptied round is reused only when every round holds the command
  // already. (Filling the emptied first round before older waiting rounds
  // would pair results of different rounds.)
  ResultGroup **tail = &g_groups_head;
  ResultGroup *empty = nullptr;
  for (ResultGroup *g = g_groups_head; g; g = g->next) {
    tail = &g->next;
    if (g->group_id != group_id) continue;
    if (g->count == 0) {
      if (!empty) empty = g;
      continue;
    }
    if (group_id == 0 || !holds_name(g, name)) {
      push_result(g, r, now_ms);
      return true;
    }
  }
  if (empty) {
    empty->expected = expected;
    empty->expiry_ms = expiry_ms;
    push_result(empty, r, now_ms);
    return true;
  }
  ResultGroup *g = static_cast<ResultGroup *>(calloc(1, sizeof(ResultGroup)));
  if (!g) {
    free_one(r);
    return false;
  }
  g->group_id = group_id;
  g->expected = expected;
  g->expiry_ms = expiry_ms;
  push_result(g, r, now_ms);
  *tail = g;
  return true;
}

pd_results_t *pd_results_get() {
  pd_results_t *out = nullptr;
  std::lock_guard<std::mutex> lock(g_results_lock);
  uint64_t now_ms = qvi_time_monotonic_ms();
  for (ResultGroup *g = g_groups_head; g; g = g->next) {
    if (!g->first) continue;
    if (g->group_id == 0 || g->count == g->expected) {
      pd_results_t *last = g->first;
      while (last->next) last = last->next;
      last->next = out;
      out = g->first;
    } else if (now_ms >= g->first_ms && now_ms - g->first_ms >= g->expiry_ms) {
      qv_log(QV_LOG_WARN, 0, "polled data: group %llu incomplete after %llu s (%u of %u results), dropped",
             static_cast<unsigned long long>(g->group_id),
             static_cast<unsigned long long>((now_ms - g->first_ms) / 1000), g->count, g->expected);
      pd_results_free(g->first);
    } else {
      continue;
    }
    g->first = nullptr;
    g->count = 0;
  }
  return out;
}

pd_results_t *pd_results_free(pd_results_t *list) {
  while (list) {
    pd_results_t *next = list->next;
    free_one(list);
    list = next;
  }
  return nullptr;
}

void pd_results_cleanup() {
  std::lock_guard<std::mutex> lock(g_results_lock);
  while (g_groups_head) {
    ResultGroup *next = g_groups_head->next;
    pd_results_free(g_groups_head->first);
    free(g_groups_head);
    g_groups_head = next;
  }
}
