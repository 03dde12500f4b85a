// Loss, accuracy, CTC, word2vec and LSTM APIs.
#include "layers/seq/accuracy.h"
#include "layers/seq/ctc.h"
#include "layers/seq/loss.h"
#include "layers/seq/lstm.h"
#include "layers/seq/word2vec.h"
#include "cmd/local_mem.h"
#include "cmd/tensor_slice.h"
#include "runtime/api/dispatch.h"

// API 31: Euclidean loss over input_n x input_c floats.
u32 zv_api_euclidean_loss_forward(u8 *param, u32 size) {
  // Each API here follows the same order: take the record, check its counts and extents, check
  // every global area against its extent and the written areas against each other, and only then
  // issue the layer through api_issue.
  API_TAKE_RECORD(zv_api_euclidean_loss_forward_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  // Input, label and diff share one extent of 4-byte elements, input_n × input_c, so the diff is
  // checked at the same size as the input.
  const api_extent_t data = api_dense(4, rec.input_n, rec.input_c);
  API_GLOBAL(rec.input_addr, data);
  API_GLOBAL(rec.label_addr, data);
  API_GLOBAL(rec.diff_addr, data);
  // One sum per 32 elements of the longest slice (the first); a count no int
  // holds is the layer's to refuse.
  const i64 total = (i64)rec.input_n * rec.input_c;
  // A total that fits an int is split into get_slice_num_elemwise_fixw(2, total) slices and
  // rounded up. For example, if that call gives 3 for a total of 1000, the first slice has 334
  // elements. A larger total is kept whole, so the buffer is sized for it before the layer refuses
  // it.
  const i64 slice = total <= 0x7fffffff ? ceil_div(total, (i64)get_slice_num_elemwise_fixw(2, (int)total)) : total;
  // Continuing the example, 334 elements need ceil(334 / 32) = 11 partial sums, so the buffer is
  // 11 words. The loss is a single float.
  const api_extent_t buffer = api_dense(4, ceil_div(slice, 32)), loss = api_dense(4, 1);
  API_GLOBAL(rec.buffer_addr, buffer);
  API_GLOBAL(rec.loss_addr, loss);
  // The three written areas (buffer, diff and loss) are checked pairwise apart here and in the
  // next two lines.
  API_APART(rec.buffer_addr, buffer, rec.diff_addr, data);
  API_APART(rec.buffer_addr, buffer, rec.loss_addr, loss);
  API_APART(rec.diff_addr, data, rec.loss_addr, loss);
  // The sums are stored while later slices are read.
  API_APART(rec.buffer_addr, buffer, rec.input_addr, data);
  API_APART(rec.buffer_addr, buffer, rec.label_addr, data);
  return api_issue([&](cmd_id_node_t *node) {
    // input_n is passed in both of the layer's count positions, and input_h and input_w go through
    // without being checked here.
    nodechip_euclidean_loss_forward(rec.input_addr, rec.label_addr, rec.buffer_addr, rec.diff_addr, rec.loss_addr,
                                    rec.input_n, rec.input_n, rec.input_c, rec.input_h, rec.input_w, node);
  });
}

// API 17: contrastive loss over input_n pairs of input_c floats.
u32 zv_api_contrastive_loss_forward(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_contrastive_loss_forward_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  // The pair vectors a, b and the diff have input_n × input_c floats. The labels and squared
  // distances have one float per pair.
  const api_extent_t data = api_dense(4, rec.input_n, rec.input_c);
  const api_extent_t pairs = api_dense(4, rec.input_n);
  API_GLOBAL(rec.a_addr, data);
  API_GLOBAL(rec.b_addr, data);
  API_GLOBAL(rec.diff_addr, data);
  API_GLOBAL(rec.label_addr, pairs);
  API_GLOBAL(rec.dist_sq_addr, pairs);
  // One sum per 32 pairs of the longest slice (the first).
  const i64 rows = ceil_div((i64)rec.input_n, (i64)get_slice_num_contrastive_loss_forward(rec.input_n, rec.input_c));
  const api_extent_t buffer = api_dense(4, ceil_div(rows, 32)), loss = api_dense(4, 1);
  API_GLOBAL(rec.buffer_addr, buffer);
  API_GLOBAL(rec.loss_addr, loss);
  // Buffer, diff, dist_sq and loss are all written, so the six checks from here on cover every
  // pair of the four.
  API_APART(rec.buffer_addr, buffer, rec.diff_addr, data);
  API_APART(rec.buffer_addr, buffer, rec.dist_sq_addr, pairs);
  API_APART(rec.buffer_addr, buffer, rec.loss_addr, loss);
  API_APART(rec.diff_addr, data, rec.dist_sq_addr, pairs);
  API_APART(rec.diff_addr, data, rec.loss_addr, loss);
  API_APART(rec.dist_sq_addr, pairs, rec.loss_addr, loss);
  // The sums are stored while later slices are read.
  API_APART(rec.buffer_addr, buffer, rec.a_addr, data);
  API_APART(rec.buffer_addr, buffer, rec.b_addr, data);
  API_APART(rec.buffer_addr, buffer, rec.label_addr, pairs);
  return api_issue([&](cmd_id_node_t *node) {
    // margin and use_squared_distance go to the layer as the record gives them.
    nodechip_contrastive_loss_forward(rec.a_addr, rec.b_addr, rec.label_addr, rec.diff_addr, rec.dist_sq_addr,
                                      rec.loss_addr, rec.buffer_addr, rec.input_n, rec.input_c, rec.input_h,
                                      rec.input_w, rec.input_n, rec.margin, rec.use_squared_distance, node);
  });
}

// API 15: sigmoid cross-entropy; writes the sigmoid, then ends on the layer's
// assertion (the layer has no loss).
u32 zv_api_sigmoid_cross_entropy_loss_forward(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_sigmoid_cross_entropy_loss_forward_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  // Input, label and probability all have the full n × c × h × w extent of floats.
  const api_extent_t data = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  API_GLOBAL(rec.input_addr, data);
  API_GLOBAL(rec.label_addr, data);
  API_GLOBAL(rec.prob_addr, data);
  return api_issue([&](cmd_id_node_t *node) {
    // unused0_addr and unused1_addr go to the layer without an extent check.
    nodechip_sigmoid_cross_entropy_loss_forward(rec.input_addr, rec.label_addr, rec.prob_addr, rec.unused0_addr,
                                                rec.unused1_addr, rec.input_n, rec.input_n, rec.input_c,
                                                rec.input_h, rec.input_w, node);
  });
}

// APIs 69 and 71: softmax loss, probabilities or gradient.
template <class Layer>
static u32 softmax_loss_api(const zv_api_softmax_loss_forward_parallel_t &rec, int gradient, Layer layer) {
  // Both softmax-loss APIs share this body. Their only difference is the gradient flag, which sets
  // the buffer size.
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.inner_size);
  const api_extent_t data = api_dense(4, rec.input_n, rec.input_c, rec.inner_size);
  API_GLOBAL(rec.input_addr, data);
  API_GLOBAL(rec.prob_addr, data);
  // There is one label per position (batch × inner) with no channel axis, so the label area is N ×
  // inner floats.
  API_GLOBAL(rec.label_addr, api_dense(4, rec.input_n, rec.inner_size));
  // The loss word at 0 and the labels' copy: from 4 (forward) or from 4 x N x
  // inner (gradient, whose positions' values sit below it).
  const i64 positions = api_mul(rec.input_n, rec.inner_size);
  // With N = 2 and inner_size = 3 there are 6 positions. The forward buffer is then 1 + 6 = 7
  // words, and the gradient buffer is 2 × 6 = 12 words.
  const api_extent_t buffer = api_dense(4, gradient ? 2 * positions : 1 + positions);
  const api_extent_t loss = api_dense(4, 1);
  API_GLOBAL(rec.buffer_addr, buffer);
  API_GLOBAL(rec.loss_addr, loss);
  // The core writes the loss sum into the buffer while moves into the
  // probabilities may still run; the buffer is the last move's source.
  API_APART(rec.buffer_addr, buffer, rec.prob_addr, data);
  API_APART(rec.buffer_addr, buffer, rec.loss_addr, loss);
  API_APART(rec.prob_addr, data, rec.loss_addr, loss);
  return api_issue([&](cmd_id_node_t *node) {
    // rec.unused is passed in the position between the channel count and inner_size.
    layer(rec.input_addr, rec.label_addr, rec.prob_addr, rec.loss_addr, rec.buffer_addr, rec.normalizer, rec.input_n,
          rec.input_c, rec.unused, rec.inner_size, node);
  });
}

