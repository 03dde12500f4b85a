// Values between the ARM and device memory (the DTCM bridge), net outputs,
// host/device transfers and tensor arrays.
#include "interp/tensor_array.h"

#include <stdlib.h>
#include <string.h>

#include "cmd/memory_fill_copy.h"
#include "interp/glb_shape_ctrl.h"
#include "interp/layer_records.h"
#include "interp/record_fields.h"
#include "layers/data/concat.h"
#include "layers/data/rearrange.h"
#include "layers/data/tile.h"
#include "runtime/engine_wait.h"
#include "runtime/hw.h"
#include "runtime/services.h"

// The largest block one ARM-side value array may take from the 64 KB heap: a
// larger request from a description fails an assertion instead of exhausting
// the heap, which would halt the card.
#define HOST_BLOCK_MAX_BYTES 0x8000u

// Returns a heap block for ARM-side values that the caller owns and releases with free; requests
// above HOST_BLOCK_MAX_BYTES stop at the assertion instead of reaching malloc.
static void *host_block(u64 bytes) {
  ASSERT(bytes <= HOST_BLOCK_MAX_BYTES, "ARM-side block of %llu bytes, at most %u", (unsigned long long)bytes,
         (unsigned)HOST_BLOCK_MAX_BYTES);
  // A zero-byte request asks for one byte, so an empty tensor or array still gets a non-null block
  // that passes the next assertion and can be freed later.
  void *p = malloc(bytes > 0 ? (size_t)bytes : 1);
  ASSERT(p != nullptr);
  return p;
}

// Multiplies the dims in 64 bits, each entry widened through i64 first; zero dims give 1, so a
// scalar counts as one element (shape {2,3,4} gives 24).
static u64 product(const i32 *shape, u32 dims) {
  u64 n = 1;
  for (u32 i = 0; i < dims; i++) n *= (u64)(i64)shape[i];
  return n;
}

// ---- The bridge ----

u64 get_byte_len(u64 count, u32 data_size) {
  // Four bytes per element for fp32 and int32, two for DSIZE_16, one for anything else: 10 fp32
  // values take 40 bytes.
  if (data_size == DSIZE_FP32 || data_size == DSIZE_INT32) return 4 * count;
  if (data_size == DSIZE_16) return 2 * count;
  return count;
}

u64 __get_bridge_addr(const dynamic_context_t *ctx, u64 byte_len) {
  // Every transfer uses the same bridge address, so one transfer's bytes must fit the whole DTCM
  // window and only one transfer can occupy it at a time.
  ASSERT(byte_len <= ctx->dtcm_size);
  return ctx->bridge_addr;
}

static u8 *bridge_ptr(const dynamic_context_t *ctx, u64 byte_len) {
  // The window is at least one byte long, so a zero-length transfer still maps a valid pointer.
  return (u8 *)hw_ptr((u32)__get_bridge_addr(ctx, byte_len), (u32)(byte_len > 0 ? byte_len : 1));
}

// Moves count elements between an ARM array and device memory by way of the bridge, waiting on
// every engine in either direction so that the data is complete on return. The ARM array must hold
// get_byte_len(count, data_size) bytes.
void memcpy_host_global(dynamic_context_t *ctx, void *array, u64 device_addr, u64 count, u32 data_size,
                        int to_device, cmd_id_node_t *node) {
  const u64 byte_len = get_byte_len(count, data_size);
  if (to_device) {
    u8 *bridge = bridge_ptr(ctx, byte_len);
    // Callers that already packed their bytes into the bridge (tensor_array_sync, host2device mode
    // 1) pass the bridge itself, and the copy onto itself is skipped.
    if (array != bridge && byte_len > 0) memcpy(bridge, array, (size_t)byte_len);
    dynamic_glb_memcpy(ctx->bridge_addr, device_addr, count, data_size, node);
    // The wait keeps the next transfer from overwriting the bridge while this copy is still
    // reading it.
    poll_all_engine_done(node);
  } else {
    // Device to ARM runs in the opposite order: the device data lands in the bridge first, and
    // only then is it read out.
    dynamic_glb_memcpy(device_addr, ctx->bridge_addr, count, data_size, node);
    poll_all_engine_done(node);
    // The window on the bridge once the copy into it is complete.
    if (byte_len > 0) memcpy(array, bridge_ptr(ctx, byte_len), (size_t)byte_len);
  }
}

// Allocates 4 bytes per element whatever the type, and fills them only when values is given: shape
// {2,3} gives a 24-byte block and *count = 6; dims 0 gives one element.
void *assign_host_mem(const void *values, const i32 *shape, u32 dims, u32 *count) {
  const u64 n = product(shape, dims);
  void *block = host_block(4 * n);
  if (values != nullptr && n > 0) memcpy(block, values, (size_t)(4 * n));
  if (count != nullptr) *count = (u32)n;
  return block;
}

// Reads word i of the shape tensor's ARM-side values as an i32 through memcpy, so the block needs
// no particular alignment.
i32 shape_tensor_value(const dynamic_tensor_info_t *info, u32 i) {
  ASSERT(info->host_data != nullptr && i < get_tensor_element_num(info),
         "shape tensor %u holds no value %u", (unsigned)info->id, (unsigned)i);
  i32 v;
  memcpy(&v, (const u8 *)info->host_data + 4 * i, 4);
  return v;
}

// ---- Tensor-array images ----

