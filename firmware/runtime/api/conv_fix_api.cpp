// Handlers of the fixed-point convolution family.
#include "layers/conv/conv_fix16b.h"
#include "cmd/bd_conv.h"
#include "cmd/conv_window.h"
#include "layers/conv/conv_fix8b.h"
#include "layers/conv/deconv_fix8b.h"
#include "layers/conv/depthwise_fix.h"
#include "layers/conv/fc_fix8b.h"
#include "layers/conv/winograd_fix8b.h"
#include "runtime/api/dispatch.h"

namespace {

// The window of an 83 or 983 record (the two share the geometry's offsets).
template <typename Record>
conv_window_t window_of(const Record &rec, int ins_h, int ins_w) {
  // The caller supplies the insertion counts. API 83 passes the record's own counts; API 983
  // passes 0 rows and its column count.
  return conv_window_inserted(rec.kh, rec.kw, rec.dh, rec.dw, rec.pad_h, rec.pad_h_after, rec.pad_w, rec.pad_w_after,
                              rec.stride_h, rec.stride_w, ins_h, ins_w);
}

// The padded, zero-inserted input of a window over input_h x input_w, in 64
// bits (the records bound neither extent): the layers hold it in 32 bits.
struct padded_t {
  // Extents of the padded input, with insertions, along the height and width.
  i64 rows, cols;
};
padded_t padded_of(const conv_window_t &w, int input_h, int input_w) {
  // Kernel extents include dilation, so the padded size accounts for the dilated window, not just
  // kh and kw.
  const i64 kh = conv_kernel_extent(w.kh, w.dh), kw = conv_kernel_extent(w.kw, w.dw);
  // Each axis is the span from conv_axis_span_as plus the kernel extent. This is computed in 64
  // bits, so a result above 2^31 - 1 can be seen and refused rather than wrapping.
  return {conv_axis_span_as<i64>(input_h, w.ins_h, w.pad_t, w.pad_b, kh) + kh,
          conv_axis_span_as<i64>(input_w, w.ins_w, w.pad_l, w.pad_r, kw) + kw};
}

}  // namespace

// The padded input of `win` fits the layers' 32-bit geometry.
#define API_PADDED_FITS(win, h, w)                                                                          \
  do {                                                                                                     \
    const padded_t padded = padded_of(win, h, w);                                                          \
    ASSERT(padded.rows <= 0x7fffffff && padded.cols <= 0x7fffffff,                                          \
           "the padded input of %lld x %lld (input_h x input_w with pads and insertions), must be at most "   \
           "2^31 - 1 each", (long long)padded.rows, (long long)padded.cols);                                \
  } while (0)