u32 zv_api_softmax_loss_forward_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_softmax_loss_forward_parallel_t, rec, param, size);
  // Gradient 0 gives this API the smaller buffer, the loss word plus one word per position.
  return softmax_loss_api(rec, 0, nodechip_softmax_loss_forward_parallel);
}

u32 zv_api_softmax_loss_bidirection_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_softmax_loss_bidirection_parallel_t, rec, param, size);
  // Gradient 1 doubles the buffer to two words per position.
  return softmax_loss_api(rec, 1, nodechip_softmax_loss_bidirection_parallel);
}

// API 12: top-k class indices.
u32 zv_api_accuracy_layer(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_accuracy_layer_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.class_num);
  API_POSITIVE(rec.top_k);
  const api_extent_t scores = api_dense(4, rec.input_n, rec.class_num);
  API_GLOBAL(rec.input_addr, scores);
  // The index and value initial tables are checked at the same batch × class_num extent as the
  // scores.
  API_GLOBAL(rec.index_init_addr, scores);
  API_GLOBAL(rec.value_init_addr, scores);
  const api_extent_t output = api_dense(4, rec.input_n, rec.top_k);
  // Each row gets 3 × class_num + top_k words, widened to i64 so the product cannot overflow an
  // int. For example, 10 classes with top_k 5 give 35 words per row.
  const api_extent_t buffer = api_dense(4, rec.input_n, 3 * (i64)rec.class_num + rec.top_k);
  API_GLOBAL(rec.output_addr, output);
  API_GLOBAL(rec.buffer_addr, buffer);
  // The buffer is checked apart from the output only.
  API_APART(rec.buffer_addr, buffer, rec.output_addr, output);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_accuracy_layer(rec.input_addr, rec.output_addr, rec.index_init_addr, rec.value_init_addr,
                            rec.buffer_addr, rec.input_n, rec.class_num, rec.top_k, node);
  });
}