u32 pack_tensorarray(u8 *buffer, const tensor_array_info_t *header) {
  // An image larger than its area would overwrite the element data behind it.
  ASSERT(header->size <= TENSOR_ARRAY_IMAGE_MAX_ELEMS, "tensor array of %u elements, an image holds %u",
         (unsigned)header->size, (unsigned)TENSOR_ARRAY_IMAGE_MAX_ELEMS);
  // The header is built in a zeroed local and copied whole, so bytes the fields leave unset in the
  // image are zero.
  tensor_array_image_header_t h;
  memset(&h, 0, sizeof(h));
  h.capacity = header->capacity;
  h.size = header->size;
  h.dynamic_size = header->dynamic_size;
  h.clear_after_read = header->clear_after_read;
  h.same_shape = header->same_shape;
  h.global_buffer_size = header->global_buffer_size;
  h.head_addr = header->head_addr;
  // The record pointer is stored as a 32-bit value in the image header.
  h.tensors = (u32)(uintptr_t)header->tensors;
  memcpy(buffer, &h, sizeof(h));
  // The records follow the header at a fixed offset. With size 3 the function returns
  // TENSOR_ARRAY_HEADER_BYTES + 3 * TENSOR_ARRAY_ELEM_BYTES, the bytes actually written.
  if (header->size > 0) memcpy(buffer + TENSOR_ARRAY_HEADER_BYTES, header->tensors, TENSOR_ARRAY_ELEM_BYTES * header->size);
  return TENSOR_ARRAY_HEADER_BYTES + TENSOR_ARRAY_ELEM_BYTES * header->size;
}

// Rewrites the array's image in device memory from its ARM-side record. It packs straight into the
// bridge, so memcpy_host_global skips its own copy, and it sends the image as 8-bit elements, one
// per byte.
void tensor_array_sync(dynamic_context_t *ctx, const dynamic_tensor_info_t *array, cmd_id_node_t *node) {
  u8 *bridge = bridge_ptr(ctx, TENSOR_ARRAY_IMAGE_BYTES);
  const u32 bytes = pack_tensorarray(bridge, array->tensor_array_info);
  // The image is written over the array's own: an operand the layer writes.
  ctrl_check_output(ctx, array->addr, bytes);
  memcpy_host_global(ctx, bridge, array->addr, bytes, DSIZE_8, 1, node);
}

// A layer without parameters: its record length must be 0.
static void read_empty_record(dynamic_context_t *ctx) {
  // A length word other than 0 means the record carries parameters that this layer would not
  // consume.
  const u32 length = dynamic_context_read_u32(ctx);
  ASSERT(length == 0);
}

// The mode block of host2device and device2host: an empty record, a word with
// the block's byte length, the block (its first word the mode).
static u32 read_mode_block(dynamic_context_t *ctx) {
  // The leading record must be empty; the mode follows in a separate length-prefixed block.
  const u32 length = dynamic_context_read_u32(ctx);
  ASSERT_FS(length == 0);
  // Only the low 24 bits give the block's length, rounded down to whole words: 0x0100000E gives 12
  // bytes, meaning the mode word plus 8 skipped bytes.
  const u32 block = (dynamic_context_read_u32(ctx) & 0xffffff) & ~3u;
  // At least one word is required, so the mode word exists and block - 4 cannot wrap below zero.
  ASSERT(block >= 4, "mode block of %u bytes", (unsigned)block);
  const u32 mode = dynamic_context_read_u32(ctx);
  // Bytes of the block after the mode word are skipped, leaving the context at the tensors.
  dynamic_context_skip(ctx, block - 4);
  return mode;
}

// ---- Controllers: output and transfers ----

// The output takes the input's type and shape (the shape array is the input's).
static void take_form(dynamic_tensor_info_t *out, const dynamic_tensor_info_t *in) {
  // The shape pointer is shared, not copied, so out's shape stays valid only as long as in's does.
  out->dtype = in->dtype;
  out->dims = in->dims;
  out->shape = in->shape;
}

// Passes the input through as the net output, with the output taking the input's form after the
// reshape and address checks between the two.
void dynamic_glb_output_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  read_empty_record(ctx);
  dynamic_tensor_info_t in, out;
  dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
  take_form(&out, &in);
  out.elem_num = 0;
  reshape_output_check(ctx, &in, &out, ctx->middle_value->intensor_store_mode,
                       ctx->middle_value->outtensor_store_mode);
  RESHAPE_ADDR_CHECK(&in, &out, ctx->middle_value->intensor_store_mode, ctx->middle_value->outtensor_store_mode,
                     node);
  dynamic_context_global_set_output_info(ctx, &out);
}

// Mode 0 copies a shape tensor's ARM-side values into a device tensor; mode 1 writes a tensor
// array's image into one. Any other mode returns without setting output info.
void dynamic_glb_host2device_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  const u32 mode = read_mode_block(ctx);
  dynamic_tensor_info_t in, out;
  if (mode == 0) {
    dynamic_context_unpack_shape_tensor(ctx, &in, 0);
    dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
    take_form(&out, &in);
    const u64 count = get_tensor_element_num(&in);
    // A tensor with no elements may have no values; it then transfers zero bytes.
    ASSERT(in.host_data != nullptr || count == 0, "shape tensor %u has no values", (unsigned)in.id);
    // The destination is checked at the byte length of the input's type, matching the copy.
    ctrl_check_output(ctx, out.addr, (i64)get_byte_len(count, in.dtype));
    memcpy_host_global(ctx, in.host_data, out.addr, count, in.dtype, 1, node);
  } else if (mode == 1) {
    dynamic_context_unpack_tensorarray_tensor(ctx, &in, 0);
    dynamic_context_unpack_neuron_tensor(ctx, &out, 1);
    u8 *bridge = bridge_ptr(ctx, TENSOR_ARRAY_IMAGE_BYTES);
    const u32 bytes = pack_tensorarray(bridge, in.tensor_array_info);
    ctrl_check_output(ctx, out.addr, bytes);
    memcpy_host_global(ctx, bridge, out.addr, bytes, DSIZE_8, 1, node);
    // In mode 1 the output takes its form only after the image is sent.
    take_form(&out, &in);
  } else {
    return;
  }
  dynamic_context_global_set_output_info(ctx, &out);
}

