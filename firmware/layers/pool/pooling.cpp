// Float32 pooling: the slice frame, the pipelined worker for strides up to 15
// and the serial worker for any stride.
#include "layers/pool/pooling.h"

#include <string.h>

#include "cmd/bd_conv.h"
#include "cmd/bd_arith.h"
#include "cmd/bd_pool.h"
#include "cmd/data_split.h"
#include "cmd/gdma.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_view.h"
#include "local/compare_select.h"
#include "local/resident.h"
#include "runtime/assert.h"
#include "runtime/services.h"

// The issue calls of a step are forced inline: the loop costs the ARM what
// one written-out loop body did.
#define ISSUE_INLINE inline __attribute__((always_inline))

// ---- The slice frame ----

void pool_frame_buffers(pool_frame_t *f, float input_ratio) { pool_frame_buffers_in(f, input_ratio); }

static u32 plane_bytes(int c, i64 elems) {
  const i64 b = (i64)ceil_div(c, NPU_NUM) * align_up(elems, EU_NUM) * 4;
  return b > 0xffffffffll ? 0xffffffffu : (u32)b;
}

void pool_slice_of(const pool_frame_t *f, int c0, int r0, pool_slice_t *s) {
  s->c0 = c0;
  s->r0 = r0;
  s->c = c0 >= f->planes ? 0 : (c0 <= f->planes - f->c_step ? f->c_step : f->planes - c0);
  s->rs = r0 > 0 ? r0 : 0;
  s->pt = r0 < 1 ? -r0 : 0;
  const i64 e = (i64)r0 + f->h_step - f->stride_h + f->kh - 1;  // last input row the windows need
  if (e < f->ih) {
    s->rows = (int)(e - s->rs + 1);
    s->pb = 0;
  } else {
    s->rows = f->ih - s->rs;
    s->pb = e < (i64)f->ih + f->pad_bottom ? (int)(e - f->ih + 1) : f->pad_bottom;
  }
  s->ro = (f->pad_top + r0) / f->stride_h;
  const i64 span = (i64)s->rows + s->pt + s->pb - f->kh;
  s->out_rows = span < 0 ? 0 : (int)(span / f->stride_h + 1);
  if (s->rows <= 0 && s->out_rows > 0) {
    // A slice wholly in the top or bottom pad: its windows in the command's
    // top pad, above one loaded row none of them reaches (padding only: max
    // and average give 0).
    s->rs = 0;
    s->rows = 1;
    s->pt = conv_padding_lead(s->out_rows, f->stride_h, f->kh);
  }
  s->input_bytes = s->rows > 0 ? plane_bytes(s->c, (i64)s->rows * f->iw) : 0;
  s->output_bytes = plane_bytes(s->c, (i64)s->out_rows * f->ow);
}

int pool_next_slice(const pool_frame_t *f, int *c0, int *r0) {
  const i64 next = (i64)*r0 + f->h_step;
  if (next > (i64)f->ih + f->pad_bottom - f->kh) {
    *r0 = -f->pad_top;
    *c0 = (i64)*c0 + f->c_step >= f->planes ? f->planes : *c0 + f->c_step;
  } else {
    *r0 = (int)next;
  }
  return *c0 < f->planes;
}

int pool_piece_of(int remaining, int row, pool_piece_t *p) {
  int pieces = 1, size = remaining;
  while (size > POOL_PIECE_MAX) {
    pieces++;
    size = remaining / pieces;
  }
  if (pieces > 1) size = size / NPU_NUM * NPU_NUM;
  p->pieces = pieces;
  p->size = size;
  p->row = row;
  return size > 0;
}

int pool_valid_count(int i, int kernel, int pad, int stride, int extent) {
  const i64 t = (i64)kernel - pad + (i64)i * stride;
  const i64 hi = t < extent ? t : extent, lo = t - kernel > 0 ? t - kernel : 0;
  return (int)(hi - lo);
}

void pool_frame_walk(const pool_frame_t *f, pool_frame_walk_t *w) {
  w->input_bytes = w->output_bytes = 0;
  w->min_rows = w->min_out_rows = w->min_valid_rows = 0x7fffffff;
  w->rows_follow = 1;
  w->bad_ro = w->bad_end = 0;
  w->last_pb = 0;
  w->max_span = w->max_out_rows = 0;
  // Every plane block walks the same rows; only the plane counts differ, and
  // the first block has the most.
  int c0 = 0, r0 = -f->pad_top, next_row = 0;
  do {
    pool_slice_t s;
    pool_slice_of(f, c0, r0, &s);
    if (s.input_bytes > w->input_bytes) w->input_bytes = s.input_bytes;
    if (s.output_bytes > w->output_bytes) w->output_bytes = s.output_bytes;
    if (s.rows < w->min_rows) w->min_rows = s.rows;
    if (s.out_rows < w->min_out_rows) w->min_out_rows = s.out_rows;
    if (s.out_rows > w->max_out_rows) w->max_out_rows = s.out_rows;
    if (s.rows + s.pt + s.pb > w->max_span) w->max_span = s.rows + s.pt + s.pb;
    for (int i = 0; i < s.out_rows && s.rows > 0; i++) {
      const int v = pool_valid_count(i, f->kh, s.pt, f->stride_h, s.rows);
      if (v < w->min_valid_rows) w->min_valid_rows = v;
    }
    if (w->rows_follow && (s.ro != next_row || s.ro + s.out_rows > f->oh)) {
      w->rows_follow = 0;
      w->bad_ro = s.ro;
      w->bad_end = s.ro + s.out_rows;
    }
    next_row = s.ro + s.out_rows;
    w->last_pb = s.pb;
    pool_next_slice(f, &c0, &r0);
  } while (c0 == 0);
  if (w->rows_follow && next_row != f->oh) {
    w->rows_follow = 0;
    w->bad_ro = next_row;
    w->bad_end = f->oh;
  }
  // The last block may hold fewer planes: its slices take no more bytes.
}

int pool_frame_fits_cmd(const pool_frame_t *f, const pool_frame_walk_t *w, const pool_cmd_limit_t *l) {
  return w->max_span < l->span_h && w->max_out_rows < l->out_h && f->iw < l->in_w &&
         (i64)f->iw + f->pad_left + f->pad_right < l->span_w && f->ow < l->out_w;
}

void pool_frame_fit_rows(pool_frame_t *f, pool_frame_walk_t *w, const pool_cmd_limit_t *l) {
  if (w->max_span < l->span_h && w->max_out_rows < l->out_h) return;
  // A slice's rows with its pads are at most h_step - stride_h + kh.
  const i64 most = (i64)l->span_h - 1 - f->kh + f->stride_h;
  const i64 h_step = most / f->stride_h * f->stride_h;
  if (h_step <= 0 || h_step >= f->h_step) return;
  f->h_step = (int)h_step;
  pool_frame_walk(f, w);
}

