// The CDMA sort command.
#include "cmd/cdma_sort.h"

#include "cmd/cmd_framework.h"
#include "runtime/services.h"
#include "runtime/hw.h"
#include "runtime/profile.h"

// Address high words carry the engine's fixed bits 0x3f0 above the address bits.
#define CDMA_ADDR_HI_BITS 0x3f0u

static u32 addr_lo(u64 addr) { return (u32)addr; }
static u32 addr_hi(u64 addr) { return (u32)(addr >> 32) | CDMA_ADDR_HI_BITS; }

void poll_cdma_pkt_done(void) {
  u32 status;
  while (((status = hw_read32(CDMA_REG_STATUS)) & CDMA_STATUS_DONE) == 0) hw_idle();
  hw_write32(CDMA_REG_STATUS, status);  // writing the done bit back clears it
  hw_write32(REG_CDMA_LOCK, 0);
}

#define CDMA_SORT_FN "cdma_sort_move_cmd"
void cdma_sort_checks(u64 src_key, u64 dst_key, u32 len, u32 order, u8 index_enable, u8 auto_index, u64 src_index,
                      u64 dst_index, u32 out_len) {
  ASSERT_FIELD_AS(CDMA_SORT_FN, order == SORT_ORDER_ASCEND || order == SORT_ORDER_DESCEND, "order", order,
                  "%d (ascending) or %d (descending)", SORT_ORDER_ASCEND, SORT_ORDER_DESCEND);
  ASSERT_AS(CDMA_SORT_FN, index_enable <= 1 && auto_index <= 1,
            FW_RANGES_INFO({"index_enable", index_enable, 0, 1}, {"auto_index", auto_index, 0, 1}));
  // The byte counts are 32-bit fields.
  ASSERT_AS(CDMA_SORT_FN, len <= 0x3fffffffu && out_len <= 0x3fffffffu,
            FW_RANGES_INFO({"len", len, 0, 0x3fffffff}, {"out_len", out_len, 0, 0x3fffffff}));
  // The engine returns at most one result per key.
  ASSERT_FIELD_AS(CDMA_SORT_FN, out_len <= len, "out_len", out_len, "at most len = %u", (unsigned)len);

  // Address bits 32-35 lie below the high words' fixed bits 0x3f0: an address
  // from 2^36 on would be cut (2^40 + X would name X). Unused index addresses
  // are not read by the engine.
  const u64 used_index = (index_enable ? dst_index : 0) | (index_enable && !auto_index ? src_index : 0);
  ASSERT_AS(CDMA_SORT_FN, ((src_key | dst_key | used_index) >> 36) == 0,
            "src_key 0x%llx, dst_key 0x%llx, src_index 0x%llx, dst_index 0x%llx: each must be below 2^36",
            (unsigned long long)src_key, (unsigned long long)dst_key, (unsigned long long)src_index,
            (unsigned long long)dst_index);
}

void cdma_sort_move_cmd(u64 src_key, u64 dst_key, u32 len, u32 order, u8 index_enable, u8 auto_index,
                        u64 src_index, u64 dst_index, u32 out_len) {
  // Checked before the issue takes the host-shared semaphore: a one-bit field
  // refused half-way through the descriptor would leave it held for good.
  cdma_sort_checks(src_key, dst_key, len, order, index_enable, auto_index, src_index, dst_index, out_len);

  const u32 ie = index_enable;
  const cmd_pack_t packs[] = {
      {CDMA_FIELD_START, 0},
      {CDMA_FIELD_FIXED3, 0},
      {CDMA_FIELD_FIXED1, 0},
      {CDMA_FIELD_FUNC_BIT3, 1},
      {CDMA_FIELD_FIXED73, 0},
      {CDMA_FIELD_SRC_KEY_LO, addr_lo(src_key)},
      {CDMA_FIELD_SRC_KEY_HI, addr_hi(src_key)},
      {CDMA_FIELD_DST_KEY_LO, addr_lo(dst_key)},
      {CDMA_FIELD_DST_KEY_HI, addr_hi(dst_key)},
      {CDMA_FIELD_KEY_BYTES, len * 4},
      {CDMA_FIELD_FIXED992, 1},
      {CDMA_FIELD_FIXED1024, 0},
      {CDMA_FIELD_FUNC_BIT5, 1},
      {CDMA_FIELD_FUNC_BIT6, 0},
      {CDMA_FIELD_SORT_ORDER, order},
      {CDMA_FIELD_INDEX_ENABLE, ie},
      {CDMA_FIELD_AUTO_INDEX, auto_index},
      {CDMA_FIELD_SRC_INDEX_LO, ie ? addr_lo(src_index) : 0},
      {CDMA_FIELD_SRC_INDEX_HI, ie ? addr_hi(src_index) : 0},
      {CDMA_FIELD_DST_INDEX_LO, ie ? addr_lo(dst_index) : 0},
      {CDMA_FIELD_DST_INDEX_HI, ie ? addr_hi(dst_index) : 0},
      {CDMA_FIELD_OUT_BYTES, out_len * 4},
      {CDMA_FIELD_FUNC_BIT0, 1},
      {CDMA_FIELD_START, 1},
  };
  static_assert(sizeof(packs) / sizeof(packs[0]) == 24, "the sort descriptor is 24 packs");
  // The buffer wait takes the semaphore; poll_cdma_pkt_done gives it back.
  gen(cdma_gen_cmd(), packs, 24, NULL);
  // CDMA commands have no node: the profiler makes no record for them.
  profile_time_begin_set_node(NULL, ENGINE_CDMA);
  poll_cdma_pkt_done();
}
