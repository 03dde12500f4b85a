// Slice bookkeeping of the three-stage fully connected pipelines: in each
// step stage 0 is loaded, stage 1 (loaded the step before) is multiplied and
// stage 2 (multiplied the step before) is stored when it completes its block.
// Slices walk input sections innermost, then batch rows, then output columns.
#pragma once

struct fc_stages_t {
  int valid[3];
  int n_off[3], n_cnt[3], k_off[3], k_cnt[3], m_off[3], m_cnt[3];
  int loading;                  // slices remain to be loaded
  int n_next, k_next, m_next;   // offsets of the next slice to load
  int M, K, N;                  // batch, input and output extents
  int m_slice, k_slice, n_slice;
};

// Starts with nothing in flight and the first slice to load at the origin.
void fc_stages_init(fc_stages_t *st, int M, int K, int N, int m_slice, int k_slice, int n_slice);

// The three below run in every step of an issue loop on the ARM core: inline.

// Whether any stage is left to load, multiply or store.
inline int fc_stages_running(const fc_stages_t *st) { return st->loading || st->valid[1] || st->valid[2]; }

// Fills stage 0 with the next slice (or marks it empty once all are loaded).
inline void fc_stages_fill(fc_stages_t *st) {
  if (!st->loading) {
    st->valid[0] = 0;
    return;
  }
  st->valid[0] = 1;
  st->n_off[0] = st->n_next, st->k_off[0] = st->k_next, st->m_off[0] = st->m_next;
  const int n_left = st->N - st->n_next, k_left = st->K - st->k_next, m_left = st->M - st->m_next;
  st->n_cnt[0] = n_left < st->n_slice ? n_left : st->n_slice;
  st->k_cnt[0] = k_left < st->k_slice ? k_left : st->k_slice;
  st->m_cnt[0] = m_left < st->m_slice ? m_left : st->m_slice;
}

// Entry i takes entry i - 1.
inline void fc_stages_shift3(int v[3]) {
  v[2] = v[1];
  v[1] = v[0];
}

// Moves every stage one step on and advances the offsets past stage 0's slice.
inline void fc_stages_advance(fc_stages_t *st) {
  fc_stages_shift3(st->valid), fc_stages_shift3(st->n_off), fc_stages_shift3(st->n_cnt);
  fc_stages_shift3(st->k_off), fc_stages_shift3(st->k_cnt), fc_stages_shift3(st->m_off);
  fc_stages_shift3(st->m_cnt);
  if (!st->loading) return;
  if (st->k_next + st->k_cnt[1] < st->K) {
    st->k_next += st->k_cnt[1];
    return;
  }
  st->k_next = 0;
  if (st->m_next + st->m_cnt[1] < st->M) {
    st->m_next += st->m_cnt[1];
    return;
  }
  st->m_next = 0;
  st->n_next += st->n_cnt[1];
  if (st->n_next >= st->N) st->loading = 0;
}
