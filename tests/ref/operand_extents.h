// Plain byte extents of the operands of the card's handlers and of the
// compiled-network tensors: how many bytes from its address each operand
// (input, output, work buffer) is read or written by one call, worked out from
// the record's fields alone. One function measures a stored tensor from its
// shape, element size and batch layout; one function per handler gives every
// operand of its record. An operand the call never touches has extent 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zv::ref::extents {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Batch layouts (the fw_store_mode_t codes).
constexpr int k1N = 0;  // one batch item after another
constexpr int k2N = 1;  // two 16-bit items share each 32-bit word
constexpr int k4N = 2;  // four 8-bit items share each 32-bit word, byte i = item 4g + i

inline i64 ceil_div(i64 a, i64 b) { return (a + b - 1) / b; }
inline i64 round_up(i64 a, i64 b) { return ceil_div(a, b) * b; }

// Product of shape[from .. to - 1] (1 for an empty range).
inline i64 product(const int *shape, int from, int to) {
  i64 p = 1;
  for (int i = from; i < to; i++) p *= shape[i];
  return p;
}

// Bytes of n batch items of item_elems elements of elem_bytes each, in a batch
// layout: 1N stores the n items one after another; 2N stores them in pairs,
// ceil(n / 2) pairs, the missing item of a last pair still taking its half of
// each word; 4N stores them in groups of four, ceil(n / 4) groups, missing
// items of the last group still taking their bytes.
inline u64 stored_bytes(i64 n, i64 item_elems, i64 elem_bytes, int mode) {
  const i64 slots = mode == k4N ? round_up(n, 4) : mode == k2N ? round_up(n, 2) : n;
  return u64(slots * item_elems * elem_bytes);
}

// Bytes of a tensor of `dims` extents whose first extent is the batch.
inline u64 shape_bytes(const int *shape, int dims, i64 elem_bytes, int mode) {
  if (dims <= 0) return u64(elem_bytes);
  return stored_bytes(shape[0], product(shape, 1, dims), elem_bytes, mode);
}

// The output shape of an axis order: output axis i is input axis order[i].
inline std::vector<int> permuted(const int *shape, const int *order, int dims) {
  std::vector<int> out(size_t(std::max(dims, 0)));
  for (int i = 0; i < dims; i++) out[size_t(i)] = shape[order[i]];
  return out;
}

// Number of block rotations that reorder `view` by `order`: each output
// position whose axis is not yet in place rotates the rest of the axes so that
// it is; a rotation where the axes moved or those kept have one element in all
// moves no data and does not count.
inline int rotation_steps(const i64 *view, const int *order, int dims) {
  std::vector<int> cur(size_t(std::max(dims, 0)));
  for (int i = 0; i < dims; i++) cur[size_t(i)] = i;
  int steps = 0;
  for (int i = 0; i < dims; i++) {
    const int a = order[i];
    if (cur[size_t(i)] == a) continue;
    int j = i + 1;
    while (j < dims && cur[size_t(j)] != a) j++;
    if (j == dims) return steps;  // not a permutation
    i64 y = 1, z = 1;
    for (int k = i; k < j; k++) y *= view[cur[size_t(k)]];
    for (int k = j; k < dims; k++) z *= view[cur[size_t(k)]];
    std::rotate(cur.begin() + i, cur.begin() + j, cur.end());
    if (y != 1 && z != 1) steps++;
  }
  return steps;
}

// ---------------------------------------------------------------------------
// Transpose of float and other 1-, 2- and 4-byte data (API 117).
struct TransposeFields {
  int shape[8];
  int order[8];
  int dims;
  int type_len;    // element bytes
  int store_mode;  // 1N, or 4N for 1-byte elements
};
struct TransposeExtents {
  u64 input, output, buffer;
};

// Input and output are the tensor in its layout before and after the reorder;
// the work buffer holds one whole copy of the tensor whenever the reorder
// takes more than one rotation or has to unpack a 4N batch that moves.
inline TransposeExtents transpose_extents(const TransposeFields &f) {
  const std::vector<int> out = permuted(f.shape, f.order, f.dims);
  TransposeExtents e{};
  e.input = shape_bytes(f.shape, f.dims, f.type_len, f.store_mode);
  e.output = shape_bytes(out.data(), f.dims, f.type_len, f.store_mode);
  i64 view[8];
  for (int i = 0; i < f.dims; i++) view[i] = f.shape[i];
  const bool four = f.store_mode == k4N;
  const bool unpack = four && f.dims > 0 && f.order[0] != 0;
  if (four && !unpack && f.dims > 0) view[0] = ceil_div(f.shape[0], 4);
  const int steps = rotation_steps(view, f.order, f.dims);
  e.buffer = (steps == 0 || (steps == 1 && !unpack)) ? 0 : e.input;
  return e;
}

