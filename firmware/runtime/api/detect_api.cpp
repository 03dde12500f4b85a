// Handlers of the detection family: ROI pooling (47), NMS (131),
// position-sensitive ROI pooling (155), SSD detection output (176), YOLOv3
// detection output (178), soft-NMS (511) and YOLO region (800).
#include <stdio.h>

#include "layers/detect/ssd_detect_out.h"
#include "layers/detect/nms.h"
#include "layers/detect/psroipooling.h"
#include "layers/detect/roi_pooling.h"
#include "layers/detect/yolo.h"
#include "layers/detect/yolov3_detect_out.h"
#include "runtime/api/dispatch.h"
#include "runtime/services.h"

// The engine places its DTCM arrays from the scratch cursor, which starts and
// ends every call at the window's start.
u32 zv_api_cv_nms(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_cv_nms_t, rec, param, size);
  // Both extents are checked only for a positive count; with 0 proposals neither address is
  // checked and the layer is handed a count of 0. The input holds proposal_size face_rect_t
  // records, while the output is measured as a single nms_proposal_t whatever the count.
  if (rec.proposal_size > 0) {
    API_GLOBAL(rec.input_addr, api_dense(sizeof(face_rect_t), rec.proposal_size));
    API_GLOBAL(rec.output_addr, api_dense(1, sizeof(nms_proposal_t)));
  }
  // The demo flag is a global that outlives the call, so it is cleared before each run rather than
  // keeping a value left by an earlier caller.
  nms_vec_face_demo_mode = 0;
  cv_cur_dtcm_addr = DTCM_SCRATCH_START;
  // The lambda captures rec by reference, so the layer reads the same fields that were checked
  // above.
  const u32 r = api_issue([&](cmd_id_node_t *node) {
    nodechip_cv_nms_vec(rec.input_addr, DTCM_SCRATCH_START, DTCM_SCRATCH_START, rec.proposal_size,
                        rec.nms_threshold, rec.output_addr, node);
  });
  cv_cur_dtcm_addr = DTCM_SCRATCH_START;
  return r;
}

u32 zv_api_cv_soft_nms(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_cv_soft_nms_t, rec, param, size);
  // With no proposals nothing is checked, as for NMS; the count is then passed through as 0.
  if (rec.proposal_size > 0) {
    const i64 n = rec.proposal_size;
    API_GLOBAL(rec.input_addr, api_dense(sizeof(face_rect_t), n));
    // Overlap and weighting are n by n matrices of 4-byte items, so 100 proposals give 100*100*4 =
    // 40000 bytes each.
    API_GLOBAL(rec.overlap_addr, api_dense(4, n, n));
    API_GLOBAL(rec.weighting_addr, api_dense(4, n, n));
    // The two matrices must not share a byte.
    API_APART(rec.overlap_addr, api_dense(4, n, n), rec.weighting_addr, api_dense(4, n, n));
  }
  nms_vec_face_demo_mode = 0;
  cv_cur_dtcm_addr = DTCM_SCRATCH_START;
  const u32 r = api_issue([&](cmd_id_node_t *node) {
    nodechip_cv_soft_nms_vec(rec.input_addr, rec.proposal_size, rec.weighting_method, rec.sigma, rec.overlap_addr,
                             rec.weighting_addr, node);
  });
  cv_cur_dtcm_addr = DTCM_SCRATCH_START;
  return r;
}

u32 zv_api_roi_pooling_forward(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_roi_pooling_forward_t, rec, param, size);
  // Every shape field must be positive, but num_rois may be 0. Then the output and ROI extents are
  // empty, and api_apart reports empty extents as apart, so the check at the end passes.
  API_POSITIVE(rec.input_n);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  API_POSITIVE(rec.pooled_h);
  API_POSITIVE(rec.pooled_w);
  ASSERT_FIELD(rec.num_rois >= 0, "num_rois", rec.num_rois, "at least 0");
  API_GLOBAL(rec.input_addr, api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w));
  // For example, 10 ROIs of 256 channels pooled to 7x7 give 10*256*7*7*4 = 501760 bytes.
  const api_extent_t output = api_dense(4, rec.num_rois, rec.input_c, rec.pooled_h, rec.pooled_w);
  API_GLOBAL(rec.output_addr, output);
  // Each ROI takes five 4-byte values. The staging copy has the same size and must stay clear of
  // the output.
  API_GLOBAL(rec.rois_addr, api_dense(4, rec.num_rois, 5));
  API_GLOBAL(rec.rois_staging_addr, api_dense(4, rec.num_rois, 5));
  API_APART(rec.rois_staging_addr, api_dense(4, rec.num_rois, 5), rec.output_addr, output);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_roi_pooling_forward(rec.input_addr, rec.output_addr, rec.rois_addr, rec.rois_staging_addr, rec.input_n,
                                 rec.input_c, rec.input_h, rec.input_w, rec.pooled_h, rec.pooled_w, rec.num_rois,
                                 rec.spatial_scale, node);
  });
}

