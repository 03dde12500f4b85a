// Runtime services every firmware source relies on: log, timer, console, heap.
#pragma once

#include "runtime/assert.h"
#include "runtime/types.h"

extern "C" {

// One formatted line to the console and to the next slot of the device-memory
// log ring. `level` is accepted for callers and not used.
void fw_log(s32 level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void firmware_timer_init(void);
u64 firmware_timer_get_cycle(void);
u64 firmware_timer_get_time_us(void);
void firmware_timer_print(void);

void _uart_putc(char c);
void uart_putc(char c);
int uart_getc(void);
void uart_puts(const char *s);

// The firmware's heap: a static array of this many bytes.
#define FW_HEAP_SIZE 65536

// Heap blocks taken while a message is handled are released if its handler
// fails an assertion. Long-lived blocks (kept across messages) opt out.
void heap_track_begin(void);
void heap_track_end(void);
void heap_track_release_all(void);
void heap_keep(void *p);

// A free list of blocks of one size, reused within a message: a block given
// back waits in it for the next take instead of going back to the heap. The
// tracker owns what waits (untracked, so a refused message's release never
// frees a block under the pool) and gives it all back to the heap when the
// message ends or is refused: the pool holds nothing between messages, and
// a block taken is tracked as one from malloc is. Zero-initialised; `size`:
// the bytes of its blocks.
typedef struct heap_pool {
  void *first;
  struct heap_pool *next_pool;  // (the pools the tracker drains)
  unsigned size;
  int listed;
} heap_pool_t;
void *heap_pool_take(heap_pool_t *pool);
void heap_pool_give(heap_pool_t *pool, void *p);
}
