// Float convolution family: APIs 49 (convolution, direct or Winograd), 50
// (deconvolution), 152 (depthwise), 182 (3-D convolution) and 900
// (fully connected).
#include "cmd/conv_window.h"
#include "layers/conv/conv.h"
#include "layers/conv/conv3d.h"
#include "layers/conv/deconv.h"
#include "layers/conv/depthwise.h"
#include "layers/conv/fc.h"
#include "layers/conv/winograd.h"
#include "runtime/api/dispatch.h"

// Output extent of a convolution axis by the window's bound, in 64 bits
// (-1: no output, or no positive stride).
static i64 conv_out_extent(i64 in, i64 pad_a, i64 pad_b, i64 k, i64 d, i64 stride) {
  // The stride is narrowed to int for conv_axis_extent below, so it must be positive and at most
  // INT_MAX. Zero, negative or wider strides give -1 without computing anything.
  if (stride <= 0 || stride > 0x7fffffff) return -1;
  const i64 e = conv_axis_extent(in, 0, pad_a, pad_b, conv_kernel_extent((int)k, (int)d), (int)stride);
  // A computed extent of 0 or less is also reported as -1, so callers see one sentinel for "no
  // output" whatever the cause.
  return e > 0 ? e : -1;
}

// Checks the record, then chooses one of two layers. Values 1 and 2 of use_winograd select the
// Winograd worker; 0 and every other value take the direct convolution. Each buffer is sized from
// the record's shape and passed to API_GLOBAL before anything is issued.
u32 zv_api_conv_forward_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_conv_forward_parallel_t, rec, param, size);
  // API_WINOGRAD_WINDOW takes a pointer to the record, and this is its only use here.
  const zv_api_conv_forward_parallel_t *api = &rec;
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  API_POSITIVE(rec.groups);
  API_POSITIVE(rec.output_c);
  API_POSITIVE(rec.kh);
  API_POSITIVE(rec.kw);
  API_POSITIVE(rec.dh);
  API_POSITIVE(rec.dw);
  // Arrangement 1 and arrangement 2 share the Winograd path. They differ only in how the weights
  // and bias are laid out (see slots below).
  const int winograd = rec.use_winograd == 1 || rec.use_winograd == 2;
  if (winograd) {
    API_WINOGRAD_WINDOW(api);
  }
  // groups was checked positive above, so these divisions cannot be by zero. Integer division
  // drops any remainder.
  const i64 icg = rec.input_c / rec.groups, ocg = rec.output_c / rec.groups;
  // The Winograd form's window is 3 x 3, stride 1 (its 4 x 4 kernel is the
  // transformed tile).
  const i64 oh = winograd
                     ? wino_extent_of(rec.pad_h_t, rec.pad_h_b, rec.pad_w_l, rec.pad_w_r, rec.input_h, rec.input_w).oh
                     : conv_out_extent(rec.input_h, rec.pad_h_t, rec.pad_h_b, rec.kh, rec.dh, rec.stride_h);
  // wino_extent_of is evaluated a second time with the same pads and input, here for the width. On
  // the direct path each axis uses its own kernel, dilation and stride.
  const i64 ow = winograd
                     ? wino_extent_of(rec.pad_h_t, rec.pad_h_b, rec.pad_w_l, rec.pad_w_r, rec.input_h, rec.input_w).ow
                     : conv_out_extent(rec.input_w, rec.pad_w_l, rec.pad_w_r, rec.kw, rec.dw, rec.stride_w);
  // Float tensors use 4 bytes per element. The input is n x c x h x w.
  API_GLOBAL(rec.input_addr, api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  // oh and ow may be -1 from conv_out_extent. That value reaches api_dense unchanged.
  API_GLOBAL(rec.output_addr, api_dense(4, rec.input_n, rec.output_c, oh, ow));
  // Winograd arrangement 2 gives every lane ceil(ocg / 64) slots per group.
  const i64 slots = rec.use_winograd == 2 ? (ocg < 64 ? ocg : 64) * ((ocg + 63) / 64) : ocg;
  // Winograd weights are icg x slots x 16, one transformed 4 x 4 tile per pair. Direct weights
  // round icg up to even: icg = 3 becomes 4, then x ocg x kh x kw.
  const i64 weights = winograd ? api_mul(api_mul(icg, slots), 16)
                               : api_mul(api_mul((icg + 1) & ~1ll, ocg), api_mul(rec.kh, rec.kw));
  // The weight region is groups times the per-group count, at 4 bytes each.
  API_GLOBAL(rec.weight_addr, api_dense(4, rec.groups, weights));
  // The bias is checked only when using_bias is nonzero. Per group it holds slots entries on the
  // Winograd path, so arrangement 2 pads the bias the same way it pads the weights.
  if (rec.using_bias) API_GLOBAL(rec.bias_addr, api_dense(4, rec.groups, winograd ? slots : ocg));
  if (winograd)
    return api_issue([&](cmd_id_node_t *node) {
      nodechip_winograd_forward_parallel(
          rec.input_addr, rec.output_addr, rec.weight_addr, rec.bias_addr, rec.input_n, rec.input_c, rec.input_h,
          rec.input_w, rec.groups, rec.output_c, rec.pad_h_t, rec.pad_h_b, rec.pad_w_l, rec.pad_w_r, rec.using_bias,
          rec.result_add, rec.hsecs, rec.nsecs, rec.icsecs, rec.ocsecs, 0, 0.0f, (int)rec.use_winograd, node);
    });
  // The direct layer takes its pads as top, left, bottom, right. The Winograd call above takes
  // top, bottom, left, right, so the two argument lists are not interchangeable.
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_conv_forward_parallel(rec.input_addr, rec.output_addr, rec.weight_addr, rec.bias_addr, rec.input_n,
                                   rec.input_c, rec.input_h, rec.input_w, rec.groups, rec.output_c, rec.kh, rec.kw,
                                   rec.dh, rec.dw, rec.pad_h_t, rec.pad_w_l, rec.pad_h_b, rec.pad_w_r, rec.stride_h,
                                   rec.stride_w, rec.using_bias, rec.result_add, rec.hsecs, 1, rec.nsecs, rec.icsecs,
                                   rec.ocsecs, 0, 0.0f, 0, node);
  });
}