// Mode 0 reads a device tensor into a new ARM-side block held by the output shape tensor. Mode 1
// reads a tensor array image back and rebuilds the array's record list from it. Any other mode
// returns without setting output info.
void dynamic_glb_device2host_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  const u32 mode = read_mode_block(ctx);
  dynamic_tensor_info_t in, out;
  if (mode == 0) {
    dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
    dynamic_context_unpack_shape_tensor(ctx, &out, 1);
    take_form(&out, &in);
    u32 count = 0;
    // The block is sized from the input's shape at 4 bytes per element; out.host_data then owns
    // it.
    void *values = assign_host_mem(nullptr, in.shape, in.dims, &count);
    out.host_data = values;
    memcpy_host_global(ctx, values, in.addr, count, in.dtype, 0, node);
  } else if (mode == 1) {
    dynamic_context_unpack_neuron_tensor(ctx, &in, 0);
    dynamic_context_unpack_tensorarray_tensor(ctx, &out, 1);
    // The array now lives at the address the image was read from.
    out.addr = in.addr;
    take_form(&out, &in);
    // The source is checked over the whole fixed image area, because that much is copied
    // regardless of the array's size.
    ctrl_check_input(ctx, in.addr, TENSOR_ARRAY_IMAGE_BYTES);
    u8 *bridge = bridge_ptr(ctx, TENSOR_ARRAY_IMAGE_BYTES);
    // The copy and the wait go through the raw device call because the bytes must stay in the
    // bridge for parsing, not move to an ARM array.
    dynamic_glb_memcpy(in.addr, ctx->bridge_addr, TENSOR_ARRAY_IMAGE_BYTES, DSIZE_8, node);
    poll_all_engine_done(node);
    tensor_array_info_t *ta = out.tensor_array_info;
    tensor_array_image_header_t h;
    // The header is copied out of the bridge rather than cast in place, so its alignment there
    // does not matter.
    memcpy(&h, bridge, sizeof(h));
    const u32 size = h.size;
    // The image's size word comes from device memory: its records must lie
    // inside the image area that was copied.
    ASSERT(size <= TENSOR_ARRAY_IMAGE_MAX_ELEMS, "tensor array image of %u elements, at most %u", (unsigned)size,
           (unsigned)TENSOR_ARRAY_IMAGE_MAX_ELEMS);
    // The new record list is allocated before the old one is freed; a size of 0 still gets a
    // one-byte block.
    tensor_array_elem_t *records = (tensor_array_elem_t *)host_block((u64)TENSOR_ARRAY_ELEM_BYTES * size);
    if (size > 0) memcpy(records, bridge + TENSOR_ARRAY_HEADER_BYTES, TENSOR_ARRAY_ELEM_BYTES * size);
    // The header fields replace the array's own. Capacity is set again below to the number of
    // records actually held.
    ta->capacity = h.capacity;
    ta->size = h.size;
    ta->dynamic_size = h.dynamic_size;
    ta->clear_after_read = h.clear_after_read;
    ta->same_shape = h.same_shape;
    ta->global_buffer_size = h.global_buffer_size;
    ta->head_addr = h.head_addr;
    // The image names its buffer: it must lie in device memory like a new
    // array's.
    ctrl_check_output(ctx, out.addr,
                      h.global_buffer_size > TENSOR_ARRAY_IMAGE_BYTES ? (i64)h.global_buffer_size
                                                                      : (i64)TENSOR_ARRAY_IMAGE_BYTES);
    // The old records are freed only after the image has been read and checked.
    free(ta->tensors);
    ta->tensors = records;
    // The records that were read are all the array holds now.
    ta->capacity = size;
  } else {
    return;
  }
  dynamic_context_global_set_output_info(ctx, &out);
}

// ---- Tensor arrays ----

void dynamic_glb_tensorarray_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  // Creates an array of n zeroed records (none written or read), with element data to be placed
  // right after the image area at the array's address.
  tensorarray_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t size_t_info, array;
  dynamic_context_unpack_shape_tensor(ctx, &size_t_info, 0);
  dynamic_context_unpack_tensorarray_tensor(ctx, &array, 1);
  // The element count is the first value of the size shape tensor.
  const i32 n = shape_tensor_value(&size_t_info, 0);
  // n must not be negative before it is cast to u32 for the allocation.
  ASSERT(n >= 0, "tensor array of %d elements", (int)n);
  i32 shape[DYNAMIC_MAX_DIMS];
  memcpy(shape, rec.elem_shape, sizeof(shape));
  const u32 dims = rec.elem_dims;
  // The element shape lives in a DYNAMIC_MAX_DIMS array, so dims larger than that would overrun
  // it.
  ASSERT(dims <= DYNAMIC_MAX_DIMS, "element dims %u", (unsigned)dims);
  tensor_array_info_t *ta = array.tensor_array_info;
  // n = 0 gives a one-byte block (see host_block), and the memset then clears nothing.
  tensor_array_elem_t *records = (tensor_array_elem_t *)host_block((u64)TENSOR_ARRAY_ELEM_BYTES * (u32)n);
  memset(records, 0, TENSOR_ARRAY_ELEM_BYTES * (u32)n);
  free(ta->tensors);
  ta->tensors = records;
  // Capacity and size both start at n; a dynamic array grows past them on a later write.
  ta->capacity = ta->size = (u32)n;
  ta->clear_after_read = rec.clear_after_read;
  ta->dynamic_size = rec.dynamic_size;
  ta->same_shape = rec.same_shape;
  ta->global_buffer_size = rec.global_buffer_size;
  // Element data starts right after the image: with the array at 0x1000 the head is 0x1000 +
  // TENSOR_ARRAY_IMAGE_BYTES.
  ta->head_addr = array.addr + TENSOR_ARRAY_IMAGE_BYTES;
  // The later layers keep the array's elements inside its buffer, which must
  // lie in device memory itself.
  ctrl_check_output(ctx, array.addr,
                    rec.global_buffer_size > TENSOR_ARRAY_IMAGE_BYTES ? (i64)rec.global_buffer_size
                                                                      : (i64)TENSOR_ARRAY_IMAGE_BYTES);
  // The output info takes the element shape from a local array, valid only for the set_output_info
  // call below.
  array.dims = dims;
  array.shape = shape;
  array.dtype = DSIZE_FP32;
  dynamic_context_global_set_output_info(ctx, &array);
}