int pool_frame_fits(pool_frame_t *f, pool_frame_walk_t *w, const pool_cmd_limit_t *l) {
  pool_frame_walk(f, w);
  pool_frame_fit_rows(f, w, l);
  return (u64)f->output + w->output_bytes <= POOL_LANE_BYTES && w->min_rows > 0 && w->input_bytes <= f->input_bytes &&
         pool_frame_fits_cmd(f, w, l);
}

void pool_frame_check(const char *fn, const pool_frame_t *frame, const pool_frame_walk_t *walk) {
  const pool_frame_t &f = *frame;
  const pool_frame_walk_t &w = *walk;
  const conv_window_t pads = conv_window_of(1, 1, 1, 1, f.pad_top, f.pad_bottom, f.pad_left, f.pad_right, 1, 1);
  conv_window_fields_check(fn, &pads);
  const u64 offset_local_end = (u64)f.output + w.output_bytes;
  ASSERT_FS_AS(fn, offset_local_end <= (1<<19));
  const u32 input_end = w.input_bytes;
  ASSERT_FS_AS(fn, w.min_rows > 0 && input_end <= f.input_bytes, "rows=%d bytes=%u buffer=%u", w.min_rows,
               (unsigned)input_end, (unsigned)f.input_bytes);
  ASSERT_FS_AS(fn, w.min_out_rows > 0 && w.rows_follow, "slice rows %d..%d, output_h=%d", w.bad_ro, w.bad_end, f.oh);
}

int pool_cols_of(int j0, int j1, int input_w, int output_w, const conv_window_t *w, pool_cols_t *c) {
  const i64 s = (i64)j0 * w->stride_w - w->pad_l, e = (i64)(j1 - 1) * w->stride_w + w->kw - w->pad_l;
  c->j0 = j0, c->j1 = j1;
  c->pl = j0 == 0 ? w->pad_l : 0;
  c->pr = j1 == output_w ? w->pad_r : 0;
  c->in0 = s > 0 ? (int)s : 0;
  const i64 end = j1 == output_w ? input_w : e;
  c->iw = end - c->in0 > 0 ? (int)(end - c->in0) : 0;
  return (j0 == 0 || s >= 0) && (j1 == output_w || e <= input_w) && c->iw > 0;
}

int pool_cols_at(int j0, int q, int input_w, int output_w, const conv_window_t *w, pool_cols_t *c) {
  return pool_cols_of(j0, output_w - j0 > q ? j0 + q : output_w, input_w, output_w, w, c);
}

// Whether every piece of q columns is one and fits.
static int pool_cols_all_fit(int q, int input_w, int output_w, const conv_window_t *w, pool_cols_fit_fn fits,
                             const void *ctx) {
  for (int j0 = 0; j0 < output_w; j0 += q) {
    pool_cols_t c;
    if (!pool_cols_at(j0, q, input_w, output_w, w, &c) || !fits(ctx, &c)) return 0;
  }
  return 1;
}

int pool_cols_step(int input_w, int output_w, const conv_window_t *w, pool_cols_fit_fn fits, const void *ctx) {
  if (output_w <= 1 || pool_cols_all_fit(output_w, input_w, output_w, w, fits, ctx)) return output_w;
  for (int p = 2;; p = p < output_w / 2 ? p * 2 : output_w) {
    const int q = (int)ceil_div(output_w, p);
    if (pool_cols_all_fit(q, input_w, output_w, w, fits, ctx)) return q;
    if (p >= output_w) return output_w;
  }
}

void pool_frame_areas(const pool_frame_t *f, local_area_t areas[POOL_FRAME_AREAS]) {
  areas[0] = {"input 0", f->input[0], f->input_bytes};
  areas[1] = {"input 1", f->input[1], f->input_bytes};
  areas[2] = {"output", f->output, f->output < POOL_LANE_BYTES ? POOL_LANE_BYTES - f->output : 0};
}

// Forced inline into the workers: the window's fields are read where they lie.
static inline __attribute__((always_inline)) void pads_in(pool_pads_t *p, int input_h, int input_w, int output_h,
                                                          int output_w, const conv_window_t *w) {
  const i64 eh = (i64)(output_h - 1) * w->stride_h + w->kh - input_h - w->pad_t;
  const i64 ew = (i64)(output_w - 1) * w->stride_w + w->kw - input_w - w->pad_l;
  p->pad_h_extra = eh > 0 ? (int)eh : 0;
  p->pad_w_extra = ew > 0 ? (int)ew : 0;
  const i64 sh = (i64)input_h + w->pad_t + w->pad_b - w->kh;
  const i64 sw = (i64)input_w + w->pad_l + w->pad_r - w->kw;
  p->pad_h_bottom_adj = sh >= 0 && sh / w->stride_h + 1 >= output_h ? p->pad_h_extra : w->pad_b;
  p->pad_w_right_adj = sw >= 0 && sw / w->stride_w + 1 >= output_w ? p->pad_w_extra : w->pad_r;
}

void pool_pads_of(pool_pads_t *p, int input_h, int input_w, int output_h, int output_w, const conv_window_t *w) {
  pads_in(p, input_h, input_w, output_h, output_w, w);
}

void pool_stride_split(int stride, int *d, int *e) {
  int k = 15;
  while (k >= 2 && stride % k != 0) k--;
  *d = k >= 2 ? k : 1;
  *e = stride / *d;
}

// ---- Shared commands ----

u32 pool_f32_bits(float f) {
  u32 u;
  memcpy(&u, &f, 4);
  return u;
}

// region *= factor in place (float32).
static void scale_region(u32 offset, const dim4_t &shape, const dim4_t &st, float factor, cmd_id_node_t *node) {
  atomic_tensor_arithmetic_gen_cmd(local_tag(offset), 0, local_tag(offset), &shape, 0, 0, 0, &st, &st, &st,
                                   TENSOR_OP_MUL, 0, 0, 0, 1, pool_f32_bits(factor), 0, node);
}

void pool_border_f32(const pool_border_t *b, cmd_id_node_t *node) {
  const dim4_t st = {b->n_stride, b->c_stride, b->ow, 1};
  const dim4_t row = {b->n, b->c, 1, b->ow}, col = {b->n, b->c, b->out_rows, 1};
  if (b->mode == POOL_AVG_MODE_REAL) {
    for (int i = 0; i < b->out_rows; i++) {
      const int v = pool_valid_count(i, b->kh, b->pt, b->stride_h, b->rows);
      if (v != b->kh) scale_region(b->offset + (u32)(i * b->ow) * 4u, row, st, (float)b->kh / (float)v, node);
    }
    for (int j = 0; j < b->ow; j++) {
      const int v = pool_valid_count(j, b->kw, b->pad_left, b->stride_w, b->iw);
      if (v != b->kw) scale_region(b->offset + (u32)j * 4u, col, st, (float)b->kw / (float)v, node);
    }
  } else if (b->mode == POOL_AVG_MODE_PADDED) {
    if (b->last_row_rows > 0)
      scale_region(b->offset + (u32)((b->out_rows - 1) * b->ow) * 4u, row, st,
                   (float)b->kh / (float)b->last_row_rows, node);
    if (b->last_col_cols > 0)
      scale_region(b->offset + (u32)(b->ow - 1) * 4u, col, st, (float)b->kw / (float)b->last_col_cols, node);
  }
}