// Unlike the convolution, the output extent is taken from output_h and output_w in the record, not
// computed. Dilation, stride and pads get no checks here and go straight to the layer.
u32 zv_api_deconv_forward_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_deconv_forward_parallel_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  API_POSITIVE(rec.groups);
  API_POSITIVE(rec.output_c);
  API_POSITIVE(rec.output_h);
  API_POSITIVE(rec.output_w);
  API_POSITIVE(rec.kh);
  API_POSITIVE(rec.kw);
  const i64 icg = rec.input_c / rec.groups, ocg = rec.output_c / rec.groups;
  API_GLOBAL(rec.input_addr, api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  API_GLOBAL(rec.output_addr, api_dense(4, rec.input_n, rec.output_c, rec.output_h, rec.output_w));
  // Weights per group are the even-rounded icg times ocg, then kh x kw. For example, icg = 5, ocg
  // = 4 and a 3 x 3 kernel give 6 x 4 x 9 = 216 floats per group.
  API_GLOBAL(rec.weight_addr,
             api_dense(4, rec.groups, api_mul((icg + 1) & ~1ll, ocg), rec.kh, rec.kw));
  // The deconvolution bias spans all of output_c, not a per-group count.
  if (rec.using_bias) API_GLOBAL(rec.bias_addr, api_dense(4, rec.output_c));
  return api_issue([&](cmd_id_node_t *node) {
    // The argument order here is input, weight, bias, output, unlike the convolution layers'
    // input, output, weight, bias.
    nodechip_deconv_forward_parallel(
        rec.input_addr, rec.weight_addr, rec.bias_addr, rec.output_addr, rec.input_n, rec.input_c, rec.input_h,
        rec.input_w, rec.groups, rec.output_c, rec.output_h, rec.output_w, rec.kh, rec.kw, rec.dh, rec.dw, rec.pad_h_t,
        rec.pad_h_b, rec.pad_w_l, rec.pad_w_r, rec.stride_h, rec.stride_w, rec.using_bias, rec.result_add, 0,
        rec.icsecs, rec.ocsecs, rec.nsecs, rec.hsecs, rec.weight_layout, node);
  });
}

u32 zv_api_fc_forward_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_fc_forward_parallel_t, rec, param, size);
  API_COUNT(rec.batch_size);
  API_POSITIVE(rec.input_neuron_num);
  API_POSITIVE(rec.output_neuron_num);
  API_POSITIVE(rec.sec_size);
  API_GLOBAL(rec.input_addr, api_dense(4, rec.batch_size, rec.input_neuron_num));
  // The weight region is sized as input x output neurons whatever weight_transpose says; both
  // orientations hold the same count.
  API_GLOBAL(rec.weight_addr, api_dense(4, rec.input_neuron_num, rec.output_neuron_num));
  API_GLOBAL(rec.output_addr, api_dense(4, rec.batch_size, rec.output_neuron_num));
  if (rec.using_bias) API_GLOBAL(rec.bias_addr, api_dense(4, rec.output_neuron_num));
  // The slope buffer is checked only for PReLU with per-neuron slopes. Otherwise shared_slope is
  // the value that goes to the layer.
  if (rec.active_type == FC_ACTIVE_PRELU && !rec.channel_shared)
    API_GLOBAL(rec.slope_addr, api_dense(4, rec.output_neuron_num));
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_fc_forward_parallel(rec.input_addr, rec.weight_addr, rec.bias_addr, rec.output_addr, rec.slope_addr,
                                 rec.batch_size, rec.input_neuron_num, rec.output_neuron_num, rec.weight_transpose,
                                 rec.using_bias, rec.active_type, rec.channel_shared, rec.shared_slope, rec.sec_size,
                                 node);
  });
}