// ---------------------------------------------------------------------------
// Transpose of 8-bit data, 1N or 4N on each side (API 118).
struct TransposeFix8bFields {
  int shape[8];
  int order[8];
  int dims;
  int in_store_mode;
  int out_store_mode;
};

// The buffer takes the working copy (the input's bytes as 4N words when the
// batch stays first, as 1N bytes otherwise) and, for a 4N output, must also
// hold the output's 4N image; it is not needed when both sides have one layout
// and the reorder is a copy or one rotation without unpacking.
inline TransposeExtents transpose_fix8b_extents(const TransposeFix8bFields &f) {
  const std::vector<int> out = permuted(f.shape, f.order, f.dims);
  TransposeExtents e{};
  e.input = shape_bytes(f.shape, f.dims, 1, f.in_store_mode);
  e.output = shape_bytes(out.data(), f.dims, 1, f.out_store_mode);
  if (f.dims <= 0) return e;
  i64 view[8];
  for (int i = 0; i < f.dims; i++) view[i] = f.shape[i];
  const bool four = f.in_store_mode == k4N;
  const bool kept = four && f.order[0] == 0;
  const bool unpack = four && !kept;
  if (kept) view[0] = ceil_div(f.shape[0], 4);
  const int steps = rotation_steps(view, f.order, f.dims);
  const bool agree = f.in_store_mode == f.out_store_mode;
  // With no rotation the unpacked copy still needs a place (the caller's
  // buffer) before it is packed again into the output.
  if (agree && !unpack && steps <= 1) return e;
  const u64 view_bytes = kept ? u64(4 * view[0] * product(f.shape, 1, f.dims)) : u64(product(f.shape, 0, f.dims));
  const u64 out_image = f.out_store_mode == k4N ? e.output : 0;
  e.buffer = std::max(view_bytes, out_image);
  return e;
}

// ---------------------------------------------------------------------------
// Sort of every row along one dimension (API 180), float (type_size 4) or
// signed 8-bit (any other type_size).
struct SortPerDimFields {
  int shape[8];
  int dims;
  int dim;
  int type_size;
};
// One extent per address field of the record, in record order.
struct SortPerDimExtents {
  u64 input, index_out, value_out, buffer, buffer2, buffer3;
};

// Float: values and positions are 4 bytes per element; when the dimension is
// not last, the tensor is turned so it is, sorted into the first and third
// buffers and turned back, so both buffers hold the whole tensor (the third
// is the engine's index scratch even when the dimension is last); the second
// buffer field is not used. 8-bit: the values keep one byte per element in
// the value output, which first receives the turned input; the three buffers
// take the tensor as float32 keys, sorted keys and positions.
inline SortPerDimExtents sort_per_dim_extents(const SortPerDimFields &f) {
  const i64 total = product(f.shape, 0, f.dims);
  const u64 words = u64(total * 4);
  SortPerDimExtents e{};
  e.index_out = words;
  if (f.type_size == 4) {
    e.input = e.value_out = words;
    e.buffer = f.dim == f.dims - 1 ? 0 : words;
    e.buffer3 = words;
  } else {
    e.input = e.value_out = u64(total);
    e.buffer = e.buffer2 = e.buffer3 = words;
  }
  return e;
}

// ---------------------------------------------------------------------------
// Coordinates of the non-zero elements of a float32 tensor (API 702).
struct WhereFields {
  int shape[8];
  int dims;
};
struct WhereExtents {
  u64 input, output, count, index_buffer, count_scratch;
};

// The flat pass handles chunks of at most 64 rows of 0xffc0 elements; the
// first chunk is the largest.
inline i64 where_largest_chunk(i64 total) {
  if (total <= 0) return 0;
  const i64 rows = std::min<i64>(total, 64);
  return rows * std::min<i64>(total / rows, 0xffc0);
}

// For a call that finds `found` non-zero elements (at most the element count):
// the output holds their flat indices (4 bytes each) and then `dims` int32
// coordinates each; the count address and its scratch take one 32-bit word
// when something was found (the count address only when it is not all ones,
// which the caller knows); the index buffer holds one chunk's selected
// indices from the first 512-byte boundary at or after its address, and
// later all of them from its address.
inline WhereExtents where_extents(const WhereFields &f, i64 found, u64 index_buffer_addr) {
  const i64 total = product(f.shape, 0, f.dims);
  WhereExtents e{};
  e.input = u64(total * 4);
  if (found <= 0) {
    // The flat pass still runs; nothing is selected, so nothing is written.
    return e;
  }
  e.output = u64(found * std::max(f.dims, 1) * 4);
  e.count = e.count_scratch = 4;
  const u64 pad = (512 - index_buffer_addr % 512) % 512;
  const u64 chunk = u64(std::min(found, where_largest_chunk(total)) * 4);
  e.index_buffer = std::max(pad + chunk, u64(found * 4));
  return e;
}

