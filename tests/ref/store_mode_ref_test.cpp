// Hand-computed images, sizes and reshapes for the store-mode reference.
#include "ref/store_mode_ref.h"

#include <gtest/gtest.h>

using namespace zv::ref;

namespace {

// Guard byte for the memory an image is written over. Every byte items_of and flat_of produce here
// stays below 0x90, so each G left in an image is a byte the conversion never wrote.
constexpr std::uint8_t G = 0xEE;  // guard: what the memory held before

// n items of len elements: byte 0 of element j of item t is 0x10 * t + j, so
// an image reads item and element off each byte; 2-byte elements have 0x80 + t
// as their high byte.
Bytes items_of(size_t n, size_t len, size_t elem) {
  // Example: items_of(3, 3, 2) puts element 1 of item 2 at bytes 14 and 15 as 0x21 then 0x82. Only
  // byte 0 encodes both t and j, so len must stay below 16 for the two to read apart.
  Bytes b;
  for (size_t t = 0; t < n; t++)
    for (size_t j = 0; j < len; j++) {
      b.push_back(std::uint8_t(0x10 * t + j));
      if (elem == 2) b.push_back(std::uint8_t(0x80 + t));
    }
  return b;
}

// Elements in row-major order with byte 0 of element e 0x10 + e (high byte
// 0x80 for 2-byte elements).
Bytes flat_of(size_t count, size_t elem) {
  // Ignores the batch split: element 5 is 0x15 under any shape. This lets a reshape's expected
  // image name each element by its flat index.
  Bytes b;
  for (size_t e = 0; e < count; e++) {
    b.push_back(std::uint8_t(0x10 + e));
    if (elem == 2) b.push_back(0x80);
  }
  return b;
}

// Ascending, like padding_offsets, so the two vectors can be compared directly.
std::vector<size_t> guard_positions(const Bytes &image) {
  std::vector<size_t> at;
  for (size_t i = 0; i < image.size(); i++)
    if (image[i] == G) at.push_back(i);
  return at;
}

}  // namespace

// Images follow stored_offset. In the five-item 4N case, item 4 opens group 1 at byte 12, and its
// element 1 lies one word further, at 16. That gives 0x41 there and G in slots 1 to 3 of each word
// of that group.
TEST(StoreModeImage, Layouts) {
  struct Case {
    const char *what;
    size_t n, len, elem;
    int mode;
    Bytes image;  // written over memory full of G
  };
  const Case cases[] = {
      {"4N, one item: bytes 1 to 3 of each word are padding", 1, 3, 1, kStore4N,
       {0x00, G, G, G, 0x01, G, G, G, 0x02, G, G, G}},
      {"4N, three items", 3, 3, 1, kStore4N,
       {0x00, 0x10, 0x20, G, 0x01, 0x11, 0x21, G, 0x02, 0x12, 0x22, G}},
      {"4N, five items: a whole group and one item", 5, 3, 1, kStore4N,
       {0x00, 0x10, 0x20, 0x30, 0x01, 0x11, 0x21, 0x31, 0x02, 0x12, 0x22, 0x32,  //
        0x40, G, G, G, 0x41, G, G, G, 0x42, G, G, G}},
      {"4N, six items: two in the last group", 6, 3, 1, kStore4N,
       {0x00, 0x10, 0x20, 0x30, 0x01, 0x11, 0x21, 0x31, 0x02, 0x12, 0x22, 0x32,  //
        0x40, 0x50, G, G, 0x41, 0x51, G, G, 0x42, 0x52, G, G}},
      {"2N, one item: the high half-word is padding", 1, 3, 2, kStore2N,
       {0x00, 0x80, G, G, 0x01, 0x80, G, G, 0x02, 0x80, G, G}},
      {"2N, three items: a pair and one item", 3, 3, 2, kStore2N,
       {0x00, 0x80, 0x10, 0x81, 0x01, 0x80, 0x11, 0x81, 0x02, 0x80, 0x12, 0x81,  //
        0x20, 0x82, G, G, 0x21, 0x82, G, G, 0x22, 0x82, G, G}},
      {"1N bytes: the items one after another", 3, 3, 1, kStore1N,
       {0x00, 0x01, 0x02, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22}},
      {"1N 16-bit", 2, 3, 2, kStore1N,
       {0x00, 0x80, 0x01, 0x80, 0x02, 0x80, 0x10, 0x81, 0x11, 0x81, 0x12, 0x81}},
  };
  // Each image checks four things: the forward conversion, the byte count, the way back, and that
  // padding_offsets names exactly the bytes left at G.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes plain = items_of(k.n, k.len, k.elem);
    EXPECT_EQ(to_stored(plain, k.n, k.len, k.elem, k.mode, G), k.image);
    EXPECT_EQ(stored_bytes(k.n, k.len, k.elem, k.mode), k.image.size());
    EXPECT_EQ(from_stored(k.image, k.n, k.len, k.elem, k.mode), plain);
    EXPECT_EQ(padding_offsets(k.n, k.len, k.elem, k.mode), guard_positions(k.image));
  }
}

