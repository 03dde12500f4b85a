// Hostile networks, the rows of the convolution, fully connected and
// detection and sequence controllers: deconvolution, TF pooling, PS-ROI
// pooling, region proposals, SSD and YOLOv3 detection output, the LSTM's
// pre-projecting split modes, the 8-bit paths of the family, and the operands
// of other modes of the layers global_ctrl_operands_test.cpp already holds
// (bias behind the weights, depthwise and Winograd weights, the PReLU slopes,
// a coefficient A, the prior table, the LSTM's states and static input). See
// global_operands_rig.h.
#include "global_operands_rig.h"

#include <cmath>

#include "layers/seq/lstm.h"
#include "ref/lstm_ref.h"
#include "ref/operand_extents.h"

namespace zv::test {
namespace {

namespace ex = ref::extents;

// ---- Coefficients the rig does not place ----

// The rig places at most four coefficients of a layer; a layer of more keeps
// the others at fixed places of their own, written once on each card before
// the layer's table runs (nothing in the table writes there).
struct Fixed {
  uint64_t addr;
  std::vector<uint8_t> bytes;
};

struct Row {
  LayerCase layer;
  std::vector<Fixed> fixed = {};
};

void preload(host::Card &card, const Row &row) {
  for (const Fixed &f : row.fixed) card.write(f.addr, f.bytes.data(), f.bytes.size());
}

// run_on_the_rows_card with the fixed coefficients written first.
void run_on_the_rows_card(const Row &row, size_t index) {
  for_the_rows_card(index, [&](host::Card &card) {
    preload(card, row);
    const size_t setup = setup_commands(card);
    run_layer_case(card, row.layer, setup);
  });
}

// ---- LSTM ----

// The coefficients of an LSTM layer, in the order of the lists below.
enum LstmCoeff { kCont, kStatic, kH0, kC0, kWxc, kBias, kWhc, kWs, kHT, kCT, kLstmCoeffs };
const char *const kLstmCoeffNames[kLstmCoeffs] = {"cont", "static input", "h0", "c0", "W_xc",
                                                 "bias", "W_hc",         "W_static", "hT", "cT"};

struct LstmShape {
  int N, T, I, H;
  bool has_static, has_state;
  size_t cols() const { return size_t(4 * ref::lstm_he(H)); }
};

struct LstmData {
  std::vector<float> v[kLstmCoeffs];
  std::vector<float> x;
};

LstmData lstm_data(const LstmShape &s) {
  const size_t N = size_t(s.N), T = size_t(s.T), I = size_t(s.I), H = size_t(s.H), cols = s.cols();
  LstmData d;
  d.x = noise_floats(T * N * I, 1.0f, 1);
  d.v[kCont].resize(T * N);
  for (size_t e = 0; e < T * N; e++) d.v[kCont][e] = e < N ? 0.0f : e % 3 == 2 ? 0.5f : 1.0f;
  d.v[kStatic] = noise_floats(N * I, 1.0f, 2);
  d.v[kH0] = noise_floats(N * H, 0.8f, 3);
  d.v[kC0] = noise_floats(N * H, 1.5f, 4);
  d.v[kWxc] = noise_floats(I * cols, 1.5f / std::sqrt(float(I)), 5);
  d.v[kBias] = noise_floats(cols, 0.5f, 6);
  d.v[kWhc] = noise_floats(H * cols, 2.0f / std::sqrt(float(H)), 7);
  d.v[kWs] = noise_floats(I * cols, 1.0f / std::sqrt(float(I)), 8);
  d.v[kHT] = noise_floats(N * H, 1.0f, 9);
  d.v[kCT] = noise_floats(N * H, 1.0f, 10);
  return d;
}

// Where coefficient k lies when the row does not move it: 32 MB apart from
// 64 MB above the coefficient base (the rig's places lie below).
uint64_t lstm_home(int k) { return kCoeff + 0x4000000ull + 0x2000000ull * uint64_t(k); }

bool lstm_uses(const LstmShape &s, int k) {
  if (k == kStatic || k == kWs) return s.has_static;
  if (k == kH0 || k == kC0 || k == kHT || k == kCT) return s.has_state;
  return true;
}

// An LSTM layer whose coefficients `moved` (at most four; the largest last,
// as the rig's places lie 1 MB apart) go to the rig's places; the output and
// the projection scratch are placed with them when `with_output`.
Row lstm_row(const char *name, const LstmShape &s, std::vector<int> moved, bool with_output) {
  const LstmData d = lstm_data(s);
  const size_t N = size_t(s.N), T = size_t(s.T), I = size_t(s.I), H = size_t(s.H), cols = s.cols();
  int slot_of[kLstmCoeffs];
  for (int &k : slot_of) k = -1;
  for (size_t i = 0; i < moved.size(); i++) slot_of[moved[i]] = int(i);
  Row row;
  LayerCase &c = row.layer;
  c.name = name;
  c.inputs = {Input{kFp32, {uint32_t(T), uint32_t(N), uint32_t(I)}, bytes_of(d.x)}};
  c.out_bytes = {T * N * H * 4};
  c.layer = [=](const Places &p) {
    lstm_param_t r = {};
    r.lstm_dim0 = s.N, r.lstm_dim1 = s.T, r.lstm_arg = s.I, r.lstm_dim2 = s.H;
    r.static_flag = s.has_static, r.state_flag = s.has_state;
    r.buffer_offset = p.scratch_offset(0);
    auto at = [&](int k) { return slot_of[k] >= 0 ? p.coeff_at(slot_of[k]) : coeff_ref(lstm_home(k) - kCoeff); };
    // x, cont, [static], [h0, c0], W_xc, bias, W_hc, [W_static], output, [hT, cT].
    Words refs = net_io_ref(1);
    refs.append(at(kCont));
    if (s.has_static) refs.append(at(kStatic));
    if (s.has_state) refs.append(at(kH0)).append(at(kC0));
    refs.append(at(kWxc)).append(at(kBias)).append(at(kWhc));
    if (s.has_state) refs.append(at(kWs));
    refs.append(net_io_ref(10));
    if (s.has_state) refs.append(at(kHT)).append(at(kCT));
    return glb(DYNAMIC_LAYER_LSTM, kFp32, record_of(r), refs);
  };
  if (with_output) {
    c.operands.push_back({"output", Kind::Output, 0, T * N * H * 4});
    // Every step's input projection, and the static input's behind it.
    const uint64_t proj = 4 * cols * (T * N + (s.has_static ? N : 0));
    c.operands.push_back({"projections", Kind::Scratch, 0, proj});
  }
  for (size_t i = 0; i < moved.size(); i++) {
    const int k = moved[i];
    c.operands.push_back({kLstmCoeffNames[k], Kind::Coeff, int(i), d.v[k].size() * 4});
    c.coeffs.push_back(bytes_of(d.v[k]));
  }
  for (int k = 0; k < kLstmCoeffs; k++)
    if (slot_of[k] < 0 && lstm_uses(s, k)) row.fixed.push_back({lstm_home(k), bytes_of(d.v[k])});
  return row;
}

// Split mode 2: the weights with the static input's fill local memory, and
// the layer projects every step's input and the static input beforehand.
const LstmShape kLstmIter = {2, 3, 2048, 8, true, true};
// Split mode 3: W_hc of 1025 hidden units does not fit the banks either.
const LstmShape kLstmBlocks = {1, 2, 340, 1025, false, false};

// ---- The layers ----

std::vector<Row> rows() {
  std::vector<Row> rows;
  auto add = [&](LayerCase c) { rows.push_back(Row{std::move(c)}); };
  const Words in1 = net_io_ref(1), in2 = net_io_ref(2), in3 = net_io_ref(3), out10 = net_io_ref(10);

  // ---- Convolution: the modes of other coefficients ----
  {  // bias mode 2: the bias behind the float weights, one coefficient
    conv_param_t r = {};
    r.output_c = 8, r.input_c = 4, r.groups = 1, r.kw = 3, r.kh = 3, r.dh = 1, r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1, r.bias_mode = 2;
    std::vector<float> wb = ramp(8 * 9 * 4, 0.01f, -0.1f), bias = ramp(8, 0.1f, 0.0f);
    wb.insert(wb.end(), bias.begin(), bias.end());
    add({"conv_bias_behind", {floats({1, 4, 8, 8})}, {2048}, [=](const Places &p) {
           return glb(DYNAMIC_LAYER_CONV, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), out10}));
         },
         {{"weights and bias", Kind::Coeff, 0, 8 * 9 * 4 * 4 + 32}},
         {bytes_of(wb)}});
  }
  {  // depthwise: 3 x 3 floats a channel
    conv_param_t r = {};
    r.output_c = 8, r.input_c = 8, r.groups = 8, r.kw = 3, r.kh = 3, r.dh = 1, r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1, r.bias_mode = 1;
    add({"conv_depthwise", {floats({1, 8, 8, 8})}, {2048}, [=](const Places &p) {
           return glb(DYNAMIC_LAYER_CONV, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10}));
         },
         {{"output", Kind::Output, 0, 2048}, {"weights", Kind::Coeff, 0, 8 * 9 * 4}, {"bias", Kind::Coeff, 1, 32}},
         {bytes_of(ramp(8 * 9, 0.02f, -0.2f)), bytes_of(ramp(8, 0.1f, 0.0f))}});
  }
  {  // float Winograd: 16 transformed floats an output and input channel
    conv_param_t r = {};
    r.output_c = 8, r.input_c = 4, r.groups = 1, r.kw = 3, r.kh = 3, r.dh = 1, r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1, r.bias_mode = 1;
    r.use_winograd = 1;
    add({"conv_winograd", {floats({1, 4, 8, 8})}, {2048}, [=](const Places &p) {
           return glb(DYNAMIC_LAYER_CONV, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10}));
         },
         {{"output", Kind::Output, 0, 2048}, {"weights", Kind::Coeff, 0, 8 * 4 * 64}, {"bias", Kind::Coeff, 1, 32}},
         {bytes_of(ramp(8 * 4 * 16, 0.01f, -0.1f)), bytes_of(ramp(8, 0.1f, 0.0f))}});
  }
  // 8- and 16-bit convolutions of [4, 4, 8, 8] (4N) to 8 channels, 3 x 3,
  // padded 1, with the 4-byte bias field behind each output channel's record
  // of 4 input channels x 9 positions (bias mode 2); the 16-bit one writes 2N.
  for (uint32_t size : {kInt8, kInt16}) {
    conv_param_t r = {};
    r.output_c = 8, r.input_c = 4, r.groups = 1, r.kw = 3, r.kh = 3, r.dh = 1, r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1, r.bias_mode = 2;
    const uint64_t out_bytes = size == kInt16 ? 4096 : 2048;
    add({size == kInt16 ? "conv_fix16b_bias_behind" : "conv_fix8b_bias_behind",
         {packed(size, {4, 4, 8, 8}, size == kInt16 ? 2048 : 1024)}, {out_bytes}, [=](const Places &p) {
           return glb(DYNAMIC_LAYER_CONV, size, record_of(r), refs_of({in1, p.coeff_at(0), out10}), k4N,
                      size == kInt16 ? k2N : k4N);
         },
         {{"weights and bias", Kind::Coeff, 0, 8 * (36 + 4)}},
         {small_bytes(8 * 40, 3)}});
  }
  {  // The 16-bit convolution of 3 items of [4, 8, 8] 8-bit data: it reads
     // the input as 4N bytes (4 x ceil(3 / 4) x 256), the run message takes
     // it from its items' own 3 x 256, and it writes 2N words of 16-bit
     // values (4 x ceil(3 / 2) x 8 x 64)
    conv_param_t r = {};
    r.output_c = 8, r.input_c = 4, r.groups = 1, r.kw = 3, r.kh = 3, r.dh = 1, r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1, r.bias_mode = 2;
    add({"conv_fix16b_input_of_3_items", {packed(kInt8, {3, 4, 8, 8}, 1024)}, {4096}, [=](const Places &p) {
           return glb(DYNAMIC_LAYER_CONV, kInt16, record_of(r), refs_of({in1, p.coeff_at(0), out10}), k4N, k2N);
         },
         {{"input", Kind::Input, 0, ex::stored_bytes(3, 4 * 64, 1, ex::k4N), true, false,
           ex::stored_bytes(3, 4 * 64, 1, ex::k1N)},
          {"output", Kind::Output, 0, ex::stored_bytes(3, 8 * 64, 2, ex::k2N)}},
         {small_bytes(8 * 40, 3)}});
  }
  {  // 8-bit depthwise of [4, 8, 8, 8] (4N): a record of one channel rounded
     // up to 4 x 9 positions a channel, a 16-bit bias a channel
    conv_param_t r = {};
    r.output_c = 8, r.input_c = 8, r.groups = 8, r.kw = 3, r.kh = 3, r.dh = 1, r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1, r.bias_mode = 1;
    add({"conv_depthwise_fix8b", {packed(kInt8, {4, 8, 8, 8}, 2048)}, {2048}, [=](const Places &p) {
           return glb(DYNAMIC_LAYER_CONV, kInt8, record_of(r), refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10}), k4N,
                      k4N);
         },
         {{"output", Kind::Output, 0, 2048}, {"weights", Kind::Coeff, 0, 8 * 36}, {"bias", Kind::Coeff, 1, 16}},
         {small_bytes(8 * 36, 3), small_bytes(16, 5)}});
  }
  // 8-bit Winograd, the lanes' arrangement (each of the 8 output channels'
  // 16-byte tiles of 4 input channels), and the bias behind each channel's
  // tiles (2 bytes).
  for (int variant = 0; variant < 2; variant++) {
    conv_param_t r = {};
    r.output_c = 8, r.input_c = 4, r.groups = 1, r.kw = 3, r.kh = 3, r.dh = 1, r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1;
    r.use_winograd = variant == 0 ? 2 : 1, r.bias_mode = variant == 0 ? 1 : 2;
    std::vector<Operand> ops;
    std::vector<std::vector<uint8_t>> coeffs;
    if (variant == 0) {
      ops = {{"output", Kind::Output, 0, 2048}, {"weights", Kind::Coeff, 0, 512}, {"bias", Kind::Coeff, 1, 16}};
      coeffs = {small_bytes(512, 3), small_bytes(16, 5)};
    } else {
      ops = {{"weights and bias", Kind::Coeff, 0, 8 * (64 + 2)}};
      coeffs = {small_bytes(8 * 66, 3)};
    }
    add({variant == 0 ? "winograd_fix8b_lanes" : "winograd_fix8b_bias_behind", {packed(kInt8, {4, 4, 8, 8}, 1024)},
         {2048},
         [=](const Places &p) {
           const Words tail = variant == 0 ? refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10})
                                           : refs_of({in1, p.coeff_at(0), out10});
           return glb(DYNAMIC_LAYER_CONV, kInt8, record_of(r), tail, k4N, k4N);
         },
         ops, coeffs});
  }
  // ---- Deconvolution of [2, 4, 3, 4] in 2 groups to 6 channels, 3 x 3,
  // stride 2, padded 1, output padded 1: [2, 6, 6, 8]; every output channel
  // holds its group's 2 input channels of 9 floats ----
  for (uint8_t bias_mode : {1, 2}) {
    deconv_param_t r = {};
    r.output_c = 6, r.input_c = 4, r.groups = 2, r.kw = r.kh = 3, r.dh = r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 2, r.bias_mode = bias_mode;
    r.output_pad_h = r.output_pad_w = 1;
    const std::vector<float> w = ramp(6 * 2 * 9, 0.02f, -0.2f), bias = ramp(6, 0.5f, -1.0f);
    if (bias_mode == 1) {
      add({"deconv", {floats({2, 4, 3, 4})}, {2304}, [=](const Places &p) {
             return glb(DYNAMIC_LAYER_DECONV, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10}));
           },
           {{"output", Kind::Output, 0, 2304}, {"weights", Kind::Coeff, 0, 432}, {"bias", Kind::Coeff, 1, 24}},
           {bytes_of(w), bytes_of(bias)}});
    } else {
      std::vector<float> wb = w;
      wb.insert(wb.end(), bias.begin(), bias.end());
      add({"deconv_bias_behind", {floats({2, 4, 3, 4})}, {2304}, [=](const Places &p) {
             return glb(DYNAMIC_LAYER_DECONV, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), out10}));
           },
           {{"weights and bias", Kind::Coeff, 0, 432 + 24}},
           {bytes_of(wb)}});
    }
  }

  // ---- 8-bit pooling, LRN, interpolation of [4, 16, h, w] (4N) ----
  {
    pool_param_t r = {};
    r.c = 16, r.kw = r.kh = 2, r.stride_h = r.stride_w = 2;
    add({"pooling_fix8b", {packed(kInt8, {4, 16, 8, 8}, 4096)}, {1024}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_POOLING, kInt8, record_of(r), refs_of({in1, out10}), k4N, k4N);
         },
         {{"output", Kind::Output, 0, 1024}}});
    pool_tf_param_t t = {};
    t.c = 16, t.kh = t.kw = 2, t.stride_h = t.stride_w = 2;
    add({"pooling_tf_fix8b", {packed(kInt8, {4, 16, 8, 8}, 4096)}, {1024}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_POOLING_TF, kInt8, record_of(t), refs_of({in1, out10}), k4N, k4N);
         },
         {{"output", Kind::Output, 0, 1024}}});
  }
  {
    lrn_param_t r = {};
    r.c = 16, r.alpha = 1.0f, r.beta = 0.75f, r.k = 1.0f, r.lrn_size = 3, r.fix8b_opt0 = 1;
    r.fix8b_f0 = 0.05f, r.fix8b_f1 = 40.0f;
    add({"lrn_fix8b", {packed(kInt8, {4, 16, 4, 4}, 1024)}, {1024}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_LRN, kInt8, record_of(r), refs_of({in1, out10}), k4N, k4N);
         },
         {{"output", Kind::Output, 0, 1024}}});
  }
  {
    interp_param_t r = {};
    r.shape_in_record = 1, r.out_dims = 4, r.fix8b_flag = 1;
    const int32_t shape[4] = {4, 16, 8, 8};
    std::memcpy(r.out_shape, shape, sizeof(shape));
    add({"interp_fix8b", {packed(kInt8, {4, 16, 4, 4}, 1024)}, {4096}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_INTERP, kInt8, record_of(r), refs_of({in1, out10}), k4N, k4N);
         },
         {{"output", Kind::Output, 0, 4096}}});
  }

  // ---- ROI poolings of 4 ROIs over a [1, 16, 8, 8] map: the ROI list
  // staged in the message's scratch, which the ARM reads; 8-bit outputs are
  // 4N words of four ROIs ----
  {
    std::vector<float> rois;
    for (int i = 0; i < 4; i++) rois.insert(rois.end(), {0.0f, float(i), float(i), float(i + 3), float(i + 4)});
    const Input roi_list{kFp32, {4, 5}, bytes_of(rois)};
    const Operand staging = {"ROI list", Kind::MsgScratch, 0, 80, true, true};
    roi_pooling_param_t r = {};
    r.pooled_h = r.pooled_w = 2, r.spatial_scale = 1.0f;
    add({"roi_pooling_fix8b", {packed(kInt8, {1, 16, 8, 8}, 4096), roi_list}, {256}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_ROIPOOLING, kInt8, record_of(r), refs_of({in1, in2, out10}), k4N, k4N);
         },
         {{"output", Kind::Output, 0, 256}, staging}});
    // Position-sensitive: 4 output channels of 2 x 2 bins from 16 channels.
    psroi_pooling_param_t q = {};
    q.output_dim = 4, q.group_size = 2, q.spatial_scale = 1.0f;
    add({"psroipooling", {floats({1, 16, 8, 8}), roi_list}, {256}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_PSROIPOOLING, kFp32, record_of(q), refs_of({in1, in2, out10}));
         },
         {{"output", Kind::Output, 0, 256}, staging}});
    // 8-bit: 4N words of the four ROIs' 4 x 2 x 2 bins, 64 bytes.
    add({"psroipooling_fix8b", {packed(kInt8, {1, 16, 8, 8}, 4096), roi_list}, {64}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_PSROIPOOLING, kInt8, record_of(q), refs_of({in1, in2, out10}), k4N, k4N);
         },
         {{"output", Kind::Output, 0, ex::stored_bytes(4, 4 * 2 * 2, 1, ex::k4N)}, staging}});
  }

  // ---- Fully connected, batch matmul, softmax ----
  {  // PReLU with a slope an output: the slopes' coefficient
    fc_param_t r = {};
    r.input_neurons = 16, r.output_neurons = 16, r.has_bias = 1, r.has_active = 1, r.active_type = 2, r.out_dims = 2;
    add({"fc_prelu", {floats({4, 16}, 0.25f, -2.0f)}, {256}, [=](const Places &p) {
           return glb(DYNAMIC_LAYER_FC, kFp32, record_of(r),
                      refs_of({in1, p.coeff_at(0), p.coeff_at(1), p.coeff_at(2), out10}));
         },
         {{"output", Kind::Output, 0, 256},
          {"weights", Kind::Coeff, 0, 1024},
          {"bias", Kind::Coeff, 1, 64},
          {"slopes", Kind::Coeff, 2, 64}},
         {bytes_of(ramp(256, 0.01f, -0.1f)), bytes_of(ramp(16, 0.1f, -1.0f)), bytes_of(ramp(16, 0.05f, 0.1f))}});
  }
  // 8-bit: [4, 16] bytes (4N) by 16 x 16 byte weights, a 16-bit bias an
  // output, or with the float scale a 32-bit one.
  for (int bias32 = 0; bias32 < 2; bias32++) {
    fc_param_t r = {};
    r.input_neurons = 16, r.output_neurons = 16, r.has_bias = 1, r.out_dims = 2;
    r.fix8b_opt[0] = bias32 ? 0 : 4, r.fix8b_opt[1] = r.fix8b_opt[2] = r.fix8b_opt[3] = 1;
    if (bias32) r.fix8b_flag = 1, r.fix8b_b1 = 1, r.fix8b_w0 = 0x3c23d70au;  // 0.01
    const uint64_t bias_bytes = bias32 ? 64 : 32;
    add({bias32 ? "fc_fix8b_float_scale" : "fc_fix8b", {packed(kInt8, {4, 16}, 64)}, {64}, [=](const Places &p) {
           return glb(DYNAMIC_LAYER_FC, kInt8, record_of(r), refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10}), k4N,
                      k4N);
         },
         {{"output", Kind::Output, 0, 64}, {"weights", Kind::Coeff, 0, 256}, {"bias", Kind::Coeff, 1, bias_bytes}},
         {small_bytes(256, 3), small_bytes(bias_bytes, 5)}});
  }
  {  // batch matmul with A [2, 4, 8] a coefficient, B [2, 8, 16] a tensor
    batch_matmul_param_t r = {};
    r.a.is_coeff = 1, r.a.dims = 3;
    const int32_t a_shape[3] = {2, 4, 8};
    std::memcpy(r.a.shape, a_shape, sizeof(a_shape));
    add({"batch_matmul_a_coeff", {floats({2, 8, 16})}, {512}, [=](const Places &p) {
           return glb(DYNAMIC_LAYER_BATCH_MATMUL, kFp32, record_of(r), refs_of({p.coeff_at(0), in1, out10}));
         },
         {{"output", Kind::Output, 0, 512}, {"A", Kind::Coeff, 0, 256}},
         {bytes_of(ramp(64, 0.05f, -0.5f))}});
  }
  {  // softmax over the classes of [4, 16]: a float input never uses the
     // buffer; 8-bit 4N bytes are parted into it first
    add({"softmax_buffer", {floats({4, 16})}, {256}, [=](const Places &p) {
           softmax_param_t r = {};
           r.axis_word = 1u << 28, r.buffer_offset = p.scratch_offset(0);
           return glb(DYNAMIC_LAYER_SOFTMAX, kFp32, record_of(r), refs_of({in1, out10}));
         },
         {{"buffer", Kind::Scratch, 0, 256, false}}});
    add({"softmax_fix8b", {packed(kInt8, {4, 16}, 64)}, {256}, [=](const Places &p) {
           softmax_param_t r = {};
           r.axis_word = 1u << 28, r.softmax_scale = 0.1f, r.buffer_offset = p.scratch_offset(0);
           return glb(DYNAMIC_LAYER_SOFTMAX, kInt8, record_of(r), refs_of({in1, out10}), k4N, k1N);
         },
         {{"output", Kind::Output, 0, 256}, {"buffer", Kind::Scratch, 0, 64}}});
  }

  // ---- Detection ----
  {  // prior boxes of a 4x4 layer, one prior a position: the table of 4 rows
     // of 2 indices and the 4 variances, written by the ARM into the
     // message's scratch
    const priorbox_param_t r = priorbox_4x4();
    add({"priorbox_table", {floats({1, 4, 4, 4})}, {512}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_PRIORBOX, kFp32, record_of(r), refs_of({in1, out10}));
         },
         {{"prior table", Kind::MsgScratch, 0, 4 * (4 * 2 + 4), true, true}}});
  }
  // Prior boxes of a 4x4 layer, one prior a position, 8-bit 4N: the boxes
  // as bytes staged in the message's scratch, which also holds the table
  // (the larger), then spread into the words of one item.
  {
    priorbox_param_t r = priorbox_4x4();
    add({"priorbox_fix8b", {packed(kInt8, {4, 4, 4, 4}, 256)}, {512}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_PRIORBOX, kInt8, record_of(r), refs_of({in1, out10}), k4N, k4N);
         },
         {{"output", Kind::Output, 0, 512}, {"boxes and table", Kind::MsgScratch, 0, 128, true, true}}});
    // The boxes given as the input: copied to a float output; 8-bit ones
    // through the message's scratch into a 4N output.
    r.has_dim = 1, r.dim = 64;
    add({"priorbox_given", {floats({1, 2, 64})}, {512}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_PRIORBOX, kFp32, record_of(r), refs_of({in1, out10}));
         },
         {{"output", Kind::Output, 0, 512}, {"message scratch", Kind::MsgScratch, 0, 128, false}}});
    add({"priorbox_given_fix8b", {packed(kInt8, {1, 2, 64}, 128)}, {512}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_PRIORBOX, kInt8, record_of(r), refs_of({in1, out10}), k1N, k4N);
         },
         {{"output", Kind::Output, 0, 512}, {"boxes", Kind::MsgScratch, 0, 128}}});
  }
  // Region proposals over 4 x 4 positions of 9 anchors, at most 8 kept (5
  // floats each); every score passes. An 8-bit 4N delta map is parted into
  // the record's scratch first; the record's second address is never used.
  for (int fix8 = 0; fix8 < 2; fix8++) {
    const Input scores = floats({1, 18, 4, 4}, 0.05f, 0.2f),
                info = Input{kFp32, {1, 3}, bytes_of(std::vector<float>{64, 64, 1})};
    const Input deltas = fix8 ? packed(kInt8, {1, 36, 4, 4}, 4 * 576) : floats({1, 36, 4, 4}, 0.01f, -0.1f);
    add({fix8 ? "rpn_fix8b" : "rpn", {scores, deltas, info}, {160}, [=](const Places &p) {
           rpn_param_t r = {};
           r.channels0 = 18, r.channels1 = 36, r.rpn_arg0 = 16, r.rpn_arg1 = 16, r.rpn_arg2 = 0, r.rpn_arg3 = -1;
           r.rpn_arg4 = 8, r.rpn_f0 = 0.7f, r.rpn_f1 = 0.0f, r.rpn_scale = fix8 ? 0.04f : 0.0f;
           r.buffer_offset = p.scratch_offset(0), r.rpn_addr = p.scratch[1];
           return glb(DYNAMIC_LAYER_RPN, fix8 ? kInt8 : kFp32, record_of(r), refs_of({in1, in2, in3, out10}),
                      fix8 ? k4N : k1N, k1N);
         },
         {{"proposals", Kind::Output, 0, 8 * 20},
          {"delta buffer", Kind::Scratch, 0, 36 * 16, fix8 == 1},
          {"rpn_addr", Kind::Scratch, 1, 64, false}}});
  }
  {  // SSD: 2 images of 16 priors, 3 classes, shared locations, at most 4
     // detections an image
    const int np = 16;
    std::vector<float> prior, loc(2 * np * 4), conf(2 * np * 3);
    for (int j = 0; j < np; j++) {
      const float x = float(j % 4) * 0.2f, y = float(j / 4) * 0.2f;
      prior.insert(prior.end(), {x, y, x + 0.3f, y + 0.25f});
    }
    for (int j = 0; j < np; j++) prior.insert(prior.end(), {0.1f, 0.1f, 0.2f, 0.2f});
    for (size_t i = 0; i < loc.size(); i++) loc[i] = float(int(i * 7 % 11) - 5) * 0.05f;
    for (size_t i = 0; i < conf.size(); i++) conf[i] = float(i * 5 % 16) / 16.0f;
    ssd_detect_out_param_t r = {};
    r.num_classes = 3, r.share_location = 1, r.background_class = 0, r.box_code_type = 2;
    r.ssd_arg1 = 4, r.ssd_f0 = 0.1f, r.ssd_f1 = 0.45f, r.ssd_f2 = 1.0f, r.top_k = -1;
    add({"ssd_detect_out",
         {Input{kFp32, {2, np * 4}, bytes_of(loc)}, Input{kFp32, {2, np * 3}, bytes_of(conf)},
          Input{kFp32, {1, 2, np * 4}, bytes_of(prior)}},
         {2 * 4 * 28},
         [=](const Places &) {
           return glb(DYNAMIC_LAYER_SSD_DETECT_OUT, kFp32, record_of(r), refs_of({in1, in2, in3, out10}));
         },
         {{"detections", Kind::Output, 0, 2 * 4 * 28}}});
  }
  {  // YOLOv3: one 4 x 4 head of 3 boxes of 2 classes, at most 4 detections
    yolov3_detect_out_param_t r = {};
    r.head_num = 1, r.yolo_arg0 = 2, r.yolo_arg1 = 3, r.yolo_arg2 = 3, r.yolo_arg3 = 4;
    r.yolo_f0 = 0.3f, r.yolo_f1 = 0.45f;
    for (int i = 0; i < 18; i++) r.yolo_arr0[i] = 10.0f + 7.0f * float(i);
    r.yolo_arr1[0] = 32.0f, r.yolo_arr1[1] = 16.0f, r.yolo_arr1[2] = 8.0f;
    for (int i = 0; i < 9; i++) r.yolo_arr2[i] = float((6 - 3 * (i / 3) + i % 3) % 9);
    std::vector<float> head(21 * 16);
    for (size_t i = 0; i < head.size(); i++) head[i] = float(int(i * 5 % 9) - 4) * 0.5f;
    add({"yolov3_detect_out", {Input{kFp32, {1, 21, 4, 4}, bytes_of(head)}}, {4 * 28}, [=](const Places &) {
           return glb(DYNAMIC_LAYER_YOLOV3_DETECT_OUT, kFp32, record_of(r), refs_of({in1, out10}));
         },
         {{"detections", Kind::Output, 0, 4 * 28}}});
  }

  // ---- LSTM: the split modes that project the inputs beforehand ----
  rows.push_back(lstm_row("lstm_iter_states", kLstmIter, {kCont, kStatic, kH0, kC0}, true));
  rows.push_back(lstm_row("lstm_iter_weights", kLstmIter, {kBias, kWhc, kWxc, kWs}, false));
  rows.push_back(lstm_row("lstm_iter_final_states", kLstmIter, {kHT, kCT}, false));
  rows.push_back(lstm_row("lstm_blocks", kLstmBlocks, {kCont, kBias, kWhc}, true));
  rows.push_back(lstm_row("lstm_blocks_wxc", kLstmBlocks, {kWxc}, false));
  return rows;
}

