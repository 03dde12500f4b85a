// Slice bookkeeping shared by the fully connected pipelines.
#include "layers/conv/fc_stages.h"

void fc_stages_init(fc_stages_t *st, int M, int K, int N, int m_slice, int k_slice, int n_slice) {
  *st = fc_stages_t{};
  st->loading = 1;
  st->M = M, st->K = K, st->N = N;
  st->m_slice = m_slice, st->k_slice = k_slice, st->n_slice = n_slice;
}
