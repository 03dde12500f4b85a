// Heap bookkeeping around the C library's allocator. While a message is handled,
// every block taken and not yet given back is remembered, so that a handler that
// fails an assertion does not leak: the dispatcher gives those blocks back on its
// recovery path. Blocks meant to outlive the message are released from the table
// with heap_keep.
// Pools (heap_pool_t) keep blocks given back for the next take within a
// message; what waits in them is untracked and given back to the heap when
// the message ends or fails.
#include <stdlib.h>
#include <string.h>

#include "runtime/services.h"

extern "C" {
void *__real_malloc(size_t size);
void __real_free(void *p);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
void *__wrap_malloc(size_t size);
void __wrap_free(void *p);
void *__wrap_calloc(size_t n, size_t size);
void *__wrap_realloc(void *p, size_t size);
}

#define HEAP_TRACK_MAX 256

static void *tracked[HEAP_TRACK_MAX];
static int tracked_count;
static int tracking;

static void track(void *p) {
  if (!tracking || p == nullptr) return;
  ASSERT(tracked_count < HEAP_TRACK_MAX, "more than %d heap blocks live in one message",
         HEAP_TRACK_MAX);
  tracked[tracked_count++] = p;
}

static bool untrack(void *p) {
  for (int i = tracked_count - 1; i >= 0; i--) {
    if (tracked[i] == p) {
      tracked[i] = tracked[--tracked_count];
      return true;
    }
  }
  return false;
}

void *__wrap_malloc(size_t size) {
  void *p = __real_malloc(size);
  track(p);
  return p;
}

void *__wrap_calloc(size_t n, size_t size) {
  void *p = __real_calloc(n, size);
  track(p);
  return p;
}

void *__wrap_realloc(void *p, size_t size) {
  void *q = __real_realloc(p, size);
  if (q == nullptr) return q;
  // A new block, or a moved tracked one, is tracked; a moved long-lived one is not.
  bool was_tracked = p != nullptr && untrack(p);
  if (p == nullptr || was_tracked) track(q);
  return q;
}

void __wrap_free(void *p) {
  if (p == nullptr) return;
  untrack(p);
  __real_free(p);
}

// The pools a block was given to since the last drain.
static heap_pool_t *pools;

// Gives every block waiting in a pool back to the heap (none is tracked).
static void pools_drain(void) {
  for (heap_pool_t *pool = pools; pool != nullptr;) {
    while (pool->first != nullptr) {
      void *p = pool->first;
      pool->first = *(void **)p;
      __real_free(p);
    }
    heap_pool_t *next = pool->next_pool;
    pool->next_pool = nullptr;
    pool->listed = 0;
    pool = next;
  }
  pools = nullptr;
}

void *heap_pool_take(heap_pool_t *pool) {
  void *p = pool->first;
  if (p == nullptr) return __wrap_malloc(pool->size);
  track(p);  // (before it leaves the pool: a refusal here leaves it there)
  pool->first = *(void **)p;
  return p;
}

void heap_pool_give(heap_pool_t *pool, void *p) {
  if (p == nullptr) return;
  // Outside a message nothing would drain it: back to the heap.
  if (!tracking) return __wrap_free(p);
  untrack(p);
  if (!pool->listed) {
    pool->listed = 1;
    pool->next_pool = pools;
    pools = pool;
  }
  *(void **)p = pool->first;
  pool->first = p;
}

void heap_track_begin(void) {
  pools_drain();
  tracked_count = 0;
  tracking = 1;
}

void heap_track_end(void) {
  pools_drain();
  tracked_count = 0;
  tracking = 0;
}

void heap_track_release_all(void) {
  tracking = 0;
  pools_drain();
  while (tracked_count > 0) __real_free(tracked[--tracked_count]);
}

void heap_keep(void *p) { untrack(p); }
