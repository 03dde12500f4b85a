// Matrix multiplication: the slicing of the slice records, the product's plan
// (slice extents, loop order and local slots chosen by modelled cost) and the
// overlapped load / multiply / store schedule on three command-id nodes.
//
// A step multiplies one (M, N, K) slice triple: its loads run on the move node
// while the previous step's multiplication runs on the compute node, and a
// finished C slice is stored while later ones are being multiplied. Blocks
// take turns in their slots, and each load or store waits for the last
// product using its slot, so no operand is overwritten while a command still
// reads it.
#include "cmd/gemm.h"

#include "runtime/engine_wait.h"
#include "runtime/assert.h"
#include "runtime/regs.h"
#include "cmd/gdma.h"
#include "cmd/gdma_desc.h"
#include "cmd/bd_fc.h"
#include "cmd/bd_md.h"
#include "cmd/local_mem.h"

void mat_tensor_shape(mat_slice_t *m) {
  const int t = m->lane_transposed;
  const u32 n = (u32)(t ? m->cols : m->rows);
  const u32 s = (u32)(t ? m->rows : m->cols);
  const u32 w = (u32)ceil_div(s, NPU_NUM);
  m->shape.n = (i32)n;
  m->shape.c = (i32)ceil_div(s, w);
  m->shape.h = 1;
  m->shape.w = (i32)w;
}

// Bytes one buffer of the slice takes per lane: rows of W padded to 128 bytes.
static u32 slice_bytes(const mat_slice_t *m) {
  return (u32)m->shape.n * 128u * (u32)ceil_div((u32)m->shape.w, EU_NUM);
}

int check_local_size(mat_slice_t *a, mat_slice_t *b, mat_slice_t *c, int double_buffer) {
  u32 end = 0;
  c[0].local_addr = end;
  end += slice_bytes(&c[0]);
  a[0].local_addr = end;
  end += slice_bytes(&a[0]);
  b[0].local_addr = end;
  end += slice_bytes(&b[0]);
  if (double_buffer) {
    c[1].local_addr = end;
    end += slice_bytes(&c[0]);
    end = ALIGN(end, 128u);
    a[1].local_addr = end;
    end += slice_bytes(&a[0]);
    end = ALIGN(end, 128u);
    b[1].local_addr = end;
    end += slice_bytes(&b[0]);
  }
  return end <= LOCAL_MEM_SIZE;
}

int gemm_local_areas(const mat_slice_t *a, const mat_slice_t *b, const mat_slice_t *c, int double_buffer,
                     local_area_t areas[GEMM_AREA_COUNT]) {
  // Both buffers of a matrix hold slices of buffer 0's extent.
  areas[0] = {"C0", c[0].local_addr, slice_bytes(&c[0])};
  areas[1] = {"A0", a[0].local_addr, slice_bytes(&a[0])};
  areas[2] = {"B0", b[0].local_addr, slice_bytes(&b[0])};
  if (!double_buffer) return 3;
  areas[3] = {"C1", c[1].local_addr, slice_bytes(&c[0])};
  areas[4] = {"A1", a[1].local_addr, slice_bytes(&a[0])};
  areas[5] = {"B1", b[1].local_addr, slice_bytes(&b[0])};
  return 6;
}

typedef enum { SEC_MED, SEC_ROW, SEC_COL } sec_dim_t;

// On copies of the records: sets the slice extent of `dim` to `value` and
// checks the layout.
static int check_sec(const mat_slice_t *a, const mat_slice_t *b, const mat_slice_t *c, sec_dim_t dim,
                     int value, int double_buffer) {
  mat_slice_t ta[2] = {a[0], a[1]}, tb[2] = {b[0], b[1]}, tc[2] = {c[0], c[1]};
  if (dim == SEC_MED) {
    ta[0].cols = value;
    tb[0].rows = value;
  } else if (dim == SEC_ROW) {
    ta[0].rows = value;
    tc[0].rows = value;
  } else {
    tb[0].cols = value;
    tc[0].cols = value;
  }
  mat_tensor_shape(&ta[0]);
  mat_tensor_shape(&tb[0]);
  mat_tensor_shape(&tc[0]);
  return check_local_size(ta, tb, tc, double_buffer);
}

int check_sec_med(mat_slice_t *a, mat_slice_t *b, mat_slice_t *c, int value, int double_buffer) {
  return check_sec(a, b, c, SEC_MED, value, double_buffer);
}
int check_sec_row(mat_slice_t *a, mat_slice_t *b, mat_slice_t *c, int value, int double_buffer) {
  return check_sec(a, b, c, SEC_ROW, value, double_buffer);
}
int check_sec_col(mat_slice_t *a, mat_slice_t *b, mat_slice_t *c, int value, int double_buffer) {
  return check_sec(a, b, c, SEC_COL, value, double_buffer);
}

