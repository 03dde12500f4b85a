/* Preloaded into the compiler of the suites that use a precompiled header
 * (cmake/ZvTestOptions.cmake).
 *
 * The compiler maps a precompiled header (about 100 MB) private and writable,
 * reads it and then writes to much of it. Every page it first reads and then
 * writes takes a second page fault that copies the page and flushes the TLB,
 * and on a virtual machine those flushes were a fifth of a suite's compile
 * (1.1 s of system time of 5.5 s of CPU time). Mapped with MAP_POPULATE, a
 * private writable mapping gets its own copy of every page at once, in the
 * mmap call, without a fault per page. Only large private writable mappings of
 * files are changed; what the compiler reads and writes is the same. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

enum { kLargeMapping = 16 << 20 };

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
  static void *(*next)(void *, size_t, int, int, int, off_t);
  if (!next) {
    next = (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
    if (!next) return MAP_FAILED;
  }
  if (fd >= 0 && (flags & MAP_PRIVATE) && (prot & PROT_WRITE) && len >= kLargeMapping) flags |= MAP_POPULATE;
  return next(addr, len, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t offset) __attribute__((alias("mmap")));