// API 140: CTC alpha and beta tables. No zero-count return.
u32 zv_api_ctcloss_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_ctcloss_t, rec, param, size);
  API_POSITIVE(rec.class_num);
  API_POSITIVE(rec.lprime_s);
  API_POSITIVE(rec.time_steps);
  // Alpha and beta are each lprime_s × time_steps floats. The labels take lprime_s words and the
  // probabilities take class_num × time_steps.
  const api_extent_t table = api_dense(4, rec.lprime_s, rec.time_steps);
  API_GLOBAL(rec.label_addr, api_dense(4, rec.lprime_s));
  API_GLOBAL(rec.prob_addr, api_dense(4, rec.class_num, rec.time_steps));
  API_GLOBAL(rec.alpha_addr, table);
  API_GLOBAL(rec.beta_addr, table);
  // For example, 5 classes over 10 steps with lprime_s 7 need a buffer of 5 × 10 + 7 = 57 words.
  const api_extent_t buffer = api_dense(4, api_mul(rec.class_num, rec.time_steps) + rec.lprime_s);
  API_GLOBAL(rec.buffer_addr, buffer);
  // Buffer, alpha and beta are all written, so they are checked pairwise apart here and in the
  // next two lines.
  API_APART(rec.buffer_addr, buffer, rec.alpha_addr, table);
  API_APART(rec.buffer_addr, buffer, rec.beta_addr, table);
  API_APART(rec.alpha_addr, table, rec.beta_addr, table);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_ctcloss_parallel(rec.label_addr, rec.prob_addr, rec.alpha_addr, rec.beta_addr, rec.buffer_addr,
                              rec.class_num, rec.lprime_s, rec.time_steps, node);
  });
}