const std::vector<Row> &all_rows() {
  static const std::vector<Row> r = rows();
  return r;
}

class GlobalCtrlOperandsCnn : public ::testing::TestWithParam<size_t> {};

TEST_P(GlobalCtrlOperandsCnn, EndsAtTheEndComputesPastItIsRefusedBeforeAnything) {
  run_on_the_rows_card(all_rows().at(GetParam()), GetParam());
}

std::string row_name(const ::testing::TestParamInfo<size_t> &info) { return all_rows().at(info.param).layer.name; }

INSTANTIATE_TEST_SUITE_P(Layers, GlobalCtrlOperandsCnn, ::testing::Range<size_t>(0, all_rows().size()), row_name);

// ---- Extents the record gives ----

// Writes `inputs`, input `at_end` (if any) placed to end exactly at the end of
// device memory (its own shape's bytes, as the run checks net inputs).
std::vector<IoInput> place_inputs(host::Card &card, const std::vector<Input> &inputs, size_t at_end) {
  std::vector<IoInput> placed;
  for (size_t i = 0; i < inputs.size(); i++) {
    const uint64_t addr = i == at_end ? kEnd - inputs[i].bytes.size() : kIn[i];
    card.write(addr, inputs[i].bytes.data(), inputs[i].bytes.size());
    placed.push_back(IoInput{addr, 0, inputs[i].dtype, inputs[i].shape, 0});
  }
  return placed;
}

