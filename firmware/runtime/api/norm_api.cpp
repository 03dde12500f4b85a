// Normalisation and 8-bit element-wise APIs: scale (24), L2 normalize (48,
// 141), LRN (56), batch normalisation (58, 59), 8-bit batch normalisation with
// scale (96), 8-bit bias add (164), 8-bit weighted sum (84) and arithmetic
// shift (985), and the float32 <-> 4N int8 conversions (9, 90).
#include "layers/eltwise/batchnorm.h"
#include "layers/eltwise/bnscale_fix8b.h"
#include "layers/eltwise/convert.h"
#include "layers/eltwise/fix8b_arith.h"
#include "layers/eltwise/lrn.h"
#include "layers/eltwise/normalize.h"
#include "layers/eltwise/scale.h"
#include "cmd/tensor_shape.h"
#include "runtime/api/dispatch.h"

// The zero-count return on n and the other extents positive.
#define NORM_SHAPE_CHECKS(rec)      \
  API_COUNT(rec.input_n);           \
  API_POSITIVE(rec.input_c);        \
  API_POSITIVE(rec.input_h);        \
  API_POSITIVE(rec.input_w)

// Bounds every region the inference batchnorm touches before anything is issued. The input and
// output share one float32 extent, and mean and variance share a per-channel extent. std_addr is
// bounded only when save_std is non-zero, so with save_std 0 its value is never checked here.
u32 zv_api_batchnorm_forward_inference_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_batchnorm_forward_inference_parallel_t, rec, param, size);
  NORM_SHAPE_CHECKS(rec);
  // The first argument is the element size in bytes, followed by the extents: 4-byte elements over
  // n*c*h*w. For example, n=2, c=3, h=4, w=5 spans 480 bytes.
  const api_extent_t tensor = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  // Holds one float per channel, so c=3 spans 12 bytes.
  const api_extent_t vector = api_dense(4, rec.input_c);
  API_GLOBAL(rec.input_addr, tensor);
  API_GLOBAL(rec.output_addr, tensor);
  API_GLOBAL(rec.mean_addr, vector);
  API_GLOBAL(rec.variance_addr, vector);
  if (rec.save_std) API_GLOBAL(rec.std_addr, vector);
  // The lambda captures rec by reference, so the layer gets the same field values the checks above
  // accepted. The handler returns whatever api_issue returns.
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_batchnorm_forward_inference_parallel(
        rec.input_addr, rec.mean_addr, rec.variance_addr, rec.stats_scale, rec.std_addr, rec.output_addr, rec.eps,
        rec.input_n, rec.input_c, rec.input_h, rec.input_w, rec.save_std, rec.prepare_stats, rec.if_relu, node);
  });
}

// The train form bounds all six regions unconditionally. The four statistics vectors each hold
// input_c floats.
u32 zv_api_batchnorm_forward_train_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_batchnorm_forward_train_parallel_t, rec, param, size);
  NORM_SHAPE_CHECKS(rec);
  const api_extent_t tensor = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  const api_extent_t vector = api_dense(4, rec.input_c);
  API_GLOBAL(rec.input_addr, tensor);
  API_GLOBAL(rec.output_global_addr, tensor);
  API_GLOBAL(rec.running_mean_global_addr, vector);
  API_GLOBAL(rec.running_variance_global_addr, vector);
  API_GLOBAL(rec.batch_mean_global_addr, vector);
  API_GLOBAL(rec.batch_std_global_addr, vector);
  return api_issue([&](cmd_id_node_t *node) {
    // eps, moving_average_fraction and norm_count go to the layer as given; no check here looks at
    // them.
    nodechip_batchnorm_forward_train_parallel(
        rec.input_addr, rec.running_mean_global_addr, rec.running_variance_global_addr, rec.batch_mean_global_addr,
        rec.batch_std_global_addr, rec.output_global_addr, rec.eps, rec.moving_average_fraction, rec.norm_count,
        rec.input_n, rec.input_c, rec.input_h, rec.input_w, node);
  });
}