// ---- Strides up to 15 ----

namespace {

struct float_pool_t {
  const pool_frame_t *f;
  pool_pads_t pads;
  int is_avg, mode, if_relu;
};

// The rows and columns of the border rule on one command's output, as the
// frame's slice places them.
pool_border_t border_of(const float_pool_t &k, const pool_slice_t &s, u32 out, const pool_piece_t &p) {
  const pool_frame_t &f = *k.f;
  const int plane = (int)eu_plane((u32)(s.out_rows * f.ow));
  pool_border_t b = {};
  b.offset = out;
  b.n = p.pieces;
  b.c = p.size;
  b.out_rows = s.out_rows;
  b.ow = f.ow;
  b.n_stride = (int)ceil_div(p.size, NPU_NUM) * plane;
  b.c_stride = plane;
  b.mode = k.mode;
  b.kh = f.kh;
  b.kw = f.kw;
  b.pt = s.pt;
  b.rows = s.rows;
  b.stride_h = f.stride_h;
  b.stride_w = f.stride_w;
  b.pad_left = f.pad_left;
  b.iw = f.iw;
  if (k.pads.pad_h_bottom_adj != s.pb && s.ro + s.out_rows == f.oh) b.last_row_rows = f.kh - s.pb + k.pads.pad_h_bottom_adj;
  if (k.pads.pad_w_right_adj != k.pads.pad_w_extra) b.last_col_cols = f.kw - k.pads.pad_w_extra + k.pads.pad_w_right_adj;
  return b;
}

void pool_slice_compute(const float_pool_t &k, const pool_slice_t &s, u32 in, cmd_id_node_t *node) {
  const pool_frame_t &f = *k.f;
  const u32 in_row = eu_plane((u32)(s.rows * f.iw)) * 4u, out_row = eu_plane((u32)(s.out_rows * f.ow)) * 4u;
  int remaining = s.c, l = 0;
  while (remaining > 0) {
    pool_piece_t p;
    pool_piece_of(remaining, l, &p);
    const int __c = p.size;
    ASSERT_FS(__c > 0);
    const u32 src = in + (u32)l * in_row, dst = f.output + (u32)l * out_row;
    if (!k.is_avg)
      atomic_max_pooling_gen_cmd(local_tag(src), local_tag(dst), p.pieces, p.size, s.rows, f.iw, s.out_rows, f.ow,
                                 f.kh, f.kw, s.pt, s.pb, f.pad_left, f.pad_right, f.stride_h, f.stride_w, 0, 0, node);
    else {
      atomic_avg_pooling_gen_cmd(local_tag(src), local_tag(dst), p.pieces, p.size, s.rows, f.iw, s.out_rows, f.ow,
                                 f.kh, f.kw, s.pt, s.pb, f.pad_left, f.pad_right, f.stride_h, f.stride_w, 0, 0,
                                 pool_f32_bits(1.0f / (float)(f.kh * f.kw)), node);
      const pool_border_t b = border_of(k, s, dst, p);
      pool_border_f32(&b, node);
    }
    if (k.if_relu) {
      const dim4_t shape = {p.pieces, p.size, s.out_rows, f.ow};
      nodechip_relu_forward_local(dst, dst, &shape, 0.0f, node);
    }
    remaining -= p.pieces * p.size;
    l += p.pieces * p.size / NPU_NUM;
  }
}

}  // namespace

void pool_frame_load_cols(const pool_frame_t *f, const pool_slice_t *s, u64 input_addr, int plane_stride, int row_in,
                          u32 buf, cmd_id_node_t *node) {
  const int plane = (int)eu_plane((u32)(s->rows * f->iw));
  const i64 rw = row_in;
  stride_load(global_view(input_addr + ((u64)s->rs * rw + (u64)s->c0 * f->ih * rw) * 4u,
                          dim4(1, s->c, s->rows, f->iw),
                          dim4(view_stride((i64)plane_stride * f->ih * rw, 1), view_stride((i64)f->ih * rw, s->c),
                               row_in, 1),
                          GDMA_VALUE_FORMAT_FLOAT32),
              local_f32(buf, dim4((int)ceil_div(s->c, NPU_NUM) * plane, plane, f->iw, 1)), node);
}

void pool_frame_store_cols(const pool_frame_t *f, const pool_slice_t *s, u64 output_addr, int plane_stride,
                           int row_out, cmd_id_node_t *node) {
  const int plane = (int)eu_plane((u32)(s->out_rows * f->ow));
  const i64 rw = row_out;
  stride_store(local_f32(f->output, dim4((int)ceil_div(s->c, NPU_NUM) * plane, plane, f->ow, 1)),
               global_view(output_addr + ((u64)s->ro * rw + (u64)s->c0 * f->oh * rw) * 4u,
                           dim4(1, s->c, s->out_rows, f->ow),
                           dim4(view_stride((i64)plane_stride * f->oh * rw, 1),
                                view_stride((i64)f->oh * rw, s->c), row_out, 1),
                           GDMA_VALUE_FORMAT_FLOAT32),
               node);
}

void pool_frame_load(const pool_frame_t *f, const pool_slice_t *s, u64 input_addr, int plane_stride, u32 buf,
                     cmd_id_node_t *node) {
  pool_frame_load_cols(f, s, input_addr, plane_stride, f->iw, buf, node);
}

void pool_frame_store(const pool_frame_t *f, const pool_slice_t *s, u64 output_addr, int plane_stride,
                      cmd_id_node_t *node) {
  pool_frame_store_cols(f, s, output_addr, plane_stride, f->ow, node);
}