// ---------------------------------------------------------------------------
// CDMA sort check in a chosen memory (API 503).
struct SortTestFields {
  int order;
  int memory_space;  // 0 in place, 1 to 4 a fixed work area
  int len;
  int out_len;
};
struct SortTestExtents {
  u64 key_array, index_array, keys_out, indices_out;
  // Offsets of the work areas: from W1 in a fixed area; in place W1 and W2
  // are the caller's two arrays and W3, W4 count from the key array (W2).
  u64 w1, w2, w3, w4;
  u64 work;  // bytes from W1 to the end of W4 in a fixed area (0 in place)
};

// W1 the indices (len words), W2 the keys (len words), W3 the sorted indices
// (out_len words), W4 the sorted keys, read back len words. In place (space
// 0) W1 and W2 are the caller's index and key arrays, so W3 and W4 follow the
// key array and belong to its extent. Both outputs receive len words.
inline SortTestExtents sort_test_extents(const SortTestFields &f) {
  const u64 len4 = u64(i64(f.len) * 4), out4 = u64(i64(f.out_len) * 4);
  SortTestExtents e{};
  e.keys_out = e.indices_out = len4;
  e.index_array = len4;
  if (f.memory_space == 0) {
    e.w1 = e.w2 = 0;
    e.w3 = len4;
    e.w4 = len4 + out4;
    e.key_array = len4 + out4 + len4;
    e.work = 0;
  } else {
    e.w1 = 0;
    e.w2 = len4;
    e.w3 = 2 * len4;
    e.w4 = 2 * len4 + out4;
    e.key_array = len4;
    e.work = e.w4 + len4;
  }
  return e;
}

// ---------------------------------------------------------------------------
// YUV to RGB conversion of up to four images (API 114).
struct Yuv2RgbFields {
  int image_format;  // cv_image_format_t, 0 to 6 (others read as 0)
  int dst_type;      // 0 float32, 1 bytes, 2 four images packed to a word
  int n, h, w;
};
struct Yuv2RgbExtents {
  u64 y, u, v;  // per image; v is 0 for the interleaved formats
  u64 output;   // per image; for dst_type 2 the one output of the group
};

// The Y plane is h rows of w bytes; the chroma planes follow the format's
// sub-sampling; each output is three planes of h x w samples, one byte each
// for bytes and four for float32 or for the packed group.
inline Yuv2RgbExtents yuv2rgb_extents(const Yuv2RgbFields &f) {
  const i64 h = f.h, w = f.w;
  Yuv2RgbExtents e{};
  e.y = u64(h * w);
  switch (f.image_format) {
    case 1: e.u = e.v = u64(h * (w / 2)); break;                 // 4:2:2 planar
    case 2: e.u = e.v = u64(h * w); break;                       // 4:4:4 planar
    case 3: case 4: e.u = u64((h / 2) * w); break;               // NV12, NV21
    case 5: case 6: e.u = u64(h * w); break;                     // NV16, NV61
    default: e.u = e.v = u64((h / 2) * (w / 2)); break;          // 4:2:0 planar
  }
  e.output = u64(3 * h * w * (f.dst_type == 1 ? 1 : 4));
  return e;
}

// ---------------------------------------------------------------------------
// True when coeff[from .. to - 1] are all 1.
inline bool all_ones(const int *coeff, int from, int to) {
  for (int i = from; i < to; i++)
    if (coeff[i] != 1) return false;
  return true;
}
// Four-axis views of the 8-bit tile (API 119): up to four axes pad with 1;
// more than four fold axes 3.. (or 2 .. last - 1) together as far as the
// coefficients allow. Returns false for a shape that cannot be folded.
inline bool tile_fold4(const int *shape, const int *coeff, int dims, i64 s4[4], i64 t4[4]) {
  for (int i = 0; i < 4; i++) s4[i] = t4[i] = 1;
  if (dims <= 4) {
    for (int i = 0; i < dims; i++) s4[i] = shape[i], t4[i] = coeff[i];
    return true;
  }
  for (int i = 0; i < 2; i++) s4[i] = shape[i], t4[i] = coeff[i];
  if (all_ones(coeff, 2, dims - 1)) {  // none from axis 2 on is tiled, or only the last
    s4[2] = shape[2];
    for (int i = 3; i < dims; i++) s4[3] *= shape[i], t4[3] *= coeff[i];
    return true;
  }
  if (all_ones(coeff, 3, dims)) {  // only axis 2 is tiled
    for (int i = 2; i < dims - 1; i++) s4[2] *= shape[i];
    t4[2] = coeff[2];
    s4[3] = shape[dims - 1];
    return true;
  }
  return false;
}

