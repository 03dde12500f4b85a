/*
 * Splits tensor work into pieces that fit local memory and tracks a software pipeline.
 * init_length_split fixes row, plane and block sizes from a hint, either s_split_info or one built
 * by split_info_hint_by_localmem. Each update_length_split call then advances past the previous
 * piece and picks the next n, c, h, w shape. The section counters each search upward from a lower
 * bound until a piece fits. The pipeline ring needs pipeline_info_init, then one
 * pipeline_info_update per step, after which pipeline_should_work tells which stages hold live
 * input.
 */
#include "cmd/tensor_slice.h"

#include <string.h>

#include "runtime/assert.h"
#include "runtime/regs.h"
#include "cmd/local_mem.h"

// Rows a block of a local-memory hint may have: the engines' row limit.
#define SPLIT_MAX_ROWS 2047
// Columns of one piece after LimitWSize.
#define SPLIT_MAX_COLS 2048
// Elements of one element-wise slice stay below this.
#define ELEMWISE_MAX_SLICE 65535

// The hint init_length_split falls back to when it is given none.
const split_info_t s_split_info = {4096, 64, 1024, 32};


// Example: a hint with c = 4, h = 8, w = 16 gives row 16, plane 64 and block 512 elements.
void init_length_split(length_split_t *split, u64 total, const split_info_t *hint) {
  if (hint == nullptr) hint = &s_split_info;
  ASSERT(hint->n > 0 && hint->c > 0 && hint->h > 0 && hint->w > 0,
         "split hint {n=%d, c=%d, h=%d, w=%d} needs positive extents", (int)hint->n, (int)hint->c,
         (int)hint->h, (int)hint->w);
  // Zeroing offset and length lets the first update_length_split start at element 0, since it adds
  // the previous length first.
  memset(split, 0, sizeof(*split));
  split->total = total;
  split->row = (u64)hint->w;
  split->plane = (u64)hint->c * (u64)hint->w;
  u64 block = 0;
  // plane is a product of two 32-bit values and cannot wrap in 64 bits, but multiplying by h can,
  // so only this step is checked.
  const bool block_overflows = __builtin_mul_overflow(split->plane, (u64)hint->h, &block);
  ASSERT(!block_overflows, "split hint block c*h*w = %d*%d*%d does not fit 64 bits", (int)hint->c,
         (int)hint->h, (int)hint->w);
  split->block = block;
  split->hint = hint;
}

// Returns 0 with length 0 once the offset reaches total. Otherwise it takes the largest of whole
// blocks (at most hint n), whole planes, whole rows or one partial row that the remainder r
// covers, so a piece never exceeds r. Example with n = 2, c = 4, h = 8, w = 16 and total 1100: r =
// 1100 gives 2 blocks (1024), r = 76 one plane (64), r = 12 gives w = 12, and the fourth call
// returns 0.
int update_length_split(length_split_t *split) {
  split->offset += split->length;
  if (split->offset >= split->total) {
    split->length = 0;
    return 0;
  }
  const split_info_t *hint = split->hint;
  const u64 r = split->total - split->offset;
  if (r >= split->block) {
    const u64 blocks = r / split->block;
    split->n = blocks < (u64)hint->n ? (i32)blocks : hint->n;
    split->c = hint->c;
    split->h = hint->h;
    split->w = hint->w;
  } else if (r >= split->plane) {
    split->n = 1;
    split->c = hint->c;
    split->h = (i32)(r / split->plane);
    split->w = hint->w;
  } else if (r >= split->row) {
    split->n = 1;
    split->c = (i32)(r / split->row);
    split->h = 1;
    split->w = hint->w;
  } else {
    split->n = 1;
    split->c = 1;
    split->h = 1;
    split->w = (i32)r;
  }
  // A piece can hold 2^31 elements or more: the product is taken in 64 bits.
  split->length = (u64)split->n * (u64)split->c * (u64)split->h * (u64)split->w;
  return 1;
}