// Grows a dynamic array so that `index` is inside it.
static void tensor_array_grow(tensor_array_info_t *ta, i32 index) {
  // Only dynamic arrays grow. A negative index returns unchanged, so the caller's bounds check
  // rejects it.
  if (!ta->dynamic_size || index < 0) return;
  if ((i64)ta->capacity <= index) {
    // Capacity becomes twice index + 1 (4 records with index 5 become 12). Old records are copied,
    // and the rest are zeroed, so they read as unwritten.
    const u32 capacity = 2u * ((u32)index + 1);
    tensor_array_elem_t *records = (tensor_array_elem_t *)host_block((u64)TENSOR_ARRAY_ELEM_BYTES * capacity);
    memset(records, 0, TENSOR_ARRAY_ELEM_BYTES * capacity);
    if (ta->tensors != nullptr && ta->capacity > 0) memcpy(records, ta->tensors, TENSOR_ARRAY_ELEM_BYTES * ta->capacity);
    free(ta->tensors);
    ta->tensors = records;
    ta->capacity = capacity;
  }
  // Size rises to index + 1 when index is past it (size 3, index 5 gives 6); elements in between
  // remain unwritten.
  if ((i64)ta->size <= index) ta->size = (u32)index + 1;
}

// The value operand of write, scatter and split: a coefficient with the
// record's dims, shape and type, or a tensor of the table.
static void unpack_value(dynamic_context_t *ctx, const ta_write_param_t *rec, dynamic_tensor_info_t *value,
                         i32 *coeff_shape) {
  // For a coefficient, the value is zeroed and filled from the record. Its shape is copied into
  // the caller's buffer so that value->shape outlives this call.
  if (rec->value_is_coeff == 1) {
    memset(value, 0, sizeof(*value));
    value->addr = dynamic_context_unpack_coeff_addr(ctx);
    value->dims = rec->coeff_dims;
    ASSERT(value->dims <= DYNAMIC_MAX_DIMS, "coefficient dims %u", (unsigned)value->dims);
    memcpy(coeff_shape, rec->coeff_shape, 4 * DYNAMIC_MAX_DIMS);
    value->shape = coeff_shape;
    value->dtype = rec->coeff_dtype;
  } else {
    dynamic_context_unpack_neuron_tensor(ctx, value, 0);
  }
}

// The end of the array's buffer in device memory: the image address plus the buffer size.
static u64 array_end(const dynamic_tensor_info_t *a) { return a->addr + a->tensor_array_info->global_buffer_size; }

// The bytes a copy of the whole value as elements of `copy_dtype` reads: a
// coefficient lies in device memory; a tensor of the table was checked at
// its own type, which may be narrower than the copy's.
static i64 check_value(const dynamic_context_t *ctx, const ta_write_param_t *rec, const dynamic_tensor_info_t *value,
                       u32 copy_dtype) {
  // The byte count is taken at the type the copy uses, so it covers exactly what the copy reads.
  const i64 bytes = ctrl_tensor_bytes(copy_dtype, value->shape, value->dims, 1);
  if (rec->value_is_coeff == 1)
    ctrl_check_coeff(ctx, value->addr, bytes);
  else
    ctrl_check_input(ctx, value->addr, bytes);
  return bytes;
}

// Element data the array keeps lies in device memory: an array read from an
// image names its head and elements itself.
static void check_elements_at(const dynamic_context_t *ctx, u64 addr, i64 bytes) { ctrl_check_output(ctx, addr, bytes); }

// Writes one value as element index of the array. Its data goes at the current head, and the head
// then advances by 4 bytes per element: a 2x3 value with head 0x2000 lands at 0x2000, and the head
// moves to 0x2018.
void dynamic_glb_ta_write_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  ta_write_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom[3];
  i32 coeff_shape[DYNAMIC_MAX_DIMS];
  dynamic_context_unpack_tensorarray_tensor(ctx, &bottom[0], 0);
  dynamic_context_unpack_shape_tensor(ctx, &bottom[1], 0);
  unpack_value(ctx, &rec, &bottom[2], coeff_shape);
  // The index is the first value of the index shape tensor.
  const i64 index = shape_tensor_value(&bottom[1], 0);
  // Growth comes before the bounds check, so a dynamic array accepts an index past its current
  // size.
  tensor_array_grow(bottom[0].tensor_array_info, (i32)index);
  ASSERT_FS(index >= 0 && index < bottom[0].tensor_array_info->size);
  // Each element may be written only once.
  ASSERT_FS(bottom[0].tensor_array_info->tensors[index].written == 0);
  // With same_shape, the value must match the array's dims and shape; an array with dims 0 skips
  // this test.
  if (bottom[0].tensor_array_info->same_shape && bottom[0].dims > 0) {
    ASSERT_FS(bottom[0].dims == bottom[2].dims);
    for (u32 i = 0; i < bottom[0].dims; i++) ASSERT_FS(bottom[0].shape[i] == bottom[2].shape[i]);
  }
  // The head must not already be past the end of the buffer.
  ASSERT_FS(bottom[0].tensor_array_info->head_addr <= bottom[0].addr + bottom[0].tensor_array_info->global_buffer_size);
  const u64 count = get_tensor_element_num(&bottom[2]);
  // The element's data must fit the array's buffer too.
  ASSERT_FS(bottom[0].tensor_array_info->head_addr + count * sizeof(float) <= array_end(&bottom[0]));
  // Both the source and the destination are checked before any command is issued.
  const i64 bytes = check_value(ctx, &rec, &bottom[2], bottom[2].dtype);
  check_elements_at(ctx, bottom[0].tensor_array_info->head_addr, bytes);
  tensor_array_elem_t *e = &bottom[0].tensor_array_info->tensors[index];
  e->written = 1;
  e->addr = bottom[0].tensor_array_info->head_addr;
  e->dims = bottom[2].dims;
  memset(e->shape, 0, sizeof(e->shape));
  for (u32 i = 0; i < bottom[2].dims; i++) e->shape[i] = bottom[2].shape[i];
  // The head moves past this element before the copy, so the next write starts after it; e->addr
  // keeps the old head for the copy.
  bottom[0].tensor_array_info->head_addr += 4 * count;
  dynamic_glb_memcpy(bottom[2].addr, e->addr, count, bottom[2].dtype, node);
  // With sync set, the device image is rewritten so that it includes the new record.
  if (rec.sync) tensor_array_sync(ctx, &bottom[0], node);
}