struct TileFix8bFields {
  int shape[8];
  int coeff[8];
  int input_dim;
  int in_store_mode;
  int out_store_mode;
};
struct TileExtents {
  u64 input, output, buffer;
  bool foldable;
};

// The output has every extent times its coefficient; the buffer holds the
// intermediate results of a tile over several axes (at most the output divided
// by the largest coefficient, and never less than the input), or the whole
// output in the input's layout when the two layouts differ.
inline TileExtents tile_fix8b_extents(const TileFix8bFields &f) {
  i64 s[4], t[4];
  TileExtents e{};
  e.foldable = tile_fold4(f.shape, f.coeff, f.input_dim, s, t);
  if (!e.foldable) return e;
  const i64 chw = s[1] * s[2] * s[3];
  const i64 tiled_chw = s[1] * t[1] * s[2] * t[2] * s[3] * t[3];
  const bool in4 = f.in_store_mode == k4N;
  e.input = stored_bytes(s[0], chw, 1, f.in_store_mode);
  const i64 out_n = s[0] * t[0];
  e.output = stored_bytes(out_n, tiled_chw, 1, f.out_store_mode);
  const int view_mode = (in4 && t[0] == 1) ? k4N : k1N;
  const bool unpack = in4 && t[0] > 1;
  int tiled = 0;
  i64 largest = 1;
  for (int i = 0; i < 4; i++) {
    tiled += t[i] > 1;
    largest = std::max(largest, t[i]);
  }
  if (view_mode == f.out_store_mode) {
    e.buffer = (tiled <= 1 && !unpack) ? 0 : std::max<u64>(e.output / u64(largest), e.input);
  } else {
    e.buffer = std::max(e.output, e.input);
  }
  return e;
}

// ---------------------------------------------------------------------------
// 8-bit space to batch (API 121) and batch to space (API 120). The pads and
// crops are (top, bottom, left, right); the block is (bh, bw).
struct Space2BatchFix8bFields {
  int shape[4];
  int in_store_mode, out_store_mode;
  int block[2];
  int pads[4];
};
struct Batch2SpaceFix8bFields {
  int shape[4];
  int in_store_mode, out_store_mode;
  int block[2];
  int crops[4];
};
struct RearrangeExtents {
  u64 input, output, buffer, buffer2;
};

// Output (bh x bw x n, c, oh, ow) with oh = padded h / bh, ow = padded w / bw.
// The output area first receives the padded image when the output is 4N; the
// buffer holds the padded image or the 1N result before packing.
inline RearrangeExtents space2batch_fix8b_extents(const Space2BatchFix8bFields &f) {
  const i64 n = f.shape[0], c = f.shape[1], h = f.shape[2], w = f.shape[3];
  const i64 bh = f.block[0], bw = f.block[1];
  const i64 ph = h + f.pads[0] + f.pads[1], pw = w + f.pads[2] + f.pads[3];
  const i64 oh = bh > 0 ? ph / bh : 0, ow = bw > 0 ? pw / bw : 0;
  RearrangeExtents e{};
  e.input = stored_bytes(n, c * h * w, 1, f.in_store_mode);
  e.output = stored_bytes(bh * bw * n, c * oh * ow, 1, f.out_store_mode);
  const bool padded = ph != h || pw != w;
  const bool in4 = f.in_store_mode == k4N, out4 = f.out_store_mode == k4N;
  if (out4 && (padded || in4)) e.output = std::max(e.output, u64(n * c * ph * pw));
  e.buffer = (!padded && !in4 && !out4) ? 0 : std::max(e.input, e.output);
  return e;
}

