// Channel pieces of the tensor engine's commands. The channel fields of a
// descriptor are 12 bits wide: one command takes at most BD_MAX_C (4095)
// channels. Work on more channels is cut into pieces of BD_C_PIECE channels
// (63 whole lane rows, so that every piece starts in lane 0, c0 / NPU_NUM lane
// rows after the first) while more than BD_MAX_C remain, and the rest in one
// piece: 4095 channels or fewer are one piece, 4096 are 4032 and 64, 5000 are
// 4032 and 968.
#pragma once

#include "cmd/bd_desc.h"
#include "cmd/local_mem.h"

#define BD_C_PIECE 4032
static_assert(BD_C_PIECE % NPU_NUM == 0 && BD_C_PIECE <= BD_MAX_C, "pieces of whole lane rows within the field");

// The channel count of the piece that starts at channel c0 (0 <= c0 < C, c0 a
// piece's start).
static inline int bd_c_piece_of(int C, int c0) { return C - c0 > BD_MAX_C ? BD_C_PIECE : C - c0; }

// The lane rows a piece's start lies after the first: c0 / NPU_NUM.
static inline u32 bd_c_piece_rows(int c0) { return (u32)c0 / NPU_NUM; }

// Calls piece(c0, cp) for each channel piece of C channels, in order (none
// when C is 0 or less).
template <class Piece>
static inline void for_each_c_piece(int C, Piece &&piece) {
  for (int c0 = 0; c0 < C;) {
    const int cp = bd_c_piece_of(C, c0);
    piece(c0, cp);
    c0 += cp;
  }
}