// API 127: one word2vec pass. No zero-count return: n = 0 runs the layer's
// checks and does nothing else.
u32 zv_api_word2vec_parallel(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_word2vec_t, rec, param, size);
  // n and negatives may be zero, while dim and vocab must be positive. When n is 0, every area
  // except the two tables is empty.
  ASSERT(rec.n >= 0 && rec.negatives >= 0);
  API_POSITIVE(rec.dim);
  API_POSITIVE(rec.vocab);
  const api_extent_t table = api_dense(4, rec.vocab, rec.dim);
  API_GLOBAL(rec.syn0_addr, table);
  API_GLOBAL(rec.syn1_addr, table);
  // The negatives hold negatives × n ids, one row of n ids per negative.
  API_GLOBAL(rec.negative_addr, api_dense(4, rec.negatives, rec.n));
  API_GLOBAL(rec.input_addr, api_dense(4, rec.n));
  API_GLOBAL(rec.target_addr, api_dense(4, rec.n));
  // The buffer is (2 + negatives) × n words. For example, 5 negatives over 100 words need 700
  // words.
  const api_extent_t buffer = api_dense(4, 2 + (i64)rec.negatives, rec.n);
  API_GLOBAL(rec.buffer_addr, buffer);
  // The core reads the ids from the buffer while rows of both tables are stored.
  API_APART(rec.buffer_addr, buffer, rec.syn0_addr, table);
  API_APART(rec.buffer_addr, buffer, rec.syn1_addr, table);
  API_APART(rec.syn0_addr, table, rec.syn1_addr, table);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_word2vec_parallel(rec.syn0_addr, rec.syn1_addr, rec.negative_addr, rec.input_addr, rec.target_addr,
                               rec.buffer_addr, rec.alpha, rec.negatives, rec.n, rec.dim, rec.vocab, node);
  });
}

// API 34: the LSTM unit update over input_n x input_c elements.
u32 zv_api_lstm_unit_forward(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_lstm_unit_forward_t, rec, param, size);
  API_COUNT(rec.input_n);
  API_POSITIVE(rec.input_c);
  // All eight gate, state and output areas share one input_n × input_c extent of floats.
  const api_extent_t data = api_dense(4, rec.input_n, rec.input_c);
  API_GLOBAL(rec.input_gate_addr, data);
  API_GLOBAL(rec.forget_gate_addr, data);
  API_GLOBAL(rec.output_gate_addr, data);
  API_GLOBAL(rec.cell_input_addr, data);
  API_GLOBAL(rec.prev_cell_addr, data);
  API_GLOBAL(rec.cont_addr, data);
  API_GLOBAL(rec.cell_out_addr, data);
  API_GLOBAL(rec.hidden_out_addr, data);
  return api_issue([&](cmd_id_node_t *node) {
    // unused_h and unused_w go to the layer without being checked here.
    nodechip_lstm_unit_forward(rec.input_gate_addr, rec.forget_gate_addr, rec.output_gate_addr, rec.cell_input_addr,
                               rec.prev_cell_addr, rec.cont_addr, rec.cell_out_addr, rec.hidden_out_addr, rec.input_n,
                               rec.input_c, rec.unused_h, rec.unused_w, node);
  });
}

