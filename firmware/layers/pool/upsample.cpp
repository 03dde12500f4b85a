// Nearest upsample over the pooling's pipelined slices.
#include "layers/pool/upsample.h"

#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "layers/pool/pooling.h"
#include "cmd/bd_pool.h"
#include "local/compare_select.h"
#include "local/resident.h"
#include "runtime/assert.h"

namespace {

struct up_slice_t {
  int c0, c, r0, r;
};

// Slices: plane blocks of c_step, within a block input rows in steps of h_step.
up_slice_t up_slice_of(int planes, int ih, int c_step, int h_step, int c0, int r0) {
  up_slice_t s = {c0, c0 <= planes - c_step ? c_step : planes - c0, r0, h_step < ih - r0 ? h_step : ih - r0};
  return s;
}

int up_next(int planes, int ih, int c_step, int h_step, int *c0, int *r0) {
  if (*r0 + (i64)h_step < ih) {
    *r0 += h_step;
  } else {
    *r0 = 0;
    *c0 = (i64)*c0 + c_step >= planes ? planes : *c0 + c_step;
  }
  return *c0 < planes;
}

// One upsample as the worker takes it; every piece of input columns is
// upsampled from it.
struct up_job_t {
  u64 input_addr, output_addr;
  int planes, input_c, input_h, input_w, size, c_step, h_step, if_relu;
  pool_frame_t f;  // its buffers
};

const char *const kUpsample = "nodechip_upsample_forward_parallel";

// The most input rows or columns one pooling command upsamples: the rows it
// sees, (n - 1) x size + 1 with the size - 1 pads on both sides, stay below
// 2048 (and so do its output's n x size).
int up_cmd_extent(int size) { return (POOL_CMD_EXTENT_F32 - 1 - 2 * (size - 1) - 1) / size + 1; }

// The checks of a piece of q input columns with slices of r rows.
void up_check(const up_job_t &j, int q, int r) {
  const pool_frame_t &f = j.f;
  const int size = j.size, c = j.c_step < j.planes ? j.c_step : j.planes;
  const i64 lane_rows_c = ceil_div(c, NPU_NUM);
  const i64 ow = (i64)q * size;
  const u64 offset_local_end = f.output + (u64)(lane_rows_c * align_up((i64)r * size * ow, EU_NUM) * 4);
  ASSERT_FS_AS(kUpsample, offset_local_end <= (1<<19));
  const i64 input_end = lane_rows_c * align_up((i64)r * q, EU_NUM) * 4;
  ASSERT_FS_AS(kUpsample, input_end <= f.input_bytes, "bytes=%d buffer=%d",
               (int)(input_end > 0x7fffffff ? 0x7fffffff : input_end), (int)f.input_bytes);
  const i64 rows_seen = (i64)(r - 1) * size + 1 + 2 * (size - 1), cols_seen = (i64)(q - 1) * size + 1 + 2 * (size - 1);
  ASSERT_FS_AS(kUpsample, rows_seen < 2048 && cols_seen < 2048, "rows=%d columns=%d", (int)rows_seen,
               (int)(cols_seen > 0x7fffffff ? 0x7fffffff : cols_seen));
}

// Input columns x0 .. x0 + q - 1 of every plane, slice after slice.
void up_issue(const up_job_t &j, int x0, int q, cmd_id_node_t *node) {
  const pool_frame_t &f = j.f;
  const int input_h = j.input_h, input_w = j.input_w, size = j.size, input_c = j.input_c;
  const i64 ow = (i64)input_w * size, qw = (i64)q * size;
  const u64 out_plane = (u64)input_h * size * ow;
  const u64 input_addr = j.input_addr + (u64)x0 * 4u, output_addr = j.output_addr + (u64)x0 * size * 4u;
  int c0 = 0, r0 = 0, more = 1, have_prev = 0;
  up_slice_t prev = {}, cur = {};
  for (u32 step = 0; more || have_prev; step++) {
    cmd_id_node_t move = CMD_ID_NODE_NONE, compute = CMD_ID_NODE_NONE;
    cmd_id_divide(node, &move, &compute);
    if (more) {
      cur = up_slice_of(j.planes, input_h, j.c_step, j.h_step, c0, r0);
      const int plane = (int)eu_plane((u32)(cur.r * q));
      stride_load(global_view(input_addr + ((u64)r0 * input_w + (u64)c0 * input_h * input_w) * 4u,
                              dim4(1, cur.c, cur.r, q),
                              dim4(view_stride((i64)input_c * input_h * input_w, 1),
                                   view_stride((i64)input_h * input_w, cur.c), input_w, 1),
                              GDMA_VALUE_FORMAT_FLOAT32),
                  local_f32(f.input[step % 2], dim4((int)ceil_div(cur.c, NPU_NUM) * plane, plane, q, 1)), &move);
    }
    if (have_prev) {
      // Zeros inserted between the elements and size - 1 pads on every side:
      // each size x size window at stride 1 holds exactly one element. (A
      // trailing pad of size - 1 is all the windows reach; it keeps every pad
      // within the command's 4-bit fields up to size 15.)
      const int p = size - 1;
      atomic_avg_pooling_gen_cmd(local_tag(f.input[(step + 1) % 2]), local_tag(f.output), 1, prev.c, prev.r, q,
                                 prev.r * size, (int)qw, size, size, p, p, p, p, 1, 1, p, p, pool_f32_bits(1.0f),
                                 &compute);
      if (j.if_relu) {
        const dim4_t oshape = {1, prev.c, prev.r * size, (int)qw};
        nodechip_relu_forward_local(f.output, f.output, &oshape, 0.0f, &compute);
      }
    }
    cmd_id_merge(node, &move, &compute);
    if (have_prev) {
      const int plane = (int)eu_plane((u32)(prev.r * size * qw));
      stride_store(local_f32(f.output, dim4((int)ceil_div(prev.c, NPU_NUM) * plane, plane, (int)qw, 1)),
                   global_view(output_addr + ((u64)prev.c0 * out_plane + (u64)prev.r0 * size * ow) * 4u,
                               dim4(1, prev.c, prev.r * size, (int)qw),
                               dim4(view_stride((i64)(input_c * out_plane), 1), view_stride((i64)out_plane, prev.c),
                                    (int)ow, 1),
                               GDMA_VALUE_FORMAT_FLOAT32),
                   node);
    }
    have_prev = more;
    if (more) {
      prev = cur;
      more = up_next(j.planes, input_h, j.c_step, j.h_step, &c0, &r0);
    }
  }
}

}  // namespace