// Runs one layer on the placed inputs, its output at `out`.
std::optional<host::Answer> send_placed(host::Card &card, const std::vector<IoInput> &inputs, uint64_t out,
                                        const Words &layer_words) {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < inputs.size(); i++) ids.push_back(uint32_t(1 + i));
  return send_run(card, description(ids, {10}, {global_group(ids, {}, layer_words)}), inputs, {IoOutput{out, 0, 0}});
}

// Layers whose records say how far they read an input or write an output
// (the classes, boxes and batch of the detection heads, the deltas'
// positions, the fully connected layer's weights of the network; the
// interpolation's planes and its 8-bit kernel's 4N words): an input that
// holds less, or an output whose shape ends at the end of device memory
// while the layer writes more, is refused before anything is issued, and the
// card serves on; one that holds as much computes there.
TEST(GlobalCtrlOperandsCnnExtents, AsFarAsTheRecordSaysRefusedPastTheEnd) {
  const Words in1 = net_io_ref(1), in2 = net_io_ref(2), in3 = net_io_ref(3), out10 = net_io_ref(10);
  auto yolo = [&](int32_t classes, uint32_t heads) {
    yolov3_detect_out_param_t r = {};
    r.head_num = heads, r.yolo_arg0 = classes, r.yolo_arg1 = 3, r.yolo_arg2 = 3, r.yolo_arg3 = 4;
    r.yolo_f0 = 0.3f, r.yolo_f1 = 0.45f;
    for (int i = 0; i < 18; i++) r.yolo_arr0[i] = 10.0f + 7.0f * float(i);
    r.yolo_arr1[0] = 32.0f, r.yolo_arr1[1] = 16.0f, r.yolo_arr1[2] = 8.0f;
    for (int i = 0; i < 9; i++) r.yolo_arr2[i] = float((6 - 3 * (i / 3) + i % 3) % 9);
    return glb(DYNAMIC_LAYER_YOLOV3_DETECT_OUT, kFp32, record_of(r),
               heads == 1 ? refs_of({in1, out10}) : refs_of({in1, in2, out10}));
  };
  auto ssd = [&](uint32_t classes, uint32_t shared) {
    ssd_detect_out_param_t r = {};
    r.num_classes = classes, r.share_location = shared, r.background_class = 0, r.box_code_type = 2;
    r.ssd_arg1 = 4, r.ssd_f0 = 0.1f, r.ssd_f1 = 0.45f, r.ssd_f2 = 1.0f, r.top_k = -1;
    return glb(DYNAMIC_LAYER_SSD_DETECT_OUT, kFp32, record_of(r), refs_of({in1, in2, in3, out10}));
  };
  auto rpn = [&](uint32_t size, uint32_t in_mode) {
    rpn_param_t r = {};
    r.channels0 = 18, r.channels1 = 36, r.rpn_arg0 = 16, r.rpn_arg1 = 16, r.rpn_arg3 = -1, r.rpn_arg4 = 8;
    r.rpn_f0 = 0.7f, r.rpn_scale = size == kFp32 ? 0.0f : 0.04f, r.buffer_offset = 0x1000000;
    return glb(DYNAMIC_LAYER_RPN, size, record_of(r), refs_of({in1, in2, in3, out10}), in_mode, k1N);
  };
  const Input head = floats({1, 21, 4, 4}, 0.1f, -1.0f), head2 = floats({2, 21, 4, 4}, 0.1f, -1.0f);
  // 16 priors of 3 classes, two images.
  const Input loc = floats({2, 64}, 0.01f, -0.1f), loc3 = floats({2, 192}, 0.01f, -0.1f),
              conf = floats({2, 48}, 0.04f, 0.0f), prior = floats({1, 2, 64}, 0.02f, 0.0f);
  const Input scores = floats({1, 18, 4, 4}, 0.05f, 0.2f), deltas = floats({1, 36, 4, 4}, 0.01f, -0.1f),
              info = Input{kFp32, {1, 3}, bytes_of(std::vector<float>{64, 64, 1})};
  struct Run {
    std::vector<Input> inputs;
    Words layer;
    uint64_t out_bytes = 0;  // not 0: the output placed this far below the end
  };
  struct Case {
    const char *what;
    size_t at_end;  // the input placed to end at the end, or none
    Run good, bad;
  };
  constexpr size_t kNone = ~size_t(0);
  auto interp = [&](uint32_t size, std::vector<int32_t> out_shape, uint32_t in_mode, uint32_t out_mode) {
    interp_param_t r = {};
    r.shape_in_record = 1, r.out_dims = uint8_t(out_shape.size()), r.fix8b_flag = 1;
    for (size_t i = 0; i < out_shape.size(); i++) r.out_shape[i] = out_shape[i];
    return glb(DYNAMIC_LAYER_INTERP, size, record_of(r), refs_of({in1, out10}), in_mode, out_mode);
  };
  const Input map = floats({1, 16, 4, 4}), map8 = packed(kInt8, {1, 16, 4, 4}, 1024),
              big8 = packed(kInt8, {1, 16, 8, 8}, 4096);
  // The 8-bit kernels of one item write a 4N word an element whatever the
  // output's store mode says (the 16-bit convolution, 2N words).
  pool_param_t pool = {};
  pool.c = 16, pool.kw = pool.kh = 2, pool.stride_h = pool.stride_w = 2;
  pool_tf_param_t pool_tf = {};
  pool_tf.c = 16, pool_tf.kh = pool_tf.kw = 2, pool_tf.stride_h = pool_tf.stride_w = 2;
  lrn_param_t lrn = {};
  lrn.c = 16, lrn.alpha = 1.0f, lrn.beta = 0.75f, lrn.k = 1.0f, lrn.lrn_size = 3;
  lrn.fix8b_f0 = 0.05f, lrn.fix8b_f1 = 40.0f;
  conv_param_t conv = {};
  conv.output_c = 16, conv.input_c = 16, conv.groups = 1, conv.kw = conv.kh = 1, conv.dh = conv.dw = 1;
  conv.stride_h = conv.stride_w = 1;
  auto fix8 = [&](uint32_t type, const Record &r, uint32_t out_mode, bool coeff, uint32_t size = kInt8) {
    return glb(type, size, r, coeff ? refs_of({in1, coeff_ref(0), out10}) : refs_of({in1, out10}), k4N, out_mode);
  };
  const Input info1 = Input{kFp32, {1, 1}, bytes_of(std::vector<float>{64})};
  fc_param_t fc = {};
  fc.input_neurons = 16, fc.output_neurons = 16, fc.out_dims = 2, fc.weight_is_tensor = 1;
  const Words fc_layer = glb(DYNAMIC_LAYER_FC, kFp32, record_of(fc), refs_of({in1, in2, out10}));
  const Case cases[] = {
      {"YOLOv3: a head of 3 boxes of 2 classes read as 3 classes", 0, {{head}, yolo(2, 1)}, {{head}, yolo(3, 1)}},
      {"YOLOv3: a second head of one image read for the first head's two", 1, {{head, head}, yolo(2, 2)},
       {{head2, head}, yolo(2, 2)}},
      {"SSD: confidences of 3 classes read as 4", 1, {{loc, conf, prior}, ssd(3, 1)}, {{loc, conf, prior}, ssd(4, 1)}},
      {"SSD: shared locations read as a location a class", 0, {{loc3, conf, prior}, ssd(3, 0)},
       {{loc, conf, prior}, ssd(3, 0)}},
      {"region proposals: scores of 2 x 2 positions for deltas of 4 x 4", 0, {{scores, deltas, info}, rpn(kFp32, k1N)},
       {{floats({1, 18, 2, 2}, 0.05f, 0.2f), deltas, info}, rpn(kFp32, k1N)}},
      {"region proposals: image information of one float", 2, {{scores, deltas, info}, rpn(kFp32, k1N)},
       {{scores, deltas, info1}, rpn(kFp32, k1N)}},
      {"fully connected: weights of the network of 16 x 8 read as 16 x 16", 1,
       {{floats({4, 16}), floats({16, 16}, 0.01f, -0.1f)}, fc_layer},
       {{floats({4, 16}), floats({16, 8}, 0.01f, -0.1f)}, fc_layer}},
      {"interpolation: an output of one plane for 16 planes", kNone,
       {{map}, interp(kFp32, {1, 16, 8, 8}, k1N, k1N), 4096}, {{map}, interp(kFp32, {1, 1, 8, 8}, k1N, k1N), 256}},
      {"8-bit interpolation: 1N bytes written as 4N words", kNone,
       {{map8}, interp(kInt8, {1, 16, 8, 8}, k4N, k4N), 4096}, {{map8}, interp(kInt8, {1, 16, 8, 8}, k4N, k1N), 1024}},
      {"8-bit pooling: a 1N output written as 4N words", kNone,
       {{big8}, fix8(DYNAMIC_LAYER_POOLING, record_of(pool), k4N, false), 1024},
       {{big8}, fix8(DYNAMIC_LAYER_POOLING, record_of(pool), k1N, false), 256}},
      {"8-bit TF pooling: a 1N output written as 4N words", kNone,
       {{big8}, fix8(DYNAMIC_LAYER_POOLING_TF, record_of(pool_tf), k4N, false), 1024},
       {{big8}, fix8(DYNAMIC_LAYER_POOLING_TF, record_of(pool_tf), k1N, false), 256}},
      {"8-bit LRN: a 1N output written as 4N words", kNone,
       {{map8}, fix8(DYNAMIC_LAYER_LRN, record_of(lrn), k4N, false), 1024},
       {{map8}, fix8(DYNAMIC_LAYER_LRN, record_of(lrn), k1N, false), 256}},
      {"8-bit convolution: a 1N output written as 4N words", kNone,
       {{map8}, fix8(DYNAMIC_LAYER_CONV, record_of(conv), k4N, true), 1024},
       {{map8}, fix8(DYNAMIC_LAYER_CONV, record_of(conv), k1N, true), 256}},
      // The 16-bit one writes 2N: two items' 16-bit values to a word.
      {"16-bit convolution: a 1N output written as 2N words", kNone,
       {{packed(kInt16, {1, 16, 4, 4}, 1024)}, fix8(DYNAMIC_LAYER_CONV, record_of(conv), k2N, true, kInt16), 1024},
       {{packed(kInt16, {1, 16, 4, 4}, 1024)}, fix8(DYNAMIC_LAYER_CONV, record_of(conv), k1N, true, kInt16), 512}},
  };
  auto check = [&](host::Card &card) {
    const size_t setup = setup_commands(card);
    auto out = [](const Run &r) { return r.out_bytes ? kEnd - r.out_bytes : kOut[0]; };
    for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      const std::vector<IoInput> good = place_inputs(card, k.good.inputs, k.at_end);
      ASSERT_TRUE(AnswerOk(card, send_placed(card, good, out(k.good), k.good.layer)));
      const std::vector<IoInput> bad = place_inputs(card, k.bad.inputs, k.at_end);
      const std::vector<uint8_t> low = card.read(kCanaryLow, kCanaryBytes), high = card.read(kEnd - 64, 64);
      const size_t console = card.console().size(), before = all_commands(card);
      ASSERT_TRUE(AnswerOk(card, send_placed(card, bad, out(k.bad), k.bad.layer), 1009u));
      EXPECT_NE(card.console().find("ASSERT firmware/interp/", console), std::string::npos)
          << card.console().substr(console);
      EXPECT_LE(all_commands(card) - before, setup) << "the layer issued commands";
      EXPECT_EQ(card.read(kCanaryLow, kCanaryBytes), low);
      EXPECT_EQ(card.read(kEnd - 64, 64), high);
    }
    // Serving on.
    const std::vector<IoInput> again = place_inputs(card, cases[0].good.inputs, 0);
    ASSERT_TRUE(AnswerOk(card, send_placed(card, again, kOut[0], cases[0].good.layer)));
  };
  {
    SCOPED_TRACE("eager");
    auto card = eager_card();
    check(*card);
    if (HasFatalFailure()) return;
  }
  for_each_api_card(check);
}

