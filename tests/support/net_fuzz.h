// Seeded random local groups for API 111, written with the description
// writer: a chain of local layers, each reading the previous one's output,
// over random shapes, float or 8-bit. The same chain is run three ways (one
// slice, several batch slices, several row slices) and the runs must agree:
// how a group is sliced changes where the work is done, never the result.
// The chains carry no reference of their own; the runs check each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "net_writer.h"

namespace zv::test::netfuzz {

struct Shape {
  uint32_t n, c, h, w;
};

enum class Op {
  ConstBinary,
  Active,
  Prelu,
  Batchnorm,
  Scale,
  Eltwise,        // weighted sum with a loaded operand
  EltwiseBinary,  // with a loaded operand
  Pool,
  Conv,
  Upsample,
  Concat,  // along c or w, a loaded operand after the chain's slice
  StrideSlice,
  Pad,
  Tile,
  Reduce,
  Reorg,     // space to depth by 2, the chain's last layer
  Lrn,       // 8-bit: of signed or unsigned data
  Mulshift,  // 8-bit only
  Deconv,    // 3x3; drawn before a padded convolution or pooling, keeping its shape
};

// One layer of a chain: its parameters, the axis it works along where it
// has one (0 n, 1 c, 2 h, 3 w) and its output. Parameters by op:
// const_binary (op, constant in quarters or 8-bit integer, constant on the
// left); active (type); prelu (shared slope in quarters); scale (bias);
// eltwise (two coefficients); eltwise_binary (op); pool (0: 2x2 stride 2,
// 1: 3x3 stride 1 padding 1, 2: 3x3 stride 2 in ceil mode 1, 3: 5x5 stride
// 1 padding 2; average);
// conv 3x3 (output channels, padding,
// stride, bias); upsample (factor); concat (channels or columns of the
// loaded operand, along the axis);
// stride_slice (begin, stride); pad (before, after, value in quarters);
// tile (multiple); reduce (method: 1 sum, 3 min); reorg (1: stored as its
// four channel groups); lrn (size, 8-bit data signed); mulshift (multiplier,
// shift, input signed, output signed); deconv 3x3 (output channels, padding,
// stride, bias; 8-bit: unsigned data, weights and biases, no shift).
struct Layer {
  Op op;
  uint32_t axis = 0;
  int32_t p[4] = {0, 0, 0, 0};
  bool second_out = false;  // a convolution whose reader takes its second output id
  bool side_store = false;  // the output is also stored, beside the next layer's read of it
  Shape in, out;
};

// A global group after the local group: one layer over the previous
// tensor whole. The first is element-wise and monotone (8-bit multiply-shift,
// PReLU with a positive slope, a weighted sum of the tensor with itself with
// coefficients of 0 and up; identities before a pooling, whose windows read
// the 8-bit data as the element-wise layer may not), the rest rearrange or
// take maxima (reorg by 2, depth to space by 2, 2x2 max pooling by 2): so
// the tail computes the same with its element-wise layer moved to the end,
// which the check runs beside it. Parameters: mulshift (multiplier, shift);
// prelu (slope: float in quarters, 8-bit an integer; 8-bit right shift);
// eltwise (two coefficients).
enum class GOp { Mulshift, Prelu, Eltwise, Reorg, Depth2Space, Pool };
struct Global {
  GOp op;
  int32_t p[2] = {0, 0};
  Shape in, out;
};

struct Chain {
  uint64_t seed = 0;
  bool int8 = false;
  // 8-bit loads with pack_flag 0: a batch of one then lies in device memory
  // one byte to an element, and the last slice of a batch may hold one item.
  bool pack0 = false;
  Shape in = {};
  std::vector<Layer> layers;
  std::vector<Global> tail;  // global groups after the local group
  // Some layer cannot run in any local group (it cuts, pads or tiles n, which
  // the store cannot place, or pads c, which the kernels do not write): every
  // run must answer 1009. Some layer cannot run over several row slices (it
  // tiles or reduces h): those runs must answer 1009, or agree where every
  // slice holds all the rows the layer reads.
  bool refused = false, rows_refused = false;
  // Every layer can run cut along h (or is refused there).
  bool rows_ok = true;
};

// The chain of a seed.
Chain draw(uint64_t seed);
// A chain written by hand (seed 0): the layers' parameters and axes as
// draw() gives them; their input and output shapes are filled in.
Chain chain_of(bool int8, const Shape &in, std::vector<Layer> layers);
// The chain with a tail written by hand: its shapes are filled in (throws
// std::invalid_argument when a layer does not fit).
Chain with_tail(Chain c, std::vector<Global> tail);
// The output of a layer on `in` (none when its windows do not fit).
std::optional<Shape> out_of(const Layer &l, const Shape &in);
// Sets which slicings must answer 1009 and whether the chain can be cut along h.
void mark_refusals(Chain &c);
// The chain in one line: its seed, data type, input shape and layers.
std::string describe(const Chain &c);

// The chain's output: the tail's last, or the local group's.
Shape out_shape(const Chain &c);
// The chain with its tail's element-wise layer moved to the tail's end.
Chain commuted(const Chain &c);

// How a run slices the group: items per batch slice, pipeline stages, output
// rows per row slice (0: not cut along h). `span`: one row slice of every
// output row, its slice record's window and bound window the whole window
// (which spans the padded input), as a compiler that cuts one slice writes it.
struct Slicing {
  uint32_t n_slice = 1, stages = 1, h_rows = 0;
  bool span = false;
};
std::string describe(const Slicing &s);

// The slicings of a chain (drawn from its seed): one slice; several batch
// slices, when the batch allows it; several row slices, and one row slice
// spanning the padded input, when every layer can run cut along h.
struct Slicings {
  Slicing one;
  std::optional<Slicing> batch, rows, span = std::nullopt;
};
Slicings slicings_of(const Chain &c);
// H_eff of a row slicing, in signed arithmetic, as the interpreter bounds
// its slices by T + H_eff (a window spanning the padded input behind two or
// more rows of top padding makes it negative).
int64_t slice_h_eff(const Chain &c, const Slicing &s);

// A run on the card: the answer's result, the output bytes (the size the
// chain's output shape gives) and the returned output shape. The local
// memory the group uses is filled with `local_fill` in every lane first, so
// that runs with different fills differ wherever a layer reads local memory
// that nothing wrote.
struct Outcome {
  bool answered = false;
  uint32_t result = 0;
  std::vector<uint8_t> out;
  std::vector<uint32_t> shape;  // dims, then the extents
  std::vector<uint8_t> side;    // the side-stored outputs' bytes, in layer order
  std::vector<uint32_t> written_beside;  // tail tensors (j: the j-th global layer's input) written past their end
};
Outcome run(host::Card &card, const Chain &c, const Slicing &s, uint8_t local_fill = 0);

// Runs the chain's three slicings on the card and compares them; returns a
// description of every disagreement (empty when they agree).
std::vector<std::string> check(host::Card &card, const Chain &c);
std::vector<std::string> check(host::Card &card, const Chain &c, const Slicings &s);

}  // namespace zv::test::netfuzz