void nodechip_upsample_forward_parallel(u64 input_addr, u64 output_addr, int input_n, int input_c, int input_h,
                                        int input_w, int size, int c_step, int h_step, float input_ratio, int if_relu,
                                        cmd_id_node_t *node) {
  ASSERT_FS_FIELD(size < 16 && size > 0, "size", size, "1..15");
  ASSERT_FS(input_n >= 0 && input_c >= 0 && (i64)input_n * input_c < (1ll << 31),
            "input_n = %d and input_c = %d, must be at least 0 with input_n x input_c below 2^31", input_n, input_c);
  const int planes = input_n * input_c;
  if (planes == 0) return;
  ASSERT_FS(input_h > 0 && input_w > 0);
  // The plan must advance, and the slices must fit their buffers and the
  // engine's extents.
  ASSERT_FS(c_step > 0 && h_step > 0, "c_step=%d h_step=%d", c_step, h_step);
  up_job_t j = {input_addr, output_addr, planes, input_c, input_h, input_w, size, c_step, h_step, if_relu, {}};
  pool_frame_buffers(&j.f, input_ratio);
  // Slices whose rows, and rows whose columns, pass the pooling command's are
  // cut into fewer rows and into pieces of columns of equal width; every
  // piece is checked before the first command.
  const int most = up_cmd_extent(size);
  if (j.h_step > most && input_h > most) j.h_step = most;
  const int pieces = input_w > most ? (int)ceil_div(input_w, most) : 1;
  const int q = (int)ceil_div(input_w, pieces);
  up_check(j, q, j.h_step < input_h ? j.h_step : input_h);
  for (int x0 = 0; x0 < input_w; x0 += q) up_issue(j, x0, input_w - x0 < q ? input_w - x0 : q, node);
}