// This handler works on 8-bit data. The tensor uses 4N storage while scale, bias and shift stay
// 4-byte-per-channel vectors.
u32 zv_api_bnscale_forward_parallel_fix8b(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_bnscale_forward_parallel_fix8b_t, rec, param, size);
  NORM_SHAPE_CHECKS(rec);
  // Input and output share this 4N extent, so an in-place call with equal addresses passes both
  // checks.
  const api_extent_t tensor = api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  const api_extent_t vector = api_dense(4, rec.input_c);
  API_GLOBAL(rec.input_addr, tensor);
  API_GLOBAL(rec.output_addr, tensor);
  API_GLOBAL(rec.scale_global_addr, vector);
  API_GLOBAL(rec.bias_global_addr, vector);
  API_GLOBAL(rec.shift_global_addr, vector);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_bnscale_forward_parallel_fix8b(rec.input_addr, rec.output_addr, rec.scale_global_addr,
                                            rec.bias_global_addr, rec.shift_global_addr, rec.input_n, rec.input_c,
                                            rec.input_h, rec.input_w, rec.sign_input, rec.sign_scale, rec.sign_bias,
                                            rec.if_relu, -1, node);
  });
}

// An empty batch answers 0 with nothing issued, as the other handlers do.
u32 zv_api_bias_fix8b_forward(u8 *param, u32 size) {
  // Bias add on a 4N int8 tensor with one 4-byte bias entry per channel.
  API_TAKE_RECORD(zv_api_bias_fix8b_forward_t, rec, param, size);
  NORM_SHAPE_CHECKS(rec);
  const api_extent_t tensor = api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  API_GLOBAL(rec.input_global_addr, tensor);
  API_GLOBAL(rec.output_global_addr, tensor);
  API_GLOBAL(rec.bias_global_addr, api_dense(4, rec.input_c));
  // The layer takes the shape by pointer. This array lives in the handler's frame and is captured
  // by reference, so it stays valid while api_issue runs the lambda.
  const int shape[4] = {rec.input_n, rec.input_c, rec.input_h, rec.input_w};
  return api_issue([&](cmd_id_node_t *node) {
    // scale, rshift and relu_upper_limit pass straight to the layer unchecked.
    nodechip_biasadd_fix8b(rec.input_global_addr, shape, rec.bias_global_addr, rec.output_global_addr, rec.sign_input,
                           rec.sign_bias, rec.scale, rec.rshift, rec.if_relu, rec.relu_upper_limit, node);
  });
}

// Only input and output are bounded, both with the same dense float32 extent. alpha, size, beta
// and k pass through as given.
u32 zv_api_lrn_forward_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_lrn_forward_parallel_t, rec, param, size);
  NORM_SHAPE_CHECKS(rec);
  const api_extent_t tensor = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  API_GLOBAL(rec.input_addr, tensor);
  API_GLOBAL(rec.output_addr, tensor);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_lrn_forward_parallel(rec.input_addr, rec.output_addr, rec.input_n, rec.input_c, rec.input_h, rec.input_w,
                                  rec.alpha, rec.size, rec.beta, rec.k, node);
  });
}

// The two flags travel as 1 when non-zero; the scale vector is read only when
// the scale is not shared.
#define NORMALIZE_CHECKS(rec, tensor)  \
  NORM_SHAPE_CHECKS(rec);              \
  API_GLOBAL(rec.input_addr, tensor);  \
  API_GLOBAL(rec.output_addr, tensor); \
  if (!rec.channel_shared) API_GLOBAL(rec.scale_addr, api_dense(4, rec.input_c))