// Depthwise convolution: one kh x kw filter per input channel, with no dilation and no groups
// field.
u32 zv_api_depthwise_forward(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_depthwise_forward_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  API_POSITIVE(rec.kh);
  API_POSITIVE(rec.kw);
  // The output by the window's extents; an axis with no output, or a window
  // without positive strides, gives -1: no address fits the output.
  conv_extent_t e = {0, 0, -1, -1};
  // With either stride non-positive the window is never built, and e keeps its initial values.
  if (rec.stride_h > 0 && rec.stride_w > 0) {
    // Dilation is fixed at 1 on both axes, so the kernel extent is kh x kw itself.
    const conv_window_t win = conv_window_of(rec.kh, rec.kw, 1, 1, rec.pad_h_t, rec.pad_h_b, rec.pad_w_l,
                                             rec.pad_w_r, rec.stride_h, rec.stride_w);
    e = conv_window_extent(&win, rec.input_h, rec.input_w);
  }
  // An extent of 0 is mapped to -1 as well, matching conv_out_extent.
  const i64 oh = e.oh > 0 ? e.oh : -1, ow = e.ow > 0 ? e.ow : -1;
  API_GLOBAL(rec.input_addr, api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  API_GLOBAL(rec.output_addr, api_dense(4, rec.input_n, rec.input_c, oh, ow));
  // One 4-byte filter of kh x kw per channel.
  API_GLOBAL(rec.weight_addr, api_dense(4, rec.input_c, rec.kh, rec.kw));
  if (rec.using_bias) API_GLOBAL(rec.bias_addr, api_dense(4, rec.input_c));
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_depthwise_forward(rec.input_addr, rec.output_addr, rec.weight_addr, rec.bias_addr, rec.input_n,
                               rec.input_c, rec.input_h, rec.input_w, rec.kh, rec.kw, rec.pad_h_t, rec.pad_h_b,
                               rec.pad_w_l, rec.pad_w_r, rec.stride_h, rec.stride_w, rec.using_bias, node);
  });
}

// No zero-batch return: the layer itself returns with nothing to do.
u32 zv_api_conv3d_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_conv3d_parallel_t, rec, param, size);
  // A batch of zero passes this check. Negative batches are refused.
  ASSERT_FIELD(rec.input_n >= 0, "input_n", rec.input_n, "at least 0");
  // With input_n == 0, all geometry and buffer checks are skipped, but the layer is still issued
  // below.
  if (rec.input_n > 0) {
    API_POSITIVE(rec.input_c);
    API_POSITIVE(rec.input_t);
    API_POSITIVE(rec.input_h);
    API_POSITIVE(rec.input_w);
    API_POSITIVE(rec.groups);
    API_POSITIVE(rec.output_c);
    API_POSITIVE(rec.kt);
    API_POSITIVE(rec.kh);
    API_POSITIVE(rec.kw);
    // Each axis uses its own pads, dilation and stride. Any of these can give -1 and reach the
    // output's size check.
    const i64 ot = conv_out_extent(rec.input_t, rec.pad_t0, rec.pad_t1, rec.kt, rec.dt, rec.stride_t);
    const i64 oh = conv_out_extent(rec.input_h, rec.pad_h_t, rec.pad_h_b, rec.kh, rec.dh, rec.stride_h);
    const i64 ow = conv_out_extent(rec.input_w, rec.pad_w_l, rec.pad_w_r, rec.kw, rec.dw, rec.stride_w);
    const i64 icg = rec.input_c / rec.groups;
    // Batch and channels are folded into one leading count, so n x c x t x h x w.
    API_GLOBAL(rec.input_addr, api_dense(4, api_mul(rec.input_n, rec.input_c), rec.input_t, rec.input_h, rec.input_w));
    API_GLOBAL(rec.output_addr, api_dense(4, api_mul(rec.input_n, rec.output_c), ot, oh, ow));
    // The 3-D weights are ordered kt x output_c, then kh x kw, then icg rounded up to even. This
    // ordering differs from the 2-D direct layout above.
    API_GLOBAL(rec.weight_addr, api_dense(4, api_mul(rec.kt, rec.output_c), api_mul(rec.kh, rec.kw), (icg + 1) & ~1ll));
    if (rec.using_bias) API_GLOBAL(rec.bias_addr, api_dense(4, rec.output_c));
  }
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_conv3d_parallel(rec.input_addr, rec.output_addr, rec.weight_addr, rec.bias_addr, rec.input_n, rec.input_c,
                             rec.input_t, rec.input_h, rec.input_w, rec.groups, rec.output_c, rec.kt, rec.kh, rec.kw,
                             rec.dt, rec.dh, rec.dw, rec.pad_t0, rec.pad_t1, rec.pad_h_t, rec.pad_h_b, rec.pad_w_l,
                             rec.pad_w_r, rec.stride_t, rec.stride_h, rec.stride_w, rec.using_bias, node);
  });
}