// Sign flags both 0 or 1 select the 8-bit layer (4N map and output), any
// other value the float layer.
u32 zv_api_psroipooling_forward(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_psroipooling_forward_t, rec, param, size);
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  API_POSITIVE(rec.output_dim);
  API_POSITIVE(rec.group_size);
  ASSERT_FIELD(rec.roi_num >= 0, "roi_num", rec.roi_num, "at least 0");
  const int fix8b = rec.input_sign < 2 && rec.output_sign < 2;
  // The input is measured as one c x h x w block of 4-byte items.
  API_GLOBAL(rec.input_addr, api_dense(4, rec.input_c, rec.input_h, rec.input_w));
  // 8-bit results are stored 4N, one byte an item; float ones a word an item.
  const i64 plane = api_mul(api_mul(rec.output_dim, rec.group_size), rec.group_size);
  // With 5 ROIs and 1029 items, 4N rounds 5 up to 8 for 8*1029 = 8232 bytes, while the float
  // layout takes 5*1029*4 = 20580 bytes.
  const api_extent_t output =
      fix8b ? api_tensor(1, FW_STORE_MODE_4N, rec.roi_num, plane) : api_dense(4, rec.roi_num, plane);
  API_GLOBAL(rec.output_addr, output);
  API_GLOBAL(rec.roi_addr, api_dense(4, rec.roi_num, 5));
  API_GLOBAL(rec.roi_buffer_addr, api_dense(4, rec.roi_num, 5));
  API_APART(rec.roi_buffer_addr, api_dense(4, rec.roi_num, 5), rec.output_addr, output);
  return api_issue([&](cmd_id_node_t *node) {
    // Only the 8-bit layer receives the two sign flags.
    if (fix8b)
      nodechip_psroipooling_fix8b_forward_with_datasplit(rec.input_addr, rec.output_addr, rec.roi_addr,
                                                         rec.roi_buffer_addr, rec.input_n, rec.input_c, rec.input_h,
                                                         rec.input_w, rec.output_dim, rec.group_size, rec.roi_num,
                                                         rec.spatial_scale, rec.input_sign, rec.output_sign, node);
    else
      nodechip_psroipooling_forward_with_datasplit(rec.input_addr, rec.output_addr, rec.roi_addr, rec.roi_buffer_addr,
                                                   rec.input_n, rec.input_c, rec.input_h, rec.input_w, rec.output_dim,
                                                   rec.group_size, rec.roi_num, rec.spatial_scale, node);
  });
}

u32 zv_api_yolo(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_yolo_t, rec, param, size);
  API_COUNT(rec.input_n);
  // Every count must fit in an int so that the (int) casts below keep its value.
  ASSERT(rec.input_n <= 0x7fffffffu && rec.input_c <= 0x7fffffffu && rec.input_h <= 0x7fffffffu &&
         rec.input_w <= 0x7fffffffu && rec.num <= 0x7fffffffu && rec.classes <= 0x7fffffffu &&
         rec.coords <= 0x7fffffffu,
         FW_RANGES_INFO({"input_n", rec.input_n, 0, 0x7fffffff}, {"input_c", rec.input_c, 0, 0x7fffffff},
                        {"input_h", rec.input_h, 0, 0x7fffffff}, {"input_w", rec.input_w, 0, 0x7fffffff},
                        {"num", rec.num, 0, 0x7fffffff}, {"classes", rec.classes, 0, 0x7fffffff},
                        {"coords", rec.coords, 0, 0x7fffffff}));
  API_POSITIVE(rec.input_c);
  API_POSITIVE(rec.input_h);
  API_POSITIVE(rec.input_w);
  // Input and output share one extent: n*c*h*w items of 4 bytes.
  const api_extent_t t = api_dense(4, rec.input_n, rec.input_c, rec.input_h, rec.input_w);
  API_GLOBAL(rec.input_addr, t);
  API_GLOBAL(rec.output_addr, t);
  return api_issue([&](cmd_id_node_t *node) {
    nodechip_yolo(rec.input_addr, rec.output_addr, (int)rec.input_n, (int)rec.input_c, (int)rec.input_h,
                  (int)rec.input_w, (int)rec.num, (int)rec.classes, (int)rec.coords, (int)rec.background,
                  (int)rec.use_softmax, node);
  });
}