// API 82: the LSTM layer over N sequences of T steps with the host's split.
u32 zv_api_lstm_forward(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_lstm_forward_t, rec, param, size);
  API_COUNT(rec.N);
  const int mode = rec.split_mode;
  // Only a split mode inside this range has its extents and addresses checked here. Any other mode
  // reaches the layer with only N checked.
  if (mode >= LSTM_SPLIT_LOCAL_WEIGHT && mode <= LSTM_SPLIT_NO_LOCAL_WEIGHT) {
    API_POSITIVE(rec.T);
    API_POSITIVE(rec.I);
    API_POSITIVE(rec.H);
    API_POSITIVE(rec.R);
    // H is capped at 0x7fffff00 before it is extended, and the product with 4 is taken in i64. The
    // weights and bias are then sized with these cols.
    const i64 cols = 4 * (i64)lstm_output_dim_extend(rec.H > 0x7fffff00 ? 0x7fffff00 : rec.H);
    const api_extent_t state = api_dense(4, rec.N, rec.H);
    API_GLOBAL(rec.x_addr, api_dense(4, rec.T, rec.N, rec.I));
    API_GLOBAL(rec.cont_addr, api_dense(4, rec.T, rec.N));
    API_GLOBAL(rec.w_xc_addr, api_dense(4, rec.I, cols));
    API_GLOBAL(rec.bias_addr, api_dense(4, cols));
    API_GLOBAL(rec.w_hc_addr, api_dense(4, rec.H, cols));
    API_GLOBAL(rec.output_addr, api_dense(4, rec.T, rec.N, rec.H));
    // The static input and its weights are checked only when P is nonzero.
    if (rec.P) {
      API_GLOBAL(rec.static_addr, api_dense(4, rec.N, rec.I));
      API_GLOBAL(rec.w_static_addr, api_dense(4, rec.I, cols));
    }
    // The initial and final states are checked only when Q is nonzero. All four are N × H floats.
    if (rec.Q) {
      API_GLOBAL(rec.h0_addr, state);
      API_GLOBAL(rec.c0_addr, state);
      API_GLOBAL(rec.hT_addr, state);
      API_GLOBAL(rec.cT_addr, state);
    }
    if (mode != LSTM_SPLIT_LOCAL_WEIGHT) {
      // The projections are work areas written while the outputs are stored.
      const api_extent_t none = {0, 0}, output = api_dense(4, rec.T, rec.N, rec.H);
      const api_extent_t x_proj = api_dense(4, rec.T, rec.N, cols);
      const api_extent_t static_proj = rec.P ? api_dense(4, rec.N, cols) : none;
      const api_extent_t final_state = rec.Q ? state : none;
      API_GLOBAL(rec.x_proj_addr, x_proj);
      API_GLOBAL(rec.static_proj_addr, static_proj);
      // Each projection is checked apart from the outputs and final states, and the two
      // projections are checked apart from each other.
      API_APART(rec.x_proj_addr, x_proj, rec.output_addr, output);
      API_APART(rec.x_proj_addr, x_proj, rec.hT_addr, final_state);
      API_APART(rec.x_proj_addr, x_proj, rec.cT_addr, final_state);
      API_APART(rec.static_proj_addr, static_proj, rec.output_addr, output);
      API_APART(rec.static_proj_addr, static_proj, rec.hT_addr, final_state);
      API_APART(rec.static_proj_addr, static_proj, rec.cT_addr, final_state);
      API_APART(rec.static_proj_addr, static_proj, rec.x_proj_addr, x_proj);
    }
  }
  // The layer is issued for every split mode, including modes outside the checked range.
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_lstm_forward_parallel_with_split(rec.x_addr, rec.cont_addr, rec.static_addr, rec.h0_addr, rec.c0_addr,
                                              rec.w_xc_addr, rec.bias_addr, rec.w_static_addr, rec.w_hc_addr,
                                              rec.output_addr, rec.cT_addr, rec.hT_addr, rec.x_proj_addr,
                                              rec.static_proj_addr, rec.N, rec.T, rec.I, rec.H, rec.P, rec.Q,
                                              rec.split_mode, rec.R, node);
  });
}