namespace {

// One float pooling as the worker takes it: operands, planes, geometry, plan
// and options; every column piece is pooled from it.
struct float_job_t {
  u64 input_addr, output_addr;
  int NC, input_c, ih, iw, oh, ow;
  conv_window_t win;
  int is_avg, mode, if_relu, c_step, h_step;
  float ratio;
};

// A piece of output columns: its pooling record, frame and walk (k.f is set
// where the piece is issued).
struct float_piece_t {
  pool_cols_t c;
  float_pool_t k;
  pool_frame_t f;
  pool_frame_walk_t w;
};

const char *const kFloatPool = "nodechip_pooling_forward_parallel";

// The frame of columns c (planes of ih x c.iw between rows of the whole
// width) with window starts h_step apart, fewer when its rows pass the
// command's; 1 when its slices fit the lane, their buffers and the command.
int float_piece_of(const float_job_t &j, const pool_cols_t &c, int h_step, float_piece_t *p) {
  const conv_window_t &v = j.win;
  const int ow = c.j1 - c.j0;
  const conv_window_t win = conv_window_of(v.kh, v.kw, 1, 1, v.pad_t, v.pad_b, c.pl, c.pr, v.stride_h, v.stride_w);
  p->c = c;
  pads_in(&p->k.pads, j.ih, c.iw, j.oh, ow, &win);
  p->k.is_avg = j.is_avg, p->k.mode = j.mode, p->k.if_relu = j.if_relu, p->k.f = nullptr;
  // The commands pad the bottom and right by what the windows need.
  conv_window_t used = win;
  used.pad_b = p->k.pads.pad_h_extra;
  used.pad_r = p->k.pads.pad_w_extra;
  pool_frame_of(&p->f, j.NC, j.ih, c.iw, j.oh, ow, &used, j.c_step, h_step);
  pool_frame_buffers(&p->f, j.ratio);
  return pool_frame_fits(&p->f, &p->w, &POOL_CMD_LIMIT_F32);
}

// Rows that fit with a window start a slice (whatever the plan) are not cut:
// a plan whose slices take too many of them stays refused.
int float_cols_fit(const void *ctx, const pool_cols_t *c) {
  const float_job_t &j = *(const float_job_t *)ctx;
  float_piece_t p;
  if (float_piece_of(j, *c, j.h_step, &p)) return 1;
  return c->j0 == 0 && c->j1 == j.ow && float_piece_of(j, *c, j.win.stride_h, &p);
}

// Columns j0 .. j0 + q - 1 (the rest of the row at its end).
int float_piece_at(const float_job_t &j, int j0, int q, float_piece_t *p) {
  pool_cols_t c;
  pool_cols_at(j0, q, j.iw, j.ow, &j.win, &c);
  return float_piece_of(j, c, j.h_step, p);
}

// Every check of a piece, before the first command of any: pads that fit the
// command's 4-bit fields; slices whose output fits the lane, input its
// buffer, rows that follow the previous slice's, rows and columns the
// command takes; no averaged window empty.
void float_piece_check(const float_job_t &j, const float_piece_t &p) {
  const pool_frame_t &f = p.f;
  const pool_frame_walk_t &w = p.w;
  pool_frame_check(kFloatPool, &f, &w);
  const int kh = j.win.kh, kw = j.win.kw;
  if (j.is_avg && j.mode == POOL_AVG_MODE_REAL) {
    const int valid_rows = w.min_valid_rows;
    ASSERT_FS_AS(kFloatPool, valid_rows > 0);
    for (int i = 0; i < f.ow; i++) {
      const int valid_cols = pool_valid_count(i, kw, f.pad_left, j.win.stride_w, f.iw);
      ASSERT_FS_AS(kFloatPool, valid_cols > 0, "output column %d", p.c.j0 + i);
    }
  }
  if (j.is_avg && j.mode == POOL_AVG_MODE_PADDED) {
    const pool_pads_t &pads = p.k.pads;
    const int last_rows = pads.pad_h_bottom_adj != w.last_pb ? kh - w.last_pb + pads.pad_h_bottom_adj : kh;
    const int last_cols = pads.pad_w_right_adj != pads.pad_w_extra ? kw - pads.pad_w_extra + pads.pad_w_right_adj : kw;
    ASSERT_FS_AS(kFloatPool, last_rows > 0 && last_cols > 0, "last window %d x %d", last_rows, last_cols);
  }
  ASSERT_FS_AS(kFloatPool, pool_frame_fits_cmd(&f, &w, &POOL_CMD_LIMIT_F32),
               "a pooling command takes rows and columns with their pads below %d: slice rows %d, columns %d + %d",
               POOL_CMD_EXTENT_F32, w.max_span, f.iw, f.pad_left + f.pad_right);
}

// Load slice k, pool slice k - 1 and store it.
void float_piece_issue(const float_job_t &j, float_piece_t &p, cmd_id_node_t *node) {
  const pool_frame_t &f = p.f;
  p.k.f = &p.f;
  const u64 in_addr = j.input_addr + (u64)p.c.in0 * 4u, out_addr = j.output_addr + (u64)p.c.j0 * 4u;
  int c0 = 0, r0 = -f.pad_top, more = 1, have_prev = 0;
  pool_slice_t prev = {}, cur = {};
  for (u32 step = 0; more || have_prev; step++) {
    cmd_id_node_t move = CMD_ID_NODE_NONE, compute = CMD_ID_NODE_NONE;
    cmd_id_divide(node, &move, &compute);
    if (more) {
      pool_slice_of(&f, c0, r0, &cur);
      pool_frame_load_cols(&f, &cur, in_addr, j.input_c, j.iw, f.input[step % 2], &move);
    }
    if (have_prev) pool_slice_compute(p.k, prev, f.input[(step + 1) % 2], &compute);
    cmd_id_merge(node, &move, &compute);
    if (have_prev) pool_frame_store_cols(&f, &prev, out_addr, j.input_c, j.ow, node);
    have_prev = more;
    if (more) {
      prev = cur;
      more = pool_next_slice(&f, &c0, &r0);
    }
  }
}

}  // namespace

void nodechip_pooling_forward_parallel(u64 input_addr, u64 output_addr, int input_n, int input_c, int input_h,
                                       int input_w, int output_h, int output_w, int kh, int kw, int pad_h_top,
                                       int pad_w_left, int pad_h_bottom, int pad_w_right, int stride_h,
                                       int stride_w, int is_avg_pooling, int avg_pooling_mode, int if_relu,
                                       int c_step, int h_step, float input_ratio, cmd_id_node_t *node) {
  ASSERT_FS(input_c < 4096, "c=%d is too large.\n", input_c);
  ASSERT_FS(input_n >= 0 && input_c >= 0);
  const i64 NC = (i64)input_n * input_c;
  if (NC == 0) return;
  ASSERT_FS(input_h > 0 && input_w > 0 && output_h > 0 && output_w > 0 && kh > 0 && kw > 0);
  ASSERT_FS(pad_h_top >= 0 && pad_w_left >= 0 && pad_h_bottom >= 0 && pad_w_right >= 0);
  ASSERT_FS(stride_h > 0 && stride_h < 16 && stride_w > 0 && stride_w < 16);
  // The plan must name whole slices: an unset plan would never advance.
  ASSERT_FS(c_step > 0 && h_step > 0 && h_step % stride_h == 0, "c_step=%d h_step=%d stride_h=%d", c_step, h_step,
            stride_h);
  const float_job_t j = {input_addr, output_addr, (int)NC, input_c, input_h, input_w, output_h, output_w,
                         conv_window_of(kh, kw, 1, 1, pad_h_top, pad_h_bottom, pad_w_left, pad_w_right, stride_h,
                                        stride_w),
                         is_avg_pooling, avg_pooling_mode, if_relu, c_step, h_step, input_ratio};
  // Rows (with their windows) that pass a buffer or the command's columns
  // are cut into pieces of output columns, each pooled as planes of its own;
  // every piece is planned and checked before the first command.
  // A row that fits is planned once, for its checks and its commands.
  float_piece_t p;
  const int q =
      float_piece_at(j, 0, output_w, &p) ? output_w : pool_cols_step(input_w, output_w, &j.win, float_cols_fit, &j);
  if (q >= output_w) {
    float_piece_check(j, p);
    float_piece_issue(j, p, node);
    return;
  }
  for (int j0 = 0; j0 < output_w; j0 += q) {
    float_piece_at(j, j0, q, &p);
    float_piece_check(j, p);
  }
  for (int j0 = 0; j0 < output_w; j0 += q) {
    float_piece_at(j, j0, q, &p);
    float_piece_issue(j, p, node);
  }
}

