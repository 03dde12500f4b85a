/*
 * Instantiates sort_along for float once, matching the header's extern template declaration.
 */
#include "ref/topk_ref.h"

namespace zv::ref {

template void sort_along<float>(const std::vector<float> &, const std::vector<int> &, int, bool, int,
                                std::vector<float> *, std::vector<int32_t> *);

}  // namespace zv::ref
