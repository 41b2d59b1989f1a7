// Executable slots near a function for the library's hot-patching code.
//
// Trampoline pages are mapped read+execute, writable only while a patch is
// written. A slot is handed out only within 32-bit jump reach of its function;
// the budget is 32 slots.
#pragma once

#define QV_TRAMPOLINE_SLOT_SIZE 128
#define QV_TRAMPOLINE_SLOTS_MAX 32
// A slot is handed out only when all of it lies this close to the function,
// so that a 32-bit relative jump reaches either way.
#define QV_TRAMPOLINE_REACH 2000000000LL

// A 128-byte slot of memory near `function`, mapped read+execute (the
// caller makes it writable while it fills it), or null: at most 32 slots
// per process, each within QV_TRAMPOLINE_REACH bytes of its function.
// Thread-safe. Logs through the library's qvi_log.
extern "C" void *qv_os_get_trampoline_entry(void *function);