void nodechip_pooling_forward_parallel_with_data_split(u64 input_addr, u64 output_addr, int input_n, int input_c,
                                                       int input_h, int input_w, int output_h, int output_w, int kh,
                                                       int kw, int pad_h, int pad_w, int stride_h, int stride_w,
                                                       int is_avg_pooling, int avg_pooling_mode, int if_relu,
                                                       cmd_id_node_t *node) {
  // A split that rejects the parameters before writing leaves the plan zero,
  // which the worker refuses.
  pooling_secs_info_t plan = {0, 0, 0.0f};
  if (!global_pooling_data_split(input_n, input_c, input_h, input_w, output_h, output_w, kh, kw, pad_h, pad_w, pad_h,
                                 pad_w, stride_h, stride_w, is_avg_pooling, &plan)) {
    // The worker of strides up to 15 has no plan to run on.
    ASSERT_FS(stride_h > 15 || stride_w > 15, "Not supported pooling parameters.\n");
    fw_log(0, "Not supported pooling parameters.\n");
  }
  if (stride_h <= 15 && stride_w <= 15)
    nodechip_pooling_forward_parallel(input_addr, output_addr, input_n, input_c, input_h, input_w, output_h, output_w,
                                      kh, kw, pad_h, pad_w, pad_h, pad_w, stride_h, stride_w, is_avg_pooling,
                                      avg_pooling_mode, if_relu, (int)plan.c_step, (int)plan.h_step,
                                      plan.input_ratio, node);
  else
    nodechip_pooling_forward_parallel_stride_no_limit(input_addr, output_addr, input_n, input_c, input_h, input_w,
                                                      output_h, output_w, kh, kw, stride_h, stride_w, is_avg_pooling,
                                                      avg_pooling_mode, if_relu, 0.0f, pad_h, pad_h, pad_w, pad_w,
                                                      node);
}

// ---- Any stride ----

static const gdma_value_format_t kF32 = GDMA_VALUE_FORMAT_FLOAT32;

namespace {

void pooling_gen_command(int is_avg, u32 in, u32 out, int N, int C, int H, int W, int OH, int OW, int kh, int kw,
                         int pt, int pb, int pl, int pr, int sh, int sw, float scale, cmd_id_node_t *node) {
  if (!is_avg)
    atomic_max_pooling_gen_cmd(local_tag(in), local_tag(out), N, C, H, W, OH, OW, kh, kw, pt, pb, pl, pr, sh, sw, 0,
                               0, node);
  else
    atomic_avg_pooling_gen_cmd(local_tag(in), local_tag(out), N, C, H, W, OH, OW, kh, kw, pt, pb, pl, pr, sh, sw, 0,
                               0, pool_f32_bits(scale), node);
}

// Row i, column j of the result at dst is row i * e_h, column j * e_w of the
// intermediate at offset 0.
void extract_gen_command(u32 dst, int N, int C, int IH, int IW, int OH, int OW, int e_h, int e_w,
                         cmd_id_node_t *node) {
  const int ip = (int)eu_plane((u32)(IH * IW)), op = (int)eu_plane((u32)(OH * OW));
  const int rows = (int)ceil_div(C, NPU_NUM);
  const dim4_t shape = {N, C, OH, OW}, src = {ip * rows, ip, IW * e_h, e_w}, res = {op * rows, op, OW, 1};
  atomic_tensor_arithmetic_gen_cmd(local_tag(0), 0, local_tag(dst), &shape, 0, 0, 0, &src, &src, &res, TENSOR_OP_COPY,
                                   0, 0, 0, 0, 0, 0, node);
}

}  // namespace

// Forced inline into the worker: its fields stay in registers there.
static inline __attribute__((always_inline)) void wide_plan_in(pool_wide_plan_t *p, int n, int c, int ih, int iw,
                                                               int oh, int ow, const conv_window_t *w) {
  p->n = n, p->c = c, p->ih = ih, p->iw = iw, p->oh = oh, p->ow = ow;
  p->win = *w;
  const int kh = w->kh, kw = w->kw;
  pads_in(&p->pads, ih, iw, oh, ow, w);
  pool_stride_split(w->stride_h, &p->d_h, &p->e_h);
  pool_stride_split(w->stride_w, &p->d_w, &p->e_w);
  p->mid_h = (i64)(oh - 1) * p->e_h + 1;
  p->mid_w = (i64)(ow - 1) * p->e_w + 1;
  const pool_pads_t &pads = p->pads;
  p->last_rows = pads.pad_h_bottom_adj != pads.pad_h_extra ? kh - pads.pad_h_extra + pads.pad_h_bottom_adj : 0;
  p->last_cols = pads.pad_w_right_adj != pads.pad_w_extra ? kw - pads.pad_w_extra + pads.pad_w_right_adj : 0;
  p->batch_per = p->batch_rem = p->chan_per = p->chan_rem = 0;
  if (n <= 0 || c <= 0 || p->mid_h >= 4096 || p->mid_w >= 4096 || (i64)ih * iw >= (1 << 24)) {
    p->in_plane = p->mid_plane = p->out_plane = p->big_plane = p->per_ch = 0;
    p->scale = 0.0f;
    p->cut = POOL_WIDE_CUT_BLOCKS;
    p->batch_pieces = p->chan_pieces = p->row_pieces = p->row_step = 0;
    return;
  }
  p->in_plane = align_up((i64)ih * iw, EU_NUM);
  p->mid_plane = align_up(p->mid_h * p->mid_w, EU_NUM);
  p->out_plane = align_up((i64)oh * ow, EU_NUM);
  p->big_plane = p->in_plane > p->mid_plane ? p->in_plane : p->mid_plane;
  p->per_ch = 4 * p->big_plane + 4 * p->out_plane;
  p->scale = 1.0f / (float)(kh * kw);
  const i64 t = 524288 / p->per_ch;
  if (t >= 1) {
    p->cut = POOL_WIDE_CUT_BLOCKS;
    const int cpl = (int)ceil_div(c, NPU_NUM);
    if (t < cpl) {
      p->chan_pieces = (int)ceil_div(cpl, t);
      p->batch_pieces = n;
    } else {
      p->batch_pieces = (int)ceil_div(n, (int)(t / cpl));
      p->chan_pieces = 1;
    }
    p->row_pieces = 1;
    p->batch_per = n / p->batch_pieces, p->batch_rem = n % p->batch_pieces;
    p->chan_per = c / p->chan_pieces, p->chan_rem = c % p->chan_pieces;
    p->row_step = oh;
  } else {
    p->cut = POOL_WIDE_CUT_ROWS;
    p->row_step = (int)(0.9 * (double)(524288.0f / (float)p->per_ch) * oh);
    p->batch_pieces = n;
    p->chan_pieces = (int)ceil_div(c, NPU_NUM);
    // Counted, not divided: the ARM has no divider, and the steps are few.
    // 32 bits suffice: row_step < oh < 4096 here.
    p->row_pieces = 0;
    if (p->row_step > 0)
      for (int oh0 = 0; oh0 < oh; oh0 += p->row_step) p->row_pieces++;
  }
}