// Reads element index as the output. If the output has no address it shares the element's data;
// otherwise the data is copied into it.
void dynamic_glb_ta_read_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  read_empty_record(ctx);
  dynamic_tensor_info_t bottom[2], top;
  dynamic_context_unpack_tensorarray_tensor(ctx, &bottom[0], 0);
  dynamic_context_unpack_shape_tensor(ctx, &bottom[1], 0);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  const i64 index = shape_tensor_value(&bottom[1], 0);
  // The element must exist and must have been written.
  ASSERT_FS(index >= 0 && index < bottom[0].tensor_array_info->size);
  ASSERT_FS(bottom[0].tensor_array_info->tensors[index].written == 1);
  // A clear_after_read array allows each element to be read once; a second read stops at the
  // assertion.
  if (bottom[0].tensor_array_info->clear_after_read) {
    ASSERT_FS(bottom[0].tensor_array_info->tensors[index].read == 0);
    bottom[0].tensor_array_info->tensors[index].read = 1;
  }
  tensor_array_elem_t *e = &bottom[0].tensor_array_info->tensors[index];
  i32 shape[DYNAMIC_MAX_DIMS];
  // The element's shape is copied to a local, valid through the set_output_info call.
  memcpy(shape, e->shape, sizeof(shape));
  top.dims = e->dims;
  top.shape = shape;
  // The output type is the array's, not the element's own.
  top.dtype = bottom[0].dtype;
  if (top.addr == 0) {
    top.addr = e->addr;
  } else {
    // Both the element's data and the output are checked at the output type before the copy.
    const i64 bytes = ctrl_tensor_bytes(top.dtype, shape, top.dims, 1);
    ctrl_check_input(ctx, e->addr, bytes);
    ctrl_check_output(ctx, top.addr, bytes);
    dynamic_glb_memcpy(e->addr, top.addr, get_tensor_element_num(&top), top.dtype, node);
  }
  dynamic_context_global_set_output_info(ctx, &top);
}

// Produces the array's current size as a scalar int32 shape tensor whose value is held on the ARM
// side.
void dynamic_glb_ta_size_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  (void)node;
  read_empty_record(ctx);
  dynamic_tensor_info_t bottom, top;
  dynamic_context_unpack_tensorarray_tensor(ctx, &bottom, 0);
  dynamic_context_unpack_shape_tensor(ctx, &top, 1);
  const i32 size = (i32)bottom.tensor_array_info->size;
  top.dims = 0;
  top.dtype = DSIZE_INT32;
  // Dims 0 means one 4-byte element; the size is copied into the new block, so the local
  // variable's lifetime does not matter.
  top.host_data = assign_host_mem(&size, nullptr, 0, nullptr);
  dynamic_context_global_set_output_info(ctx, &top);
}

// Scatters the rows of the value along its first axis into the listed indices. Row k goes to the
// head plus k rows, and then the whole value is copied in one command, because the rows lie
// contiguously in that same order.
void dynamic_glb_ta_scatter_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  ta_write_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom[3];
  i32 coeff_shape[DYNAMIC_MAX_DIMS];
  dynamic_context_unpack_tensorarray_tensor(ctx, &bottom[0], 0);
  dynamic_context_unpack_shape_tensor(ctx, &bottom[1], 0);
  unpack_value(ctx, &rec, &bottom[2], coeff_shape);
  // The index tensor must be a vector with one index per row of the value.
  ASSERT_FS(bottom[1].dims == 1);
  const i32 lengths = bottom[1].shape[0];
  ASSERT_FS(bottom[2].dims >= 1);
  ASSERT_FS(lengths == bottom[2].shape[0]);
  // Elements per row, the product of the value's dims after the first: a 3x2x2 value gives 4, so
  // row 1 starts 16 bytes past the head.
  const u64 size = product(bottom[2].shape + 1, bottom[2].dims - 1);
  tensor_array_info_t *ta = bottom[0].tensor_array_info;
  for (i32 k = 0; k < lengths; k++) {
    const i64 index = shape_tensor_value(&bottom[1], (u32)k);
    // Each index may grow a dynamic array before it is checked against the size.
    tensor_array_grow(ta, (i32)index);
    ASSERT_FS(index >= 0);
    ASSERT_FS(index < bottom[0].tensor_array_info->size);
    // No index may name an element already written, including one written earlier in this same
    // scatter.
    ASSERT_FS(bottom[0].tensor_array_info->tensors[index].written == 0);
    tensor_array_elem_t *e = &ta->tensors[index];
    // Placement depends on the position k in the index list, not on the index value.
    e->addr = ta->head_addr + (u64)k * 4 * size;
    // Each row's end must lie inside the array's buffer.
    ASSERT_FS(bottom[0].tensor_array_info->tensors[index].addr + size * sizeof(float) <=
              bottom[0].addr + bottom[0].tensor_array_info->global_buffer_size);
    e->written = 1;
    e->dims = bottom[2].dims - 1;
    memset(e->shape, 0, sizeof(e->shape));
    for (u32 i = 1; i < bottom[2].dims; i++) e->shape[i - 1] = bottom[2].shape[i];
  }
  const u64 count = get_tensor_element_num(&bottom[2]);
  // The value is checked at the array's type, the type the copy below uses.
  check_elements_at(ctx, ta->head_addr, check_value(ctx, &rec, &bottom[2], bottom[0].dtype));
  dynamic_glb_memcpy(bottom[2].addr, ta->head_addr, count, bottom[0].dtype, node);
  // The head moves past all rows at once, 4 bytes per element.
  ta->head_addr += 4 * count;
  if (rec.sync) tensor_array_sync(ctx, &bottom[0], node);
}

