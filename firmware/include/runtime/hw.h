// The only door from firmware code to hardware: register and memory accesses by
// chip address, address translation for ARM-visible memories, halt and idle.
//
// On the chip these are plain volatile accesses. In the host build they reach the
// functional chip model, which bounds-checks every address.
#pragma once

#include "runtime/types.h"

#if defined(__arm__)

static inline u32 hw_read32(u32 addr) { return *(volatile u32 *)(uintptr_t)addr; }
static inline void hw_write32(u32 addr, u32 value) { *(volatile u32 *)(uintptr_t)addr = value; }
static inline void *hw_ptr(u32 addr, u32 bytes) {
  (void)bytes;
  return (void *)(uintptr_t)addr;
}
// hw_ptr for memory only the core itself uses, which no engine reaches (the
// host build's race checker does not follow it).
static inline void *hw_own_ptr(u32 addr, u32 bytes) { return hw_ptr(addr, bytes); }
// Stops the core for good (only a reset starts it again).
[[noreturn]] static inline void hw_halt(void) {
  for (;;) __asm__ volatile("" ::: "memory");
}
// Called inside every spin loop that waits on something outside the core.
static inline void hw_idle(void) { __asm__ volatile("" ::: "memory"); }

#else

extern "C" {
u32 hw_read32(u32 addr);
void hw_write32(u32 addr, u32 value);
void *hw_ptr(u32 addr, u32 bytes);
void *hw_own_ptr(u32 addr, u32 bytes);
[[noreturn]] void hw_halt(void);
void hw_idle(void);
}

#endif

#if defined(__arm__)
// Copies `words` words by load- and store-multiples, eight a round, then
// four, two and one (a store-multiple makes its word writes in ascending
// order): the core's block copy, to registers (hw_write_words) or in memory
// (cmd_copy_words).
template <typename Word>
static inline __attribute__((always_inline)) void hw_copy_words_multiple(Word *dst, const u32 *src, u32 words) {
  for (; words >= 8; words -= 8)
    __asm__ volatile("ldmia %1!, {r3-r10}\n\tstmia %0!, {r3-r10}"
                     : "+r"(dst), "+r"(src)
                     :
                     : "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "memory");
  if (words & 4u)
    __asm__ volatile("ldmia %1!, {r3-r6}\n\tstmia %0!, {r3-r6}"
                     : "+r"(dst), "+r"(src)
                     :
                     : "r3", "r4", "r5", "r6", "memory");
  if (words & 2u)
    __asm__ volatile("ldmia %1!, {r3-r4}\n\tstmia %0!, {r3-r4}" : "+r"(dst), "+r"(src) : : "r3", "r4", "memory");
  if (words & 1u) *dst = *src;
}
#endif

// Writes `words` words from `src` to consecutive registers from `addr`, one
// word access each in ascending address order, as that many hw_write32 would
// (on the core by store-multiples: about a third of the instructions).
static inline __attribute__((always_inline)) void hw_write_words(u32 addr, const u32 *src, u32 words) {
#if defined(__arm__)
  hw_copy_words_multiple((volatile u32 *)(uintptr_t)addr, src, words);
#else
  for (u32 i = 0; i < words; i++) hw_write32(addr + 4u * i, src[i]);
#endif
}

static inline void hw_set_bits(u32 addr, u32 bits) { hw_write32(addr, hw_read32(addr) | bits); }
static inline void hw_clear_bits(u32 addr, u32 bits) { hw_write32(addr, hw_read32(addr) & ~bits); }
// Replaces the field of `width` bits at `shift` with `value` (read, modify, write).
static inline void hw_write_field(u32 addr, u32 shift, u32 width, u32 value) {
  u32 mask = (width >= 32 ? 0xffffffffu : ((1u << width) - 1u)) << shift;
  hw_write32(addr, (hw_read32(addr) & ~mask) | ((value << shift) & mask));
}

// A 32-bit value at a byte pointer (from hw_ptr or the core's own memory):
// one word access when the pointer is word-aligned, bytes otherwise. The core
// faults on a misaligned word access, and a 4-byte memcpy of unknown
// alignment is a library call.
static inline u32 hw_load_word(const void *p) {
  u32 v;
  if (((uintptr_t)p & 3u) == 0) __builtin_memcpy(&v, __builtin_assume_aligned(p, 4), 4);
  else __builtin_memcpy(&v, p, 4);
  return v;
}
static inline void hw_store_word(void *p, u32 v) {
  if (((uintptr_t)p & 3u) == 0) __builtin_memcpy(__builtin_assume_aligned(p, 4), &v, 4);
  else __builtin_memcpy(p, &v, 4);
}
