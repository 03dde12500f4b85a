/*
 * Span transfers for the bus. A span is located in one memory with a single bounds check, copied
 * through host pointers, then reported to the race checker and work counter. When span_memory
 * finds no memory holding a span, each method falls back to per-element load or store in the order
 * single accesses would take, and those fault at the first element outside every memory. last_
 * remembers the memory last found so that lookups start there.
 */
#include "chip/engines/bus.h"

#include <algorithm>
#include <cstring>

namespace zv::chip {

namespace {
// Element copies with the width known to the compiler.
template <u32 N>
void gather(const u8 *p, i64 step, u64 count, u32 *out) {
  for (u64 i = 0; i < count; i++, p += step) {
    // Clearing out[i] first zero-extends 1- and 2-byte elements into the u32.
    out[i] = 0;
    std::memcpy(&out[i], p, N);
  }
}
// Sizes 4, 2 and 1 take fixed-width copies; any other size takes the generic loop.
void gather(const u8 *p, i64 step, u32 size, u64 count, u32 *out) {
  switch (size) {
    case 4: gather<4>(p, step, count, out); return;
    case 2: gather<2>(p, step, count, out); return;
    case 1: gather<1>(p, step, count, out); return;
    default:
      for (u64 i = 0; i < count; i++, p += step) {
        out[i] = 0;
        std::memcpy(&out[i], p, size);
      }
  }
}
template <u32 N>
void scatter(u8 *p, i64 step, u64 count, const u32 *in) {
  for (u64 i = 0; i < count; i++, p += step) std::memcpy(p, &in[i], N);
}
void scatter(u8 *p, i64 step, u32 size, u64 count, const u32 *in) {
  switch (size) {
    case 4: scatter<4>(p, step, count, in); return;
    case 2: scatter<2>(p, step, count, in); return;
    case 1: scatter<1>(p, step, count, in); return;
    default:
      for (u64 i = 0; i < count; i++, p += step) std::memcpy(p, &in[i], size);
  }
}
}  // namespace

Memory &Bus::find_memory(u64 addr, u64 len) {
  // The four memories are tried in constructor order (DTCM, local, L2, device), and the hit is
  // recorded in last_ for memory_at's fast path.
  for (int i = 0; i < 4; i++)
    if (memories_[i]->contains(addr, len)) {
      last_ = i;
      return *memories_[i];
    }
  fault("engine access of " + std::to_string(len) + " bytes at " + hex(addr) +
        " outside DTCM, local memory, L2 SRAM and device memory");
}

Memory *Bus::span_memory(u64 addr, i64 step, u32 size, u64 count) {
  // The last element's address; a negative step puts it below addr, hence min and max: addr 100,
  // step -4, count 3 gives last 92 and range [92, 100 + size). Every caller returns on count 0
  // first, so count - 1 cannot wrap.
  const u64 last = addr + static_cast<u64>(step * static_cast<i64>(count - 1));
  const u64 lo = std::min(addr, last), hi = std::max(addr, last);
  if (hi < lo || hi + size < hi) return nullptr;
  for (int i = 0; i < 4; i++) {
    // The search starts at last_ and wraps round, so a run of spans in one memory finds it on the
    // first try.
    const int m = (last_ + i) % 4;
    if (memories_[m]->contains(lo, hi - lo + size)) {
      last_ = m;
      return memories_[m];
    }
  }
  return nullptr;
}

void Bus::load_span(u64 addr, i64 step, u32 size, u64 count, u32 *out) {
  if (count == 0 || size == 0) return;
  Memory *m = span_memory(addr, step, size, count);
  if (!m) {
    // Some element lies outside every memory: single accesses fault at it.
    for (u64 i = 0; i < count; i++) {
      out[i] = 0;
      load(addr + static_cast<u64>(step * static_cast<i64>(i)), &out[i], size);
    }
    return;
  }
  // The whole range was checked to lie in m, so striding the host pointer from the first element
  // stays inside m.
  gather(m->ptr(addr, size), step, size, count, out);
  // The checker and work counter see the span as one access, after the data is copied.
  checker_.access_span(addr, step, size, count, false);
  if (work_) work_->count_span(addr, step, size, count, false);
}

void Bus::load_spans(const ElementSpan *spans, int k, u64 count, u32 *const *out) {
  if (count == 0) return;
  Memory *m[8];
  // More than 8 spans would overrun m, so they take the per-element path.
  bool found = k <= 8;
  // Each span must lie whole in some memory, but different spans may lie in different memories.
  for (int j = 0; found && j < k; j++) found = (m[j] = span_memory(spans[j].addr, spans[j].step, spans[j].size, count));
  if (!found) {
    // Some element lies outside every memory: single reads fault at it.
    for (u64 i = 0; i < count; i++)
      for (int j = 0; j < k; j++) {
        out[j][i] = 0;
        load(spans[j].at(i), &out[j][i], spans[j].size);
      }
    return;
  }
  // Reads change nothing, so each span is copied whole; the checker sees them
  // in the interleaved order.
  for (int j = 0; j < k; j++)
    gather(m[j]->ptr(spans[j].addr, spans[j].size), spans[j].step, static_cast<u32>(spans[j].size), count, out[j]);
  checker_.read_spans(spans, k, count);
  if (work_)
    for (int j = 0; j < k; j++) work_->count_span(spans[j].addr, spans[j].step, spans[j].size, count, false);
}

void Bus::store_spans(const ElementSpan *spans, int k, u64 count, const u32 *const *in) {
  if (count == 0) return;
  Memory *m[8];
  bool found = k <= 8;
  for (int j = 0; found && j < k; j++)
    found = spans[j].size != 0 && (m[j] = span_memory(spans[j].addr, spans[j].step, spans[j].size, count));
  if (!found) {
    for (u64 i = 0; i < count; i++)
      for (int j = 0; j < k; j++) store(spans[j].at(i), &in[j][i], spans[j].size);
    return;
  }
  // A single span has no interleaving, so store_span's sequential scatter gives the same bytes.
  if (k == 1) {
    store_span(spans[0].addr, spans[0].step, static_cast<u32>(spans[0].size), count, in[0]);
    return;
  }
  u8 *p[8];
  for (int j = 0; j < k; j++) p[j] = m[j]->ptr(spans[j].addr, spans[j].size);
  // Unlike reads, writes must follow the interleaved order so that overlapping bytes end with what
  // single stores would leave.
  for (u64 i = 0; i < count; i++)
    for (int j = 0; j < k; j++) {
      u8 *at = p[j] + spans[j].step * static_cast<i64>(i);
      if (spans[j].size == 4) std::memcpy(at, &in[j][i], 4);
      else std::memcpy(at, &in[j][i], spans[j].size);
    }
  checker_.access_spans(spans, k, count, true);
  if (work_)
    for (int j = 0; j < k; j++) work_->count_span(spans[j].addr, spans[j].step, spans[j].size, count, true);
}

void Bus::store_span(u64 addr, i64 step, u32 size, u64 count, const u32 *in) {
  if (count == 0 || size == 0) return;
  Memory *m = span_memory(addr, step, size, count);
  if (!m) {
    for (u64 i = 0; i < count; i++) store(addr + static_cast<u64>(step * static_cast<i64>(i)), &in[i], size);
    return;
  }
  // Stores go span by span in index order, matching count single stores.
  scatter(m->ptr(addr, size), step, size, count, in);
  checker_.access_span(addr, step, size, count, true);
  if (work_) work_->count_span(addr, step, size, count, true);
}

}  // namespace zv::chip