// w holds 128 bytes of elements and c gives each lane one channel. The per-lane element count e
// fills rows up to SPLIT_MAX_ROWS, and beyond that n counts whole blocks of that many rows.
// Example with type_len 4: 65536 bytes give e = 16384, so n = 1 and h = 512; 524288 bytes give h =
// 2047 and n = 2.
void split_info_hint_by_localmem(split_info_t *hint, int local_bytes, int type_len) {
  ASSERT(local_bytes > 0 && type_len > 0 && type_len <= 128,
         "local_bytes=%d and type_len=%d must be positive, type_len at most 128", local_bytes,
         type_len);
  hint->w = 128 / type_len;
  hint->c = NPU_NUM;
  const int e = local_bytes / type_len;
  if (e < hint->w * SPLIT_MAX_ROWS) {
    hint->n = 1;
    hint->h = e / hint->w;
    // With fewer elements than one row, h is held at 1 so init_length_split still gets positive
    // extents.
    if (hint->h < 1) hint->h = 1;
  } else {
    hint->h = SPLIT_MAX_ROWS;
    hint->n = e / (hint->w * SPLIT_MAX_ROWS);
  }
}

// Bytes per lane of `a` float32 channel rows of `rows` x `input_w` elements.
static inline u64 rows_bytes(u64 a, u64 rows, u64 input_w) {
  return ALIGN(rows * input_w, (u64)EU_NUM) * 4 * a;
}

// item is the per-lane bytes of one batch item over all tensors. A lone item, or items that each
// overflow, are cut by rows until ceil(h / hsecs) rows fit. Otherwise whole items are grouped
// until ceil(n / nsecs) items fit. Example: item 40000, 65536 bytes and n = 5 reject nsecs 1 to 4
// and settle on 5.
void same_tensor_split_nh(nh_secs_t *out, int tensor_num, u32 local_bytes, int input_n,
                          int c_per_npu, int input_h, int input_w) {
  ASSERT(tensor_num > 0 && local_bytes > 0 && c_per_npu > 0,
         "tensor_num=%d, local_bytes=%u and c_per_npu=%d must be positive", tensor_num,
         (unsigned)local_bytes, c_per_npu);
  ASSERT(input_n > 0 && input_h > 0 && input_w > 0,
         "tensor extents n=%d, h=%d, w=%d must be positive", input_n, input_h, input_w);
  const u64 a = (u64)tensor_num * (u64)c_per_npu;
  const u64 item = rows_bytes(a, (u64)input_h, (u64)input_w);
  const u64 first = ceil_div_u64(item, local_bytes);
  nh_secs_t nh_secs;
  if (input_n < 2 || item >= local_bytes) {
    // Cut rows; with several items that do not fit alone, one item per section.
    nh_secs.nsecs = input_n < 2 ? 1 : (u32)input_n;
    nh_secs.hsecs = first < (u64)input_h ? (u32)first : (u32)input_h;
    while (local_bytes < rows_bytes(a, ceil_div_u64((u64)input_h, nh_secs.hsecs), (u64)input_w)) {
      // Reaching one row per section without fitting means a single row overflows local memory.
      ASSERT((int)nh_secs.hsecs < input_h);
      nh_secs.hsecs++;
    }
  } else {
    nh_secs.hsecs = 1;
    nh_secs.nsecs = (u32)first;
    while (local_bytes < ceil_div_u64((u64)input_n, nh_secs.nsecs) * item) {
      ASSERT((int)nh_secs.nsecs < input_n);
      nh_secs.nsecs++;
    }
  }
  *out = nh_secs;
}

// Smallest section count s for which ceil(w / s) columns of one row fit local_bytes and no section
// exceeds 65535 columns. The second assert makes the loop stop by s = w, one column per section.
int row_column_secs(u64 a, u32 local_bytes, int w) {
  ASSERT(a > 0 && w > 0, "a=%llu and w=%d must be positive", (unsigned long long)a, w);
  ASSERT(rows_bytes(a, 1, 1) <= local_bytes, "one column of %llu lane rows fits %u bytes", (unsigned long long)a,
         (unsigned)local_bytes);
  u64 s = ceil_div_u64(rows_bytes(a, 1, (u64)w), local_bytes);
  if (s < ceil_div_u64((u64)w, 65535)) s = ceil_div_u64((u64)w, 65535);
  while (rows_bytes(a, 1, ceil_div_u64((u64)w, s)) > local_bytes) s++;
  return (int)s;
}