TEST(StoreModeImage, PaddingKeepsWhatMemoryHeld) {
  // Six items of two elements over a ramp: the last group's slots 2 and 3 keep
  // the ramp's bytes; item slots take the items.
  Bytes before(16);
  // A ramp gives every prior byte its own value, so the expected image shows which positions were
  // kept.
  for (size_t i = 0; i < before.size(); i++) before[i] = std::uint8_t(0xC0 + i);
  // Items 6 and 7 are missing from group 1, which starts at byte 8. Element 0 pads bytes 10 and
  // 11, element 1 pads bytes 14 and 15, and these keep 0xCA, 0xCB, 0xCE and 0xCF.
  const Bytes expect = {0x00, 0x10, 0x20, 0x30, 0x01, 0x11, 0x21, 0x31,  //
                        0x40, 0x50, 0xCA, 0xCB, 0x41, 0x51, 0xCE, 0xCF};
  EXPECT_EQ(to_stored(items_of(6, 2, 1), 6, 2, 1, kStore4N, before), expect);
  // Reading back ignores whatever the padding holds.
  EXPECT_EQ(from_stored(expect, 6, 2, 1, kStore4N), items_of(6, 2, 1));
}

// The batch rounds up to whole groups and later extents fold into len. {5, 1, 3} in 2N is three
// pairs of 3 two-byte elements: 3 * 2 * 3 * 2 = 36.
TEST(StoreModeSize, ByShape) {
  struct Case {
    const char *what;
    Shape shape;
    size_t elem;
    int mode;
    size_t bytes;
  };
  const Case cases[] = {
      {"4N one item takes a group", {1, 3}, 1, kStore4N, 12},
      {"4N three items", {3, 3}, 1, kStore4N, 12},
      {"4N four items", {4, 3}, 1, kStore4N, 12},
      {"4N five items take two groups", {5, 3}, 1, kStore4N, 24},
      {"4N six items", {6, 3}, 1, kStore4N, 24},
      {"4N, the rest of the shape is one item", {2, 3, 4}, 1, kStore4N, 48},
      {"2N three items take two pairs", {3, 3}, 2, kStore2N, 24},
      {"2N five items", {5, 1, 3}, 2, kStore2N, 36},
      {"1N float", {3, 3}, 4, kStore1N, 36},
      {"1N bytes", {5, 2, 2}, 1, kStore1N, 20},
      {"no items", {0, 3}, 1, kStore4N, 0},
      {"an empty item", {5, 0, 3}, 1, kStore4N, 0},
      {"no extents: one item of one element, in a whole group", {}, 1, kStore4N, 4},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(stored_bytes(k.shape, k.elem, k.mode), k.bytes);
  }
}

TEST(StoreModeSize, MisuseThrows) {
  struct Case {
    const char *what;
    Shape shape;
    size_t elem;
    int mode;
  };
  const Case cases[] = {
      {"4N of 16-bit elements", {4, 3}, 2, kStore4N},
      {"4N of float", {4, 3}, 4, kStore4N},
      {"2N of bytes", {4, 3}, 1, kStore2N},
      {"2N of float", {4, 3}, 4, kStore2N},
      {"unknown store mode", {4, 3}, 1, 3},
      {"3-byte elements", {4, 3}, 3, kStore1N},
      {"negative extent", {4, -3}, 1, kStore1N},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // By shape, batch_view runs before items_per_group. The negative extent throws from the first;
    // element size and mode throw from the second.
    EXPECT_THROW(stored_bytes(k.shape, k.elem, k.mode), std::invalid_argument);
  }
  // An image that is not the operand's size.
  EXPECT_THROW(from_stored(Bytes(8), 5, 3, 1, kStore4N), std::invalid_argument);
  // Five 4N items of 3 elements need two groups, 24 bytes, so a 15-byte prior image and an 8-byte
  // stored image both throw.
  EXPECT_THROW(to_stored(items_of(5, 3, 1), 5, 3, 1, kStore4N, Bytes(15)), std::invalid_argument);
}

