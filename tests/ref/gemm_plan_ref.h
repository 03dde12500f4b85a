// The GEMM planner's search as it stood before its cost was cut for the ARM:
// every candidate cut costed in plain 64-bit arithmetic, divisions included.
// Kept as the yardstick the planner's choice is compared with; it fills the
// same plan record.
#pragma once

#include <cstdint>

#include "cmd/gemm.h"

namespace zv::ref {

namespace gemm_plan_detail {

// A plan's C, A and B slots together must fit in kLaneBytes. The three write constants price the
// arm term: kWriteCycles per write, kMoveWrites writes per move command and kBdWrites per compute
// command.
constexpr uint64_t kLaneBytes = 0x80000u, kWriteCycles = 128u, kMoveWrites = 15u, kBdWrites = 30u;
constexpr uint64_t kLanes = 64u, kEus = 32u;

// Ceiling division for positive b, e.g. cdiv(130, 64) = 3.
inline uint64_t cdiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
inline uint64_t max64(uint64_t a, uint64_t b) { return a > b ? a : b; }
// n rows of s columns: s is spread over kLanes lanes, the lane count is grouped by kEus, and each
// group takes 128 bytes per row. E.g. n=16, s=100: cdiv(100,64)=2, cdiv(2,32)=1, so 2048 bytes.
inline uint64_t slot_bytes(uint64_t n, uint64_t s) { return n * 128u * cdiv(cdiv(s, kLanes), kEus); }
// A fixed 400-cycle start plus 32 bytes per cycle, e.g. 4096 bytes gives 528.
inline uint64_t move_cycles(uint64_t bytes) { return 400u + cdiv(bytes, 32); }
// One block multiply costs 64 plus the larger of compute (Ms*Ks*w/16) and byte traffic at 64 bytes
// per cycle. With add set, the C block is counted twice.
inline uint64_t mul_cycles(uint64_t Ms, uint64_t Ns, uint64_t Ks, int transA, int add) {
  const uint64_t w = cdiv(Ns, kLanes);
  const uint64_t a_lane = transA ? Ks * cdiv(Ms, kLanes) : Ms * cdiv(Ks, kLanes);
  const uint64_t bytes = 4u * (a_lane + Ks * w + Ms * w * (add ? 2u : 1u));
  return 64u + max64(cdiv(Ms * Ks * w, 16), cdiv(bytes, 64));
}
inline uint64_t scale_cycles(uint64_t n, uint64_t s) { return 64u + cdiv(8u * n * cdiv(s, kLanes), 64); }

}  // namespace gemm_plan_detail

// Costs the cut in p (Ms, Ns, Ks, n_outer, residency) and fills section counts, slot sizes,
// addresses and cycles. It returns 0 when the slots overflow the lane, and section counts are
// already written in p by then.
inline uint64_t gemm_plan_cost(gemm_plan_t *p, int M, int N, int K, int transA, int scale_A, int load_C,
                               int scale_C) {
  using namespace gemm_plan_detail;
  const uint64_t Ms = uint64_t(p->Ms), Ns = uint64_t(p->Ns), Ks = uint64_t(p->Ks);
  // Section counts round up, e.g. M=1000, Ms=256 gives m=4.
  const uint64_t m = cdiv(uint64_t(M), Ms), n = cdiv(uint64_t(N), Ns), k = cdiv(uint64_t(K), Ks);
  p->m_secs = int32_t(m), p->n_secs = int32_t(n), p->k_secs = int32_t(k);
  const uint64_t steps = m * n * k, slices = m * n;
  const uint64_t a_bytes = transA ? slot_bytes(Ks, Ms) : slot_bytes(Ms, Ks), b_bytes = slot_bytes(Ks, Ns),
                 c_bytes = slot_bytes(Ms, Ns);
  uint64_t a_loads = m * k, b_loads = k * n, a_times = 1, b_times = 1;
  if (!p->a_resident && (p->n_outer ? !(m == 1 && k == 1) : k > 1)) a_loads = steps, a_times = n;
  if (!p->b_resident && (p->n_outer ? k > 1 : !(n == 1 && k == 1))) b_loads = steps, b_times = m;
  // Resident operands keep every block; otherwise two slots double-buffer, or one when only one
  // block exists.
  const uint64_t a_slots = p->a_resident ? m * k : (m * k < 2 ? 1 : 2);
  const uint64_t b_slots = p->b_resident ? k * n : (k * n < 2 ? 1 : 2);
  const uint64_t c_slots = slices < 3 ? slices : 3;
  const uint64_t lane = c_slots * c_bytes + a_slots * a_bytes + b_slots * b_bytes;
  if (lane > kLaneBytes) return 0;
  p->a_bytes = uint32_t(a_bytes), p->b_bytes = uint32_t(b_bytes), p->c_bytes = uint32_t(c_bytes);
  p->a_slots = uint32_t(a_slots), p->b_slots = uint32_t(b_slots), p->c_slots = uint32_t(c_slots);
  // Slot layout puts C at 0, then the A slots, then the B slots.
  p->c_addr = 0;
  p->a_addr = uint32_t(c_slots * c_bytes);
  p->b_addr = p->a_addr + uint32_t(a_slots * a_bytes);
  const uint64_t a_all = uint64_t(M) * uint64_t(K) * 4u, b_all = uint64_t(K) * uint64_t(N) * 4u,
                 c_all = uint64_t(M) * uint64_t(N) * 4u;
  // Each output block is stored once, and also loaded first when load_C is set.
  const uint64_t c_moves = slices * (load_C ? 2u : 1u);
  const uint64_t gdma = 400u * (a_loads + b_loads + c_moves) + cdiv(a_all * a_times + b_all * b_times, 32) +
                        cdiv(c_all * (load_C ? 2u : 1u), 32);
  const uint64_t mul = mul_cycles(Ms, Ns, Ks, transA, k > 1 || load_C);
  uint64_t bd = steps * mul;
  uint64_t bd_cmds = steps;
  if (scale_A) {
    bd += a_loads * (transA ? scale_cycles(Ks, Ms) : scale_cycles(Ms, Ks));
    bd_cmds += a_loads;
  }
  if (scale_C) {
    bd += slices * scale_cycles(Ms, Ns);
    bd_cmds += slices;
  }
  const uint64_t arm = kWriteCycles * (kMoveWrites * (a_loads + b_loads + c_moves) + kBdWrites * bd_cmds);
  const uint64_t head =
      move_cycles(Ms * Ks * 4u) + move_cycles(Ks * Ns * 4u) + (load_C ? move_cycles(Ms * Ns * 4u) : 0);
  const uint64_t tail_store = move_cycles(Ms * Ns * 4u);
  const uint64_t arm_head = kWriteCycles * kMoveWrites * (load_C ? 3u : 2u);
  // The estimate is the slowest of three chains: data movement plus one multiply; head moves,
  // compute and the last store; command issue plus one multiply and the last store.
  uint64_t t = gdma + mul;
  t = max64(t, arm_head + head + bd + tail_store);
  t = max64(t, arm + mul + tail_store);
  p->cycles = t;
  return t;
}

namespace gemm_plan_detail {

constexpr int kCuts[] = {1, 2, 4, 8, 16, 32, 64};
constexpr int kCutCount = 7;

// base is the fewest sections keeping an extent within GEMM_SLICE_CAP, and each cut multiplies it
// while sections do not exceed total. Repeated extents are dropped, coarsest first. E.g. total=100
// with a cap of at least 100 gives 100, 50, 25, 13, 7, 4, 2.
inline int cut_extents(int total, int ext[kCutCount]) {
  const int64_t base = (int64_t(total) + GEMM_SLICE_CAP - 1) / GEMM_SLICE_CAP;
  int count = 0;
  for (int i = 0; i < kCutCount; i++) {
    const int64_t d = base * kCuts[i];
    if (d > total) break;
    const int e = int((total + d - 1) / d);
    if (count == 0 || e != ext[count - 1]) ext[count++] = e;
  }
  return count;
}

}  // namespace gemm_plan_detail

// The cheapest cut by the search above; false when none fits.
inline bool gemm_plan_of(gemm_plan_t *p, int M, int N, int K, int transA, int scale_A, int load_C, int scale_C) {
  using namespace gemm_plan_detail;
  int me[kCutCount], ne[kCutCount], ke[kCutCount];
  const int mc = cut_extents(M, me), nc = cut_extents(N, ne), kc = cut_extents(K, ke);
  // peak is an ideal compute floor of M*N*K/1024. With steps*per_step it bounds below any cut of
  // that many steps.
  const uint64_t peak = uint64_t(M) * uint64_t(N) / 1024u * uint64_t(K);
  const uint64_t per_step = kWriteCycles * kBdWrites;
  // best is the cheapest cut overall; whole is the cheapest with K uncut (k_secs == 1).
  gemm_plan_t best = {}, whole = {};
  gemm_plan_t c = {};
  int fit_depths = 0;
  // After the first K extent that yields a fit, two more K extents are searched, then the loop
  // stops.
  for (int ik = 0; ik < kc && fit_depths < 2; ik++) {
    fit_depths += best.cycles != 0;
    const uint64_t k = cdiv(uint64_t(K), uint64_t(ke[ik]));
    uint64_t n_last = 0;
    int n_rises = 0;
    // The N and M loops each stop after two successive extents whose cheapest cost did not fall.
    for (int in = 0; in < nc && n_rises < 2; in++) {
      const uint64_t n = cdiv(uint64_t(N), uint64_t(ne[in]));
      uint64_t last = 0, n_here = 0;
      int rises = 0;
      for (int im = 0; im < mc && rises < 2; im++) {
        const uint64_t m = cdiv(uint64_t(M), uint64_t(me[im]));
        uint64_t here = 0;
        const uint64_t steps = m * n * k;
        // Finer M extents only add steps, so once the floor cannot beat best the M loop ends. At
        // the first K extent this also requires that the floor cannot beat whole.
        if (best.cycles != 0 && max64(steps * per_step, peak) >= best.cycles &&
            (ik != 0 || (whole.cycles != 0 && max64(steps * per_step, peak) >= whole.cycles)))
          break;
        // N-outer (order 1) is tried first, and only when both m and n exceed 1.
        for (int order = m > 1 && n > 1 ? 1 : 0; order >= 0; order--) {
          const int a_reload = order ? n > 1 && !(m == 1 && k == 1) : n > 1 && k > 1;
          const int b_reload = order ? m > 1 && k > 1 : m > 1 && !(n == 1 && k == 1);
          // Residency bits are A for bit 0 and B for bit 1. Both are tried first, then the operand
          // the order reloads more, then neither. The first choice that fits is kept.
          static const int kChoices[2][4] = {{3, 2, 1, 0}, {3, 1, 2, 0}};
          for (int i = 0; i < 4; i++) {
            const int res = kChoices[order][i];
            // Residency is skipped for an operand the order never reloads.
            if (((res & 1) && !a_reload) || ((res & 2) && !b_reload)) continue;
            c.Ms = me[im], c.Ns = ne[in], c.Ks = ke[ik];
            c.n_outer = uint8_t(order);
            c.a_resident = uint8_t(res & 1);
            c.b_resident = uint8_t(res >> 1);
            const uint64_t t = zv::ref::gemm_plan_cost(&c, M, N, K, transA, scale_A, load_C, scale_C);
            if (t == 0) continue;
            if (here == 0 || t < here) here = t;
            if (best.cycles == 0 || t < best.cycles) best = c;
            if (c.k_secs == 1 && (whole.cycles == 0 || t < whole.cycles)) whole = c;
            break;
          }
        }
        if (here != 0) {
          rises = last != 0 && here >= last ? rises + 1 : 0;
          last = here;
          if (n_here == 0 || here < n_here) n_here = here;
        }
      }
      if (n_here != 0) {
        n_rises = n_last != 0 && n_here >= n_last ? n_rises + 1 : 0;
        n_last = n_here;
      }
    }
  }
  // whole is preferred when whole.cycles - whole.cycles/9 <= best.cycles. E.g. whole 900 against
  // best 800 gives 900 - 100 = 800, so whole wins.
  if (best.cycles == 0) return false;
  *p = whole.cycles != 0 && whole.cycles - whole.cycles / 9 <= best.cycles ? whole : best;
  return true;
}

}  // namespace zv::ref