// Times the layer alone (the timer restarts first) and prints the time, the
// cycles and the number of records written.
u32 zv_api_ssd_detect_out(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_ssd_detect_out_t, rec, param, size);
  // Location items take 16 bytes each, one per image, prior and location class. Confidences take 4
  // bytes per image, prior and class.
  API_GLOBAL(rec.loc_addr, api_dense(16, rec.num, rec.num_priors, rec.num_loc_classes));
  API_GLOBAL(rec.conf_addr, api_dense(4, rec.num, rec.num_priors, rec.num_classes));
  API_GLOBAL(rec.prior_addr, api_dense(16, 2, rec.num_priors));
  // The output is measured as the most records the layer may write per image, times the image
  // count.
  API_GLOBAL(rec.output_addr,
             api_dense(sizeof(detect_output_box_t), rec.num,
                       ssd_detect_out_max_records(rec.num_priors, rec.keep_top_k)));
  // The layer runs directly on a fresh command node, not through api_issue. poll_all_engine_done
  // waits for the engines, so the time and count read afterwards cover the finished work.
  cmd_id_node_t node = {};
  resync_cmd_id(&node);
  firmware_timer_init();
  const u64 t0 = firmware_timer_get_time_us(), c0 = firmware_timer_get_cycle();
  int count = 0;
  nodechip_ssd_detect_out(rec.loc_addr, rec.conf_addr, rec.prior_addr, rec.output_addr, rec.num, rec.num_priors,
                          rec.num_classes, rec.num_loc_classes, rec.share_location, rec.background_label_id,
                          rec.top_k, rec.code_type, rec.keep_top_k, rec.variance_encoded_in_target,
                          rec.nms_threshold, rec.confidence_threshold, rec.eta, &count, &node);
  poll_all_engine_done(&node);
  const u64 t1 = firmware_timer_get_time_us(), c1 = firmware_timer_get_cycle();
  printf("\n%s time: %lld\n", "zv_api_ssd_detect_out", (long long)(t1 - t0));
  printf("%s cycle: %lld\n", "zv_api_ssd_detect_out", (long long)(c1 - c0));
  printf("TPU Detected output box num: %d\n:", count);
  // Always 0: the detected count is only printed.
  return 0;
}

// The heads' shapes and the anchor tables are copied out of the packed record
// so that the layer reads aligned values; a head count above 3 is refused
// before anything is copied.
u32 zv_api_yolov3_detect_out(u8 *param, u32 size) {
  API_TAKE_RECORD(zv_api_yolov3_detect_out_t, rec, param, size);
  ASSERT_FIELD(rec.input_num >= 0 && rec.input_num <= YOLOV3_MAX_HEADS, "input_num", rec.input_num, "0..%d",
               YOLOV3_MAX_HEADS);
  // Zeroed, so the pairs past input_num that the memcpy below leaves untouched hold 0 instead of
  // stack contents.
  int head_shape[2 * YOLOV3_MAX_HEADS] = {0};
  u64 inputs[YOLOV3_MAX_HEADS];
  float biases[2 * YOLOV3_MAX_ANCHORS], strides[YOLOV3_MAX_HEADS], mask[YOLOV3_MAX_ANCHORS];
  // Each head's shape takes 8 bytes, two ints. With 3 heads, 24 bytes are copied.
  memcpy(head_shape, rec.head_shape, 8u * (u32)rec.input_num);
  // These tables are copied whole whatever input_num is.
  memcpy(inputs, rec.input_addr, sizeof inputs);
  memcpy(biases, rec.biases, sizeof biases);
  memcpy(strides, rec.strides, sizeof strides);
  memcpy(mask, rec.mask, sizeof mask);
  // Each head holds num x num_boxes*(num_classes+5) x h x w items of 4 bytes. For example, 1
  // image, 3 boxes and 80 classes on a 13x13 head give 255*169*4 = 172380 bytes. The i64 cast
  // keeps the +5 from being done in int.
  for (int k = 0; k < rec.input_num; k++)
    API_GLOBAL(inputs[k], api_dense(4, rec.num, api_mul(rec.num_boxes, (i64)rec.num_classes + 5), head_shape[2 * k],
                                    head_shape[2 * k + 1]));
  API_GLOBAL(rec.output_addr,
             api_dense(sizeof(detect_output_box_t), rec.num,
                       yolov3_detect_out_max_records(rec.input_num, head_shape, rec.num_boxes, rec.keep_top_k)));
  cmd_id_node_t node = {};
  resync_cmd_id(&node);
  firmware_timer_init();
  const u64 t0 = firmware_timer_get_time_us(), c0 = firmware_timer_get_cycle();
  int count = 0;
  // The layer receives the aligned local copies, not the record's packed fields.
  nodechip_yolov3_detect_out(inputs, rec.output_addr, rec.input_num, rec.num, head_shape, rec.num_classes,
                             rec.num_boxes, rec.mask_group, rec.keep_top_k, rec.nms_threshold,
                             rec.confidence_threshold, biases, strides, mask, &count, &node);
  poll_all_engine_done(&node);
  const u64 t1 = firmware_timer_get_time_us(), c1 = firmware_timer_get_cycle();
  printf("\n%s time: %lld\n", "zv_api_yolov3_detect_out", (long long)(t1 - t0));
  printf("%s cycle: %lld\n", "zv_api_yolov3_detect_out", (long long)(c1 - c0));
  printf("TPU Detected output box num: %d\n:", count);
  // Always 0: the detected count is only printed.
  return 0;
}
