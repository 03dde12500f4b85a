// The overlaps each local kernel allows over its own inputs (see
// interp/local_overlap.h): the table, and the declaration controllers make
// from it.
#include "interp/local_overlap.h"

// The two shorthands keep each row of the table short. They are undefined right after the table,
// so nothing else in the file or anything that includes it sees them.
#define OUT LOCAL_OVER_OUTPUT
#define SCR LOCAL_OVER_SCRATCH

// The table has one row per kernel: the kernel, the overlap flags for each input role, a name and
// the reason for those flags. A 0 flag means the role may not share memory with anything, OUT
// means it may lie over the output, and SCR means it may lie over the scratch. The lookup below
// indexes this array by the kernel's value and never reads a row's first field, so the rows must
// stay in the kernels' enum order. For example, LOCAL_KERNEL_BROADCAST_F32_FULL_B is {0, OUT}:
// only the second role may lie over the output.
const local_overlap_t g_local_overlaps[LOCAL_KERNEL_NUM] = {
    {LOCAL_KERNEL_CONV, {0, 0}, "convolution",
     "each output element reads a window of input rows and channels, written in pieces"},
    {LOCAL_KERNEL_DECONV, {0, 0}, "deconvolution", "each output element reads a window of the zero-inserted input"},
    {LOCAL_KERNEL_POOL, {0, 0}, "pooling", "each output element reads a window of input elements"},
    {LOCAL_KERNEL_POOL_1X1, {OUT, 0}, "pooling of one element",
     "one pooling command copying element by element, each read before its place is written"},
    {LOCAL_KERNEL_UPSAMPLE, {0, 0}, "upsample", "each input element is written to several output places"},
    {LOCAL_KERNEL_UPSAMPLE_1, {OUT, 0}, "upsample by 1",
     "one copy (float: a pooling of one element) element by element, each read before its place is written"},
    {LOCAL_KERNEL_LRN_F32, {OUT, 0}, "float LRN",
     "the squares and the window's power in the scratch, the output written once by the last command, the input "
     "times the power element by element"},
    {LOCAL_KERNEL_LRN_FIX8B, {0, 0}, "8-bit LRN",
     "each item's result packed into the output's words while the items after it are still read from the input's"},
    {LOCAL_KERNEL_NORMALIZE_F32, {OUT, 0}, "float normalize",
     "the squares and sums in the scratch, then the input times the reciprocal root into the output element by "
     "element (item by item across the spatial axes), the scale in place on the output"},
    {LOCAL_KERNEL_NORMALIZE_FIX8B, {0, 0}, "8-bit normalize",
     "each item's result packed into the output's words while the items after it are still read from the input's"},
    {LOCAL_KERNEL_BATCHNORM, {OUT, 0}, "batch normalisation",
     "float: two linear commands element by element; 8-bit: the input read into the 16-bit buffer, the output "
     "written last"},
    {LOCAL_KERNEL_SCALE, {OUT, 0}, "scale",
     "float: a multiply and an add element by element; 8-bit: the input read into the 16-bit buffer, the output "
     "written last"},
    {LOCAL_KERNEL_ELTWISE_F32, {OUT, 0}, "float eltwise sum",
     "the first input's terms written into the output before the other inputs are read"},
    {LOCAL_KERNEL_ELTWISE_F32_PAIR, {OUT, OUT}, "float eltwise product or maximum",
     "one command R = in0 op in1 element by element, then each further input into R in place"},
    {LOCAL_KERNEL_ELTWISE_FIX8B, {OUT, OUT}, "8-bit eltwise",
     "every input multiplied or accumulated into the 16-bit buffer, the output written last"},
    {LOCAL_KERNEL_BINARY_F32, {OUT, OUT}, "float binary",
     "one command R = A op B element by element (then in place on R)"},
    {LOCAL_KERNEL_BINARY_FIX8B, {OUT, OUT}, "8-bit binary",
     "both operands widened into the 16-bit buffer, or their product there, the output written last"},
    {LOCAL_KERNEL_BINARY_FIX8B_MUL16, {0, 0}, "8-bit product into 16 bits",
     "one multiply of 8-bit words into 16-bit words of the output: an element's place is another's source"},
    {LOCAL_KERNEL_CONST_BINARY, {OUT, 0}, "constant binary",
     "float: one command element by element; 8-bit: the input widened into the 16-bit buffer, the output written "
     "last"},
    {LOCAL_KERNEL_BROADCAST_F32, {0, 0}, "float broadcast binary",
     "a broadcast operand's element is read for several output places, or an operand in another layout; a lane "
     "copy may be built in the output first"},
    {LOCAL_KERNEL_BROADCAST_F32_FULL_A, {OUT, 0}, "float broadcast binary over A",
     "one command R = A op B (then in place on R), A read element by element at the output's positions, B for "
     "several places or in another layout"},
    {LOCAL_KERNEL_BROADCAST_F32_FULL_B, {0, OUT}, "float broadcast binary over B",
     "one command R = A op B (then in place on R), B read element by element at the output's positions, A for "
     "several places or in another layout"},
    {LOCAL_KERNEL_BROADCAST_FIX8B, {0, 0}, "8-bit broadcast binary with a lane copy",
     "a channel-broadcast operand is copied into the output before the operands are read"},
    {LOCAL_KERNEL_BROADCAST_FIX8B_WIDENED, {OUT, OUT}, "8-bit broadcast binary of equal channels",
     "both operands widened into the 16-bit buffer, or their product there, the output written last"},
    {LOCAL_KERNEL_BIASADD, {OUT, 0}, "bias add",
     "float: one add of the bias broadcast per channel, then a maximum in place; 8-bit: the input multiplied into "
     "the 16-bit buffer, the output written last"},
    {LOCAL_KERNEL_ACTIVE_ABS, {OUT, 0}, "absolute value", "one command element by element"},
    {LOCAL_KERNEL_ACTIVE_ROOT, {OUT, 0}, "square root and its inverse",
     "rsqrt one command element by element; sqrt rsqrt into the output, copied into the input, and its inverse "
     "into the output, each element by element at the same positions"},
    {LOCAL_KERNEL_ACTIVE, {0, 0}, "activation", "the input is read again after the output's first command"},
    {LOCAL_KERNEL_RELU, {OUT, 0}, "ReLU", "one maximum (or copy) command element by element"},
    {LOCAL_KERNEL_PRELU, {SCR, 0}, "PReLU",
     "the output's positive part written first and the input read again after it; the negative part computed "
     "element by element in the scratch, which may be the input itself"},
    {LOCAL_KERNEL_MULSHIFT, {OUT, 0}, "multiply-shift",
     "one multiply element by element, or the product in the 16-bit buffer and the output written last"},
    {LOCAL_KERNEL_ARITH_SHIFT, {OUT, 0}, "arithmetic shift",
     "the input widened into the 16-bit buffer and shifted there, the output written last"},
    {LOCAL_KERNEL_SELECT, {0, 0}, "select", "the output is written before the operands are read"},
    {LOCAL_KERNEL_LUT, {0, 0}, "lookup table", "items are shifted through the scratch and written apart"},
    {LOCAL_KERNEL_DTYPE_CONVERT, {0, 0}, "type conversion", "elements change size between input and output"},
    {LOCAL_KERNEL_CONCAT, {0, 0}, "concat", "inputs are copied to other places of the output"},
    {LOCAL_KERNEL_REARRANGE, {0, 0}, "reorg, pad, tile, strided slice, reduce",
     "elements move to other places of the output"},
};

