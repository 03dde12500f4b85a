// MobileNetV2 at 224 x 224 (expansion 6, width 1.0) for API 111, written
// with the test-side description writer: a 3x3 stride-2 convolution 3 -> 32,
// seventeen inverted residual blocks (a 1x1 expansion with ReLU6 but in the
// first block, a 3x3 depthwise convolution with ReLU6, a linear 1x1
// projection, the block's input added where the block keeps its shape) down
// to 7 x 7 x 320, a 1x1 convolution to 1280 with ReLU6, a 7x7 average pooling
// and a 1280 -> 1000 fully connected layer. Float or 8-bit (4N in device
// memory; the 8-bit network rectifies with plain ReLU), any batch.
//
// Every layer is a global group, but for the blocks named local: each of
// those is one local group of its two or three convolutions, cut into slices
// of `rows` output rows of the block (the input slice holds the rows the
// windows reach). A block's residual sum stays a global group after the
// block's group in both forms: a row slice's input holds its window's halo
// rows, which the local sum of equal shapes cannot take.
//
// `only_block` >= 0 gives a network of that block alone (its input the net
// input, its projection the net output; no residual sum), local when the
// block is named local.
//
// The weights are random small values (the modelled time does not depend on
// them): a float network's local and global forms take the same bytes and
// compute the same classes within rounding; an 8-bit network's answer is
// compared between runs (native, ARM image, trees) by its bytes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "card.h"
#include "net_writer.h"

namespace zv::test::net {

struct MobilenetV2Options {
  bool int8 = false;
  uint32_t n = 1;
  int local_from = 0, local_to = -1;  // blocks local_from..local_to local (none when to < from)
  uint32_t rows = 8;                  // output rows of a local block's slice
  uint32_t items = 0;                 // batch items of a local block's slice (0: the batch; 8-bit: in fours)
  int only_block = -1;
};

struct MobilenetV2 {
  MobilenetV2Options opt;
  Words description;
  // Coefficient bytes at offsets from the coefficient base.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> coeffs;
  std::vector<uint8_t> input;
  std::vector<uint32_t> in_shape;
  uint64_t out_bytes = 0;
  // The tensors between the layers lie in device memory from neuron_at,
  // neuron_bytes long.
  uint64_t neuron_at = 0, neuron_bytes = 0;
  uint32_t local_groups = 0, slices = 0;  // local groups and their slices, all told
};

// Throws std::length_error when a local group's slice does not fit a lane.
MobilenetV2 mobilenet_v2(const MobilenetV2Options &opt);

// Writes the network's input, coefficients and description into the card
// areas (card_areas) and returns the message of its run: the output at
// card_areas::kOut, out_bytes long.
RunMessage mobilenet_v2_run(host::Card &card, const MobilenetV2 &net);

}  // namespace zv::test::net
