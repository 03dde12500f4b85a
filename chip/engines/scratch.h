// Working arrays the engines reuse from command to command. A command's arrays
// (its result elements, its rows, its element addresses) run to megabytes;
// fresh memory for each command costs more than the command's own work (the
// pages mapped, zeroed and unmapped again). A Scratch<T> borrows a block of its
// thread's pool for the scope it lives in and gives it back when the scope
// ends, a fault's included; a block grows to the largest size asked of it and
// is kept for the next command.
//
// Scratch<T> a(n) leaves its n elements unset: for arrays whose every element
// is written before it is read. Scratch<T> a(n, value) sets them all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zv::chip {

namespace scratch_pool {
struct Block {
  std::unique_ptr<unsigned char[]> bytes;
  size_t size = 0;
};
// The blocks of this thread not lent out.
inline std::vector<Block> &free_blocks() {
  thread_local std::vector<Block> blocks;
  return blocks;
}
// A block of at least `bytes`: the smallest free one that is large enough,
// else the largest free one, made large enough.
inline Block take(size_t bytes) {
  std::vector<Block> &blocks = free_blocks();
  auto better = [bytes](const Block &a, const Block &b) {
    const bool a_fits = a.size >= bytes, b_fits = b.size >= bytes;
    if (a_fits != b_fits) return a_fits;
    return a_fits ? a.size < b.size : a.size > b.size;
  };
  size_t best = 0;
  for (size_t i = 1; i < blocks.size(); i++)
    if (better(blocks[i], blocks[best])) best = i;
  Block b;
  if (best < blocks.size()) {
    b = std::move(blocks[best]);
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(best));
  }
  if (b.size < bytes) {
    b.bytes.reset(new unsigned char[bytes]);
    b.size = bytes;
  }
  return b;
}
inline void give(Block b) { free_blocks().push_back(std::move(b)); }
}  // namespace scratch_pool

template <class T>
class Scratch {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> &&
                    alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "scratch elements are plain values");

 public:
  explicit Scratch(size_t n) : block_(scratch_pool::take(std::max<size_t>(n, 1) * sizeof(T))), size_(n) {}
  Scratch(size_t n, T value) : Scratch(n) { std::fill_n(data(), n, value); }
  ~Scratch() { scratch_pool::give(std::move(block_)); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  T *data() { return reinterpret_cast<T *>(block_.bytes.get()); }
  const T *data() const { return reinterpret_cast<const T *>(block_.bytes.get()); }
  size_t size() const { return size_; }
  T &operator[](size_t i) { return data()[i]; }
  const T &operator[](size_t i) const { return data()[i]; }
  T *begin() { return data(); }
  T *end() { return data() + size_; }
  const T *begin() const { return data(); }
  const T *end() const { return data() + size_; }

 private:
  scratch_pool::Block block_;
  size_t size_;
};

}  // namespace zv::chip