// Splits the value along its first axis into n consecutive pieces, piece k becoming element k. A
// 5x3 value with lengths {2,3} gives element 0 as 2x3 at the head and element 1 as 3x3 at head +
// 24; the head then advances by 60 bytes.
void dynamic_glb_ta_split_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  ta_write_param_t rec;
  dynamic_context_read_record(ctx, &rec, sizeof(rec));
  dynamic_tensor_info_t bottom[3];
  i32 coeff_shape[DYNAMIC_MAX_DIMS];
  dynamic_context_unpack_tensorarray_tensor(ctx, &bottom[0], 0);
  unpack_value(ctx, &rec, &bottom[1], coeff_shape);
  dynamic_context_unpack_shape_tensor(ctx, &bottom[2], 0);
  // The lengths tensor must be a vector; its length is the number of pieces.
  ASSERT_FS(bottom[2].dims == 1);
  const i32 n = bottom[2].shape[0];
  ASSERT_FS(bottom[1].dims >= 1);
  i64 total_lengths = 0;
  for (i32 k = 0; k < n; k++) {
    const i32 len = shape_tensor_value(&bottom[2], (u32)k);
    ASSERT_FS(len >= 0);
    total_lengths += len;
  }
  // The lengths must add up exactly to the value's first dimension, so the pieces cover all rows.
  ASSERT_FS(total_lengths == bottom[1].shape[0]);
  // Elements per row of the value; each piece spans len times this many.
  const u64 row = product(bottom[1].shape + 1, bottom[1].dims - 1);
  tensor_array_info_t *ta = bottom[0].tensor_array_info;
  u64 offset = 0;
  for (i64 index = 0; index < n; index++) {
    const i32 len = shape_tensor_value(&bottom[2], (u32)index);
    // The index is the piece's own position, 0 to n - 1, and it may grow a dynamic array.
    tensor_array_grow(ta, (i32)index);
    ASSERT_FS(index < bottom[0].tensor_array_info->size);
    ASSERT_FS(bottom[0].tensor_array_info->tensors[index].written == 0);
    tensor_array_elem_t *e = &ta->tensors[index];
    e->written = 1;
    e->addr = ta->head_addr + offset;
    e->dims = bottom[1].dims;
    memset(e->shape, 0, sizeof(e->shape));
    e->shape[0] = len;
    for (u32 i = 1; i < bottom[1].dims; i++) e->shape[i] = bottom[1].shape[i];
    // The offset is in bytes, 4 per element, and it accumulates across pieces.
    offset += 4 * (u64)len * row;
    // The pieces so far, from the array's head, must fit its buffer.
    ASSERT_FS(bottom[0].tensor_array_info->head_addr + offset <=
              bottom[0].addr + bottom[0].tensor_array_info->global_buffer_size);
  }
  const u64 count = get_tensor_element_num(&bottom[1]);
  // One check and one copy cover all pieces, because they lie back to back in the value's own
  // order.
  check_elements_at(ctx, ta->head_addr, check_value(ctx, &rec, &bottom[1], bottom[0].dtype));
  dynamic_glb_memcpy(bottom[1].addr, ta->head_addr, count, bottom[0].dtype, node);
  ta->head_addr += 4 * count;
  if (rec.sync) tensor_array_sync(ctx, &bottom[0], node);
}

// Pieces of a gather or concat: addresses and 8-int shapes, on the heap.
typedef struct {
  // The device address of each piece.
  u64 *addrs;
  // DYNAMIC_MAX_DIMS ints per piece, piece k starting at k * DYNAMIC_MAX_DIMS.
  int *shapes;
  // One flag per piece, all zero, passed as they are to the concat command.
  int *flags;
} ta_pieces_t;

// Flags and shapes are zeroed, so unused trailing dims stay 0; addresses are not, and callers set
// every slot they pass on.
static void pieces_alloc(ta_pieces_t *p, u32 n) {
  p->addrs = (u64 *)host_block(8ull * n);
  p->shapes = (int *)host_block(4ull * DYNAMIC_MAX_DIMS * n);
  p->flags = (int *)host_block(4ull * n);
  memset(p->flags, 0, 4ull * n);
  memset(p->shapes, 0, 4ull * DYNAMIC_MAX_DIMS * n);
}

// Frees all three blocks; each call of pieces_alloc needs exactly one call of this.
static void pieces_free(ta_pieces_t *p) {
  free(p->addrs);
  free(p->shapes);
  free(p->flags);
}