void pool_wide_plan_of(pool_wide_plan_t *p, int n, int c, int ih, int iw, int oh, int ow, const conv_window_t *w) {
  wide_plan_in(p, n, c, ih, iw, oh, ow, w);
}

// Forced inline: the issue loop takes its steps without a call. The indices
// are in range; every field is set (no clearing call).
// `cut` is the plan's cut, a constant where the caller has branched on it.
static inline __attribute__((always_inline)) pool_wide_step_t wide_step_in(const pool_wide_plan_t *p, int i, int j,
                                                                           int k, int cut) {
  pool_wide_step_t s;
  const conv_window_t &w = p->win;
  if (cut == POOL_WIDE_CUT_BLOCKS) {
    s.n0 = i * p->batch_per + (i < p->batch_rem ? i : p->batch_rem);
    s.n = p->batch_per + (i < p->batch_rem ? 1 : 0);
    s.c0 = j * p->chan_per + (j < p->chan_rem ? j : p->chan_rem);
    s.c = p->chan_per + (j < p->chan_rem ? 1 : 0);
    s.oh0 = 0;
    s.out_rows = p->oh;
    s.row0 = 0;
    s.rows = p->ih;
    s.pt = w.pad_t;
    s.pb = p->pads.pad_h_extra;
    s.mid_rows = (int)p->mid_h;
    s.lane_rows = (int)ceil_div(s.c, NPU_NUM);
    s.in_plane = (int)p->in_plane;
    s.out_plane = (int)p->out_plane;
    s.mid_off = (u32)((i64)s.lane_rows * s.n * 4 * p->big_plane);
    s.first = s.last = 1;
    return s;
  }
  s.n0 = i;
  s.n = 1;
  s.c0 = j * NPU_NUM;
  s.c = p->c - s.c0 < NPU_NUM ? p->c - s.c0 : NPU_NUM;
  s.oh0 = k * p->row_step;
  s.out_rows = p->row_step < p->oh - s.oh0 ? p->row_step : p->oh - s.oh0;
  // The windows of the step's rows, clipped to the input: what is cut off
  // above and below becomes the command's pads.
  const int start = -w.pad_t + s.oh0 * w.stride_h;
  int span = (s.out_rows - 1) * w.stride_h + w.kh;
  s.pb = 0;
  if (start + span > p->ih) {
    s.pb = start + span - p->ih;
    span = p->ih - start;
  }
  s.pt = 0;
  s.row0 = 0;
  if (start < 0) {
    s.pt = -start;
    span += start;
  } else {
    s.row0 = start;
  }
  s.rows = span;
  s.mid_rows = (s.out_rows - 1) * p->e_h + 1;
  const i64 big = (i64)s.mid_rows * p->mid_w > (i64)s.rows * p->iw ? (i64)s.mid_rows * p->mid_w : (i64)s.rows * p->iw;
  s.mid_off = (u32)(align_up(big, EU_NUM) * 4);
  s.lane_rows = 1;
  s.in_plane = (int)eu_plane((u32)(s.rows * p->iw));
  s.out_plane = (int)eu_plane((u32)(s.out_rows * p->ow));
  s.first = s.oh0 == 0;
  s.last = s.oh0 + s.out_rows == p->oh;
  return s;
}

pool_wide_step_t pool_wide_step_of(const pool_wide_plan_t *p, int i, int j, int k) {
  if (i < 0 || i >= p->batch_pieces || j < 0 || j >= p->chan_pieces || k < 0 || k >= p->row_pieces) {
    pool_wide_step_t s = {};
    return s;
  }
  return wide_step_in(p, i, j, k, p->cut);
}