// The largest slice extent in [1, hi] that fits (1 when none does): a binary
// search that stops when the middle equals the lower bound.
static int search_sec(mat_slice_t *a, mat_slice_t *b, mat_slice_t *c, sec_dim_t dim, int hi,
                      int double_buffer) {
  int lo = 1;
  if (!check_sec(a, b, c, dim, 1, double_buffer)) return 1;
  for (;;) {
    const int mid = (lo + hi) / 2;
    if (mid == lo) break;
    if (check_sec(a, b, c, dim, mid, double_buffer))
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

static void set_shapes(mat_slice_t *a, mat_slice_t *b, mat_slice_t *c) {
  mat_tensor_shape(&a[0]);
  mat_tensor_shape(&b[0]);
  mat_tensor_shape(&c[0]);
}

void mat_slicing(mat_slice_t *a, mat_slice_t *b, mat_slice_t *c, int double_buffer) {
  set_shapes(a, b, c);
  if (!check_local_size(a, b, c, double_buffer)) {
    const int k = search_sec(a, b, c, SEC_MED, a[0].cols, double_buffer);
    a[0].cols = k;
    b[0].rows = k;
    set_shapes(a, b, c);
  }
  if (!check_local_size(a, b, c, double_buffer)) {
    const int m = search_sec(a, b, c, SEC_ROW, a[0].rows, double_buffer);
    a[0].rows = m;
    c[0].rows = m;
    set_shapes(a, b, c);
  }
  if (!check_local_size(a, b, c, double_buffer)) {
    const int n = search_sec(a, b, c, SEC_COL, b[0].cols, double_buffer);
    b[0].cols = n;
    c[0].cols = n;
    set_shapes(a, b, c);
  }
  if (!check_local_size(a, b, c, double_buffer)) ASSERT_FS(0);
  if (double_buffer) {
    // Buffer 1: the same slices at the addresses check_local_size placed.
    const u32 la = a[1].local_addr, lb = b[1].local_addr, lc = c[1].local_addr;
    a[1] = a[0];
    b[1] = b[0];
    c[1] = c[0];
    a[1].local_addr = la;
    b[1].local_addr = lb;
    c[1].local_addr = lc;
  }
}

// ---- The plan ----
//
// The cost model follows the engine figures the card is built around, in
// engine cycles: a GDMA move costs 400 cycles and 32 bytes of device memory a
// cycle; a product costs 64 cycles of set-up, then its busiest lane's products
// at 16 a cycle or its operand traffic at 64 bytes a cycle; the ARM spends
// 128 engine cycles per register write. A plan's time is bounded by each
// engine's total plus what cannot overlap it: the first step's loads, the
// last product and the last store.

#define GEMM_LANE_BYTES 0x80000u
#define GEMM_WRITE_CYCLES 128u  // one device-register write of the ARM
#define GEMM_MOVE_WRITES 15u    // register writes of one matrix move
#define GEMM_BD_WRITES 30u      // of one product or scaling

// The search below costs some 70 candidate cuts on a core with no divider and
// 32-bit registers: what depends only on the product is worked out once, what
// depends only on a cut's extents once per cut (shared by its loop orders and
// resident matrices), and a candidate adds only what those choices change.
// Divisions are by powers of two, but for the slice counts, divided once per
// extent.
//
// The figures are computed in a word type W: u64 in general, every quantity
// the same 64-bit value as in the plain formulas (products of 32-bit operands
// widened once, sums wrapping alike); u32 when no figure can reach 2^32 (see
// gemm_fits_32), so that the values are the same again.

// ceil(a / 2^shift) without the sum a + 2^shift - 1 (which could wrap).
static inline u32 ceil_shift(u32 a, u32 shift) { return (a >> shift) + ((a & ((1u << shift) - 1u)) != 0); }
template <typename W>
static inline W ceil_shift_w(W a, u32 shift) {
  return (a + ((1u << shift) - 1u)) >> shift;
}
template <typename W>
static inline W max_w(W a, W b) {
  return a > b ? a : b;
}

// One slice extent of a dimension with the figures of it the costs use.
typedef struct {
  u32 ext, secs;  // the extent and the dimension's slice count
  u32 lanes;      // elements of a row of ext in the busiest lane
  u32 row_bytes;  // bytes per lane of a stored row of ext elements (W padded to 128 bytes)
} gemm_extent_t;

static inline gemm_extent_t gemm_extent_of(u32 ext, u32 secs) {
  const u32 lanes = ceil_shift(ext, 6);
  return gemm_extent_t{ext, secs, lanes, 128u * ceil_shift(lanes, 5)};
}

template <typename W>
static inline W move_cycles(W bytes) {
  return 400u + ceil_shift_w<W>(bytes, 5);
}

// What every cut of one product shares.
template <typename W>
struct gemm_dims_t {
  u32 M, N, K;
  int transA, scale_A, load_C, scale_C;
  W a_all, b_all;  // bytes of the whole matrices
  W c_gdma;        // GDMA cycles of C's bytes (stored, and loaded with beta)
};

// One cut (slice extents and counts) and what it costs whatever the loop
// order and the resident matrices.
template <typename W>
struct gemm_cut_t {
  u32 Ms, Ns, Ks;
  u32 m, n, k;  // slice counts
  W mk, kn, slices, steps;
  W a_bytes, b_bytes, c_bytes;
  u32 c_slots;
  W c_moves;
  W mul;                        // one product
  W a_scale;                    // one scaling of an A block
  W bd_cmds_fixed;              // the products and the scalings of C
  W head_bd_tail;               // the first loads, the last store and the fixed part of the tensor engine
  W mul_tail;                   // the last product and the last store
};

template <typename W>
static void gemm_dims_of(gemm_dims_t<W> *d, int M, int N, int K, int transA, int scale_A, int load_C,
                         int scale_C) {
  d->M = (u32)M, d->N = (u32)N, d->K = (u32)K;
  d->transA = transA, d->scale_A = scale_A, d->load_C = load_C, d->scale_C = scale_C;
  d->a_all = (W)d->M * d->K * 4u;
  d->b_all = (W)d->K * d->N * 4u;
  const W c_all = (W)d->M * d->N * 4u;
  d->c_gdma = ceil_shift_w<W>(c_all * (load_C ? 2u : 1u), 5);
}

// Whether the figures of every cut the search tries stay below 2^32 in 32-bit
// words. With M, N and K within the slice cap, the search's slice counts are
// at most 64, and counts times extents below twice the dimension. Then the
// largest figures are the ARM's time (below 128 * (15 * (2^19 + 2^13) + 30 *
// (2^19 + 2^12)), about 3.1e9, whatever the product) and sums bounded by small
// multiples of P = M * N * K: the bytes moved (at most 8P), the products'
// cycles with their scalings (at most 2P + 2^26), C's bytes twice (8P). So
// P <= 2^28 keeps each below 2^32, and the search's bound on the ARM's time
// for a cut, at most 2^18 steps of 3840 cycles. The bytes of a lane stay
// below 2^31 for any such product: a resident matrix's slots hold fewer than
// 2^16 stored rows (count times extent) of at most 96 lane rows of 128 bytes
// (count times 128-byte lane rows per slice), and C's three slots 3 * 2^26.
static inline int gemm_fits_32(int M, int N, int K) {
  return M <= GEMM_SLICE_CAP && N <= GEMM_SLICE_CAP && K <= GEMM_SLICE_CAP &&
         (u64)(u32)M * (u32)N * (u32)K <= (1ull << 28);
}

// The parts of a cut's cost that its loop order and resident matrices do not
// change. An in-place scaling costs 64 cycles and 8 bytes of each stored row
// of its busiest lane at 64 bytes a cycle.
template <typename W>
static inline __attribute__((always_inline)) void gemm_cut_of(gemm_cut_t<W> *c, const gemm_dims_t<W> *d,
                                                              const gemm_extent_t &me, const gemm_extent_t &ne,
                                                              const gemm_extent_t &ke) {
  const u32 Ms = me.ext, Ns = ne.ext, Ks = ke.ext, m = me.secs, n = ne.secs, k = ke.secs;
  c->Ms = Ms, c->Ns = Ns, c->Ks = Ks;
  c->m = m, c->n = n, c->k = k;
  c->mk = (W)m * k;
  c->kn = (W)k * n;
  c->slices = (W)m * n;
  c->steps = c->slices * k;
  const u32 ms_lane = me.lanes, ks_lane = ke.lanes, ns_lane = ne.lanes;
  // A slot holds stored rows of the other extent's row bytes.
  c->a_bytes = d->transA ? (W)Ks * me.row_bytes : (W)Ms * ke.row_bytes;
  c->b_bytes = (W)Ks * ne.row_bytes;
  c->c_bytes = (W)Ms * ne.row_bytes;
  c->c_slots = c->slices < 3 ? (u32)c->slices : 3u;
  c->c_moves = c->slices * (d->load_C ? 2u : 1u);
  // One product: w columns of B and C in the busiest lane.
  const W a_lane = d->transA ? (W)Ks * ms_lane : (W)Ms * ks_lane;
  const W ms_w = (W)Ms * ns_lane;
  const W bytes = 4u * (a_lane + (W)Ks * ns_lane + ms_w * (k > 1 || d->load_C ? 2u : 1u));
  c->mul = 64u + max_w<W>(ceil_shift_w<W>((W)Ks * ms_w, 4), ceil_shift_w<W>(bytes, 6));
  c->a_scale = d->scale_A ? 64u + ceil_shift_w<W>(8u * a_lane, 6) : 0;
  W bd = c->steps * c->mul;
  c->bd_cmds_fixed = c->steps;
  if (d->scale_C) {
    bd += c->slices * (64u + ceil_shift_w<W>(8u * ms_w, 6));
    c->bd_cmds_fixed += c->slices;
  }
  const W ms_ns = (W)Ms * Ns * 4u;
  const W head = move_cycles<W>((W)Ms * Ks * 4u) + move_cycles<W>((W)Ks * Ns * 4u) +
                 (d->load_C ? move_cycles<W>(ms_ns) : 0);
  const W tail_store = move_cycles<W>(ms_ns);
  const W arm_head = GEMM_WRITE_CYCLES * GEMM_MOVE_WRITES * (d->load_C ? 3u : 2u);
  c->head_bd_tail = arm_head + head + bd + tail_store;
  c->mul_tail = c->mul + tail_store;
}

// The loads of each matrix: a block is loaded again unless the step before
// used it; with its reloads, each block is loaded `times` times.
template <typename W>
static inline int gemm_a_reloads(const gemm_cut_t<W> *c, int n_outer, int a_resident) {
  return !a_resident && (n_outer ? !(c->m == 1 && c->k == 1) : c->k > 1);
}
template <typename W>
static inline int gemm_b_reloads(const gemm_cut_t<W> *c, int n_outer, int b_resident) {
  return !b_resident && (n_outer ? c->k > 1 : !(c->n == 1 && c->k == 1));
}
template <typename W>
static inline W gemm_a_slots(const gemm_cut_t<W> *c, int a_resident) {
  return a_resident ? c->mk : (c->mk < 2 ? 1 : 2);
}
template <typename W>
static inline W gemm_b_slots(const gemm_cut_t<W> *c, int b_resident) {
  return b_resident ? c->kn : (c->kn < 2 ? 1 : 2);
}

// A plan's time is bounded by each engine's total plus what cannot overlap
// it: the first step's loads, the last product and the last store. 0 when the
// slots do not fit a lane.
template <typename W>
static inline W gemm_cut_cost(const gemm_dims_t<W> *d, const gemm_cut_t<W> *c, int n_outer, int a_resident,
                              int b_resident) {
  const W lane = c->c_slots * c->c_bytes + gemm_a_slots(c, a_resident) * c->a_bytes +
                 gemm_b_slots(c, b_resident) * c->b_bytes;
  if (lane > GEMM_LANE_BYTES) return 0;
  W a_loads = c->mk, b_loads = c->kn, a_times = 1, b_times = 1;
  if (gemm_a_reloads(c, n_outer, a_resident)) a_loads = c->steps, a_times = c->n;
  if (gemm_b_reloads(c, n_outer, b_resident)) b_loads = c->steps, b_times = c->m;
  const W moves = a_loads + b_loads + c->c_moves;
  const W gdma = 400u * moves + ceil_shift_w<W>(d->a_all * a_times + d->b_all * b_times, 5) + d->c_gdma;
  W bd_tail = c->head_bd_tail, bd_cmds = c->bd_cmds_fixed;
  if (d->scale_A) {
    bd_tail += a_loads * c->a_scale;
    bd_cmds += a_loads;
  }
  const W arm = GEMM_WRITE_CYCLES * (GEMM_MOVE_WRITES * moves + GEMM_BD_WRITES * bd_cmds);
  W t = gdma + c->mul;
  t = max_w<W>(t, bd_tail);
  t = max_w<W>(t, arm + c->mul_tail);
  return t;
}

// The plan of a cut that fits (or the counts of one that does not).
template <typename W>
static void gemm_plan_fill(gemm_plan_t *p, const gemm_cut_t<W> *c, int n_outer, int a_resident, int b_resident,
                           u64 cycles) {
  p->Ms = (i32)c->Ms, p->Ns = (i32)c->Ns, p->Ks = (i32)c->Ks;
  p->m_secs = (i32)c->m, p->n_secs = (i32)c->n, p->k_secs = (i32)c->k;
  p->n_outer = (u8)n_outer, p->a_resident = (u8)a_resident, p->b_resident = (u8)b_resident;
  if (cycles == 0) return;
  const u64 a_slots = gemm_a_slots(c, a_resident), b_slots = gemm_b_slots(c, b_resident);
  p->a_bytes = (u32)c->a_bytes, p->b_bytes = (u32)c->b_bytes, p->c_bytes = (u32)c->c_bytes;
  p->a_slots = (u32)a_slots, p->b_slots = (u32)b_slots, p->c_slots = c->c_slots;
  p->c_addr = 0;
  p->a_addr = (u32)(c->c_slots * c->c_bytes);
  p->b_addr = p->a_addr + (u32)(a_slots * c->a_bytes);
  p->cycles = cycles;
}

u64 gemm_plan_cost(gemm_plan_t *p, int M, int N, int K, int transA, int scale_A, int load_C, int scale_C) {
  gemm_dims_t<u64> d;
  gemm_dims_of(&d, M, N, K, transA, scale_A, load_C, scale_C);
  const u32 Ms = (u32)p->Ms, Ns = (u32)p->Ns, Ks = (u32)p->Ks;
  gemm_cut_t<u64> c;
  gemm_cut_of(&c, &d, gemm_extent_of(Ms, (u32)ceil_div_u64(d.M, Ms)), gemm_extent_of(Ns, (u32)ceil_div_u64(d.N, Ns)),
              gemm_extent_of(Ks, (u32)ceil_div_u64(d.K, Ks)));
  const u64 t = gemm_cut_cost(&d, &c, p->n_outer, p->a_resident, p->b_resident);
  gemm_plan_fill(p, &c, p->n_outer, p->a_resident, p->b_resident, t);
  return t;
}

// Slice counts tried per dimension, as multiples of the fewest the slice cap
// allows: 2^i times for i below GEMM_CUT_COUNT.
#define GEMM_CUT_COUNT 7

// One dimension's candidate cuts: the distinct slice extents, largest first.
typedef struct {
  int count;
  gemm_extent_t e[GEMM_CUT_COUNT];
} gemm_cuts_t;

// ceil(a / b) in 32 bits for b > 0, without the sum a + b - 1.
static inline u32 ceil_div_u32(u32 a, u32 b) { return a / b + (a % b != 0); }

static void cut_extents(u32 total, gemm_cuts_t *cuts) {
  // The extent for d = base * 2^i slices is ceil(total / d) = ceil(q / 2^i),
  // q = ceil(total / base): one division for all of them.
  const u32 base = total <= GEMM_SLICE_CAP ? 1u : ceil_div_u32(total, GEMM_SLICE_CAP);
  const u32 q = base == 1 ? total : ceil_div_u32(total, base);
  int count = 0;
  for (u32 i = 0; i < GEMM_CUT_COUNT; i++) {
    if ((u64)base << i > total) break;
    const u32 e = ceil_shift(q, i);
    if (count == 0 || e != cuts->e[count - 1].ext) {
      // base * 2^i slices of e cover the dimension; usually one fewer do not,
      // and no division is needed.
      const u32 d = base << i;
      cuts->e[count] = gemm_extent_of(e, (u64)(d - 1) * e < total ? d : ceil_div_u32(total, e));
      count++;
    }
  }
  cuts->count = count;
}

// A candidate: its time, and the indices of its extents, its order and
// resident matrices packed in one word (4 bits each, from im up).
template <typename W>
struct gemm_choice_t {
  W cycles;
  u32 code;
};

template <typename W>
static inline gemm_choice_t<W> gemm_choice_of(W t, int im, int in, int ik, int order, int res) {
  return gemm_choice_t<W>{t, (u32)im | (u32)in << 4 | (u32)ik << 8 | (u32)order << 12 | (u32)res << 16};
}

// The first choice of resident matrices that fits a cut for one loop order
// (a resident matrix loads less and never costs more time, only room): both,
// then the one the order reloads most, then the other, then none; only a
// matrix the order reloads is made resident. Its time (0 when none fits) and
// in *res the choice (bit 0: A, bit 1: B).
template <typename W>
static inline W gemm_order_cost(const gemm_dims_t<W> *d, const gemm_cut_t<W> *c, int order, int a_reload,
                                int b_reload, int *res) {
  W t;
  if (a_reload && b_reload && (t = gemm_cut_cost(d, c, order, 1, 1)) != 0) return *res = 3, t;
  const int first = order ? 1 : 2, first_ok = order ? a_reload : b_reload;
  if (first_ok && (t = gemm_cut_cost(d, c, order, first & 1, first >> 1)) != 0) return *res = first, t;
  const int second = 3 - first, second_ok = order ? b_reload : a_reload;
  if (second_ok && (t = gemm_cut_cost(d, c, order, second & 1, second >> 1)) != 0) return *res = second, t;
  *res = 0;
  return gemm_cut_cost(d, c, order, 0, 0);
}

// The search over the cuts (see gemm_plan_of) in words of type W.
template <typename W>
static void gemm_plan_search(gemm_plan_t *p, int M, int N, int K, int transA, int scale_A, int load_C,
                             int scale_C) {
  gemm_dims_t<W> d;
  gemm_dims_of(&d, M, N, K, transA, scale_A, load_C, scale_C);
  gemm_cuts_t mc, nc, kc;
  cut_extents(d.M, &mc);
  cut_extents(d.N, &nc);
  cut_extents(d.K, &kc);
  // No plan beats the engines' peak; every step costs the ARM a product.
  const W peak = (W)((u64)M * (u64)N / 1024u * (u64)K);
  const W per_step = GEMM_WRITE_CYCLES * GEMM_BD_WRITES;
  gemm_choice_t<W> best = {}, whole = {};
  gemm_cut_t<W> c;
  // K slices are tried from the deepest: the first depth that fits and the
  // next one.
  int fit_depths = 0;
  for (int ik = 0; ik < kc.count && fit_depths < 2; ik++) {
    fit_depths += best.cycles != 0;
    const u32 k = kc.e[ik].secs;
    // Along N and along M the time falls and then rises: each stops after
    // two rises.
    W n_last = 0;
    int n_rises = 0;
    for (int in = 0; in < nc.count && n_rises < 2; in++) {
      const u32 n = nc.e[in].secs;
      const W kn = (W)k * n;
      W last = 0, n_here = 0;
      int rises = 0;
      for (int im = 0; im < mc.count && rises < 2; im++) {
        const u32 m = mc.e[im].secs;
        W here = 0;
        // More steps only cost the ARM more.
        const W least = max_w<W>(m * kn * per_step, peak);
        if (best.cycles != 0 && least >= best.cycles && (ik != 0 || (whole.cycles != 0 && least >= whole.cycles)))
          break;
        gemm_cut_of(&c, &d, mc.e[im], nc.e[in], kc.e[ik]);
        // Both orders (one when they load alike), N slices outside first.
        for (int order = m > 1 && n > 1 ? 1 : 0; order >= 0; order--) {
          const int a_reload = order ? n > 1 && !(m == 1 && k == 1) : n > 1 && k > 1;
          const int b_reload = order ? m > 1 && k > 1 : m > 1 && !(n == 1 && k == 1);
          int res;
          const W t = gemm_order_cost(&d, &c, order, a_reload, b_reload, &res);
          if (t == 0) continue;
          if (here == 0 || t < here) here = t;
          if (best.cycles == 0 || t < best.cycles) best = gemm_choice_of(t, im, in, ik, order, res);
          if (k == 1 && (whole.cycles == 0 || t < whole.cycles)) whole = gemm_choice_of(t, im, in, ik, order, res);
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
  // The largest cuts leave slices of at most 512 in every dimension, which
  // fit a lane; a plan is always found.
  ASSERT_FS(best.cycles != 0);
  const gemm_choice_t<W> *ch = whole.cycles != 0 && whole.cycles - whole.cycles / 9 <= best.cycles ? &whole : &best;
  const u32 im = ch->code & 15, in = ch->code >> 4 & 15, ik = ch->code >> 8 & 15, order = ch->code >> 12 & 15,
            res = ch->code >> 16;
  gemm_cut_of(&c, &d, mc.e[im], nc.e[in], kc.e[ik]);
  *p = gemm_plan_t{};
  gemm_plan_fill(p, &c, (int)order, (int)(res & 1), (int)(res >> 1), ch->cycles);
}

// A plan with K whole is taken unless another is faster by more than an
// eighth: its sums run over k in order, as a single product's do.
void gemm_plan_of(gemm_plan_t *p, int M, int N, int K, int transA, int scale_A, int load_C, int scale_C) {
  ASSERT_FS(M > 0 && N > 0 && K > 0);
  if (gemm_fits_32(M, N, K))
    gemm_plan_search<u32>(p, M, N, K, transA, scale_A, load_C, scale_C);
  else
    gemm_plan_search<u64>(p, M, N, K, transA, scale_A, load_C, scale_C);
}

int gemm_plan_areas(const gemm_plan_t *p, local_area_t areas[GEMM_PLAN_AREA_COUNT]) {
  areas[0] = {"C slots", p->c_addr, p->c_slots * p->c_bytes};
  areas[1] = {"A slots", p->a_addr, p->a_slots * p->a_bytes};
  areas[2] = {"B slots", p->b_addr, p->b_slots * p->b_bytes};
  return GEMM_PLAN_AREA_COUNT;
}

// The descriptor general_matrix_move_gen_cmd issues for the slice (float32,
// start lane 0, no accumulation), its fields set in the same order from
// values worked out in 32 bits. The slice is within that generator's limits
// by construction: extents of 1 to GEMM_SLICE_CAP, sections of at most 512
// elements, device addresses the handler checked.
void mat_move(mat_slice_t *m, int direction, cmd_id_node_t *node) {
  const int t = m->transposed;
  const u32 row_num = (u32)(t ? m->cols : m->rows), col_num = (u32)(t ? m->rows : m->cols);
  const u32 sec = (u32)m->shape.w;
  const u32 transpose = t ? (u32)(m->lane_transposed ^ 1) : 0u;
  // The local side: S sections of N' rows of W' elements, rows padded to 32
  // elements (128 bytes).
  const u32 cut = transpose ? row_num : col_num;
  const u32 sections = (cut + sec - 1) / sec;
  const u32 rows = transpose ? col_num : row_num;
  const u32 width = transpose && sections == 1 && row_num < sec ? row_num : sec;
  const u32 row = (width + 31u) & ~31u;
  const u32 local_n = row * lane_rows(0, sections);
  const u64 local = LOCAL_ADDR_TAG | m->local_addr;
  const int load = direction == 0;
  const u64 src = load ? m->global_addr : local, dst = load ? local : m->global_addr;
  // Strides: the global side (0, 0, ld, 1), the local side (its lane rows of
  // padded rows, a padded row twice, 1). Shapes: the global side (1, 1,
  // row_num, col_num), the local side (N', S, 1, W').
  const u32 ld = (u32)m->ld;
  const gdma_direct_move_t move = {
      src,
      dst,
      {load ? 0 : local_n, load ? 0 : row, load ? ld : row, 1, load ? local_n : 0, load ? row : 0, load ? row : ld, 1},
      {load ? 1 : rows, load ? 1 : sections, load ? row_num : 1, load ? col_num : width},
      {load ? rows : 1, load ? sections : 1, load ? 1 : row_num, load ? width : col_num},
      {0, 0, 0, 0},
      load ? (u32)GDMA_VALUE_DIR_S2L : (u32)GDMA_VALUE_DIR_L2S,
      transpose != 0,
      GDMA_VALUE_FORMAT_FLOAT32,
      GDMA_VALUE_FORMAT_FLOAT32,
      0,
      1,
      1};
  gdma_direct_move_issue(&move, node);
}

void mat_scale(mat_slice_t *m, u32 scale, cmd_id_node_t *node) {
  const u32 addr = LOCAL_ADDR_TAG | m->local_addr;
  atomic_mdscalar_operation_gen_cmd(addr, LOCAL_ADDR_TAG, addr, m->shape.n, m->shape.c, m->shape.h,
                                    m->shape.w, MD_SCALAR_MUL, 0, 0, 1, 0, scale, node);
}

void mat_mul(mat_slice_t *c, mat_slice_t *a, mat_slice_t *b, int result_add, cmd_id_node_t *node) {
  atomic_fc_gen_cmd(0, a->lane_transposed, result_add, LOCAL_ADDR_TAG | a->local_addr,
                    LOCAL_ADDR_TAG | b->local_addr, LOCAL_ADDR_TAG | c->local_addr, LOCAL_ADDR_TAG,
                    a->shape.w, a->shape.c, b->shape.w, b->shape.c, c->rows, a->cols, node);
}

// A move on `node` that waits only for tensor-engine command `bd_id` (the last
// one using the local slot it reads or writes) rather than for every command
// the node has seen.
static void mat_move_after(mat_slice_t *m, int direction, cmd_id_node_t *node, u32 bd_id) {
  cmd_id_node_t n = *node;
  n.bd_cmd_id = bd_id;
  mat_move(m, direction, &n);
  node->gdma_cmd_id = n.gdma_cmd_id;
}

// Sets a slice's extents for this step and its shape. The shape depends on
// the extents only (and the record's lane layout), and most steps take the
// extents of the step before: it is recomputed (two divisions) only when they
// change. A record starts with no extents.
static inline void take_slice(mat_slice_t *m, int rows, int cols, u64 global_addr) {
  m->global_addr = global_addr;
  if (rows == m->rows && cols == m->cols) return;
  m->rows = rows;
  m->cols = cols;
  mat_tensor_shape(m);
}

static int min_int(int a, int b) { return a < b ? a : b; }

// C = beta * C: the whole product when the inner dimension is empty. A beta of
// 0 writes zeros without reading C; a beta of 1 leaves C as it is.
static void gemm_scale_only(int M, int N, u32 beta, u64 C, int ldc) {
  if (beta == 0x3f800000u) return;
  const int zero = (beta & 0x7fffffffu) == 0;
  // Slices planned as for a product with an inner dimension of 1.
  mat_slice_t a[2], b[2], c[2];
  for (int i = 0; i < 2; i++) {
    a[i].rows = min_int(M, GEMM_SLICE_CAP);
    a[i].cols = 1;
    b[i].rows = 1;
    b[i].cols = min_int(N, GEMM_SLICE_CAP);
    c[i].rows = a[i].rows;
    c[i].cols = b[i].cols;
    a[i].transposed = b[i].transposed = c[i].transposed = 0;
    a[i].lane_transposed = b[i].lane_transposed = c[i].lane_transposed = 0;
    a[i].ld = 1;
    b[i].ld = N;
    c[i].ld = ldc;
    a[i].global_addr = b[i].global_addr = c[i].global_addr = 0;
  }
  mat_slicing(a, b, c, 0);
  const int Ms = c[0].rows, Ns = c[0].cols;
  const u32 f_zero = 0;

  cmd_id_node_t node = {0, 0, 0};
  resync_cmd_id(&node);
  for (int r0 = 0; r0 < M; r0 += Ms) {
    const int rows = min_int(Ms, M - r0);
    for (int c0 = 0; c0 < N; c0 += Ns) {
      const int cols = min_int(Ns, N - c0);
      const u64 at = C + ((u64)r0 * (u64)ldc + (u64)c0) * 4u;
      if (zero) {
        fill_constant_gen_global_cmd_stride(at, &f_zero, GDMA_VALUE_FORMAT_FLOAT32, 1, 1, rows, cols,
                                            rows * ldc, rows * ldc, ldc, 1, &node);
        continue;
      }
      // One buffer serves: the load, scale and store of a slice are ordered by
      // their ids, and GDMA keeps the next load behind this store.
      take_slice(&c[0], rows, cols, at);
      mat_move(&c[0], 0, &node);
      mat_scale(&c[0], beta, &node);
      mat_move(&c[0], 1, &node);
    }
  }
  poll_all_engine_done(&node);
}

// The command-id nodes of the product: loads on `move`, products on
// `compute`, merged into `main` between steps.
struct gemm_nodes_t {
  cmd_id_node_t main = CMD_ID_NODE_NONE, move = CMD_ID_NODE_NONE, compute = CMD_ID_NODE_NONE;
};

static void gemm_resync(gemm_nodes_t *n) {
  resync_cmd_id(&n->main);
  resync_cmd_id(&n->move);
  resync_cmd_id(&n->compute);
}

// The last product using each slot of the two-slot matrices and of C: a load
// or store of a slot waits for that product only.
struct gemm_slot_uses_t {
  u32 a[2], b[2], c[3];
};

// Ids go into 16-bit fields: past the limit, wait for everything issued and
// count from 0 again (every slot is free then).
static void gemm_restart_ids_if_full(gemm_nodes_t *n, gemm_slot_uses_t *uses) {
  if (n->move.gdma_cmd_id <= CMD_ID_OVERFLOW_LIMIT && n->compute.bd_cmd_id <= CMD_ID_OVERFLOW_LIMIT) return;
  cmd_id_merge(&n->main, &n->move, &n->compute);
  poll_all_engine_done(&n->main);
  gemm_resync(n);
  *uses = gemm_slot_uses_t{};
}

// The step's loads, each after the last product that used its slot.
static void gemm_issue_loads(const gemm_plan_t &p, const gemm_step_t &step, mat_slice_t *cs, int c_slot, mat_slice_t *a,
                             mat_slice_t *b, const gemm_slot_uses_t &uses, cmd_id_node_t *load) {
  if (step.load_c) mat_move_after(cs, 0, load, uses.c[c_slot]);
  if (step.a_new) mat_move_after(a, 0, load, p.a_resident ? 0 : uses.a[step.a_slot]);
  if (step.b_new) mat_move_after(b, 0, load, p.b_resident ? 0 : uses.b[step.b_slot]);
}

static void gemm_issue_compute(const gemm_step_t &step, mat_slice_t *cs, mat_slice_t *a, mat_slice_t *b, u32 alpha,
                               u32 beta, cmd_id_node_t *compute) {
  if (step.scale_c) mat_scale(cs, beta, compute);
  if (step.scale_a) mat_scale(a, alpha, compute);
  mat_mul(cs, a, b, step.accumulate, compute);
}

// Everything the product's steps share and update.
struct gemm_run_t {
  gemm_plan_t p;
  gemm_flags_t f;
  u32 alpha, beta;
  u64 A, B;
  int lda, ldb, transA, transB, K;
  mat_slice_t a, b, c[3];
  gemm_nodes_t nodes;
  gemm_slot_uses_t uses;
  gemm_loads_t loads;
  int step_index;
  // C slices finished one and two steps back, not stored yet.
  mat_slice_t *pending, *older;
  int pending_slot, older_slot;
};

// Step (mi, ni, ki) of C slice `cs` (in slot `slot`, rows x cols from (r0,
// c0)). Out of line: the issue loop's registers are spent on its own
// counters, and a step's values are few and short-lived.
static void __attribute__((noinline)) gemm_issue_step(gemm_run_t *r, mat_slice_t *cs, int slot, int mi, int ni,
                                                      int ki, int r0, int c0) {
  const gemm_step_t step = gemm_step_of(&r->p, &r->f, mi, ni, ki, &r->loads);
  gemm_count_loads(&r->loads, &r->p, &step);
  const int k0 = ki * r->p.Ks, depth = min_int(r->p.Ks, r->K - k0);
  take_slice(&r->a, cs->rows, depth,
             r->A + (r->transA ? (u64)k0 * (u64)r->lda + (u64)r0 : (u64)r0 * (u64)r->lda + (u64)k0) * 4u);
  take_slice(&r->b, depth, cs->cols,
             r->B + (r->transB ? (u64)c0 * (u64)r->ldb + (u64)k0 : (u64)k0 * (u64)r->ldb + (u64)c0) * 4u);
  r->a.local_addr = step.a_local;
  r->b.local_addr = step.b_local;
  gemm_nodes_t *nodes = &r->nodes;
  const int first = r->step_index == 0;
  if (!first) gemm_restart_ids_if_full(nodes, &r->uses);
  // Loads: on the main node in the very first step. The compute stream waits
  // for them, the move stream for every computation issued so far.
  gemm_issue_loads(r->p, step, cs, slot, &r->a, &r->b, r->uses, first ? &nodes->main : &nodes->move);
  if (!first) cmd_id_merge(&nodes->main, &nodes->move, &nodes->compute);
  cmd_id_divide(&nodes->main, &nodes->move, &nodes->compute);
  gemm_issue_compute(step, cs, &r->a, &r->b, r->alpha, r->beta, &nodes->compute);
  r->uses.a[step.a_slot] = r->uses.b[step.b_slot] = r->uses.c[slot] = nodes->compute.bd_cmd_id;
  // The C slice finished two steps back is stored while this step
  // multiplies: it does not hold up the next step's loads behind the product
  // before this one. Its slot is next written three slices on, by a product
  // issued after the store.
  if (r->older != 0) mat_move_after(r->older, 1, &nodes->move, r->uses.c[r->older_slot]);
  r->older = r->pending, r->older_slot = r->pending_slot;
  r->pending = step.last_k ? cs : 0, r->pending_slot = slot;
  r->step_index++;
}

void nodechip_cblas_gemm_v2_parallel(u8 transA, u8 transB, int M, int N, int K, u32 alpha, u64 A,
                                     int lda, u64 B, int ldb, u32 beta, u64 C, int ldc) {
  ASSERT_FS(M >= 0 && N >= 0 && K >= 0);
  // An empty C has nothing to compute; an empty inner dimension leaves beta * C.
  if (M == 0 || N == 0) return;
  if (K == 0) {
    gemm_scale_only(M, N, beta, C, ldc);
    return;
  }
  gemm_run_t r = {};
  const u32 f_one = 0x3f800000u;
  r.f.load_C = (beta & 0x7fffffffu) != 0;  // beta != 0.0
  r.f.scale_C = beta != f_one;
  r.f.scale_A = alpha != f_one;
  gemm_plan_t &p = r.p;
  gemm_plan_of(&p, M, N, K, transA != 0, r.f.scale_A, r.f.load_C, r.f.load_C && r.f.scale_C);
  const int Ms = p.Ms, Ns = p.Ns;
  r.alpha = alpha, r.beta = beta;
  r.A = A, r.B = B, r.lda = lda, r.ldb = ldb, r.transA = transA != 0, r.transB = transB != 0, r.K = K;
  r.a.transposed = r.a.lane_transposed = transA != 0;
  r.a.ld = lda;
  r.b.transposed = transB != 0;
  r.b.ld = ldb;
  r.c[0].ld = r.c[1].ld = r.c[2].ld = ldc;
  gemm_resync(&r.nodes);
  r.loads = gemm_loads_t{0, 0, -1, -1};

  int slot = 0;
  const int outer = p.n_outer ? p.n_secs : p.m_secs, inner = p.n_outer ? p.m_secs : p.n_secs;
  for (int o = 0; o < outer; o++) {
    for (int in = 0; in < inner; in++) {
      const int mi = p.n_outer ? in : o, ni = p.n_outer ? o : in;
      const int r0 = mi * Ms, c0 = ni * Ns;
      const int rows = min_int(Ms, M - r0), cols = min_int(Ns, N - c0);
      mat_slice_t *cs = &r.c[slot];
      take_slice(cs, rows, cols, C + ((u64)r0 * (u64)ldc + (u64)c0) * 4u);
      cs->local_addr = p.c_addr + p.c_bytes * (u32)slot;
      for (int ki = 0; ki < p.k_secs; ki++) gemm_issue_step(&r, cs, slot, mi, ni, ki, r0, c0);
      // C slices take turns in the plan's slots (a counter in place of a
      // division by the slot count).
      if (++slot == (int)p.c_slots) slot = 0;
    }
  }
  cmd_id_merge(&r.nodes.main, &r.nodes.move, &r.nodes.compute);
  if (r.older != 0) mat_move(r.older, 1, &r.nodes.main);
  if (r.pending != 0) mat_move(r.pending, 1, &r.nodes.main);
  poll_all_engine_done(&r.nodes.main);
}
