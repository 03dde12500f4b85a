// What each local layer's kernel lets lie over its own operands: the one
// table the layout check of a local group (interp/context.h) takes its
// exemptions from. A row names a kernel (a layer kind, its data type and the
// variant its controller runs) and, for each of its inputs, whether its output
// and whether its scratch may take that input's place from the input's start
// when the layer reads the input for the last time. Nothing else of a layer
// meets its own operands: no output or scratch over part of an input, or from
// another start, and no scratch over the layer's output, in any kernel.
#pragma once

#include "interp/context.h"

// The kernels of the local layers, one per variant whose overlaps differ.
typedef enum {
  LOCAL_KERNEL_CONV,              // every convolution kernel (float, 8-bit, 16-bit, Winograd, depthwise)
  LOCAL_KERNEL_DECONV,            // deconvolution, float and 8-bit
  LOCAL_KERNEL_POOL,              // pooling with a window, padding or stride
  LOCAL_KERNEL_POOL_1X1,          // pooling of one element, unpadded, strides 1
  LOCAL_KERNEL_UPSAMPLE,          // float and 8-bit
  LOCAL_KERNEL_UPSAMPLE_1,        // by 1, float and 8-bit: one copy
  LOCAL_KERNEL_LRN_F32,           // float LRN: the output written by its last command
  LOCAL_KERNEL_LRN_FIX8B,         // 8-bit LRN, one item at a time
  LOCAL_KERNEL_NORMALIZE_F32,     // float normalize: the output written from the input's last reads
  LOCAL_KERNEL_NORMALIZE_FIX8B,   // 8-bit normalize, one item at a time
  LOCAL_KERNEL_BATCHNORM,         // float (two linear commands) and 8-bit (16-bit buffer)
  LOCAL_KERNEL_SCALE,             // float (multiply, add) and 8-bit (16-bit buffer)
  LOCAL_KERNEL_ELTWISE_F32,       // float sum: the first input's terms written into the output first
  LOCAL_KERNEL_ELTWISE_F32_PAIR,  // float product, maximum: the first two inputs in one command
  LOCAL_KERNEL_ELTWISE_FIX8B,     // 8-bit weighted sum through a 16-bit buffer
  LOCAL_KERNEL_BINARY_F32,        // float element-wise binary (A op B)
  LOCAL_KERNEL_BINARY_FIX8B,      // 8-bit binary, both operands widened first or an 8-bit result
  LOCAL_KERNEL_BINARY_FIX8B_MUL16,// 8-bit product of two tensors straight into a 16-bit output
  LOCAL_KERNEL_CONST_BINARY,      // a tensor and a constant, float and 8-bit
  LOCAL_KERNEL_BROADCAST_F32,     // float broadcast binary, neither operand of the output's extents and layout
  LOCAL_KERNEL_BROADCAST_F32_FULL_A,  // float broadcast binary, A of the output's extents and layout
  LOCAL_KERNEL_BROADCAST_F32_FULL_B,  // float broadcast binary, B of the output's extents and layout
  LOCAL_KERNEL_BROADCAST_FIX8B,   // 8-bit broadcast binary copying an operand across lanes into the output
  LOCAL_KERNEL_BROADCAST_FIX8B_WIDENED,  // 8-bit broadcast binary of equal channels, through the 16-bit buffer
  LOCAL_KERNEL_BIASADD,           // float and 8-bit bias add
  LOCAL_KERNEL_ACTIVE_ABS,        // the absolute value, one command
  LOCAL_KERNEL_ACTIVE_ROOT,       // float sqrt and rsqrt: every command element by element
  LOCAL_KERNEL_ACTIVE,            // every other activation
  LOCAL_KERNEL_RELU,              // PReLU of a shared slope 0, float and 8-bit; 8-bit PReLU copying its input
  LOCAL_KERNEL_PRELU,             // PReLU with a slope, float and 8-bit
  LOCAL_KERNEL_MULSHIFT,          // 8-bit multiply and shift
  LOCAL_KERNEL_ARITH_SHIFT,       // 8-bit arithmetic shift through a 16-bit buffer
  LOCAL_KERNEL_SELECT,            // float and 8-bit
  LOCAL_KERNEL_LUT,               // table lookup
  LOCAL_KERNEL_DTYPE_CONVERT,     // float to 8-bit and back
  LOCAL_KERNEL_CONCAT,            // concatenation
  LOCAL_KERNEL_REARRANGE,         // reorg, pad, tile, strided slice, reduce
  LOCAL_KERNEL_NUM,
} local_kernel_t;

// The inputs of a kernel a row speaks of.
typedef enum {
  LOCAL_INPUT_FIRST,  // the input (A of a binary, the first of several)
  LOCAL_INPUT_OTHER,  // B of a binary, every further input of several
  LOCAL_INPUT_ROLES,
} local_input_role_t;

typedef struct {
  u8 kernel;                     // local_kernel_t
  u8 over[LOCAL_INPUT_ROLES];    // LOCAL_OVER_OUTPUT, LOCAL_OVER_SCRATCH bits per input role
  const char *name;
  const char *why;               // what the kernel does there
} local_overlap_t;

extern "C" {

// The table, one row per kernel in local_kernel_t order.
extern const local_overlap_t g_local_overlaps[LOCAL_KERNEL_NUM];

// What the kernel lets take the place of its input of the role given.
u32 local_overlap_of(local_kernel_t kernel, local_input_role_t role);

// The running layer runs `kernel` and reads its input `id` of role `role`
// (just taken): declares what the table lets take its place.
void local_overlap_declare(dynamic_context_t *ctx, local_kernel_t kernel, local_input_role_t role, u32 id);
}