namespace {

// The any-stride worker's operation beside its plan.
struct wide_pool_t {
  const pool_wide_plan_t *p;
  u64 input_addr, output_addr;
  int is_avg, mode, if_relu;
  float relu_upper;
  u64 in_hw, out_hw;             // elements of an input and an output plane
  dim4_t in_planes, out_planes;  // strides of the input and output tensors
};

// The border fields every step shares, set once per call.
ISSUE_INLINE void wide_border_of(const pool_wide_plan_t &p, int mode, pool_border_t *b) {
  const conv_window_t &w = p.win;
  b->offset = 0;
  b->n = b->c = b->out_rows = b->n_stride = b->c_stride = b->pt = b->rows = b->last_row_rows = 0;
  b->ow = p.ow;
  b->mode = mode;
  b->kh = w.kh;
  b->kw = w.kw;
  b->stride_h = w.stride_h;
  b->stride_w = w.stride_w;
  b->pad_left = w.pad_l;
  b->iw = p.iw;
  b->last_col_cols = p.last_cols;
}

ISSUE_INLINE void issue_wide_loads(const wide_pool_t &k, const pool_wide_step_t &s, int cut, cmd_id_node_t *node) {
  const pool_wide_plan_t &p = *k.p;
  const u64 plane = (u64)s.n0 * p.c + s.c0;
  if (cut == POOL_WIDE_CUT_BLOCKS)
    move_g2l(global_view(k.input_addr + plane * k.in_hw * 4u, dim4(s.n, s.c, p.ih, p.iw), k.in_planes, kF32),
             local_f32(0, dim4(s.lane_rows * s.in_plane, s.in_plane, p.iw, 1)), node);
  else
    stride_load(global_view(k.input_addr + (plane * k.in_hw + (u64)s.row0 * k.in_planes.h) * 4u, dim4(1, s.c, s.rows, p.iw),
                            k.in_planes, kF32),
                local_f32(0, dim4(s.in_plane, s.in_plane, p.iw, 1)), node);
}

// Pool at the engine strides, keep every e-th row and column, then the
// average's border rule and the ReLU on the output region.
// `b`: the average's border rule, its shared fields set once per call (a
// record apart from the job, whose plan then stays private to the worker).
ISSUE_INLINE void issue_wide_compute(const wide_pool_t &k, const pool_wide_step_t &s, pool_border_t &b,
                                     cmd_id_node_t *node) {
  const pool_wide_plan_t &p = *k.p;
  const conv_window_t &w = p.win;
  pooling_gen_command(k.is_avg, 0, 0, s.n, s.c, s.rows, p.iw, s.mid_rows, (int)p.mid_w, w.kh, w.kw, s.pt, s.pb,
                      w.pad_l, p.pads.pad_w_extra, p.d_h, p.d_w, p.scale, node);
  extract_gen_command(s.mid_off, s.n, s.c, s.mid_rows, (int)p.mid_w, s.out_rows, p.ow, p.e_h, p.e_w, node);
  if (k.is_avg) {
    b.offset = s.mid_off;
    b.n = s.n;
    b.c = s.c;
    b.out_rows = s.out_rows;
    b.n_stride = s.lane_rows * s.out_plane;
    b.c_stride = s.out_plane;
    b.pt = s.pt;
    b.rows = s.rows;
    b.last_row_rows = s.last ? p.last_rows : 0;
    pool_border_f32(&b, node);
  }
  if (k.if_relu) {
    const dim4_t shape = {s.n, s.c, s.out_rows, p.ow};
    nodechip_relu_forward_local(s.mid_off, s.mid_off, &shape, k.relu_upper, node);
  }
}

ISSUE_INLINE void issue_wide_store(const wide_pool_t &k, const pool_wide_step_t &s, int cut, cmd_id_node_t *node) {
  const pool_wide_plan_t &p = *k.p;
  const u64 plane = (u64)s.n0 * p.c + s.c0;
  const local_view_t out = local_f32(s.mid_off, dim4(s.lane_rows * s.out_plane, s.out_plane, p.ow, 1));
  if (cut == POOL_WIDE_CUT_BLOCKS)
    move_l2g(out,
             global_view(k.output_addr + plane * k.out_hw * 4u, dim4(s.n, s.c, p.oh, p.ow), k.out_planes, kF32),
             node);
  else
    stride_store(out,
                 global_view(k.output_addr + (plane * k.out_hw + (u64)s.oh0 * k.out_planes.h) * 4u,
                             dim4(1, s.c, s.out_rows, p.ow), k.out_planes, kF32),
                 node);
}

// Every step of the plan, in order. `cut` is the plan's cut, passed as a
// constant: each cut's loop then carries no per-step test of it.
ISSUE_INLINE void issue_wide_steps(const wide_pool_t &job, pool_border_t &border, int cut, cmd_id_node_t *node) {
  const pool_wide_plan_t &p = *job.p;
  for (int i = 0; i < p.batch_pieces; i++)
    for (int j = 0; j < p.chan_pieces; j++)
      for (int k = 0; k < p.row_pieces; k++) {
        const pool_wide_step_t s = wide_step_in(&p, i, j, k, cut);
        issue_wide_loads(job, s, cut, node);
        issue_wide_compute(job, s, border, node);
        issue_wide_store(job, s, cut, node);
      }
}

}  // namespace

namespace {

const char *const kWidePool = "nodechip_pooling_forward_parallel_stride_no_limit";

// The largest row step whose pooling fits the command's rows: its windows'
// rows with their pads and its intermediate rows below 2048.
i64 wide_cmd_rows(const pool_wide_plan_t &p) {
  const i64 lim = POOL_CMD_EXTENT_F32 - 1;
  const i64 r = (lim - p.win.kh) / p.win.stride_h + 1, r2 = (lim - 1) / p.e_h + 1;
  return r < r2 ? r : r2;
}

// Planes whose rows pass the command's are pooled in steps of output rows,
// as many as fit; a plan that fits is kept.
void wide_plan_fit_rows(pool_wide_plan_t *p) {
  const i64 r = wide_cmd_rows(*p);
  if (p->row_step <= 0 || r <= 0) return;
  if (p->cut == POOL_WIDE_CUT_BLOCKS) {
    if ((i64)p->ih + p->win.pad_t + p->pads.pad_h_extra < POOL_CMD_EXTENT_F32 && p->mid_h < POOL_CMD_EXTENT_F32)
      return;
    p->cut = POOL_WIDE_CUT_ROWS;
    p->batch_pieces = p->n;
    p->chan_pieces = (int)ceil_div(p->c, NPU_NUM);
  } else if (p->row_step <= r) {
    return;
  }
  if (p->row_step > r) p->row_step = (int)r;
  p->row_pieces = 0;
  for (int oh0 = 0; oh0 < p->oh; oh0 += p->row_step) p->row_pieces++;
}

// What a piece's plan takes: the lane (the first, largest block, or every
// row step), and the command's columns and rows.
struct wide_fit_t {
  int min_rows;          // the fewest input rows of a step
  i64 local_all_offset;  // the lane's end of the largest step
  int cmd;               // every pooling fits the command's fields
};

wide_fit_t wide_fit_of(const pool_wide_plan_t &p) {
  wide_fit_t f = {p.row_step > 0 ? 0x7fffffff : 0, 0, 0};
  f.cmd = (i64)p.iw + p.win.pad_l + p.pads.pad_w_extra < POOL_CMD_EXTENT_F32 && p.mid_w < POOL_CMD_EXTENT_F32;
  if (p.cut == POOL_WIDE_CUT_BLOCKS) {
    const pool_wide_step_t s = wide_step_in(&p, 0, 0, 0, POOL_WIDE_CUT_BLOCKS);
    f.local_all_offset = (i64)s.lane_rows * s.n * 4 * p.big_plane + (i64)s.lane_rows * s.n * 4 * p.out_plane;
    f.min_rows = s.rows;
    f.cmd = f.cmd && s.rows + s.pt + s.pb < POOL_CMD_EXTENT_F32 && s.mid_rows < POOL_CMD_EXTENT_F32;
    return f;
  }
  for (int k = 0; k < p.row_pieces; k++) {
    const pool_wide_step_t h = wide_step_in(&p, 0, 0, k, POOL_WIDE_CUT_ROWS);
    if (h.rows < f.min_rows) f.min_rows = h.rows;
    const i64 end = (i64)h.mid_off + align_up((i64)h.out_rows * p.ow, EU_NUM) * 4;
    if (end > f.local_all_offset) f.local_all_offset = end;
    if (h.rows + h.pt + h.pb >= POOL_CMD_EXTENT_F32 || h.mid_rows >= POOL_CMD_EXTENT_F32) f.cmd = 0;
  }
  return f;
}

// One any-stride pooling: the tensors and the window; every column piece is
// planned from it.
struct wide_job_t {
  int n, c, ih, iw, oh, ow;
  conv_window_t win;
};

struct wide_piece_t {
  pool_cols_t c;
  pool_wide_plan_t plan;
  wide_fit_t fit;
};

// The plan of columns c, its row steps cut to the command's rows; 1 when it
// plans steps that fit the lane and the command.
int wide_piece_of(const wide_job_t &j, const pool_cols_t &c, wide_piece_t *p) {
  const conv_window_t &v = j.win;
  const conv_window_t win = conv_window_of(v.kh, v.kw, 1, 1, v.pad_t, v.pad_b, c.pl, c.pr, v.stride_h, v.stride_w);
  p->c = c;
  wide_plan_in(&p->plan, j.n, j.c, j.ih, c.iw, j.oh, c.j1 - c.j0, &win);
  p->fit = {0, 0, 0};
  if (p->plan.in_plane == 0) return 0;
  wide_plan_fit_rows(&p->plan);
  p->fit = wide_fit_of(p->plan);
  return p->fit.min_rows > 0 && p->fit.local_all_offset <= (1 << 19) && p->fit.cmd;
}

int wide_cols_fit(const void *ctx, const pool_cols_t *c) {
  wide_piece_t p;
  return wide_piece_of(*(const wide_job_t *)ctx, *c, &p);
}

int wide_piece_at(const wide_job_t &j, int j0, int q, wide_piece_t *p) {
  pool_cols_t c;
  pool_cols_at(j0, q, j.iw, j.ow, &j.win, &c);
  return wide_piece_of(j, c, p);
}

// The checks of every piece's plan, in the order the whole row had them.
void wide_piece_check(const wide_piece_t &p, int which) {
  const pool_wide_plan_t &plan = p.plan;
  if (which == 0) {
    const i64 IOH = plan.mid_h, IOW = plan.mid_w;
    // The windows the output rows take must lie within the padded input.
    ASSERT_FS_AS(kWidePool, IOH < 4096 && IOW < 4096 && (i64)plan.ih * plan.iw < (1 << 24));
    return;
  }
  const wide_fit_t &f = p.fit;
  if (plan.cut == POOL_WIDE_CUT_ROWS) {
    // One plane per lane does not fit: steps of output rows.
    const int top_h_step = plan.row_step;
    ASSERT_FS_AS(kWidePool, top_h_step > 0);
    ASSERT_FS_AS(kWidePool, f.min_rows > 0);
  }
  const i64 local_all_offset = f.local_all_offset;
  ASSERT_FS_AS(kWidePool, local_all_offset <= (1<<19));
  ASSERT_FS_AS(kWidePool, f.cmd, "a pooling command takes rows and columns with their pads below %d",
               POOL_CMD_EXTENT_F32);
}

void wide_piece_issue(const wide_piece_t &p, u64 input_addr, u64 output_addr, int is_avg, int mode, int if_relu,
                      float relu_upper, const wide_job_t &j, cmd_id_node_t *node) {
  const pool_wide_plan_t &plan = p.plan;
  wide_pool_t job;
  job.p = &plan;
  job.input_addr = input_addr + (u64)p.c.in0 * 4u, job.output_addr = output_addr + (u64)p.c.j0 * 4u;
  job.is_avg = is_avg, job.mode = mode, job.if_relu = if_relu;
  job.relu_upper = relu_upper;
  pool_border_t border;
  if (is_avg) wide_border_of(plan, mode, &border);
  job.in_hw = (u64)j.ih * j.iw;
  job.out_hw = (u64)j.oh * j.ow;
  job.in_planes = dim4(view_stride((i64)j.c * job.in_hw, j.n), view_stride((i64)job.in_hw, j.c), j.iw, 1);
  job.out_planes = dim4(view_stride((i64)j.c * job.out_hw, j.n), view_stride((i64)job.out_hw, j.c), j.ow, 1);
  if (plan.cut == POOL_WIDE_CUT_BLOCKS)
    issue_wide_steps(job, border, POOL_WIDE_CUT_BLOCKS, node);
  else
    issue_wide_steps(job, border, POOL_WIDE_CUT_ROWS, node);
}

}  // namespace