// Output (n / (bh x bw), c, h x bh - top - bottom, w x bw - left - right).
// Work areas: a 4N input is unpacked into the buffer; the rearranged 1N image
// (n' x c x H x W bytes) goes to buffer2 or the buffer as the layouts and the
// crop decide; a cropped 4N output is packed into the buffer before cropping.
inline RearrangeExtents batch2space_fix8b_extents(const Batch2SpaceFix8bFields &f) {
  const i64 n = f.shape[0], c = f.shape[1], h = f.shape[2], w = f.shape[3];
  const i64 bh = f.block[0], bw = f.block[1];
  const i64 n2 = bh * bw > 0 ? n / (bh * bw) : 0, H = h * bh, W = w * bw;
  const i64 oh = H - f.crops[0] - f.crops[1], ow = W - f.crops[2] - f.crops[3];
  const bool cropped = f.crops[0] || f.crops[1] || f.crops[2] || f.crops[3];
  const bool in4 = f.in_store_mode == k4N, out4 = f.out_store_mode == k4N;
  RearrangeExtents e{};
  e.input = stored_bytes(n, c * h * w, 1, f.in_store_mode);
  e.output = stored_bytes(n2, c * oh * ow, 1, f.out_store_mode);
  const u64 moved = u64(n2 * c * H * W);                         // 1N result of the moves
  const u64 packed = stored_bytes(n2, c * H * W, 1, k4N);        // it packed as 4N
  if (in4) {
    e.buffer = u64(n * c * h * w);
    if (cropped || out4) e.buffer2 = moved;
    if (cropped && out4) e.buffer = std::max(e.buffer, packed);
  } else if (out4) {
    if (cropped) {
      e.buffer2 = moved;
      e.buffer = packed;
    } else {
      e.buffer = moved;
    }
  } else if (cropped) {
    e.buffer = moved;
  }
  return e;
}

// ---------------------------------------------------------------------------
// 8-bit split along one of four axes (API 146).
struct SplitFix8bFields {
  int shape[4];
  int shape_size;  // axes beyond it are 1
  int in_store_mode, out_store_mode;
  int axis;
  int split_sizes[10];
  int split_num;  // 1: split_sizes[0] equal parts
};
struct SplitExtents {
  u64 input, buffer, buffer2;
  std::vector<u64> outputs;
};

// Each output is the input with its share of the axis. A 4N input split along
// the batch is unpacked into the buffer (room for whole groups of four) and
// staged per output in buffer2 when the output is 4N; otherwise, when the
// layouts differ, each output is staged in the buffer (whole groups of four
// when the input is 4N).
inline SplitExtents split_fix8b_extents(const SplitFix8bFields &f) {
  i64 s[4] = {1, 1, 1, 1};
  for (int i = 0; i < std::min(f.shape_size, 4); i++) s[i] = f.shape[i];
  const i64 chw = s[1] * s[2] * s[3];
  SplitExtents e{};
  e.input = stored_bytes(s[0], chw, 1, f.in_store_mode);
  std::vector<i64> parts;
  if (f.split_num == 1) {
    const i64 k = f.split_sizes[0];
    for (i64 i = 0; i < k; i++) parts.push_back(s[f.axis] / k);
  } else {
    for (int i = 0; i < f.split_num; i++) parts.push_back(f.split_sizes[i]);
  }
  const bool in4 = f.in_store_mode == k4N, out4 = f.out_store_mode == k4N;
  const bool unpack = in4 && f.axis == 0;
  const int eff = unpack ? k1N : f.in_store_mode;
  u64 largest = 0;
  for (i64 p : parts) {
    i64 o[4] = {s[0], s[1], s[2], s[3]};
    o[f.axis] = p;
    e.outputs.push_back(stored_bytes(o[0], o[1] * o[2] * o[3], 1, f.out_store_mode));
    largest = std::max(largest, stored_bytes(o[0], o[1] * o[2] * o[3], 1, eff));
  }
  if (unpack) {
    e.buffer = stored_bytes(s[0], chw, 1, k4N);
    if (out4) e.buffer2 = largest;
  } else if (eff != f.out_store_mode) {
    e.buffer = largest;
  }
  return e;
}

// ---------------------------------------------------------------------------
// 8-bit strided slice of up to four axes (API 165).
struct StrideSliceFix8bFields {
  int shape[4];
  int shape_size;
  int in_store_mode, out_store_mode;
  int begin_mask, end_mask;
  int begin[4], end[4], stride[4];
};
struct StrideSliceExtents {
  u64 input, output, buffer, buffer2;
  i64 out_shape[4];
};

