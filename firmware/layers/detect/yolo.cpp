// YOLO region activation: sigmoid, raw copies and softmax over the classes.
#include "layers/detect/yolo.h"

#include "layers/data/copy.h"
#include "layers/eltwise/softmax.h"
#include "layers/eltwise/unary.h"
#include "runtime/assert.h"

// Builds the output group by group, where a group is t = coords + classes + 1 channels; later
// passes overwrite the sigmoid output of earlier ones, so the order of the three passes decides
// the result.
void nodechip_yolo(u64 input, u64 output, int n, int input_c, int input_h, int input_w, int num, int classes,
                   int coords, int background, int softmax, cmd_id_node_t *node) {
  ASSERT_FS(n >= 0 && input_c > 0 && input_h > 0 && input_w > 0 && num >= 0 && classes >= 0 && coords >= 2,
            FW_RANGES_INFO({"input_n", n, 0, FW_ANY_HIGH}, {"input_c", input_c, 1, FW_ANY_HIGH},
                           {"input_h", input_h, 1, FW_ANY_HIGH}, {"input_w", input_w, 1, FW_ANY_HIGH},
                           {"num", num, 0, FW_ANY_HIGH}, {"classes", classes, 0, FW_ANY_HIGH},
                           {"coords", coords, 2, FW_ANY_HIGH}));
  // Keeps the int products used below, such as G x t x S and the channel offsets, within 32 bits.
  ASSERT_FS((i64)input_c * input_h * input_w <= 0x7fffffff && (i64)coords + classes + 1 <= 0x7fffffff &&
            (i64)num * ((i64)coords + classes + 1) <= 0x7fffffff,
            "input_c x input_h x input_w = %lld and num x (coords + classes + 1) = %lld, must be at most 2^31 - 1",
            (long long)input_c * input_h * input_w, (long long)num * ((i64)coords + classes + 1));
  // Ensures G >= num, so every softmaxed group lies inside the tensor.
  ASSERT_FS(input_c >= num*(coords + classes + 1), "input_c = %d, must be at least num x (coords + classes + 1) = %lld",
            input_c, (long long)num * ((i64)coords + classes + 1));
  // An empty batch issues no command.
  if (n == 0) return;
  const int t = coords + classes + 1;
  // Example: coords 4, classes 80 and input_c 255 give t 85 and G 3.
  const int G = input_c / t;
  const int S = input_h * input_w;
  const int bg = background ? 1 : 0;
  // Each image at its own stride of input_c x S values.
  const u64 image = 4u * (u64)input_c * (u64)S;
  // Sigmoid over the G x t channels of each image; any channels past G x t are not written.
  for (int b = 0; b < n; b++)
    if (G > 0) nodechip_sigmoid_forward_parallel(input + b * image, output + b * image, 1, G * t * S, node);
  // Channels 2 .. 2 + R - 1 of each group are copied raw over the sigmoid; with coords 4 and
  // softmax on, R is 2. Without softmax, the background channel at index coords adds one.
  const int R = coords - 2 + (softmax ? 0 : bg);
  if (R > 0 && G > 0)
    for (int b = 0; b < n; b++)
      nodechip_global_memcpy_ex(input + b * image + 8u * (u64)S, output + b * image + 8u * (u64)S, G, t * S, t * S,
                                0, 0, R * S, node);
  // Groups past num are copied raw for every image, replacing their sigmoid.
  if (G > num)
    nodechip_global_memcpy_ex(input + 4u * (u64)num * (u64)t * (u64)S, output + 4u * (u64)num * (u64)t * (u64)S, n,
                              input_c * S, input_c * S, 0, 0, (G - num) * t * S, node);
  // Softmax reads the input, at channel stride input_c per image; with background it starts one
  // channel earlier, at channel coords.
  if (softmax && classes + bg > 0)
    for (int g = 0; g < num; g++)
      nodechip_softmax_from_global(input, output, n, classes + bg, S, 1, 0, input_c, g * t + coords + 1 - bg,
                                   SOFTMAX_PREC_FP32, 1.0f, 0, node);
}