// Output element e shows as byte 0x10 + e. From (2,15) to (8,4), 30 elements fill items 0 to 6 and
// half of item 7, whose elements 2 and 3 (bytes 27 and 31) keep G.
TEST(StoreModeReshape, RegroupsLogicalItems) {
  struct Case {
    const char *what;
    Shape in_shape;
    int in_mode;
    Shape out_shape;
    int out_mode;
    size_t elem;
    Bytes image;  // the output, written over memory full of G
  };
  const Case cases[] = {
      {"4N (5,3) to (3,5): two groups into one", {5, 3}, kStore4N, {3, 5}, kStore4N, 1,
       {0x10, 0x15, 0x1A, G, 0x11, 0x16, 0x1B, G, 0x12, 0x17, 0x1C, G, 0x13, 0x18, 0x1D, G, 0x14, 0x19, 0x1E, G}},
      {"4N (6,2) to (3,4): the words of the input are not the output's", {6, 2}, kStore4N, {3, 4}, kStore4N, 1,
       {0x10, 0x14, 0x18, G, 0x11, 0x15, 0x19, G, 0x12, 0x16, 0x1A, G, 0x13, 0x17, 0x1B, G}},
      {"4N (3,4) to (6,2): one group into two", {3, 4}, kStore4N, {6, 2}, kStore4N, 1,
       {0x10, 0x12, 0x14, 0x16, 0x11, 0x13, 0x15, 0x17, 0x18, 0x1A, G, G, 0x19, 0x1B, G, G}},
      {"4N (5,3) to 1N (15)", {5, 3}, kStore4N, {15}, kStore1N, 1,
       {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}},
      {"1N (6) to 4N (2,3)", {6}, kStore1N, {2, 3}, kStore4N, 1,
       {0x10, 0x13, G, G, 0x11, 0x14, G, G, 0x12, 0x15, G, G}},
      {"2N (3,2) to (2,3)", {3, 2}, kStore2N, {2, 3}, kStore2N, 2,
       {0x10, 0x80, 0x13, 0x80, 0x11, 0x80, 0x14, 0x80, 0x12, 0x80, 0x15, 0x80}},
      {"4N (2,15) to (8,4): 30 elements into 32, the last two keep memory", {2, 15}, kStore4N, {8, 4}, kStore4N, 1,
       {0x10, 0x14, 0x18, 0x1C, 0x11, 0x15, 0x19, 0x1D, 0x12, 0x16, 0x1A, 0x1E, 0x13, 0x17, 0x1B, 0x1F,  //
        0x20, 0x24, 0x28, 0x2C, 0x21, 0x25, 0x29, 0x2D, 0x22, 0x26, 0x2A, G, 0x23, 0x27, 0x2B, G}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const BatchView in = batch_view(k.in_shape);
    // Input padding holds 0x5A, not G, so input padding copied into the output would show as a
    // byte no expected image contains.
    const Bytes input = to_stored(flat_of(in.n * in.len, k.elem), in.n, in.len, k.elem, k.in_mode, std::uint8_t(0x5A));
    // Output memory starts as all G, so each expected G marks a byte the reshape must leave
    // unwritten.
    const Bytes before(stored_bytes(k.out_shape, k.elem, k.out_mode), G);
    EXPECT_EQ(reshaped(input, k.in_shape, k.in_mode, k.out_shape, k.out_mode, k.elem, before), k.image);
  }
}

TEST(StoreModeReshape, SameBatchKeepsTheImage) {
  // With the batch unchanged every item keeps its elements in order, so the
  // stored bytes do not change (padding included, when memory held them).
  struct Case {
    const char *what;
    Shape in_shape, out_shape;
    size_t elem;
    int mode;
  };
  const Case cases[] = {
      {"4N (5,2,3) to (5,6)", {5, 2, 3}, {5, 6}, 1, kStore4N},
      {"2N (3,3) to (3,1,3)", {3, 3}, {3, 1, 3}, 2, kStore2N},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const BatchView v = batch_view(k.in_shape);
    // The image's padding is G, and so is the output memory, so equality also requires the reshape
    // to leave the padding untouched.
    const Bytes image = to_stored(items_of(v.n, v.len, k.elem), v.n, v.len, k.elem, k.mode, G);
    EXPECT_EQ(reshaped(image, k.in_shape, k.mode, k.out_shape, k.mode, k.elem, Bytes(image.size(), G)), image);
  }
}