// Output extents ceil((end - begin) / stride) per axis, masks and negative
// indices as for the float slice (axes past shape_size are 1 with begin 0,
// end 1, stride 1). A 4N input sliced along the batch is unpacked into the
// buffer; the 1N result goes to buffer2 before packing into a 4N output.
// Otherwise the result is staged in the buffer when the layouts differ.
inline StrideSliceExtents stride_slice_fix8b_extents(const StrideSliceFix8bFields &f) {
  StrideSliceExtents e{};
  i64 s[4];
  for (int i = 0; i < 4; i++) {
    const bool in = i < f.shape_size;
    s[i] = in ? f.shape[i] : 1;
    i64 b = in ? f.begin[i] : 0, en = in ? f.end[i] : 1;
    const i64 st = in ? f.stride[i] : 1;
    if (in && ((f.begin_mask >> i) & 1)) b = 0;
    else if (b < 0) b += s[i];
    if (in && ((f.end_mask >> i) & 1)) en = s[i];
    else if (en < 0) en += s[i];
    e.out_shape[i] = st > 0 && en > b ? ceil_div(en - b, st) : 0;
  }
  const i64 o123 = e.out_shape[1] * e.out_shape[2] * e.out_shape[3];
  const bool in4 = f.in_store_mode == k4N, out4 = f.out_store_mode == k4N;
  e.input = stored_bytes(s[0], s[1] * s[2] * s[3], 1, f.in_store_mode);
  e.output = stored_bytes(e.out_shape[0], o123, 1, f.out_store_mode);
  const u64 out_bytes = stored_bytes(e.out_shape[0], o123, 1, in4 ? k4N : k1N);
  if (in4 && e.out_shape[0] != s[0]) {
    e.buffer = stored_bytes(s[0], s[1] * s[2] * s[3], 1, k4N);
    if (out4) e.buffer2 = out_bytes;
  } else if (f.in_store_mode != f.out_store_mode) {
    e.buffer = out_bytes;
  }
  return e;
}

// ---------------------------------------------------------------------------
// 8-bit pad (API 145). pads[i] = {before, after} of axis n, c, h, w.
struct PadFix8bFields {
  int input_is_4N, output_is_4N;  // any non-zero value is 4N
  int n, c, h, w;
  int pads[4][2];
};
struct PadExtents {
  u64 input, output, buffer, buffer2;
};

// Output: every axis grown by its pads. Both sides 4N without batch padding
// pad the groups in place of layout; otherwise a 4N input is unpacked into
// the buffer and a 4N output is padded as 1N in buffer2 before packing.
inline PadExtents pad_fix8b_extents(const PadFix8bFields &f) {
  const int in_mode = f.input_is_4N ? k4N : k1N, out_mode = f.output_is_4N ? k4N : k1N;
  i64 o[4] = {f.n, f.c, f.h, f.w};
  for (int i = 0; i < 4; i++) o[i] += f.pads[i][0] + f.pads[i][1];
  PadExtents e{};
  e.input = stored_bytes(f.n, i64(f.c) * f.h * f.w, 1, in_mode);
  e.output = stored_bytes(o[0], o[1] * o[2] * o[3], 1, out_mode);
  if (f.input_is_4N && f.output_is_4N && f.pads[0][0] == 0 && f.pads[0][1] == 0) return e;
  if (f.input_is_4N) e.buffer = u64(i64(f.n) * f.c * f.h * f.w);
  if (f.output_is_4N) e.buffer2 = u64(o[0] * o[1] * o[2] * o[3]);
  return e;
}

// ---------------------------------------------------------------------------
// Float tile of up to eight axes (API 116), src and dst element sizes given.
struct TileFields {
  int shape[8];
  int coeff[8];
  int input_dim;
  int src_bytes, dst_bytes;  // element sizes of the two formats
};

// Axes are tiled smallest coefficient first, alternating between the buffer
// and the output, so the buffer holds every result but the last: at most the
// output divided by the largest coefficient, and only with two or more tiled
// axes.
inline TileExtents tile_extents(const TileFields &f) {
  TileExtents e{};
  e.foldable = true;
  i64 in = 1, out = 1, largest = 1;
  int tiled = 0;
  for (int i = 0; i < f.input_dim; i++) {
    in *= f.shape[i];
    out *= i64(f.shape[i]) * f.coeff[i];
    tiled += f.coeff[i] > 1;
    largest = std::max<i64>(largest, f.coeff[i]);
  }
  e.input = u64(in * f.src_bytes);
  e.output = u64(out * f.dst_bytes);
  if (tiled >= 2) e.buffer = u64(out / largest * f.dst_bytes);
  return e;
}