u32 zv_api_normalize_forward(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_normalize_forward_t, rec, param, size);
  // The float form bounds the tensor as dense 4-byte elements, while the scale vector is input_c
  // floats in both forms.
  NORMALIZE_CHECKS(rec, api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  return api_issue([&](cmd_id_node_t *node) {
    // Each flag is collapsed to 0 or 1, so any non-zero value in the record reaches the layer as
    // 1.
    nodechip_normalize_forward(rec.input_addr, rec.output_addr, rec.scale_addr, rec.across_spatial ? 1 : 0,
                               rec.channel_shared ? 1 : 0, rec.input_n, rec.input_c, rec.input_h, rec.input_w, rec.eps,
                               rec.shared_scale, rec.if_relu, node);
  });
}

u32 zv_api_normalize_fix8b_forward(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_normalize_fix8b_forward_t, rec, param, size);
  // The 8-bit form differs from the float one only in the 4N extent and the two sign fields.
  NORMALIZE_CHECKS(rec, api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_normalize_fix8b_forward(rec.input_addr, rec.output_addr, rec.scale_addr, rec.across_spatial ? 1 : 0,
                                     rec.channel_shared ? 1 : 0, rec.input_n, rec.input_c, rec.input_h, rec.input_w,
                                     rec.eps, rec.shared_scale, rec.if_relu, rec.input_sign, rec.output_sign, node);
  });
}

// An empty tensor (an output height of 0 included) answers 0 with nothing
// issued. The scale and bias extents follow the axes the layer will use.
u32 zv_api_scale_forward(u8 *param, u32 size) {
  // Unlike the other handlers, each of the four extents goes through the zero-count check, so any
  // zero extent returns before the scale extent is built.
  API_TAKE_RECORD(zv_api_scale_forward_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_COUNT(rec.input_c);
  API_COUNT(rec.input_h);
  API_COUNT(rec.input_w);
  const api_extent_t tensor = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  API_GLOBAL(rec.input_addr, tensor);
  API_GLOBAL(rec.output_addr, tensor);
  // A negative axis counts from the end: -1 becomes 3 and -3 becomes 1.
  const int axis = rec.shape_axis < 0 ? rec.shape_axis + 4 : rec.shape_axis;
  // A negative count selects every axis from axis onward. Axes past the last are simply not
  // visited by the loop below.
  const int num = rec.shape_axis_num < 0 ? 4 : rec.shape_axis_num;
  const i64 in[4] = {rec.input_n, rec.input_c, rec.input_h, rec.input_w};
  i64 S[4];
  // S keeps the input extent on the selected axes and 1 elsewhere. For shape (2,3,4,5), axis 1 and
  // num 1 give S = (1,3,1,1), 3 floats; axis -3 and num -1 give axis 1, num 4 and S = (1,3,4,5).
  // The i64 cast keeps axis + num from overflowing int when num is large.
  for (int i = 0; i < 4; i++) S[i] = i >= axis && i < (i64)axis + num ? in[i] : 1;
  const api_extent_t scale = api_dense(4, S[0], S[1], S[2], S[3]);
  API_GLOBAL(rec.scale_addr, scale);
  // The bias vector, when used, has exactly the same extent as the scale.
  if (rec.using_bias) API_GLOBAL(rec.bias_addr, scale);
  return api_issue([&](cmd_id_node_t *node) {
    // The layer receives the raw shape_axis and shape_axis_num, not the normalised axis and num
    // computed above.
    nodechip_scale_forward(rec.input_addr, rec.scale_addr, rec.bias_addr, rec.output_addr, rec.input_n, rec.input_c,
                           rec.input_h, rec.input_w, rec.shape_axis, rec.shape_axis_num, rec.using_bias, rec.if_relu,
                           node);
  });
}

// Both operands and the output share one 4N extent, so the layer does no broadcasting. The unused
// field passes through as given.
u32 zv_api_eltwise_fix8b_forward_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_eltwise_fix8b_forward_t, rec, param, size);
  NORM_SHAPE_CHECKS(rec);
  const api_extent_t tensor = api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  API_GLOBAL(rec.a_addr, tensor);
  API_GLOBAL(rec.b_addr, tensor);
  API_GLOBAL(rec.output_addr, tensor);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_eltwise_fix8b_forward_parallel(rec.a_addr, rec.b_addr, rec.output_addr, rec.input_n, rec.input_c,
                                            rec.input_h, rec.input_w, rec.unused, rec.scale_A, rec.scale_B, rec.sign_A,
                                            rec.sign_B, rec.rshift_A, rec.rshift_B, rec.if_relu, node);
  });
}

