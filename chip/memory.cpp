#include "chip/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

namespace zv::chip {

// The model's memories are mapped lazily, so only the pages a run touches
// cost anything. The small ones (everything but device memory) are touched
// all over by most runs: huge pages fault them in 512 times fewer steps.
constexpr u64 kHugePagedSize = u64{64} << 20;

// The engines allocate and free large work vectors for every command. Above
// its mapping threshold the C library maps each one afresh and unmaps it when
// freed, so every command paid a page fault per 4 KB it touched (a third of a
// suite's time went to the kernel). Kept on the heap, they are reused.
[[maybe_unused]] const bool kHeapKeepsLargeBlocks = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest the C library takes
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

std::string hex(u64 value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

void fault(const std::string &what) { throw Fault(what); }

Memory::Memory(std::string name, u64 base, u64 size) : name_(std::move(name)), base_(base), size_(size) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + name_ + " of " + hex(size) + " bytes");
  data_ = static_cast<u8 *>(p);
  if (size <= kHugePagedSize) madvise(p, size, MADV_HUGEPAGE);
}

Memory::~Memory() { munmap(data_, size_); }

void Memory::outside(u64 addr, u64 len) const {
  fault(name_ + ": access of " + std::to_string(len) + " bytes at " + hex(addr) +
        " outside [" + hex(base_) + ", " + hex(base_ + size_) + ")");
}

u32 Memory::load32(u64 addr) {
  u32 v;
  load(addr, &v, 4);
  return v;
}

void Memory::store32(u64 addr, u32 value) { store(addr, &value, 4); }

void Memory::fill(u8 value) { std::memset(data_, value, size_); }

}  // namespace zv::chip