// ---------------------------------------------------------------------------
// Unfold of one axis into windows (API 203): K = (extent - size) / step + 1
// windows; the output is the input's shape with K at the axis and `size`
// appended, float32. Beyond one axis the windows go through the buffer in two
// areas of the output's size.
struct UnfoldFields {
  int rank;
  int shape[7];
  int axis, size, step;
};
struct UnfoldExtents {
  u64 input, buffer, output;
  i64 windows;
};
inline UnfoldExtents unfold_extents(const UnfoldFields &f) {
  UnfoldExtents e{};
  const i64 in = product(f.shape, 0, f.rank);
  e.input = u64(in * 4);
  e.windows = f.step > 0 ? (f.shape[f.axis] - f.size) / f.step + 1 : 0;
  const i64 total = f.shape[f.axis] > 0 ? in / f.shape[f.axis] * e.windows * f.size : 0;
  e.output = u64(total * 4);
  e.buffer = f.rank == 1 ? 0 : u64(8 * total);
  return e;
}

// ---------------------------------------------------------------------------
// Filter of batch items by float32 flags (API 19).
struct FilterFields {
  int n, c, h, w;
};
struct FilterExtents {
  u64 input, flags, output, flag_buffer;
};
// The flags (one float32 per item) are copied to the flag buffer; the output
// takes the `kept` items whose flag is non-zero, one after another.
inline FilterExtents filter_extents(const FilterFields &f, i64 kept) {
  const i64 item = i64(f.c) * f.h * f.w * 4;
  return {u64(f.n * item), u64(i64(f.n) * 4), u64(kept * item), u64(i64(f.n) * 4)};
}

// ---------------------------------------------------------------------------
// Index select along one axis (API 181), float32 (type_size 4) or 8-bit
// bytes (any other type_size).
struct IndexSelectFields {
  int index_num;
  int type_size;
  int shape[8];
  int dims;
  int axis;  // negative counts from the end
};
struct IndexSelectExtents {
  u64 input, index, output, buffer, buffer2, index_scratch;
};

// The output is the input with index_num at the axis. When the axis is not
// first (once the extents of 1 in front of it are dropped) the input is turned into the
// buffer with the axis first and the gathered rows land in buffer2 before they
// are turned back; the index scratch takes the index list.
inline IndexSelectExtents index_select_extents(const IndexSelectFields &f) {
  const i64 size = f.type_size == 4 ? 4 : 1;
  int axis = f.axis < 0 ? f.axis + f.dims : f.axis;
  const i64 total = product(f.shape, 0, f.dims);
  const i64 inner = f.shape[axis] > 0 ? total / f.shape[axis] : 0;
  int ones = 0;  // extents of 1 in front of the axis are dropped
  for (int i = 0; i < axis; i++) ones += f.shape[i] == 1;
  axis -= ones;
  IndexSelectExtents e{};
  e.input = u64(total * size);
  e.index = e.index_scratch = u64(i64(f.index_num) * 4);
  e.output = u64(i64(f.index_num) * inner * size);
  if (axis != 0) {
    e.buffer = e.input;
    e.buffer2 = e.output;
  }
  return e;
}

// ---------------------------------------------------------------------------
// Masked select with source and mask of one shape (API 703).
struct MaskedSelectFields {
  int shape[8];
  int dims;
  int src_type_size, mask_type_size;  // 4 or 1
};
struct MaskedSelectExtents {
  u64 src, mask, dst, count, buffer;
};

// Pieces of at most 64 x 256 x 256 elements; the selected elements of a
// piece land in the buffer as 4-byte slots (float32 while something was
// already selected, 8-bit always) before they are copied to the output.
inline MaskedSelectExtents masked_select_extents(const MaskedSelectFields &f, i64 selected) {
  const i64 total = product(f.shape, 0, f.dims);
  const i64 piece = std::min<i64>(total, 64 * 256 * 256);
  MaskedSelectExtents e{};
  e.src = u64(total * f.src_type_size);
  e.mask = u64(total * f.mask_type_size);
  e.dst = u64(selected * f.src_type_size);
  e.count = 4;
  e.buffer = selected > 0 ? u64(std::min(piece, selected) * 4) : 0;
  return e;
}

// ---------------------------------------------------------------------------
// Arg max / min of 4N 8-bit data (API 158).
struct ArgFix8bFields {
  int n, c, h, w;
  int axis;  // 0 to 3
};
struct ArgFix8bExtents {
  u64 input, buffer, value_out, buffer2, index_out, index_buffer;
};