#undef OUT
#undef SCR

static_assert(sizeof(g_local_overlaps) / sizeof(g_local_overlaps[0]) == LOCAL_KERNEL_NUM, "a row per kernel");

// Looks up the flags that a kernel allows for one of its input roles. For example,
// LOCAL_KERNEL_BINARY_F32 with role 1 gives OUT. A kernel or role out of range also gives 0, which
// callers cannot tell apart from a role that allows no overlap.
u32 local_overlap_of(local_kernel_t kernel, local_input_role_t role) {
  // Both values are cast to u32 before the compare, so a negative value becomes a large one and
  // fails the same bound check as a value that is too large.
  if ((u32)kernel >= LOCAL_KERNEL_NUM || (u32)role >= LOCAL_INPUT_ROLES) return 0;
  // The kernel's value is the row's index, and the role's value is the index within that row's
  // flags.
  return g_local_overlaps[kernel].over[role];
}

// Tells the context which memory the input tensor `id` may share while this kernel runs, based on
// the kernel's row for the given role.
void local_overlap_declare(dynamic_context_t *ctx, local_kernel_t kernel, local_input_role_t role, u32 id) {
  const u32 over = local_overlap_of(kernel, role);
  // Only a nonzero flag reaches the context, and it is passed as it stands (OUT or SCR). A role
  // whose flag is 0, or a kernel or role out of range, leads to no call at all.
  if (over != 0) dynamic_context_local_in_place(ctx, id, over);
}