// Gathers the listed elements into one output of n rows along a new first axis. It makes three
// passes over the indices: one to find the element shape, one to check every address before any
// command, and one to issue the commands. Unwritten elements read from one zero row placed at the
// head.
void dynamic_glb_ta_gather_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  read_empty_record(ctx);
  dynamic_tensor_info_t bottom[2], top;
  dynamic_context_unpack_tensorarray_tensor(ctx, &bottom[0], 0);
  dynamic_context_unpack_shape_tensor(ctx, &bottom[1], 0);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  ASSERT_FS(bottom[1].dims == 1);
  const i32 n = bottom[1].shape[0];
  ASSERT(n >= 0, "%d indices", (int)n);
  tensor_array_info_t *ta = bottom[0].tensor_array_info;
  // The output's first dim is n; the rest comes from the first written element among the indices.
  i32 top_shape[DYNAMIC_MAX_DIMS] = {n};
  u32 top_dims = 1;
  for (i32 k = 0; k < n; k++) {
    const i64 index = shape_tensor_value(&bottom[1], (u32)k);
    ASSERT_FS(index >= 0);
    ASSERT_FS(index < bottom[0].tensor_array_info->size);
    const tensor_array_elem_t *e = &ta->tensors[index];
    if (e->written) {
      // The element needs fewer than DYNAMIC_MAX_DIMS dims, so the added first axis still fits.
      ASSERT(e->dims < DYNAMIC_MAX_DIMS, "element of %u dims", (unsigned)e->dims);
      for (u32 i = 0; i < e->dims; i++) top_shape[i + 1] = e->shape[i];
      top_dims = e->dims + 1;
      break;
    }
  }
  // Elements per gathered row: an element of 2x3 gives w = 6 and a 3-dim output. With nothing
  // written, top_dims stays 1 and w is 1.
  const u64 w = product(top_shape + 1, top_dims - 1);
  // What the pieces and the joined output touch (4-byte elements), before
  // the first command: each written element's data, the row of zeros at the
  // head for unwritten ones, the output.
  const i64 row_bytes = ctrl_tensor_bytes(DSIZE_FP32, top_shape + 1, top_dims - 1, 1);
  int any_unwritten = 0;
  for (i32 k = 0; k < n; k++) {
    const i64 index = shape_tensor_value(&bottom[1], (u32)k);
    ASSERT_FS(index >= 0);
    ASSERT_FS(index < bottom[0].tensor_array_info->size);
    const tensor_array_elem_t *e = &ta->tensors[index];
    if (e->written)
      ctrl_check_input(ctx, e->addr, row_bytes);
    else
      any_unwritten = 1;
  }
  // With no indices or empty elements, nothing is copied, so the head and the output are not
  // checked.
  if (n > 0 && w > 0) {
    if (any_unwritten) check_elements_at(ctx, ta->head_addr, row_bytes);
    ctrl_check_output(ctx, top.addr, ctrl_tensor_bytes(DSIZE_FP32, top_shape, top_dims, 1));
  }
  ta_pieces_t p;
  pieces_alloc(&p, (u32)n);
  int zeros_filled = 0;
  for (i32 k = 0; k < n; k++) {
    const i64 index = shape_tensor_value(&bottom[1], (u32)k);
    ASSERT_FS(index >= 0);
    ASSERT_FS(index < bottom[0].tensor_array_info->size);
    tensor_array_elem_t *e = &ta->tensors[index];
    if (e->written)
      for (u32 i = 0; i + 1 < top_dims; i++) ASSERT_FS(top_shape[i + 1] == bottom[0].tensor_array_info->tensors[index].shape[i]);
    // With clear_after_read, the cleared flag stops an element from being gathered twice, even
    // within one index list.
    if (ta->clear_after_read) {
      ASSERT_FS(bottom[0].tensor_array_info->tensors[index].cleared == 0);
      e->cleared = 1;
    }
    e->read = 1;
    int *shape = p.shapes + DYNAMIC_MAX_DIMS * k;
    // Each piece is one row of the output's first axis.
    shape[0] = 1;
    for (u32 i = 1; i < top_dims; i++) shape[i] = top_shape[i];
    if (e->written) {
      p.addrs[k] = e->addr;
    } else {
      // The zero row is written once, at the current head without advancing it, and every
      // unwritten index reads that same row.
      if (!zeros_filled) {
        ASSERT_FS(bottom[0].tensor_array_info->head_addr + w * sizeof(float) <=
                  bottom[0].addr + bottom[0].tensor_array_info->global_buffer_size);
        nodechip_memset(ta->head_addr, 1, 1, 1, (int)w, (int)w, (int)w, (int)w, 0, node);
        zeros_filled = 1;
      }
      p.addrs[k] = ta->head_addr;
    }
  }
  int out_shape[DYNAMIC_MAX_DIMS];
  // Dims past the output's are given as 1 in the shape passed to the concat.
  for (u32 i = 0; i < DYNAMIC_MAX_DIMS; i++) out_shape[i] = i < top_dims ? top_shape[i] : 1;
  // With no indices or empty elements, no concat is issued; the output info is still set.
  if (n > 0 && w > 0)
    nodechip_concat_md(0, (int)top_dims, n, p.addrs, top.addr, p.shapes, out_shape, p.flags, node);
  pieces_free(&p);
  // The output shape points at the local top_shape, valid through the set_output_info call.
  top.dims = top_dims;
  top.shape = top_shape;
  top.dtype = bottom[0].dtype;
  dynamic_context_global_set_output_info(ctx, &top);
}