// Bytes per lane of `tensor_num` float32 tensors of `k` elements spread over the
// lanes in EU groups.
static inline u64 elemwise_bytes(u64 tensor_num, u64 k) {
  // k elements form EU_NUM groups dealt over NPU_NUM lanes, each group row taking 128 bytes of a
  // lane.
  return tensor_num * ceil_div_u64(ceil_div_u64(k, EU_NUM), NPU_NUM) * 128;
}

int get_slice_num_elemwise_fixw(int tensor_num, int len) {
  ASSERT(tensor_num > 0 && len > 0, "tensor_num=%d and len=%d must be positive", tensor_num, len);
  u64 s = ceil_div_u64(elemwise_bytes((u64)tensor_num, (u64)len), LOCAL_MEM_SIZE);
  // One slice suffices only when it fits and stays below 65536 elements.
  if (len < 65536 && s == 1) return 1;
  for (; s <= (u64)len; s++) {
    // The largest slice has len / s + 1 elements when s does not divide len.
    const u64 k = (u64)len / s;
    if (elemwise_bytes((u64)tensor_num, k + 1) <= LOCAL_MEM_SIZE && k < ELEMWISE_MAX_SLICE)
      return (int)s;
  }
  // Reached when even one-element slices do not fit.
  ASSERT(0);
  return 0;
}

// Smallest divisor of w that is at least ceil(w / 2048), giving equal pieces of at most 2048.
// Example: 5000 starts at 3, which does not divide it, and returns 4 pieces of 1250.
int LimitWSize(int w) {
  ASSERT(w > 0, "w=%d must be positive", w);
  int s = (int)ceil_div(w, SPLIT_MAX_COLS);
  while (w % s != 0) s++;
  return s;
}

// Bytes become whole 4-byte words, rounded up to a multiple of EU_NUM words: 10 bytes give 3
// words, then EU_NUM words.
int addr_EU_align(int bytes) {
  return (int)(align_up(ceil_div(bytes, 4), EU_NUM) * 4);
}

// cursor starts at -1 so the first update lands on slot 0.
void pipeline_info_init(pipeline_info_t *info, int pipe_num) {
  ASSERT(pipe_num<=MAX_PIPELINE_NUM, "pipe_num=%d cannot be greater than %d", pipe_num,
         MAX_PIPELINE_NUM);
  ASSERT(pipe_num >= 1, "pipe_num=%d must be at least 1", pipe_num);
  memset(info->slot_flag, 0, sizeof(info->slot_flag));
  info->pipe_num_ = pipe_num;
  info->cursor = -1;
  info->working = 0;
  info->input_flag = 1;
}

// Once has_input is 0, input_flag stays 0 until the next init. While input flows, working climbs
// to pipe_num, and afterwards it drops whenever the cursor reaches a slot that held input. Example
// with pipe_num 3 and two inputs: calls 1 and 2 fill slots 0 and 1, call 3 lands on empty slot 2,
// and calls 4 and 5 clear slots 0 and 1, so call 5 returns 0.
int pipeline_info_update(pipeline_info_t *info, int has_input) {
  if (!has_input) info->input_flag = 0;
  info->cursor = (info->cursor + 1) % info->pipe_num_;
  if (info->input_flag) {
    if (info->working < info->pipe_num_) info->working++;
  } else if (info->slot_flag[info->cursor]) {
    info->working--;
  }
  info->slot_flag[info->cursor] = (u8)info->input_flag;
  return info->working != 0;
}

// Slot p is where the input now at stage step entered, step updates before the cursor.
u8 pipeline_should_work(const pipeline_info_t *info, int step, int *slot) {
  ASSERT(step>=0 && step<info->pipe_num_, "step=%d should in range [0, pipe_num=%d)", step,
         (int)info->pipe_num_);
  int p = info->cursor - step;
  if (p < 0) p += info->pipe_num_;
  if (slot != nullptr) *slot = p;
  return info->slot_flag[p];
}
