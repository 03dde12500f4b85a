// A 224x224 classification network of the MobileNet kind written as local
// groups, for API 111: a stride-2 3x3 convolution, thirteen
// depthwise-separable blocks (3x3 depthwise and 1x1 pointwise convolutions,
// each with bias and ReLU, five of them halving the rows and columns) down to
// 7x7, a 7x7 average pooling and a fully connected layer of ten classes.
// Widths are a quarter of the usual (8 to 256 channels), so that the
// reference stays quick.
//
// Three groups: the first three convolutions at 224 and 112 rows (a local
// group cut into slices of 16 output rows, since the input of a batch does not
// fit a lane's local memory), the other 24 convolutions and the pooling (one
// local group), and the fully connected layer (a global group). Float or
// 8-bit, any batch whose groups fit a lane; the reference output comes with
// the network (8-bit exact, float in double precision).
#pragma once

#include <cstdint>
#include <vector>

#include "card.h"
#include "net_writer.h"

namespace zv::test::net {

constexpr int kMobilenetClasses = 10;

struct MobilenetLocal {
  bool int8 = false, pack0 = false;
  uint32_t n = 0;
  Words description;
  std::vector<uint8_t> coeff, input;
  // The classes the network answers: float [n][classes]; 8-bit in 4N words
  // (four items to a word, the padding items' bytes whatever the layer
  // computes for them).
  std::vector<uint8_t> want;
  std::vector<uint32_t> in_shape;
};

// The network for a batch of `n`. `pack0`: the 8-bit net input is loaded
// with pack_flag 0, one byte to an element as the host gave it (a batch of
// one). Throws std::length_error when a local group does not fit a lane.
MobilenetLocal mobilenet_local(bool int8, uint32_t n, bool pack0 = false);

// Writes the network's input, coefficients and description into the card
// areas (card_areas) and returns the message of its run: the classes at
// card_areas::kOut.
RunMessage mobilenet_local_run(host::Card &card, const MobilenetLocal &net);

}  // namespace zv::test::net