// The LSTM rows run the split modes they are named for, and compute what the
// plain reference computes (the table compares every placement with them).
TEST(GlobalCtrlOperandsCnnLstm, SplitModesAgainstTheReference) {
  struct Case {
    const char *row;
    LstmShape s;
    int mode;
  };
  const Case cases[] = {{"lstm_iter_states", kLstmIter, LSTM_SPLIT_ITER_LOCAL_WEIGHT},
                        {"lstm_blocks", kLstmBlocks, LSTM_SPLIT_NO_LOCAL_WEIGHT}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.row);
    int R = 0;
    EXPECT_EQ(lstm_data_split_select(k.s.N, k.s.I, k.s.H, k.s.has_static, &R), k.mode);
    const Row *row = nullptr;
    for (const Row &r : all_rows())
      if (std::string(r.layer.name) == k.row) row = &r;
    ASSERT_NE(row, nullptr);
    auto card = eager_card();
    preload(*card, *row);
    Runner run(*card, row->layer);
    ASSERT_TRUE(AnswerOk(*card, run.run(Places())));
    const LstmData d = lstm_data(k.s);
    const ref::LstmRef want = ref::lstm_forward(d.x, d.v[kCont], d.v[kStatic], d.v[kH0], d.v[kC0], d.v[kWxc],
                                                d.v[kBias], d.v[kWs], d.v[kWhc], k.s.N, k.s.T, k.s.I, k.s.H,
                                                k.s.has_static, k.s.has_state);
    const std::vector<float> got = get<float>(*card, kOut[0], want.output.size());
    for (size_t e = 0; e < got.size(); e++) ASSERT_NEAR(got[e], want.output[e], 1e-4) << "output " << e;
  }
}

}  // namespace
}  // namespace zv::test
