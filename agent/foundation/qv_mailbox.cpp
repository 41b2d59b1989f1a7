#include "qv_mailbox.h"

#include <sched.h>

#include <cstdlib>

struct qv_msg_cell {
  void *payload;
};

qv_msg_slot pdr_xchange{nullptr};
qv_msg_slot jmx_xchange{nullptr};
qv_msg_slot monitor_xchange{nullptr};

int msg_exchange_msg_set(qv_msg_slot *slot, void *payload, void **displaced) {
  if (!slot || !displaced) return 0;
  qv_msg_cell *cell;
  // A put must not fail for lack of 8 bytes: the payload would be lost.
  while (!(cell = static_cast<qv_msg_cell *>(calloc(1, sizeof(qv_msg_cell))))) sched_yield();
  cell->payload = payload;
  // One exchange publishes the new cell and removes the old one together, so
  // two putters racing can never leave a payload that nobody owns. The cell
  // taken out is ours alone from here: a taker only frees cells it removed.
  qv_msg_cell *old = slot->exchange(cell, std::memory_order_seq_cst);
  if (old) {
    *displaced = old->payload;
    free(old);
  }
  return 1;
}

void *msg_exchange_msg_get(qv_msg_slot *slot) {
  if (!slot || !slot->load(std::memory_order_seq_cst)) return nullptr;
  qv_msg_cell *cell = slot->exchange(nullptr, std::memory_order_seq_cst);
  if (!cell) return nullptr;
  void *payload = cell->payload;
  free(cell);
  return payload;
}
