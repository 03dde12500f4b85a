// The GEMM slice plans: every shape's buffers fit one lane and stay apart; the
// product's plan keeps K sections large and its modelled time near the
// engines' bound.
#include <gtest/gtest.h>

#include "cmd/cmd_guard.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/gdma.h"
#include "cmd/gemm.h"
#include "cmd/local_areas.h"
#include "fw_test.h"
#include "ref/gemm_plan_ref.h"

namespace {

TEST(GemmPlan, BuffersOfEveryShapeFitALaneApart) {
  struct Case {
    const char *what;
    int M, N, K;
    bool ta, tb;
  };
  const Case cases[] = {
      {"one element", 1, 1, 1, false, false},
      {"small, both transposed", 40, 40, 40, true, true},
      {"K cut", 40, 40, 3000, false, false},
      {"rows of C cut, A transposed", 1100, 2100, 8, true, false},
      {"a cube of 1024", 1024, 1024, 1024, false, false},
      {"one row of 4096 by 4096", 1, 4096, 4096, false, false},
      {"one column, B transposed", 4096, 1, 4096, false, true},
      {"wide and shallow", 3, 70000, 5, false, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The routine starts from extents capped for the matrix moves.
    const int M = std::min(k.M, GEMM_SLICE_CAP), N = std::min(k.N, GEMM_SLICE_CAP),
              K = std::min(k.K, GEMM_SLICE_CAP);
    mat_slice_t a[2] = {}, b[2] = {}, c[2] = {};
    a[0] = {M, K, {}, 0, 0, k.ta, k.ta, 0};
    b[0] = {K, N, {}, 0, 0, k.tb, 0, 0};
    c[0] = {M, N, {}, 0, 0, 0, 0, 0};
    for (int db : {0, 1}) {
      mat_slicing(a, b, c, db);
      local_area_t areas[GEMM_AREA_COUNT];
      const int count = gemm_local_areas(a, b, c, db, areas);
      EXPECT_EQ(count, db ? 6 : 3);
      EXPECT_TRUE(local_areas_valid(areas, count)) << "double buffer " << db;
      for (int i = 0; i < count; i++) EXPECT_GT(areas[i].bytes, 0u) << areas[i].name;
    }
  }
}

// The bound of a product in engine cycles: the tensor engine's peak (1024
// products a cycle) or GDMA moving A, B and C once (32 bytes a cycle).
double bound_cycles(int M, int N, int K) {
  const double products = double(M) * N * K / 1024.0;
  const double bytes = 4.0 * (double(M) * K + double(K) * N + double(M) * N) / 32.0;
  return std::max(products, bytes);
}

TEST(GemmPlan, ProductPlansFitCoverAndStayNearTheBound) {
  struct Case {
    const char *what;
    int M, N, K;
    bool ta;
    double within;  // modelled time over the bound at most
  };
  const Case cases[] = {
      {"one element", 1, 1, 1, false, 0},
      {"a cube of 512", 512, 512, 512, false, 1.25},
      {"a cube of 1024", 1024, 1024, 1024, false, 1.3},
      {"a cube of 2048", 2048, 2048, 2048, false, 1.3},
      {"wide C, short K", 1024, 4096, 256, false, 1.3},
      {"tall C", 4096, 256, 1024, false, 1.3},
      {"narrow C, deep K", 4096, 64, 4096, false, 1.3},
      {"one row of 4096 by 4096", 1, 4096, 4096, false, 1.3},
      {"a cube of 1024, A transposed", 1024, 1024, 1024, true, 1.3},
      {"wide and shallow", 3, 70000, 5, false, 0},
      {"rows beyond the slice cap", 70000, 3, 5, true, 0},
      {"K beyond the slice cap", 5, 3, 70000, false, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    gemm_plan_t p;
    gemm_plan_of(&p, k.M, k.N, k.K, k.ta, 0, 0, 0);
    // The slices cover each dimension without an empty one and within the cap.
    for (auto [total, ext, secs] : {std::tuple{k.M, p.Ms, p.m_secs}, std::tuple{k.N, p.Ns, p.n_secs},
                                    std::tuple{k.K, p.Ks, p.k_secs}}) {
      EXPECT_LE(ext, GEMM_SLICE_CAP);
      EXPECT_GE(int64_t(ext) * secs, total);
      EXPECT_LT(int64_t(ext) * (secs - 1), total);
    }
    // Never rank-1 steps: K sections at least 256 deep, or K whole.
    EXPECT_GE(p.Ks, std::min(k.K, 256));
    local_area_t areas[GEMM_PLAN_AREA_COUNT];
    const int count = gemm_plan_areas(&p, areas);
    EXPECT_TRUE(local_areas_valid(areas, count));
    if (k.within > 0) {
      EXPECT_LE(double(p.cycles), k.within * bound_cycles(k.M, k.N, k.K));
    }
  }
}

TEST(GemmPlan, ProductsThatFitOneStepArePipelined) {
  // 512^3 fits local memory whole; the plan cuts it so that loads, products
  // and stores overlap.
  gemm_plan_t p;
  gemm_plan_of(&p, 512, 512, 512, 0, 0, 0, 0);
  EXPECT_GT(p.m_secs * p.n_secs * p.k_secs, 1);
  EXPECT_LE(double(p.cycles), bound_cycles(512, 512, 512) / 0.8);
  // A single small product is one step.
  gemm_plan_of(&p, 64, 64, 64, 0, 0, 1, 1);
  EXPECT_EQ(p.m_secs * p.n_secs * p.k_secs, 1);
}

TEST(GemmPlan, CutsThatDoNotFitCostNothing) {
  // A whole K of 0x7fff rows of B takes 4 MB of every lane.
  gemm_plan_t p = {};
  p.Ms = 1, p.Ns = 1, p.Ks = GEMM_SLICE_CAP;
  EXPECT_EQ(gemm_plan_cost(&p, 1, 1, GEMM_SLICE_CAP, 0, 0, 0, 0), 0u);
  // Resident blocks take a slot each: a resident A of 64 blocks of 512 x 512
  // does not fit where two slots do.
  p = {};
  p.Ms = 512, p.Ns = 512, p.Ks = 512;
  p.n_outer = 1;
  EXPECT_GT(gemm_plan_cost(&p, 4096, 1024, 4096, 0, 0, 0, 0), 0u);
  p.a_resident = 1;
  EXPECT_EQ(gemm_plan_cost(&p, 4096, 1024, 4096, 0, 0, 0, 0), 0u);
}

// Every field of two plans, as text for the failure message.
std::string plan_text(const gemm_plan_t &p) {
  char s[320];
  std::snprintf(s, sizeof s,
                "%d/%d/%d secs %d/%d/%d n_outer %d res %d%d addr %u/%u/%u bytes %u/%u/%u slots %u/%u/%u cycles %llu",
                p.Ms, p.Ns, p.Ks, p.m_secs, p.n_secs, p.k_secs, p.n_outer, p.a_resident, p.b_resident, p.a_addr,
                p.b_addr, p.c_addr, p.a_bytes, p.b_bytes, p.c_bytes, p.a_slots, p.b_slots, p.c_slots,
                (unsigned long long)p.cycles);
  return s;
}

// The planner picks exactly the plan of the plain search that costs every
// candidate in 64 bits, for every combination of flags: named shapes (the
// benchmarks', single rows and columns, dimensions past the slice cap, huge
// K) and random ones over a wide range of magnitudes.
TEST(GemmPlan, SearchChoosesThePlanOfTheFullCostSearch) {
  std::vector<std::tuple<int, int, int>> shapes = {
      {1, 1, 1},          {64, 64, 64},        {128, 128, 128},     {256, 256, 256},    {512, 512, 512},
      {1024, 1024, 1024}, {2048, 2048, 2048},  {1024, 4096, 256},   {4096, 256, 1024},  {4096, 64, 4096},
      {64, 4096, 4096},   {4096, 4096, 64},    {256, 1000, 4096},   {1, 1024, 1024},    {1, 4096, 4096},
      {1, 1000, 4096},    {200, 100, 50},      {40, 40, 3000},      {4096, 1, 4096},    {1, 70000, 1},
      {70000, 3, 5},      {5, 3, 70000},       {3, 70000, 5},       {32767, 32767, 32767},
      {32768, 32768, 32768}, {1, 1, 2000000000}, {1, 2000000000, 1}, {2000000000, 1, 1},
      {100000, 100000, 100000}, {65537, 1, 65537}, {1, 65536, 65535},
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 300; i++) {
    // Each dimension log-uniform: 2^0 to 2^24, a few up to 2^30.
    auto dim = [&] {
      const int bits = int(rng() % (i % 10 == 0 ? 31 : 25));
      return int(1 + rng() % (1u << bits));
    };
    shapes.emplace_back(dim(), dim(), dim());
  }
  // The planner works in 32-bit words up to M * N * K = 2^28 with every
  // dimension within the slice cap: shapes on both sides of that bound, and
  // lopsided ones.
  for (int i = 0; i < 300; i++) {
    const uint64_t target = (uint64_t(1) << (24 + i % 6)) + rng() % (uint64_t(1) << 24);
    const int M = int(1 + rng() % (i % 3 == 0 ? 64 : GEMM_SLICE_CAP));
    const int N = int(1 + rng() % std::max<uint64_t>(1, std::min<uint64_t>(GEMM_SLICE_CAP, target / M)));
    const int K = int(std::max<uint64_t>(1, std::min<uint64_t>(GEMM_SLICE_CAP, target / (uint64_t(M) * N))));
    shapes.emplace_back(M, N, K);
    shapes.emplace_back(K, M, N);
  }
  shapes.emplace_back(512, 512, 1024);
  shapes.emplace_back(512, 512, 1025);
  shapes.emplace_back(32767, 32767, 1);
  shapes.emplace_back(1, 8192, 32767);
  shapes.emplace_back(16384, 16384, 1);
  const int flags[][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 1, 1}, {1, 1, 1, 0}, {0, 0, 1, 1}, {1, 1, 0, 0}};
  for (auto [M, N, K] : shapes) {
    for (const auto &f : flags) {
      SCOPED_TRACE(std::to_string(M) + " x " + std::to_string(N) + " x " + std::to_string(K) + " transA " +
                   std::to_string(f[0]) + " scale_A " + std::to_string(f[1]) + " load_C " + std::to_string(f[2]) +
                   " scale_C " + std::to_string(f[3]));
      gemm_plan_t want = {};
      ASSERT_TRUE(zv::ref::gemm_plan_of(&want, M, N, K, f[0], f[1], f[2], f[3]));
      gemm_plan_t got;
      std::memset(&got, 0xa5, sizeof got);
      gemm_plan_of(&got, M, N, K, f[0], f[1], f[2], f[3]);
      EXPECT_EQ(plan_text(got), plan_text(want));
    }
  }
}

// A single cut's cost and slots match the plain 64-bit costing, fitting or
// not, for every loop order and choice of resident matrices.
TEST(GemmPlan, CostOfACutMatchesTheFullCosting) {
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; i++) {
    auto dim = [&] { return int(1 + rng() % (1u << (rng() % 23))); };
    const int M = dim(), N = dim(), K = dim();
    gemm_plan_t c = {};
    c.Ms = std::min(M, int(1 + rng() % GEMM_SLICE_CAP) >> (rng() % 12));
    c.Ns = std::min(N, int(1 + rng() % GEMM_SLICE_CAP) >> (rng() % 12));
    c.Ks = std::min(K, int(1 + rng() % GEMM_SLICE_CAP) >> (rng() % 12));
    c.Ms = std::max(c.Ms, 1), c.Ns = std::max(c.Ns, 1), c.Ks = std::max(c.Ks, 1);
    c.n_outer = uint8_t(rng() % 2), c.a_resident = uint8_t(rng() % 2), c.b_resident = uint8_t(rng() % 2);
    const int ta = int(rng() % 2), sa = int(rng() % 2), lc = int(rng() % 2), sc = lc && rng() % 2;
    SCOPED_TRACE(std::to_string(M) + " x " + std::to_string(N) + " x " + std::to_string(K) + " cut " +
                 plan_text(c) + " flags " + std::to_string(ta) + std::to_string(sa) + std::to_string(lc) +
                 std::to_string(sc));
    gemm_plan_t want = c, got = c;
    const uint64_t t_want = zv::ref::gemm_plan_cost(&want, M, N, K, ta, sa, lc, sc);
    ASSERT_EQ(gemm_plan_cost(&got, M, N, K, ta, sa, lc, sc), t_want);
    if (t_want != 0) {
      EXPECT_EQ(plan_text(got), plan_text(want));
    } else {
      EXPECT_EQ(std::tie(got.m_secs, got.n_secs, got.k_secs), std::tie(want.m_secs, want.n_secs, want.k_secs));
    }
  }
}

// The GEMM's slice moves write the GDMA window exactly as the general matrix
// move generator does for the same slice: loads and stores, each matrix's
// layout (A lane-transposed, B stored transposed), one section or many, rows
// under and over the padding, the slice cap.
TEST(GemmMove, SliceMovesWriteWhatTheMatrixMoveGeneratorWrites) {
  struct Case {
    const char *what;
    int rows, cols, transposed, lane_transposed, ld;
    u32 local;
    u64 global;
  };
  constexpr u64 kDdr = 0x100000000ull;
  const Case cases[] = {
      {"A block", 128, 512, 0, 0, 512, 0, kDdr},
      {"A stored transposed, lane-transposed", 128, 512, 1, 1, 700, 0x4000, kDdr + 0x40},
      {"B stored transposed", 300, 40, 1, 0, 300, 0x10000, kDdr + 0x1000},
      {"B stored transposed, one short section", 7, 9, 1, 0, 9, 0x200, kDdr + 4},
      {"one element", 1, 1, 0, 0, 1, 0, kDdr},
      {"rows of 33 and 65 columns", 33, 65, 0, 0, 100, 0x80, kDdr + 0x10000},
      {"a column as long as the cap", GEMM_SLICE_CAP, 1, 0, 0, 1, 0, kDdr},
      {"a row as long as the cap", 1, GEMM_SLICE_CAP, 0, 0, GEMM_SLICE_CAP, 0, kDdr},
  };
  for (const Case &k : cases) {
    for (int direction : {0, 1}) {
      SCOPED_TRACE(std::string(k.what) + (direction ? ", store" : ", load"));
      mat_slice_t m = {};
      m.rows = k.rows, m.cols = k.cols, m.transposed = (u8)k.transposed, m.lane_transposed = (u8)k.lane_transposed;
      m.ld = k.ld, m.local_addr = k.local, m.global_addr = k.global;
      mat_tensor_shape(&m);
      auto writes = [&](bool slice_move) {
        std::vector<std::string> out;
        zv::test::FirmwareRig rig(zv::test::unchecked_chip());
        rig.chip().trace = [&](const std::string &line) {
          if (line.rfind("write GDMA", 0) == 0) out.push_back(line);
        };
        cmd_id_node_t node = {3, 7, 0};
        EXPECT_TRUE(zv::test::ran_clean(rig.run([&] {
          // Slices as long as the cap do not fit a lane: the operand check
          // is off while the writes are compared.
          g_cmd_guard_off = 1;
          if (slice_move) {
            mat_move(&m, direction, &node);
          } else {
            const int t = m.transposed;
            general_matrix_move_gen_cmd(m.local_addr, 0, m.global_addr, m.shape.w, t ? m.cols : m.rows,
                                        t ? m.rows : m.cols, m.ld, GDMA_VALUE_FORMAT_FLOAT32,
                                        direction ? GDMA_VALUE_DIR_L2S : GDMA_VALUE_DIR_S2L,
                                        t ? (m.lane_transposed ^ 1) : 0, 0, &node);
          }
        })));
        g_cmd_guard_off = 0;
        rig.chip().trace = nullptr;
        return out;
      };
      const std::vector<std::string> want = writes(false);
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(writes(true), want);
    }
  }
}

}  // namespace
