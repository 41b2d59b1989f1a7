// One-slot mailbox: hands the newest version of a piece of configuration
// from the thread that makes it to the thread that uses it, without a lock
// and without either side ever waiting. A put replaces a payload nobody has
// taken yet and gives that one back to the putter, so the taker only ever
// sees the latest.
//
// Ownership passes with the payload: the putter gives it up by the put, the
// taker owns what a get returns, and a putter owns (and frees) what it finds
// in `displaced` afterwards. The mailbox never looks into a payload.
//
// A put publishes the new payload and removes the old one in one atomic
// exchange, so racing putters never lose a payload (one 8-byte allocation a
// put); a put without a place for a displaced payload is refused.
#pragma once

#include <atomic>

// Heap cell holding one payload pointer; private to the mailbox.
struct qv_msg_cell;

// The mailbox: empty (null) or pointing at the cell of the waiting payload.
// Zero-initialise it (qv_msg_slot box{nullptr}).
using qv_msg_slot = std::atomic<qv_msg_cell *>;

// Puts `payload` into the mailbox. When it replaces a payload that was not
// taken, stores that one into *displaced (which the caller sets to null
// before the call); otherwise leaves *displaced untouched. Returns 1 once the
// payload is in; 0, doing nothing, when slot or displaced is null.
// Safe against any number of concurrent putters and takers.
int msg_exchange_msg_set(qv_msg_slot *slot, void *payload, void **displaced);

// Takes the payload out of the mailbox and leaves it empty; null when it was
// empty (a null payload cannot be told apart from an empty mailbox).
void *msg_exchange_msg_get(qv_msg_slot *slot);

// The daemon's mailboxes: the polled-data script list, the JMX command list
// (both from the main thread's configuration processing) and the file-monitor
// expression text (from the configuration reader to the collector thread).
extern qv_msg_slot pdr_xchange;
extern qv_msg_slot jmx_xchange;
extern qv_msg_slot monitor_xchange;