// Joins all of the array's elements along their first axis, unwritten ones as a single zero row.
// Written 2x4, unwritten and written 3x4 elements give a 6x4 output.
void dynamic_glb_ta_concat_layer_ctrl(dynamic_context_t *ctx, cmd_id_node_t *node) {
  read_empty_record(ctx);
  dynamic_tensor_info_t bottom, top;
  dynamic_context_unpack_tensorarray_tensor(ctx, &bottom, 0);
  dynamic_context_unpack_neuron_tensor(ctx, &top, 1);
  tensor_array_info_t *ta = bottom.tensor_array_info;
  const u32 n = ta->size;
  // With no written element the output stays one-dimensional, and w is 1.
  i32 top_shape[DYNAMIC_MAX_DIMS] = {0};
  u32 top_dims = 1;
  for (u32 index = 0; index < n; index++) {
    const tensor_array_elem_t *e = &ta->tensors[index];
    if (e->written) {
      // An element needs at least one dim, since it is joined along its first.
      ASSERT(e->dims >= 1 && e->dims <= DYNAMIC_MAX_DIMS, "element of %u dims", (unsigned)e->dims);
      for (u32 i = 1; i < e->dims; i++) top_shape[i] = e->shape[i];
      top_dims = e->dims;
      break;
    }
  }
  // Elements per row: elements of 2x4 give w = 4.
  const u64 w = product(top_shape + 1, top_dims - 1);
  // What the pieces and the joined output touch (4-byte elements), before
  // the first command: each written element's rows, one row of zeros at the
  // head for unwritten ones, the output of all the rows.
  {
    i32 piece[DYNAMIC_MAX_DIMS];
    memcpy(piece, top_shape, sizeof(piece));
    piece[0] = 1;
    // The bytes of one row: the size of the zero row and the unit of the output's length.
    const i64 row_bytes = ctrl_tensor_bytes(DSIZE_FP32, piece, top_dims, 1);
    i64 rows = 0;
    int any_unwritten = 0;
    for (u32 index = 0; index < n; index++) {
      const tensor_array_elem_t *e = &ta->tensors[index];
      if (e->written) {
        piece[0] = e->shape[0];
        ctrl_check_input(ctx, e->addr, ctrl_tensor_bytes(DSIZE_FP32, piece, top_dims, 1));
        // A negative first dim adds no rows to the output's checked length.
        rows += e->shape[0] > 0 ? e->shape[0] : 0;
      } else {
        any_unwritten = 1;
        rows += 1;
      }
    }
    // The checks are skipped when no rows would be copied.
    if (n > 0 && w > 0 && rows > 0) {
      if (any_unwritten) check_elements_at(ctx, ta->head_addr, row_bytes);
      ctrl_check_output(ctx, top.addr, api_mul(rows, row_bytes));
    }
  }
  ta_pieces_t p;
  pieces_alloc(&p, n);
  int zeros_filled = 0;
  i64 first = 0;
  // Second pass: records each piece's address and rows and marks the elements read.
  for (u32 index = 0; index < n; index++) {
    tensor_array_elem_t *e = &ta->tensors[index];
    int *shape = p.shapes + DYNAMIC_MAX_DIMS * index;
    for (u32 i = 1; i < top_dims; i++) shape[i] = top_shape[i];
    if (e->written) {
      // Only the trailing dims must match; the first dim may differ between pieces.
      for (u32 i = 1; i < top_dims; i++) ASSERT_FS(top_shape[i] == bottom.tensor_array_info->tensors[index].shape[i]);
      if (ta->clear_after_read) {
        ASSERT_FS(bottom.tensor_array_info->tensors[index].cleared == 0);
        e->cleared = 1;
      }
      e->read = 1;
      shape[0] = e->shape[0];
      p.addrs[index] = e->addr;
    } else {
      // As in gather, one zero row at the current head serves every unwritten element.
      if (!zeros_filled) {
        ASSERT_FS(bottom.tensor_array_info->head_addr + w * sizeof(float) <=
                  bottom.addr + bottom.tensor_array_info->global_buffer_size);
        nodechip_memset(ta->head_addr, 1, 1, 1, (int)w, (int)w, (int)w, (int)w, 0, node);
        zeros_filled = 1;
      }
      shape[0] = 1;
      p.addrs[index] = ta->head_addr;
    }
    // The running row total becomes the output's first dim.
    first += shape[0];
  }
  top_shape[0] = (i32)first;
  int out_shape[DYNAMIC_MAX_DIMS];
  for (u32 i = 0; i < DYNAMIC_MAX_DIMS; i++) out_shape[i] = i < top_dims ? top_shape[i] : 1;
  // No concat is issued when the pieces hold no data.
  if (n > 0 && w > 0 && first > 0)
    nodechip_concat_md(0, (int)top_dims, (int)n, p.addrs, top.addr, p.shapes, out_shape, p.flags, node);
  pieces_free(&p);
  top.dims = top_dims;
  top.shape = top_shape;
  top.dtype = bottom.dtype;
  dynamic_context_global_set_output_info(ctx, &top);
}

// Enters these handlers in the table by layer type; entries for other types are left as they were.
void dynamic_tensor_array_map_fill(dynamic_global_ctrl_t *map) {
  map[DYNAMIC_LAYER_OUTPUT] = dynamic_glb_output_layer_ctrl;
  map[DYNAMIC_LAYER_HOST2DEVICE] = dynamic_glb_host2device_layer_ctrl;
  map[DYNAMIC_LAYER_DEVICE2HOST] = dynamic_glb_device2host_layer_ctrl;
  map[DYNAMIC_LAYER_TENSORARRAY] = dynamic_glb_tensorarray_layer_ctrl;
  map[DYNAMIC_LAYER_TA_WRITE] = dynamic_glb_ta_write_layer_ctrl;
  map[DYNAMIC_LAYER_TA_READ] = dynamic_glb_ta_read_layer_ctrl;
  map[DYNAMIC_LAYER_TA_SIZE] = dynamic_glb_ta_size_layer_ctrl;
  map[DYNAMIC_LAYER_TA_SCATTER] = dynamic_glb_ta_scatter_layer_ctrl;
  map[DYNAMIC_LAYER_TA_GATHER] = dynamic_glb_ta_gather_layer_ctrl;
  map[DYNAMIC_LAYER_TA_SPLIT] = dynamic_glb_ta_split_layer_ctrl;
  map[DYNAMIC_LAYER_TA_CONCAT] = dynamic_glb_ta_concat_layer_ctrl;
}
