// Hostile networks, the table's first layer types: see global_operands_rig.h.
#include "global_operands_rig.h"

#include "layers/data/transpose.h"

namespace zv::test {
namespace {

// ---- The layers ----

std::vector<LayerCase> layer_cases() {
  std::vector<LayerCase> cases;
  const Words in1 = net_io_ref(1), in2 = net_io_ref(2), out10 = net_io_ref(10), out11 = net_io_ref(11);

  {  // convolution: weights and bias coefficients
    conv_param_t r = {};
    r.output_c = 8, r.input_c = 4, r.groups = 1, r.kw = 3, r.kh = 3, r.dh = 1, r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1, r.bias_mode = 1;
    // 8 output channels of 3 x 3 positions of 4 input channels (even already).
    cases.push_back({"conv", {floats({1, 4, 8, 8})}, {2048}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_CONV, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10}));
                     },
                     {{"output", Kind::Output, 0, 2048}, {"weights", Kind::Coeff, 0, 8 * 9 * 4 * 4}, {"bias", Kind::Coeff, 1, 32}},
                     {bytes_of(ramp(8 * 9 * 4, 0.01f, -0.1f)), bytes_of(ramp(8, 0.1f, 0.0f))}});
  }
  {  // pooling
    pool_param_t r = {};
    r.c = 16, r.kw = r.kh = 2, r.stride_h = r.stride_w = 2;
    cases.push_back({"pooling", {floats({1, 16, 8, 8})}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_POOLING, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}}});
  }
  {  // LRN
    lrn_param_t r = {};
    r.c = 16, r.alpha = 1e-4f, r.beta = 0.75f, r.k = 1.0f, r.lrn_size = 5;
    cases.push_back({"lrn", {floats({1, 16, 4, 4})}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_LRN, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}}});
  }
  {  // fully connected: weights and bias coefficients
    fc_param_t r = {};
    r.input_neurons = 16, r.output_neurons = 16, r.has_bias = 1, r.out_dims = 2;
    cases.push_back({"fc", {floats({4, 16})}, {256}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_FC, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10}));
                     },
                     {{"output", Kind::Output, 0, 256}, {"weights", Kind::Coeff, 0, 1024}, {"bias", Kind::Coeff, 1, 64}},
                     {bytes_of(ramp(256, 0.01f, -0.1f)), bytes_of(ramp(16, 0.1f, 0.0f))}});
  }
  {  // interpolation 4x4 to 8x8
    interp_param_t r = {};
    r.shape_in_record = 1, r.out_dims = 4, r.interp_variant = 0;
    const int32_t shape[4] = {1, 16, 8, 8};
    std::memcpy(r.out_shape, shape, sizeof(shape));
    cases.push_back({"interp", {floats({1, 16, 4, 4})}, {4096}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_INTERP, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 4096}}});
  }
  {  // adaptive pooling 8x8 to 4x4
    adaptive_pool_param_t r = {4, 4};
    cases.push_back({"adaptive_pool", {floats({1, 16, 8, 8})}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_ADAPTIVE_POOL, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}}});
  }
  {  // ROI pooling: 4 ROIs, their list copied into the message's scratch
    roi_pooling_param_t r = {};
    r.pooled_h = r.pooled_w = 2, r.spatial_scale = 1.0f;
    std::vector<float> rois;
    for (int i = 0; i < 4; i++) rois.insert(rois.end(), {0.0f, float(i), float(i), float(i + 3), float(i + 4)});
    cases.push_back({"roi_pooling", {floats({1, 16, 8, 8}), Input{kFp32, {4, 5}, bytes_of(rois)}}, {1024},
                     [=](const Places &) {
                       return glb(DYNAMIC_LAYER_ROIPOOLING, kFp32, record_of(r), refs_of({in1, in2, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}, {"ROI list", Kind::MsgScratch, 0, 80, true, true}}});
  }
  {  // batch matmul: A [2, 4, 8] a tensor, B [2, 8, 16] a coefficient
    batch_matmul_param_t r = {};
    r.b.is_coeff = 1, r.b.dims = 3;
    const int32_t b_shape[3] = {2, 8, 16};
    std::memcpy(r.b.shape, b_shape, sizeof(b_shape));
    cases.push_back({"batch_matmul", {floats({2, 4, 8})}, {512}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_BATCH_MATMUL, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 512}, {"B", Kind::Coeff, 0, 1024}},
                     {bytes_of(ramp(256, 0.01f, -0.5f))}});
  }
  {  // where: every element non-zero, so the output takes its most
    cases.push_back({"where", {floats({16, 16})}, {2048}, [=](const Places &p) {
                       where_param_t r = {};
                       r.index_dims = 2, r.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_WHERE, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 256 * 2 * 4}, {"index buffer", Kind::Scratch, 0, (256 + 128) * 4}}});
  }
  {  // masked select: a [1, 16] mask of ones tiled over [16, 16]: every
     // element selected; the tiled mask in the buffer; a float selection in
     // one piece never uses the second buffer
    std::vector<float> ones(16, 1.0f);
    cases.push_back({"masked_select", {floats({16, 16}), Input{kFp32, {1, 16}, bytes_of(ones)}}, {1024},
                     [=](const Places &p) {
                       masked_select_param_t r = {};
                       r.ms_arg0 = 4, r.ms_arg2 = 4;
                       r.buffer_offset = p.scratch_offset(0), r.buffer_offset1 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_MASKED_SELECT, kFp32, record_of(r), refs_of({in1, in2, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024},
                      {"tiling buffer", Kind::Scratch, 0, 1024},
                      {"selection buffer", Kind::Scratch, 1, 1024, false}}});
  }
  {  // index select along axis 1 of [4, 8, 16], 4 coefficient indices: both
     // buffers (each the larger of input and output, one behind the other)
     // and the indices staged in the message's scratch
    cases.push_back({"index_select", {floats({4, 8, 16})}, {1024}, [=](const Places &p) {
                       index_select_param_t r = {};
                       r.axis = 1, r.buffer_offset = p.scratch_offset(0), r.index_is_coeff = 1, r.index_num = 4;
                       return glb(DYNAMIC_LAYER_INDEX_SELECT, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 1024},
                      {"indices", Kind::Coeff, 0, 16},
                      {"axis buffers", Kind::Scratch, 0, 2 * 2048},
                      {"index staging", Kind::MsgScratch, 0, 16, true, true}},
                     {bytes_of(std::vector<int32_t>{7, 0, 3, 3})}});
  }
  {  // sort along the last dim of [4, 64]: values, indices, two buffers
    cases.push_back({"sort", {floats({4, 64}, -0.5f, 3.0f)}, {1024, 1024}, [=](const Places &p) {
                       sort_per_dim_param_t r = {};
                       r.sort_dim = 1, r.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_SORT_PER_DIM, kFp32, record_of(r), refs_of({in1, out10, out11}));
                     },
                     {{"values", Kind::Output, 0, 1024}, {"indices", Kind::Output, 1, 1024}, {"buffers", Kind::Scratch, 0, 2048}}});
  }
  {  // arg max along axis 2 of [4, 8, 16] (float)
    arg_param_t r = {};
    r.axis = 2;
    cases.push_back({"arg", {floats({4, 8, 16})}, {128}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_ARG, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 128}}});
  }
  {  // 8-bit arg max along axis 0 of [4, 8, 16] (run as [1, 4, 8, 16] along
     // its axis 1): int32 indices, the float indices of every byte slot of the
     // 4N words in arg_addr1; arg_addr0 serves the batch axis only
    std::vector<int8_t> v(4 * 8 * 16 * 4);
    for (size_t i = 0; i < v.size(); i++) v[i] = int8_t((i * 37) % 101 - 50);
    cases.push_back({"arg_fix8b", {Input{kInt8, {4, 8, 16}, bytes_of(v)}}, {512}, [=](const Places &p) {
                       arg_param_t r = {};
                       r.axis = 0, r.arg_opt = 1, r.arg_addr0 = p.scratch[0], r.arg_addr1 = p.scratch[1];
                       return glb(DYNAMIC_LAYER_ARG, kInt8, record_of(r), refs_of({in1, out10}), 2, 0);
                     },
                     {{"output", Kind::Output, 0, 8 * 16 * 4},
                      {"arg_addr0", Kind::Scratch, 0, 512, false},
                      {"arg_addr1", Kind::Scratch, 1, 4 * 4 * 8 * 16}}});
  }
  {  // reduce over axis 2 of [4, 8, 16]: the buffer holds twice the input
    cases.push_back({"reduce", {floats({4, 8, 16})}, {128}, [=](const Places &p) {
                       reduce_full_param_t r = {};
                       r.keep_dims = 1, r.axis_num = 1, r.method = 1, r.axis_list[0] = 2;
                       r.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_REDUCE_FULL, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 128}, {"buffer", Kind::Scratch, 0, 4096}}});
  }
  {  // top-8 along the last dim of [4, 64]: both outputs, the rows' index scratch
    cases.push_back({"topk", {floats({4, 64}, -0.5f, 3.0f)}, {128, 128}, [=](const Places &p) {
                       topk_param_t r = {};
                       r.k = 8, r.axis = 1, r.topk_flag = 1, r.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_TOPK, kFp32, record_of(r), refs_of({in1, out10, out11}));
                     },
                     {{"values", Kind::Output, 0, 128}, {"indices", Kind::Output, 1, 128}, {"buffer", Kind::Scratch, 0, 1024}}});
  }
  {  // NMS of 16 disjoint boxes: all kept; the record's buffer is not used
    std::vector<float> boxes, scores;
    for (int i = 0; i < 16; i++) {
      boxes.insert(boxes.end(), {float(10 * i), 0.0f, float(10 * i + 5), 5.0f});
      scores.push_back(1.0f - 0.03f * float(i));
    }
    cases.push_back({"nms", {Input{kFp32, {16, 4}, bytes_of(boxes)}, Input{kFp32, {16}, bytes_of(scores)}}, {64},
                     [=](const Places &p) {
                       nms_param_t r = {};
                       r.iou_threshold = 0.5f, r.score_threshold = -1.0f, r.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_NMS, kInt32, record_of(r), refs_of({in1, in2, out10}));
                     },
                     {{"output", Kind::Output, 0, 64}, {"buffer", Kind::Scratch, 0, 64, false}}});
  }
  {  // YOLO region of 2 anchors x (3 classes + 4 coords + 1)
    yolo_param_t r = {{2, 3, 4, 0, 1}};
    cases.push_back({"yolo", {floats({1, 16, 4, 4}, 0.1f, -1.0f)}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_YOLO, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}}});
  }
  {  // prior boxes of a 4x4 layer, one prior a position
    const priorbox_param_t r = priorbox_4x4();
    cases.push_back({"priorbox", {floats({1, 4, 4, 4})}, {512}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_PRIORBOX, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 512}}});
  }
  {  // LSTM of 2 sequences, 3 steps, 8 inputs, 8 hidden units (gate rows of 32)
    lstm_param_t r = {};
    r.lstm_dim0 = 2, r.lstm_dim1 = 3, r.lstm_arg = 8, r.lstm_dim2 = 8;
    std::vector<float> cont = {0, 0, 1, 1, 1, 1};
    cases.push_back({"lstm", {floats({3, 2, 8}, 0.05f, -0.5f)}, {192}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_LSTM, kFp32, record_of(r),
                                  refs_of({in1, p.coeff_at(0), p.coeff_at(1), p.coeff_at(2), p.coeff_at(3), out10}));
                     },
                     {{"output", Kind::Output, 0, 192},
                      {"cont", Kind::Coeff, 0, 24},
                      {"W_xc", Kind::Coeff, 1, 1024},
                      {"bias", Kind::Coeff, 2, 128},
                      {"W_hc", Kind::Coeff, 3, 1024}},
                     {bytes_of(cont), bytes_of(ramp(256, 0.01f, -0.1f)), bytes_of(ramp(32, 0.01f, 0.0f)),
                      bytes_of(ramp(256, -0.01f, 0.1f))}});
  }
  {  // space to batch of [1, 4, 6, 6] padded by 1 all round, block 2 x 2
    cases.push_back({"space2batch", {floats({1, 4, 6, 6})}, {1024}, [=](const Places &p) {
                       space_batch_param_t r = {};
                       r.block_shape[0] = r.block_shape[1] = 2;
                       r.pads[0] = r.pads[1] = r.pads[2] = r.pads[3] = 1;
                       r.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_SPACE2BATCH, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}, {"pad buffer", Kind::Scratch, 0, 1024}}});
  }
  {  // reorg of [1, 4, 8, 8] by 2; the float kernel does not read its scratch
    cases.push_back({"reorg", {floats({1, 4, 8, 8})}, {1024}, [=](const Places &p) {
                       reorg_param_t r = {};
                       r.stride = 2, r.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_REORG, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}, {"scratch", Kind::Scratch, 0, 1024, false}}});
  }
  {  // reverse along the last axis of [4, 64]
    reverse_param_t r = {1};
    cases.push_back({"reverse", {floats({4, 64})}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_REVERSE, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}}});
  }
  {  // depth to space of [1, 16, 4, 4], block 2 x 2: the output is looked up
     // like an input
    depth2space_param_t r = {};
    r.block_shape[0] = r.block_shape[1] = 2, r.in_channel_first = 1, r.out_channel_first = 1;
    cases.push_back({"depth2space", {floats({1, 16, 4, 4})}, {1024}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_DEPTH2SPACE, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}}});
  }
  {  // batch normalisation: a mean and a variance a channel
    batchnorm_param_t r = {};
    r.bn_scale = 1.0f, r.eps = 1e-5f;
    cases.push_back({"batchnorm", {floats({2, 8, 4, 4})}, {1024}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_BATCHNORM, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}, {"mean", Kind::Coeff, 0, 32}, {"variance", Kind::Coeff, 1, 32}},
                     {bytes_of(ramp(8, 0.1f, 0.0f)), bytes_of(ramp(8, 0.1f, 0.5f))}});
  }
  {  // PReLU: a slope a channel
    prelu_param_t r = {};
    cases.push_back({"prelu", {floats({2, 8, 4, 4}, 0.25f, -2.0f)}, {1024}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_PRELU, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}, {"slope", Kind::Coeff, 0, 32}},
                     {bytes_of(ramp(8, 0.05f, 0.1f))}});
  }
  {  // bias add: a bias a channel
    biasadd_param_t r = {};
    cases.push_back({"biasadd", {floats({2, 8, 4, 4})}, {1024}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_BIASADD, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}, {"bias", Kind::Coeff, 0, 32}},
                     {bytes_of(ramp(8, 0.5f, -1.0f))}});
  }
  {  // softmax over the classes of [4, 16]
    softmax_param_t r = {};
    r.axis_word = 1u << 28;
    cases.push_back({"softmax", {floats({4, 16})}, {256}, [=](const Places &) {
                       return glb(DYNAMIC_LAYER_SOFTMAX, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 256}}});
  }
  {  // batch to space of [4, 4, 4, 4], block 2 x 2, cropped by 1 all round
     // through the buffer (the uncropped image)
    cases.push_back({"batch2space", {floats({4, 4, 4, 4})}, {576}, [=](const Places &p) {
                       space_batch_param_t r = {};
                       r.block_shape[0] = r.block_shape[1] = 2;
                       r.pads[0] = r.pads[1] = r.pads[2] = r.pads[3] = 1;
                       r.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_BATCH2SPACE, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 576}, {"crop buffer", Kind::Scratch, 0, 1024}}});
  }
  {  // tile of [2, 3, 4] by (2, 1, 3): the doubled batch (48 floats) in the
     // buffer, then the tripled rows into the output
    cases.push_back({"tile", {floats({2, 3, 4})}, {576}, [=](const Places &p) {
                       tile_param_t r = {};
                       r.multiples_in_record = 1, r.bottom_dims = 3;
                       r.multiples[0] = 2, r.multiples[1] = 1, r.multiples[2] = 3;
                       r.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_TILE, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     {{"output", Kind::Output, 0, 576}, {"buffer", Kind::Scratch, 0, 192}}});
  }
  {  // broadcast add of a [1, 8, 1, 1] coefficient to [2, 8, 4, 4]
    broadcast_binary_param_t r = {};
    r.a_dims = 4, r.b_dims = 4, r.b_is_coeff = 1, r.op = 0;
    r.b_shape[0] = 1, r.b_shape[1] = 8, r.b_shape[2] = 1, r.b_shape[3] = 1;
    cases.push_back({"broadcast_binary", {floats({2, 8, 4, 4})}, {1024}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_BROADCAST_BINARY, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}, {"B", Kind::Coeff, 0, 32}},
                     {bytes_of(ramp(8, 0.5f, -1.0f))}});
  }
  {  // fully connected of sizes that are no multiple of 16: 3 rows of 5 inputs
     // to 7 outputs
    fc_param_t r = {};
    r.input_neurons = 5, r.output_neurons = 7, r.has_bias = 1, r.out_dims = 2;
    cases.push_back({"fc_odd", {floats({3, 5})}, {84}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_FC, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10}));
                     },
                     {{"output", Kind::Output, 0, 84}, {"weights", Kind::Coeff, 0, 140}, {"bias", Kind::Coeff, 1, 28}},
                     {bytes_of(ramp(35, 0.01f, -0.1f)), bytes_of(ramp(7, 0.1f, 0.0f))}});
  }
  {  // sort of 8-bit data along the last dim of [4, 64]: a byte a value, 4
     // bytes an index, three buffers of 4 bytes an element
    cases.push_back({"sort_fix8b", {Input{kInt8, {4, 64}, small_bytes(256)}}, {256, 1024}, [=](const Places &p) {
                       sort_per_dim_param_t r = {};
                       r.sort_dim = 1, r.buffer_offset = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_SORT_PER_DIM, kInt8, record_of(r), refs_of({in1, out10, out11}));
                     },
                     {{"values", Kind::Output, 0, 256}, {"indices", Kind::Output, 1, 1024}, {"buffers", Kind::Scratch, 0, 3072}}});
  }
  // 8- and 16-bit convolutions of [4, 4, 8, 8] (4N) to 8 channels, 3 x 3,
  // padded by 1: a record of the 4 input channels x 9 positions an output
  // channel, a 16-bit bias a channel; the 16-bit one writes 2N. The 8-bit
  // Winograd form: 16-byte tiles of four input channels for every output
  // channel.
  for (int variant = 0; variant < 3; variant++) {
    conv_param_t r = {};
    r.output_c = 8, r.input_c = 4, r.groups = 1, r.kw = 3, r.kh = 3, r.dh = 1, r.dw = 1;
    r.pad_h = r.pad_h_after = r.pad_w = r.pad_w_after = 1, r.stride_h = r.stride_w = 1, r.bias_mode = 1;
    r.use_winograd = variant == 2 ? 1 : 0;
    const uint32_t size = variant == 1 ? kInt16 : kInt8;
    const uint64_t out_bytes = variant == 1 ? 4096 : 2048, weights = variant == 2 ? 512 : 8 * 36;
    cases.push_back({variant == 0 ? "conv_fix8b" : variant == 1 ? "conv_fix16b" : "winograd_fix8b",
                     {packed(size, {4, 4, 8, 8}, variant == 1 ? 2048 : 1024)}, {out_bytes},
                     [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_CONV, size, record_of(r), refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10}),
                                  k4N, variant == 1 ? k2N : k4N);
                     },
                     {{"output", Kind::Output, 0, out_bytes}, {"weights", Kind::Coeff, 0, weights}, {"bias", Kind::Coeff, 1, 16}},
                     {small_bytes(weights, 3), small_bytes(16, 5)}});
  }
  {  // scale of [2, 8, 4, 4] along its channels, with a bias: a float each
    scale_param_t r = {};
    r.shape_axis = 1, r.shape_axis_num = 1, r.scale_flag = 1;
    cases.push_back({"scale", {floats({2, 8, 4, 4})}, {1024}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_SCALE, kFp32, record_of(r), refs_of({in1, p.coeff_at(0), p.coeff_at(1), out10}));
                     },
                     {{"output", Kind::Output, 0, 1024}, {"scale", Kind::Coeff, 0, 32}, {"bias", Kind::Coeff, 1, 32}},
                     {bytes_of(ramp(8, 0.1f, 0.5f)), bytes_of(ramp(8, 0.5f, -1.0f))}});
  }
  // 8-bit layers of [4, 8, 4, 4] (4N): batch normalisation and scale read a
  // scale, a bias and a shift word a channel, PReLU a byte a channel,
  // normalize a float a channel, bias add a word a channel, the arithmetic
  // shift a byte an element (4N).
  {
    const Input in8 = packed(kInt8, {4, 8, 4, 4}, 512);
    const std::vector<Operand> three = {{"output", Kind::Output, 0, 512},
                                        {"scale", Kind::Coeff, 0, 32},
                                        {"bias", Kind::Coeff, 1, 32},
                                        {"shift", Kind::Coeff, 2, 32}};
    const std::vector<std::vector<uint8_t>> words = {small_bytes(32, 1), small_bytes(32, 2), std::vector<uint8_t>(32, 1)};
    batchnorm_param_t bn = {};
    cases.push_back({"batchnorm_fix8b", {in8}, {512}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_BATCHNORM, kInt8, record_of(bn),
                                  refs_of({in1, p.coeff_at(0), p.coeff_at(1), p.coeff_at(2), out10}), k4N, k4N);
                     },
                     three, words});
    scale_param_t sc = {};
    cases.push_back({"scale_fix8b", {in8}, {512}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_SCALE, kInt8, record_of(sc),
                                  refs_of({in1, p.coeff_at(0), p.coeff_at(1), p.coeff_at(2), out10}), k4N, k4N);
                     },
                     three, words});
    prelu_param_t pr = {};
    cases.push_back({"prelu_fix8b", {in8}, {512}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_PRELU, kInt8, record_of(pr), refs_of({in1, p.coeff_at(0), out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 512}, {"slope", Kind::Coeff, 0, 8}},
                     {small_bytes(8, 4)}});
    normalize_param_t nm = {};
    nm.norm_arg0 = 1e-5f;
    cases.push_back({"normalize_fix8b", {in8}, {512}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_NORMALIZE, kInt8, record_of(nm), refs_of({in1, p.coeff_at(0), out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 512}, {"scale", Kind::Coeff, 0, 32}},
                     {bytes_of(ramp(8, 0.5f, 1.0f))}});
    biasadd_param_t ba = {};
    ba.fix8b_w0 = 1;
    cases.push_back({"biasadd_fix8b", {in8}, {512}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_BIASADD, kInt8, record_of(ba), refs_of({in1, p.coeff_at(0), out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 512}, {"bias", Kind::Coeff, 0, 32}},
                     {small_bytes(32, 6)}});
    arith_shift_param_t sh = {};
    sh.shift_mode = 2;
    cases.push_back({"arith_shift_fix8b", {in8}, {512}, [=](const Places &p) {
                       return glb(DYNAMIC_LAYER_ARITH_SHIFT, kInt8, record_of(sh), refs_of({in1, p.coeff_at(0), out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 512}, {"amounts", Kind::Coeff, 0, 512}},
                     {std::vector<uint8_t>(512, 1)}});
  }
  {  // the gather of one [16, 16] float input by a [1, 16] mask of ones: the
     // tiled mask in the first buffer; a float selection in one piece never
     // uses the second
    std::vector<float> ones(16, 1.0f);
    cases.push_back({"gather_multi", {floats({16, 16}), Input{kFp32, {1, 16}, bytes_of(ones)}}, {1024},
                     [=](const Places &p) {
                       where_squeeze_gather_param_t r = {};
                       r.gather_arr0[0] = 4, r.gather_arg0 = 4, r.tensor_num = 2;
                       r.buffer_offset = p.scratch_offset(0), r.buffer_offset1 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_WHERE_SQUEEZE_GATHER, kFp32, record_of(r), refs_of({in1, in2, out10}));
                     },
                     {{"output", Kind::Output, 0, 1024},
                      {"tiling buffer", Kind::Scratch, 0, 1024},
                      {"selection buffer", Kind::Scratch, 1, 1024, false}}});
  }
  {  // broadcast of [1, 3, 1] like [2, 3, 4]: the doubled batch (6 floats) in
     // the buffer, then the columns into the output
    cases.push_back({"broadcast_like", {floats({1, 3, 1}), floats({2, 3, 4})}, {96}, [=](const Places &p) {
                       broadcast_like_param_t r = {};
                       r.scratch = p.scratch_offset(0);
                       return glb(DYNAMIC_LAYER_BROADCAST_LIKE, kFp32, record_of(r), refs_of({in1, in2, out10}));
                     },
                     {{"output", Kind::Output, 0, 96}, {"buffer", Kind::Scratch, 0, 24}}});
  }
  {  // 8-bit strided slices: items 1 to 4 of [8, 4, 4, 4] (4N) go through the
     // whole input as 1N bytes in the first buffer and the 1N slice in the
     // second; channels 1 and 2 of [4, 4, 4, 4] from 4N to 1N go through the
     // 4N slice in the first buffer, the second untouched
    stride_slice_param_t r = {};
    r.shape_size = 4;
    for (int i = 0; i < 4; i++) r.end[i] = 4, r.stride[i] = 1;
    r.begin[0] = 1, r.end[0] = 5, r.end[0] = 5;
    cases.push_back({"stride_slice_fix8b_batch", {packed(kInt8, {8, 4, 4, 4}, 512)}, {256}, [=](const Places &p) {
                       stride_slice_param_t q = r;
                       q.scratch = p.scratch_offset(0), q.scratch2 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_STRIDE_SLICE, kInt8, record_of(q), refs_of({in1, out10}), k4N, k4N);
                     },
                     {{"output", Kind::Output, 0, 256}, {"1N input", Kind::Scratch, 0, 512}, {"1N slice", Kind::Scratch, 1, 256}}});
    stride_slice_param_t c = {};
    c.shape_size = 4;
    for (int i = 0; i < 4; i++) c.end[i] = 4, c.stride[i] = 1;
    c.begin[1] = 1, c.end[1] = 3;
    cases.push_back({"stride_slice_fix8b_modes", {packed(kInt8, {4, 4, 4, 4}, 256)}, {128}, [=](const Places &p) {
                       stride_slice_param_t q = c;
                       q.scratch = p.scratch_offset(0), q.scratch2 = p.scratch_offset(1);
                       return glb(DYNAMIC_LAYER_STRIDE_SLICE, kInt8, record_of(q), refs_of({in1, out10}), k4N, k1N);
                     },
                     {{"output", Kind::Output, 0, 128}, {"4N slice", Kind::Scratch, 0, 128}, {"second", Kind::Scratch, 1, 128, false}}});
  }
  // Transpose and permute of [2, 3, 4, 8] by (3, 1, 0, 2): the kernel says
  // how much of the buffer it uses.
  for (uint32_t type : {uint32_t(DYNAMIC_LAYER_TRANSPOSE), uint32_t(DYNAMIC_LAYER_PERMUTE)}) {
    const int shape[4] = {2, 3, 4, 8}, order[4] = {3, 1, 0, 2};
    u64 buffer = 0;
    nodechip_transpose(0, 0, shape, order, 4, 4, 0, 0, &buffer, nullptr);
    std::vector<Operand> ops = {{"output", Kind::Output, 0, 768}};
    ops.push_back({"buffer", Kind::Scratch, 0, buffer, buffer > 0});
    cases.push_back({type == DYNAMIC_LAYER_TRANSPOSE ? "transpose" : "permute", {floats({2, 3, 4, 8})}, {768},
                     [=](const Places &p) {
                       transpose_param_t r = {};
                       for (int i = 0; i < 4; i++) r.order[i] = uint8_t(order[i]);
                       r.scratch = p.scratch_offset(0);
                       return glb(type, kFp32, record_of(r), refs_of({in1, out10}));
                     },
                     ops});
  }
  return cases;
}

class GlobalCtrlOperands : public ::testing::TestWithParam<size_t> {};

TEST_P(GlobalCtrlOperands, EndsAtTheEndComputesPastItIsRefusedBeforeAnything) {
  run_on_the_rows_card(layer_cases().at(GetParam()), GetParam());
}

std::string case_name(const ::testing::TestParamInfo<size_t> &info) { return layer_cases().at(info.param).name; }

INSTANTIATE_TEST_SUITE_P(Layers, GlobalCtrlOperands, ::testing::Range<size_t>(0, layer_cases().size()), case_name);

}  // namespace
}  // namespace zv::test