// The convolution command's input stride mode: the engine reads its input in
// the aligned layout (0) or by the strides given (3); it has no other mode.
#define API_INPUT_STRIDE_MODE(mode) \
  ASSERT((mode) == 0 || (mode) == 3, FW_FIELD_INFO_(fw_field_name(#mode), mode, "0 (aligned) or 3 (strides given)"))

// API 83: the wrapper plans the slices (the record's section counts are the
// Winograd form's).
u32 zv_api_conv_forward_parallel_fix8b(u8 *param, u32 size) {
  // Two paths. use_winograd == 1 uses the Winograd worker with a fixed 3 x 3 tile window. Any
  // other value uses the sliced direct layer with the record's own window, insertions and weight
  // record size.
  API_TAKE_RECORD(zv_api_conv_forward_parallel_fix8b_t, rec, param, size);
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
  // Strides are checked positive here for both paths, before any window is built from them.
  API_POSITIVE(rec.stride_h);
  API_POSITIVE(rec.stride_w);
  API_INPUT_STRIDE_MODE(rec.input_mode);
  // Only the value 1 selects the Winograd worker here.
  if (rec.use_winograd == 1) {
    // The Winograd worker on the host's section counts and 4 x 4 transformed weights.
    const zv_api_conv_forward_parallel_fix8b_t *api = &rec;
    API_WINOGRAD_WINDOW(api);
    // The tile window is built only from the pads, so only the pads are range-checked on this
    // path.
    ASSERT(rec.pad_h >= 0 && rec.pad_h_after >= 0 && rec.pad_w >= 0 && rec.pad_w_after >= 0 && rec.pad_h < 4096 &&
               rec.pad_h_after < 4096 && rec.pad_w < 4096 && rec.pad_w_after < 4096,
           FW_RANGES_INFO({"pad_h", rec.pad_h, 0, 4095}, {"pad_h_after", rec.pad_h_after, 0, 4095},
                          {"pad_w", rec.pad_w, 0, 4095}, {"pad_w_after", rec.pad_w_after, 0, 4095}));
    // Groups must divide both channel counts exactly. This keeps icg4 and ocg below exact
    // per-group sizes.
    ASSERT(rec.input_c % rec.groups == 0 && rec.output_c % rec.groups == 0,
           API_GROUPS_INFO(rec));
    // The transformed tiles compute a 3x3 window of stride 1.
    const conv_window_t tile = conv_window_of(3, 3, 1, 1, rec.pad_h, rec.pad_h_after, rec.pad_w, rec.pad_w_after, 1, 1);
    // The tile's padded input must fit in 31 bits, since the layer holds it in 32 bits.
    API_PADDED_FITS(tile, rec.input_h, rec.input_w);
    // The truncated extents are used as they stand. Nothing maps them to -1 as the float handlers
    // do.
    const conv_extent_t e = conv_window_extent_truncated(&tile, rec.input_h, rec.input_w);
    const i64 oh = e.oh, ow = e.ow;
    // icg4 rounds the per-group input channels up to a multiple of 4: icg = 6 gives 8.
    const i64 icg4 = ((i64)rec.input_c / rec.groups + 3) / 4 * 4, ocg = rec.output_c / rec.groups;
    // Weights are 1 byte each. With using_bias == 2, each slot carries 2 extra bytes after its 16
    // x icg4 tile bytes. For ocg = 100 and icg4 = 8 that gives 2 x (128 + 2) x 64 = 16640 bytes.
    // Otherwise it is 8 x 100 x 16 = 12800.
    const i64 per_group = rec.using_bias == 2 || rec.use_winograd == 2
                              ? ((ocg + 63) / 64) * (icg4 * 16 + (rec.using_bias == 2 ? 2 : 0)) * (ocg < 64 ? ocg : 64)
                              : icg4 * ocg * 16;
    // Input and output are sized by api_4n, while the weights and bias use api_dense.
    API_GLOBAL(rec.input_addr, api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w));
    API_GLOBAL(rec.output_addr, api_4n(rec.input_n, rec.output_c, oh, ow));
    API_GLOBAL(rec.weight_addr, api_dense(1, rec.groups, per_group));
    // The separate 2-byte bias is checked only for using_bias == 1. Per group it is ocg rounded up
    // to 64: ocg = 100 gives 128.
    if (rec.using_bias == 1) API_GLOBAL(rec.bias_addr, api_dense(2, rec.groups, ((ocg + 63) / 64) * 64));
    return api_issue([&](cmd_id_node_t *node) {
      nodechip_winograd_forward_parallel_fix8b(
          rec.input_addr, rec.output_addr, rec.weight_addr, rec.bias_addr, rec.input_n, rec.input_c, rec.input_h,
          rec.input_w, rec.groups, rec.output_c, rec.pad_h, rec.pad_h_after, rec.pad_w, rec.pad_w_after, rec.using_bias,
          rec.hsecs, rec.nsecs, rec.icsecs, rec.ocsecs, rec.if_relu, rec.relu_upper_limit, 1, rec.ins_h, rec.ins_w,
          rec.rshift, rec.opd0_sign, rec.opd1_sign, rec.opd2_sign, rec.input_mode, 0, 0, 0, 0, node);
    });
  }
  // General path: insertions, pads, kernel and dilation must each be below 4096. The lower bounds
  // of kh, kw, dh and dw are already set by the API_POSITIVE checks.
  ASSERT(rec.ins_h >= 0 && rec.ins_w >= 0 && rec.ins_h < 4096 && rec.ins_w < 4096 && rec.pad_h >= 0 &&
         rec.pad_h_after >= 0 && rec.pad_w >= 0 && rec.pad_w_after >= 0 && rec.pad_h < 4096 &&
         rec.pad_h_after < 4096 && rec.pad_w < 4096 && rec.pad_w_after < 4096 && rec.kh < 4096 && rec.kw < 4096 &&
         rec.dh < 4096 && rec.dw < 4096,
         FW_RANGES_INFO({"ins_h", rec.ins_h, 0, 4095}, {"ins_w", rec.ins_w, 0, 4095}, {"pad_h", rec.pad_h, 0, 4095},
                        {"pad_h_after", rec.pad_h_after, 0, 4095}, {"pad_w", rec.pad_w, 0, 4095},
                        {"pad_w_after", rec.pad_w_after, 0, 4095}, {"kh", rec.kh, 1, 4095}, {"kw", rec.kw, 1, 4095},
                        {"dh", rec.dh, 1, 4095}, {"dw", rec.dw, 1, 4095}));
  // The same exact divisibility check as the Winograd path. conv_fix8b_record_bytes below receives
  // input_c / groups.
  ASSERT(rec.input_c % rec.groups == 0 && rec.output_c % rec.groups == 0,
         API_GROUPS_INFO(rec));
  // The layer's own extents and weight records (checked geometry: 32 bits hold it).
  const conv_window_t win = window_of(rec, rec.ins_h, rec.ins_w);
  // The padded, inserted input must fit in 31 bits per axis before extents are taken from it.
  API_PADDED_FITS(win, rec.input_h, rec.input_w);
  const conv_extent_t e = conv_window_extent_truncated(&win, rec.input_h, rec.input_w);
  const i64 oh = e.oh, ow = e.ow;
  // Bytes of one output channel's weight record. It depends on the window, the per-group input
  // channels, whether use_3ic is set, and the bias mode. It is computed in 64 bits.
  const i64 record = conv_fix8b_record_bytes<i64>(&win, rec.input_c / rec.groups, rec.use_3ic != 0, rec.using_bias);
  API_GLOBAL(rec.input_addr, api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  API_GLOBAL(rec.output_addr, api_4n(rec.input_n, rec.output_c, oh, ow));
  // One weight record per output channel, at 1 byte per unit.
  API_GLOBAL(rec.weight_addr, api_dense(1, rec.output_c, record));
  // Only using_bias == 1 has a separate 2-byte bias buffer. The bias mode is already passed into
  // the weight record size above.
  if (rec.using_bias == 1) API_GLOBAL(rec.bias_addr, api_dense(2, rec.output_c));
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_conv_forward_parallel_fix8b_with_data_split(
        rec.input_addr, rec.output_addr, rec.weight_addr, rec.bias_addr, rec.input_n, rec.input_c, rec.input_h,
        rec.input_w, rec.groups, rec.output_c, rec.kh, rec.kw, rec.dh, rec.dw, rec.pad_h, rec.pad_h_after, rec.pad_w,
        rec.pad_w_after, rec.stride_h, rec.stride_w, rec.using_bias, rec.unused, rec.if_relu, rec.relu_upper_limit,
        rec.weight_layout, rec.ins_h, rec.ins_w, rec.rshift, rec.opd0_sign, rec.opd1_sign, rec.opd2_sign,
        rec.input_mode, 0, 0, 0, 0, rec.use_3ic, node);
  });
}

namespace {

// The checks APIs 97 and 984 share.
u32 depthwise_api(u8 *param, u32 size, int sixteen) {
  // sixteen selects both the output's size rule and the layer. 0 gives the 8-bit layer with an
  // api_4n output; nonzero gives the 16-bit layer with a dense 4-byte output.
  API_TAKE_RECORD(zv_api_depthwise_fix8b_forward_parallel_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  API_POSITIVE(rec.kh);
  API_POSITIVE(rec.kw);
  API_POSITIVE(rec.stride_h);
  API_POSITIVE(rec.stride_w);
  // Pads and kernel must be below 4096, and the input below 65536 on each axis. The kernel's lower
  // bound comes from API_POSITIVE above.
  ASSERT(rec.pad_h_t >= 0 && rec.pad_h_b >= 0 && rec.pad_w_l >= 0 && rec.pad_w_r >= 0 && rec.pad_h_t < 4096 &&
         rec.pad_h_b < 4096 && rec.pad_w_l < 4096 && rec.pad_w_r < 4096 && rec.kh < 4096 && rec.kw < 4096 &&
         rec.input_h < 65536 && rec.input_w < 65536,
         FW_RANGES_INFO({"pad_h_t", rec.pad_h_t, 0, 4095}, {"pad_h_b", rec.pad_h_b, 0, 4095},
                        {"pad_w_l", rec.pad_w_l, 0, 4095}, {"pad_w_r", rec.pad_w_r, 0, 4095}, {"kh", rec.kh, 1, 4095},
                        {"kw", rec.kw, 1, 4095}, {"input_h", rec.input_h, 1, 65535},
                        {"input_w", rec.input_w, 1, 65535}));
  // The output by the window's extents. A window longer than the padded input
  // has no output; such an axis keeps the extent the record's own arithmetic
  // gives ((span / stride) + 1, truncated: at most 1), so that the record is
  // refused where it was: by the output's bound when that is negative, else
  // by the layer.
  const conv_window_t win = conv_window_of(rec.kh, rec.kw, 1, 1, rec.pad_h_t, rec.pad_h_b, rec.pad_w_l, rec.pad_w_r,
                                           rec.stride_h, rec.stride_w);
  const conv_extent_t e = conv_window_extent(&win, rec.input_h, rec.input_w);
  // When the window outputs nothing, the fallback keeps the record's arithmetic with C truncation.
  // Take input_h = 2, no pads, kh = 5. Stride 1 gives (2 - 5) / 1 + 1 = -2, refused by the
  // output's size check. Stride 4 gives -3 / 4 + 1 = 0 + 1 = 1, which is left to the layer.
  const i64 oh = e.oh ? e.oh : ((i64)rec.input_h + rec.pad_h_t + rec.pad_h_b - e.kh) / rec.stride_h + 1;
  const i64 ow = e.ow ? e.ow : ((i64)rec.input_w + rec.pad_w_l + rec.pad_w_r - e.kw) / rec.stride_w + 1;
  API_GLOBAL(rec.input_addr, api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  if (sixteen)
    API_GLOBAL(rec.output_addr, api_dense(4, ((i64)rec.input_n + 1) / 2, rec.input_c, oh, ow));
  else
    API_GLOBAL(rec.output_addr, api_4n(rec.input_n, rec.input_c, oh, ow));
  // 1-byte weights, one kh x kw filter per channel. The bias is 2 bytes per channel.
  API_GLOBAL(rec.weight_addr, api_dense(1, rec.input_c, rec.kh, rec.kw));
  if (rec.using_bias) API_GLOBAL(rec.bias_addr, api_dense(2, rec.input_c));
  return api_issue([&](cmd_id_node_t *node) {
    (sixteen ? nodechip_depthwise_fix16b_forward_parallel : nodechip_depthwise_fix8b_forward_parallel)(
        rec.input_addr, rec.output_addr, rec.weight_addr, rec.bias_addr, rec.input_n, rec.input_c, rec.input_h,
        rec.input_w, rec.kh, rec.kw, rec.pad_h_t, rec.pad_h_b, rec.pad_w_l, rec.pad_w_r, rec.stride_h, rec.stride_w, 0,
        0, rec.rshift, rec.using_bias, rec.reserved0, rec.opd0_sign, rec.opd1_sign, rec.opd2_sign, rec.reserved1,
        rec.out_mode, node);
  });
}

}  // namespace

// API 97.
u32 zv_api_depthwise_fix8b_forward_parallel(u8 *param, u32 size) { return depthwise_api(param, size, 0); }

// API 984: the 16-bit layer on the same record.
u32 zv_api_depthwise_fix16b_forward_parallel(u8 *param, u32 size) { return depthwise_api(param, size, 1); }

// API 85: the shift requantisation, coefficient weights.
u32 zv_api_fc_fix8b_forward_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_fc_fix8b_forward_parallel_t, rec, param, size);
  API_COUNT(rec.batch_size);
  API_POSITIVE(rec.input_neuron_num);
  API_POSITIVE(rec.output_neuron_num);
  // With input_4N the batch is rounded up to a multiple of 4 rows: a batch of 5 is sized as 8.
  const i64 rows = rec.input_4N ? ((i64)rec.batch_size + 3) / 4 * 4 : rec.batch_size;
  // The output is rounded the same way only when output_4N is set and res_16b is not.
  const i64 out_rows = rec.output_4N && !rec.res_16b ? ((i64)rec.batch_size + 3) / 4 * 4 : rec.batch_size;
  API_GLOBAL(rec.input_addr, api_dense(1, rows, rec.input_neuron_num));
  API_GLOBAL(rec.weight_addr, api_dense(1, rec.input_neuron_num, rec.output_neuron_num));
  if (rec.using_bias) API_GLOBAL(rec.bias_addr, api_dense(2, rec.output_neuron_num));
  // res_16b selects 2-byte output elements; otherwise each element is 1 byte.
  API_GLOBAL(rec.output_addr, api_dense(rec.res_16b ? 2 : 1, out_rows, rec.output_neuron_num));
  return api_issue([&](cmd_id_node_t *node) {
    fc_fix8b_quant_t quant;
    // The quantisation record is zero-filled before it is passed by pointer, so the layer receives
    // it all zeros.
    memset(&quant, 0, sizeof quant);
    nodechip_fc_fix8b_forward_parallel(rec.input_addr, rec.weight_addr, rec.bias_addr, rec.output_addr, rec.batch_size,
                                       rec.input_neuron_num, rec.output_neuron_num, rec.weight_transpose,
                                       rec.using_bias, rec.opd0_sign, rec.opd1_sign, rec.opd2_sign, rec.rshift,
                                       rec.res_16b, rec.if_relu, rec.input_4N, 0, rec.output_4N, 0, &quant, node);
  });
}

// API 983: the worker on the host's section counts. The record's Winograd
// form has no worker here and is refused rather than answered as done.
u32 zv_api_conv_forward_parallel_fix16b(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_conv_forward_parallel_fix16b_t, rec, param, size);
  API_COUNT(rec.input_n);
  // The pointer is what API_WINOGRAD_WINDOW takes.
  const zv_api_conv_forward_parallel_fix16b_t *api = &rec;
  API_INPUT_STRIDE_MODE(rec.input_mode);
  if (api->use_winograd == 1) {
    API_WINOGRAD_WINDOW(api);
    // This condition is false inside this branch. A record with use_winograd == 1 is therefore
    // always refused here, after its window has been checked.
    ASSERT_FIELD(api->use_winograd != 1, "use_winograd", api->use_winograd, "0 (the 16-bit Winograd form is not available)");
  }
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  API_POSITIVE(rec.groups);
  API_POSITIVE(rec.output_c);
  API_POSITIVE(rec.kh);
  API_POSITIVE(rec.kw);
  API_POSITIVE(rec.dh);
  API_POSITIVE(rec.dw);
  API_POSITIVE(rec.stride_h);
  API_POSITIVE(rec.stride_w);
  // The same 0..4095 pad, kernel and dilation bounds as the 8-bit direct path, but without an
  // ins_h check.
  ASSERT(rec.pad_h >= 0 && rec.pad_h_after >= 0 && rec.pad_w >= 0 && rec.pad_w_after >= 0 && rec.pad_h < 4096 &&
         rec.pad_h_after < 4096 && rec.pad_w < 4096 && rec.pad_w_after < 4096 && rec.kh < 4096 && rec.kw < 4096 &&
         rec.dh < 4096 && rec.dw < 4096,
         FW_RANGES_INFO({"pad_h", rec.pad_h, 0, 4095}, {"pad_h_after", rec.pad_h_after, 0, 4095},
                        {"pad_w", rec.pad_w, 0, 4095}, {"pad_w_after", rec.pad_w_after, 0, 4095}, {"kh", rec.kh, 1, 4095},
                        {"kw", rec.kw, 1, 4095}, {"dh", rec.dh, 1, 4095}, {"dw", rec.dw, 1, 4095}));
  ASSERT(rec.input_c % rec.groups == 0 && rec.output_c % rec.groups == 0,
         API_GROUPS_INFO(rec));
  // The width with the inserted columns (the layer refuses insertion between rows).
  ASSERT_FIELD(rec.ins_w >= 0 && rec.ins_w < 4096, "ins_w", rec.ins_w, "0..4095");
  // The window's height has no insertion. The record's ins_h still goes to the layer call.
  const conv_window_t win = window_of(rec, 0, rec.ins_w);
  // The layer pads rows in local memory; its commands take the rest of the
  // window whole.
  conv_fields_t fields = conv_fields_of("nodechip_conv_forward_parallel_fix16b", &win);
  // The first two pad fields are zeroed before conv_fields_check, so only the remaining window
  // fields are judged against the command's limits.
  fields.pad[0] = fields.pad[1] = 0;
  conv_fields_check(&fields);
  API_PADDED_FITS(win, rec.input_h, rec.input_w);
  const conv_extent_t e = conv_window_extent_truncated(&win, rec.input_h, rec.input_w);
  const i64 oh = e.oh, ow = e.ow;
  // The 16-bit weight record is sized with use_3ic fixed at 0.
  const i64 record = conv_fix8b_record_bytes<i64>(&win, rec.input_c / rec.groups, 0, rec.using_bias);
  API_GLOBAL(rec.input_addr, api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  // Output batches are paired as in API 984: input_n = 5 gives 3 x output_c x oh x ow entries of 4
  // bytes.
  API_GLOBAL(rec.output_addr, api_dense(4, ((i64)rec.input_n + 1) / 2, rec.output_c, oh, ow));
  API_GLOBAL(rec.weight_addr, api_dense(1, rec.output_c, record));
  if (rec.using_bias == 1) API_GLOBAL(rec.bias_addr, api_dense(2, rec.output_c));
  return api_issue([&](cmd_id_node_t *node) {
    // The host's section counts, including wsecs, go straight to the layer without checks here.
    nodechip_conv_forward_parallel_fix16b(
        rec.input_addr, rec.output_addr, rec.weight_addr, rec.bias_addr, rec.input_n, rec.input_c, rec.input_h,
        rec.input_w, rec.groups, rec.output_c, rec.kh, rec.kw, rec.dh, rec.dw, rec.pad_h, rec.pad_h_after, rec.pad_w,
        rec.pad_w_after, rec.stride_h, rec.stride_w, rec.using_bias, rec.unused, rec.hsecs, rec.nsecs, rec.icsecs,
        rec.ocsecs, rec.wsecs, rec.out_mode, rec.relu_upper_limit, rec.weight_layout, rec.ins_h, rec.ins_w, rec.rshift,
        rec.opd0_sign, rec.opd1_sign, rec.opd2_sign, rec.input_mode, node);
  });
}

// API 130: one pad per dimension for both sides.
u32 zv_api_deconv_fix8b_forward_parallel(u8 *param, u32 size) {
  // Fixed-point deconvolution. The output extent comes from the window's deconvolution rule, not
  // from the record.
  API_TAKE_RECORD(zv_api_deconv_fix8b_forward_parallel_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  API_POSITIVE(rec.output_c);
  API_POSITIVE(rec.groups);
  API_POSITIVE(rec.kh);
  API_POSITIVE(rec.kw);
  API_POSITIVE(rec.dh);
  API_POSITIVE(rec.dw);
  API_POSITIVE(rec.stride_h);
  API_POSITIVE(rec.stride_w);
  // One command reads the kernel's rows and columns whole.
  ASSERT(rec.kh < 4096 && rec.kw < 4096, FW_RANGES_INFO({"kh", rec.kh, 1, 4095}, {"kw", rec.kw, 1, 4095}));
  // Input below 65536 per axis; kernel, dilation, stride and pads below 4096; pads and output pads
  // non-negative.
  ASSERT(rec.input_h < 65536 && rec.input_w < 65536 && rec.kh < 4096 && rec.kw < 4096 && rec.dh < 4096 &&
         rec.dw < 4096 && rec.stride_h < 4096 && rec.stride_w < 4096 && rec.pad_h >= 0 && rec.pad_w >= 0 &&
         rec.pad_h < 4096 && rec.pad_w < 4096 && rec.output_pad_h >= 0 && rec.output_pad_w >= 0 &&
         rec.output_pad_h < 4096 && rec.output_pad_w < 4096,
         FW_RANGES_INFO({"input_h", rec.input_h, 1, 65535}, {"input_w", rec.input_w, 1, 65535},
                        {"kh", rec.kh, 1, 4095}, {"kw", rec.kw, 1, 4095}, {"dh", rec.dh, 1, 4095},
                        {"dw", rec.dw, 1, 4095}, {"stride_h", rec.stride_h, 1, 4095},
                        {"stride_w", rec.stride_w, 1, 4095}, {"pad_h", rec.pad_h, 0, 4095},
                        {"pad_w", rec.pad_w, 0, 4095}, {"output_pad_h", rec.output_pad_h, 0, 4095},
                        {"output_pad_w", rec.output_pad_w, 0, 4095}));
  ASSERT(rec.input_c % rec.groups == 0 && rec.output_c % rec.groups == 0,
         API_GROUPS_INFO(rec));
  // A negative extent is refused here, an empty one by the layer.
  const conv_window_t win = conv_window_of_deconv(rec.kh, rec.kw, rec.dh, rec.dw, rec.pad_h, rec.pad_w,
                                                  rec.output_pad_h, rec.output_pad_w, rec.stride_h, rec.stride_w);
  // A negative extent fails the output's size check below. An extent of 0 passes through to the
  // layer.
  const conv_extent_t e = deconv_window_extent(&win, rec.input_h, rec.input_w);
  const i64 oh = e.oh, ow = e.ow;
  const i64 icg = rec.input_c / rec.groups;
  // weight_layout 1 pads each record's input channels to a multiple of 4: icg = 6 gives 8. Any
  // other layout uses icg.
  const i64 record = rec.weight_layout == 1 ? (icg + 3) / 4 * 4 : icg;
  API_GLOBAL(rec.input_addr, api_4n(rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  API_GLOBAL(rec.output_addr, api_4n(rec.input_n, rec.output_c, oh, ow));
  // The weights are output_c x record x kh x kw, at 1 byte each.
  API_GLOBAL(rec.weight_addr, api_dense(1, rec.output_c, record, rec.kh, rec.kw));
  if (rec.using_bias) API_GLOBAL(rec.bias_addr, api_dense(2, rec.output_c));
  return api_issue([&](cmd_id_node_t *node) {
    // This layer takes output_c before groups, and each pad twice, once for each side.
    nodechip_deconv_fix8b_forward_parallel(
        rec.input_addr, rec.output_addr, rec.weight_addr, rec.bias_addr, rec.input_n, rec.input_c, rec.input_h,
        rec.input_w, rec.output_c, rec.groups, rec.kh, rec.kw, rec.dh, rec.dw, rec.pad_h, rec.pad_h, rec.pad_w,
        rec.pad_w, rec.stride_h, rec.stride_w, rec.output_pad_h, rec.output_pad_w, rec.using_bias, rec.if_relu,
        rec.rshift, rec.weight_layout, rec.opd0_sign, rec.opd1_sign, rec.opd2_sign, node);
  });
}