void nodechip_pooling_forward_parallel_stride_no_limit(u64 input_addr, u64 output_addr, int input_n, int input_c,
                                                       int input_h, int input_w, int output_h, int output_w, int kh,
                                                       int kw, int stride_h, int stride_w, int is_avg_pooling,
                                                       int avg_pooling_mode, int if_relu, float relu_upper_limit,
                                                       int pad_h_top, int pad_h_bottom, int pad_w_left,
                                                       int pad_w_right, cmd_id_node_t *node) {
  if (input_n <= 0 || input_c <= 0) return;
  ASSERT_FS(input_h > 0 && input_w > 0 && output_h > 0 && output_w > 0 && kh > 0 && kw > 0);
  ASSERT_FS(pad_h_top >= 0 && pad_w_left >= 0 && pad_h_bottom >= 0 && pad_w_right >= 0);
  ASSERT_FS(stride_h > 0 && stride_w > 0);
  const wide_job_t j = {input_n, input_c, input_h, input_w, output_h, output_w,
                        conv_window_of(kh, kw, 1, 1, pad_h_top, pad_h_bottom, pad_w_left, pad_w_right, stride_h,
                                       stride_w)};
  // A row that fits is planned once, for its checks and its commands.
  wide_piece_t p;
  const int fits = wide_piece_at(j, 0, output_w, &p);
  const pool_pads_t pads = p.plan.pads;
  ASSERT_FS(pad_h_top < 16 && pads.pad_h_extra < 16 && pad_w_left < 16 && pads.pad_w_extra < 16, "pads %d %d %d %d",
            pad_h_top, pads.pad_h_extra, pad_w_left, pads.pad_w_extra);
  // Rows that pass the lane or the command's columns are cut into pieces of
  // output columns; every piece is planned and checked before the first
  // command.
  const int q = fits ? output_w : pool_cols_step(input_w, output_w, &j.win, wide_cols_fit, &j);
  const int one = q >= output_w;
  const int last_rows = p.plan.last_rows, last_cols = p.plan.last_cols;
  for (int j0 = 0; j0 < output_w; j0 += q) {
    if (!one) wide_piece_at(j, j0, q, &p);
    wide_piece_check(p, 0);
  }
  if (is_avg_pooling && avg_pooling_mode == POOL_AVG_MODE_REAL) {
    for (int i = 0; i < output_h; i++) {
      const int valid_rows = pool_valid_count(i, kh, pad_h_top, stride_h, input_h);
      ASSERT_FS(valid_rows > 0, "output row %d", i);
    }
    for (int c = 0; c < output_w; c++) {
      const int valid_cols = pool_valid_count(c, kw, pad_w_left, stride_w, input_w);
      ASSERT_FS(valid_cols > 0, "output column %d", c);
    }
  }
  if (is_avg_pooling && avg_pooling_mode == POOL_AVG_MODE_PADDED)
    ASSERT_FS(last_rows >= 0 && last_cols >= 0 && (pads.pad_h_bottom_adj == pads.pad_h_extra || last_rows > 0) &&
              (pads.pad_w_right_adj == pads.pad_w_extra || last_cols > 0));
  for (int j0 = 0; j0 < output_w; j0 += q) {
    if (!one) wide_piece_at(j, j0, q, &p);
    wide_piece_check(p, 1);
  }
  for (int j0 = 0; j0 < output_w; j0 += q) {
    if (!one) wide_piece_at(j, j0, q, &p);
    wide_piece_issue(p, input_addr, output_addr, is_avg_pooling, avg_pooling_mode, if_relu, relu_upper_limit, j,
                     node);
  }
}
