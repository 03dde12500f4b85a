// Arrays named by the control core's address in its window on device memory.
#include "runtime/api/record_arrays.h"

#include <string.h>

#include "layers/data/select.h"
#include "runtime/assert.h"
#include "runtime/hw.h"
#include "runtime/regs.h"

void api_core_array(u32 addr, int count, int *out) {
  ASSERT_FIELD(count >= 0 && count <= CORE_ARRAY_MAX, "count", count, "0..%d", CORE_ARRAY_MAX);
  const u64 bytes = 4u * (u64)count;
  // Inside the window: the core sees nothing else of device memory, and its
  // own memories below the window are not the host's to name.
  ASSERT(addr >= DDR_ARM_BASE && (u64)addr + bytes <= 0x100000000ull,
         "addr = 0x%08x with %d values, must lie in the core's window on device memory, 0x%08x to 0x100000000",
         (unsigned)addr, count, (unsigned)DDR_ARM_BASE);
  if (count == 0) return;
  memcpy(out, hw_ptr(addr, (u32)bytes), (size_t)bytes);
}

void *core_window_named(const char *field, u64 global, u64 bytes, u32 align) {
  ASSERT_AS("core_window_ptr", align != 0 && global % align == 0, "%s = 0x%llx, must be a multiple of %u", field,
            (unsigned long long)global, (unsigned)align);
  return arm_window_named(field, global, bytes);
}

void *core_window_ptr(u64 global, u64 bytes, u32 align) { return core_window_named("global", global, bytes, align); }

const u8 *api_table_in_window(u64 global, u64 bytes) {
  return bytes > 0 && arm_window_holds(global, bytes) ? (const u8 *)arm_window_ptr(global, bytes) : nullptr;
}