// Outputs have the input's shape with 1 at the axis: values 8-bit in 4N,
// indices int32 in 1N order. Along the batch the input is unpacked into the
// buffer and the one remaining item's values kept in buffer2 (1N) before they
// are packed into a group of four; along the other axes the float indices of
// every 4N byte slot pass through the index buffer.
inline ArgFix8bExtents arg_fix8b_extents(const ArgFix8bFields &f) {
  i64 o[4] = {f.n, f.c, f.h, f.w};
  o[f.axis] = 1;
  const i64 rest = o[1] * o[2] * o[3];
  ArgFix8bExtents e{};
  e.input = stored_bytes(f.n, i64(f.c) * f.h * f.w, 1, k4N);
  e.value_out = stored_bytes(o[0], rest, 1, k4N);
  e.index_out = u64(o[0] * rest * 4);
  if (f.axis == 0) {
    e.buffer = u64(i64(f.n) * f.c * f.h * f.w);
    e.buffer2 = u64(rest);
    e.index_buffer = u64(rest * 4);
  } else {
    e.index_buffer = u64(round_up(o[0], 4) * rest * 4);
  }
  return e;
}

// ---------------------------------------------------------------------------
// Scratch areas of the loss, accuracy and region-pooling handlers, whose
// size the layer states.

// Accuracy (API 12): n x (3 x classes + top_k) 32-bit words read by the core.
inline u64 accuracy_buffer_bytes(i64 n, i64 classes, i64 top_k) { return u64(n * (3 * classes + top_k) * 4); }

// Softmax loss (API 69): the loss word, then the n x inner labels.
inline u64 softmax_loss_buffer_bytes(i64 n, i64 inner) { return u64(4 + 4 * n * inner); }
// Softmax loss with gradient (API 71): two areas of n x inner words, the labels
// in the second.
inline u64 softmax_loss_bidirection_buffer_bytes(i64 n, i64 inner) { return u64(8 * n * inner); }

// Euclidean loss (API 31): one partial sum per section of 32 elements of a
// slice; a single slice of all n x c elements is the largest.
inline u64 euclidean_loss_buffer_bytes(i64 n, i64 c) { return u64(ceil_div(n * c, 32) * 4); }

// Contrastive loss (API 17): per row of a slice one partial sum per 32
// features; a single slice of all n rows is the largest.
inline u64 contrastive_loss_buffer_bytes(i64 n, i64 c) {
  return u64(std::max(ceil_div(c, 32) * n, ceil_div(n, 32)) * 4);
}

// Position-sensitive region pooling (API 155): the regions (five float32
// each) copied for the core to read.
inline u64 psroi_roi_buffer_bytes(i64 roi_num) { return u64(roi_num * 5 * 4); }

// Softmax (API 67): float32 output of n x c x h x w; the input is float32
// (bottom_prec 0) or bytes, and a 4N input (store mode 2) is unpacked group by
// group, always four items, into the buffer.
struct SoftmaxFields {
  int n, c, h, w;
  int bottom_prec;
  int input_stmode;
};
struct SoftmaxExtents {
  u64 input, output, buffer;
};
inline SoftmaxExtents softmax_extents(const SoftmaxFields &f) {
  const i64 chw = i64(f.c) * f.h * f.w;
  SoftmaxExtents e{};
  e.output = u64(f.n * chw * 4);
  if (f.input_stmode == 2) {
    e.input = e.buffer = stored_bytes(f.n, chw, 1, k4N);
  } else {
    e.input = u64(f.n * chw * (f.bottom_prec == 0 ? 4 : 1));
  }
  return e;
}

// ---------------------------------------------------------------------------
// Compiled-network tensors.

// Convolution of 4N 8-bit input into 16-bit output (2N): the input holds
// whole groups of four items of c x h x w bytes; the output whole pairs of
// items of oc x oh x ow 16-bit values.
inline u64 conv_fix16b_input_bytes(i64 n, i64 c, i64 h, i64 w) { return stored_bytes(n, c * h * w, 1, k4N); }
inline u64 conv_fix16b_output_bytes(i64 n, i64 oc, i64 oh, i64 ow) { return stored_bytes(n, oc * oh * ow, 2, k2N); }

// An 8-bit net input or output handed over by the host: its plain copy holds
// n items one after another, its packed copy whole groups of four.
inline u64 net_8bit_plain_bytes(const int *shape, int dims) { return shape_bytes(shape, dims, 1, k1N); }
inline u64 net_8bit_packed_bytes(const int *shape, int dims) { return shape_bytes(shape, dims, 1, k4N); }

// Global tensor written by the store of a local 8-bit slice: unpacked
// (pack_flag 0) one byte per item and element, packed whole groups of four
// items as 32-bit words. dst_channels is the container's channel count.
inline u64 local_8bit_store_bytes(i64 n, i64 dst_channels, i64 h, i64 w, bool packed) {
  return stored_bytes(n, dst_channels * h * w, 1, packed ? k4N : k1N);
}

}  // namespace zv::ref::extents