// Mode 1 reads int16 items in 2N storage and one word of amounts per channel;
// mode 2 one int8 amount per element in 4N storage.
u32 zv_api_perchannel_shift(u8 *param, u32 size) {
  // The output is always bounded as 4N int8, whatever the mode.
  API_TAKE_RECORD(zv_api_perchannel_shift_forward_parallel_fix8b_t, rec, param, size);
  NORM_SHAPE_CHECKS(rec);
  const api_extent_t tensor = api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  // In mode 1 the input holds 4-byte words over ceil(n/2) pairs. For example, n=3 gives 2 words
  // per position, i.e. 2*c*h*w*4 bytes. The i64 cast keeps n + 1 from overflowing.
  API_GLOBAL(rec.input_addr, rec.shift_mode == 1
                                 ? api_dense(4, ((i64)rec.input_n + 1) / 2, rec.input_c, rec.input_h, rec.input_w)
                                 : tensor);
  API_GLOBAL(rec.output_addr, tensor);
  // In modes other than 1 and 2 no shift buffer is bounded, and shift_global_addr still reaches
  // the layer.
  if (rec.shift_mode == 1) API_GLOBAL(rec.shift_global_addr, api_dense(4, rec.input_c));
  if (rec.shift_mode == 2) API_GLOBAL(rec.shift_global_addr, tensor);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_arith_shift_fix8b_forward(rec.input_addr, rec.output_addr, rec.shift_global_addr, rec.input_n, rec.input_c,
                                       rec.input_h, rec.input_w, rec.shift_kind, rec.shift_value, rec.shift_mode,
                                       rec.sign_input, node);
  });
}

// The conversions take addresses or offsets from the start of device memory
// (anything below it): they are checked as the layers will use them.
static u64 api_device_addr(u64 a) { return a < GLOBAL_MEM_START_ADDR ? a + GLOBAL_MEM_START_ADDR : a; }
#define CONVERT_CHECKS(rec, in_extent, out_extent)        \
  API_COUNT(rec.input_n);                                 \
  API_POSITIVE(rec.input_c);                              \
  API_POSITIVE(rec.input_h);                              \
  API_POSITIVE(rec.input_w);                              \
  API_GLOBAL(api_device_addr(rec.input_addr), in_extent); \
  API_GLOBAL(api_device_addr(rec.output_addr), out_extent)

// Float32 dense input, 4N int8 output. The two extents differ because the element size and layout
// change.
u32 zv_api_nodechip_float2int8(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_nodechip_float2int8_t, rec, param, size);
  CONVERT_CHECKS(rec, api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w),
                 api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_float2int8(rec.input_addr, rec.output_addr, rec.input_n, rec.input_c, rec.input_h, rec.input_w,
                        rec.is_signed, node);
  });
}

// An empty batch answers 0 with nothing to do.
u32 zv_api_global_int2float(u8 *param, u32 size) {
  // The reverse of float2int8: the input is 4N int8 and the output dense float32. The layer is
  // told explicitly that the source is 4N.
  API_TAKE_RECORD(zv_api_global_int2float_t, rec, param, size);
  CONVERT_CHECKS(rec, api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w),
                 api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_global_int2float(rec.input_addr, rec.output_addr, rec.input_n, rec.input_c, rec.input_h, rec.input_w,
                              rec.is_signed, STORAGE_MODE_4N_INT8, node);
  });
}
