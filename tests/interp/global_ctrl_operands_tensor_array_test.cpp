// Hostile networks, the tensor-array, transfer and shape-tensor layers that
// name device memory: see global_operands_rig.h. These layers live in short
// networks (an array is made, then written and read; a shape tensor comes
// from the device first), so each case is a network of a few groups and each
// operand names the group that must refuse it. The groups before that one
// may issue their commands (shape tensors read through the bridge); the
// refused run issues no more than the network cut before that group does.
#include "global_operands_rig.h"
#include "net_writer_select.h"

namespace zv::test {
namespace {

struct Checked {
  Operand op;
  size_t group;  // the group whose layer touches it (and refuses it)
};

struct NetCase {
  const char *name;
  std::vector<Input> inputs;  // net inputs 1, 2, 3
  std::vector<uint64_t> out_bytes;
  std::function<std::vector<Group>(const Places &)> groups;
  std::vector<Checked> operands;
  std::vector<std::vector<uint8_t>> coeffs;
  // The plain expected bytes of each output, and byte ranges of output 0 that
  // hold an ARM-side pointer (not compared).
  std::vector<std::vector<uint8_t>> want;
  std::vector<std::pair<size_t, size_t>> ignore = {};
};

// ---- Running a network case (the rig's runner for the places, inputs and
// canaries; the description here) ----

class NetRunner {
 public:
  NetRunner(host::Card &card, const NetCase &c)
      : card_(card), c_(c), shadow_{c.name, c.inputs, c.out_bytes, nullptr, {}, c.coeffs}, r_(card, shadow_) {}

  Runner &rig() { return r_; }
  const LayerCase &shadow() const { return shadow_; }

  // The network's first `groups` groups (all of them: its outputs too).
  std::optional<host::Answer> send(const Places &p, size_t groups = SIZE_MAX) {
    std::vector<Group> g = c_.groups(p);
    const bool whole = groups >= g.size();
    if (!whole) g.resize(groups);
    const std::vector<uint32_t> out_ids = whole ? output_ids(shadow_) : std::vector<uint32_t>{};
    return send_description(card_, shadow_, p, description(input_ids(shadow_), out_ids, g), whole);
  }

  std::vector<uint8_t> output(const Places &p, size_t o) {
    std::vector<uint8_t> b = card_.read(p.out[o], c_.out_bytes[o]);
    if (o == 0)
      for (const auto &[at, n] : c_.ignore) std::fill(b.begin() + at, b.begin() + at + n, 0);
    return b;
  }

 private:
  host::Card &card_;
  const NetCase &c_;
  LayerCase shadow_;
  Runner r_;
};

void run_net_case(host::Card &card, const NetCase &c) {
  NetRunner n(card, c);
  // The reference run equals the plain result.
  n.rig().prepare(Places(), kEnd - kCanaryBytes);
  ASSERT_TRUE(AnswerOk(card, n.send(Places())));
  std::vector<std::vector<uint8_t>> want = c.want;
  for (size_t o = 0; o < c.out_bytes.size(); o++) {
    for (const auto &[at, k] : o == 0 ? c.ignore : std::vector<std::pair<size_t, size_t>>{})
      std::fill(want[o].begin() + at, want[o].begin() + at + k, 0);
    ASSERT_EQ(n.output(Places(), o), want[o]) << "reference run, output " << o;
  }
  for (const Checked &ch : c.operands) {
    const Operand &op = ch.op;
    SCOPED_TRACE(std::string(op.what) + " (" + kind_name(op.kind) + ", " + std::to_string(op.bytes) + " bytes, group " +
                 std::to_string(ch.group) + ")");
    // What the groups before the refusing one issue, with the description's copy.
    n.rig().prepare(Places(), kEnd - kCanaryBytes);
    const size_t start = all_commands(card);
    ASSERT_TRUE(AnswerOk(card, n.send(Places(), ch.group)));
    const size_t allowed = all_commands(card) - start;
    const Sender s{[&](const Places &p) { return n.send(p); }, [&](const Places &p, size_t o) { return n.output(p, o); }};
    run_operand_placements(card, n.shadow(), op, n.rig(), s, want, allowed);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

void run_net_on_every_card(const NetCase &c) {
  {
    SCOPED_TRACE("eager");
    auto card = eager_card();
    run_net_case(*card, c);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for_each_api_card([&](host::Card &card) { run_net_case(card, c); });
}

// ---- The networks ----

Input ints(std::vector<int32_t> v) { return Input{kInt32, {uint32_t(v.size())}, bytes_of(v)}; }

// Net input `id` read into shape tensor `id + 100` with `consumers` readers.
Group shape_from_device(uint32_t id, uint32_t consumers) {
  return global_group({id}, {key(id + 100, consumers)},
                      transfer_layer(DYNAMIC_LAYER_DEVICE2HOST, 0, refs_of({net_io_ref(id), shape_ref(id + 100)})));
}

Record array_rec(std::vector<int32_t> shape, uint32_t buffer_size) {
  tensorarray_param_t r = {};
  for (size_t i = 0; i < shape.size(); i++) r.elem_shape[i] = shape[i];
  r.elem_dims = uint32_t(shape.size());
  r.global_buffer_size = buffer_size;
  return record_of(r);
}

// The write, scatter and split record: the value a float coefficient of
// `shape`.
Record coeff_value_rec(std::vector<int32_t> shape, uint32_t sync) {
  ta_write_param_t r = {};
  r.sync = sync, r.value_is_coeff = 1, r.coeff_dims = uint32_t(shape.size()), r.coeff_dtype = kFp32;
  for (size_t i = 0; i < shape.size(); i++) r.coeff_shape[i] = shape[i];
  return record_of(r);
}

Group array_group(uint32_t size_id, const Places &p, std::vector<int32_t> elem, uint32_t buffer, uint32_t consumers) {
  return global_group({size_id}, {key(7, consumers)},
                      layer(DYNAMIC_LAYER_TENSORARRAY, kFp32, array_rec(elem, buffer),
                            refs_of({shape_ref(size_id), ta_ref(7, p.scratch_offset(0))})));
}

constexpr uint32_t kImage = 0x3000;  // the array's image area before its elements

std::vector<NetCase> net_cases() {
  std::vector<NetCase> cases;
  const Words out10 = net_io_ref(10);

  {  // an array of 2 [2, 4] elements: a coefficient written at index 1 (the
     // image synced), read back into the output; the buffer holds the image
     // area and the element
    const std::vector<float> value = ramp(8, 0.5f, -1.0f);
    cases.push_back({"array_write_read",
                     {ints({2}), ints({1})},
                     {32},
                     [=](const Places &p) {
                       const Words ta = ta_ref(7, p.scratch_offset(0));
                       return std::vector<Group>{
                           shape_from_device(1, 1), shape_from_device(2, 2), array_group(101, p, {2, 4}, kImage + 32, 2),
                           global_group({7, 102}, {},
                                        layer(DYNAMIC_LAYER_TA_WRITE, kFp32, coeff_value_rec({2, 4}, 1),
                                              refs_of({ta, shape_ref(102), p.coeff_at(0)}))),
                           global_group({7, 102}, {},
                                        layer(DYNAMIC_LAYER_TA_READ, kFp32, Record(), refs_of({ta, shape_ref(102), out10})))};
                     },
                     {{{"array buffer", Kind::Scratch, 0, kImage + 32}, 2},
                      {{"written value", Kind::Coeff, 0, 32}, 3},
                      {{"read output", Kind::Output, 0, 32}, 4}},
                     {bytes_of(value)},
                     {bytes_of(value)}});
  }
  {  // an array of 3 [4] elements: the rows of a [2, 4] coefficient scattered
     // to elements 1 and 0, elements 0 and 2 gathered (element 2 a row of
     // zeros at the head, which ends the buffer)
    const std::vector<float> value = ramp(8, 0.25f, 2.0f);
    std::vector<float> want(value.begin() + 4, value.end());
    want.resize(8, 0.0f);
    cases.push_back({"array_scatter_gather",
                     {ints({3}), ints({1, 0}), ints({0, 2})},
                     {32},
                     [=](const Places &p) {
                       const Words ta = ta_ref(7, p.scratch_offset(0));
                       return std::vector<Group>{
                           shape_from_device(1, 1), shape_from_device(2, 1), shape_from_device(3, 1),
                           array_group(101, p, {4}, kImage + 32 + 16, 2),
                           global_group({7, 102}, {},
                                        layer(DYNAMIC_LAYER_TA_SCATTER, kFp32, coeff_value_rec({2, 4}, 0),
                                              refs_of({ta, shape_ref(102), p.coeff_at(0)}))),
                           global_group({7, 103}, {},
                                        layer(DYNAMIC_LAYER_TA_GATHER, kFp32, Record(), refs_of({ta, shape_ref(103), out10})))};
                     },
                     {{{"array buffer", Kind::Scratch, 0, kImage + 48}, 3},
                      {{"scattered value", Kind::Coeff, 0, 32}, 4},
                      {{"gathered output", Kind::Output, 0, 32}, 5}},
                     {bytes_of(value)},
                     {bytes_of(want)}});
  }
  {  // a [5, 2] coefficient split into elements of 2 and 3 rows, joined again
    const std::vector<float> value = ramp(10, -0.75f, 3.0f);
    cases.push_back({"array_split_concat",
                     {ints({2}), ints({2, 3})},
                     {40},
                     [=](const Places &p) {
                       const Words ta = ta_ref(7, p.scratch_offset(0));
                       return std::vector<Group>{
                           shape_from_device(1, 1), shape_from_device(2, 1), array_group(101, p, {}, kImage + 40, 2),
                           global_group({7, 102}, {},
                                        layer(DYNAMIC_LAYER_TA_SPLIT, kFp32, coeff_value_rec({5, 2}, 0),
                                              refs_of({ta, p.coeff_at(0), shape_ref(102)}))),
                           global_group({7}, {}, layer(DYNAMIC_LAYER_TA_CONCAT, kFp32, Record(), refs_of({ta, out10})))};
                     },
                     {{{"array buffer", Kind::Scratch, 0, kImage + 40}, 2},
                      {{"split value", Kind::Coeff, 0, 40}, 3},
                      {{"joined output", Kind::Output, 0, 40}, 4}},
                     {bytes_of(value)},
                     {bytes_of(value)}});
  }
  {  // host2device of a shape tensor's six values
    const std::vector<int32_t> v = {7, -3, 12, 0, 5, 99};
    cases.push_back({"host2device_values",
                     {ints(v)},
                     {24},
                     [=](const Places &) {
                       return std::vector<Group>{
                           shape_from_device(1, 1),
                           global_group({101}, {}, transfer_layer(DYNAMIC_LAYER_HOST2DEVICE, 0, refs_of({shape_ref(101), out10})))};
                     },
                     {{{"output", Kind::Output, 0, 24}, 1}},
                     {},
                     {bytes_of(v)}});
  }
  {  // host2device of a new array's image: the header and three records
    const Places at;
    std::vector<uint32_t> header = {3, 3, 0, 0, 0, kImage + 64, 0, 0, 0, 0};
    const uint64_t head = at.scratch[0] + kImage;
    header[6] = uint32_t(head), header[7] = uint32_t(head >> 32);
    std::vector<uint8_t> image = bytes_of(header);
    image.resize(40 + 3 * 64, 0);
    cases.push_back({"host2device_image",
                     {ints({3})},
                     {232},
                     [=](const Places &p) {
                       return std::vector<Group>{
                           shape_from_device(1, 1), array_group(101, p, {4}, kImage + 64, 1),
                           global_group({7}, {},
                                        transfer_layer(DYNAMIC_LAYER_HOST2DEVICE, 1, refs_of({ta_ref(7, p.scratch_offset(0)), out10})))};
                     },
                     {{{"output", Kind::Output, 0, 232}, 2}},
                     {},
                     {image},
                     {{32, 4}}});
  }
  {  // shape_cast of six int32 values to floats in device memory
    const std::vector<int32_t> v = {7, -3, 12, 0, 5, 99};
    std::vector<float> f;
    for (int32_t x : v) f.push_back(float(x));
    shape_cast_param_t r = {};
    r.dst_type = kFp32, r.host_output = 0;
    cases.push_back({"shape_cast_to_device",
                     {ints(v)},
                     {24},
                     [=](const Places &) {
                       return std::vector<Group>{
                           shape_from_device(1, 1),
                           global_group({101}, {}, layer(DYNAMIC_LAYER_SHAPE_CAST, kFp32, record_of(r), refs_of({shape_ref(101), out10})))};
                     },
                     {{{"output", Kind::Output, 0, 24}, 1}},
                     {},
                     {bytes_of(f)}});
  }
  {  // shape_assign: [2, 8] as [4, 4] by a pattern from the device
    const Input x = floats({2, 8});
    cases.push_back({"shape_assign",
                     {x, ints({4, 4})},
                     {64},
                     [=](const Places &) {
                       return std::vector<Group>{
                           shape_from_device(2, 1),
                           global_group({1, 102}, {},
                                        layer(DYNAMIC_LAYER_SHAPE_ASSIGN, kFp32, Record(),
                                              refs_of({net_io_ref(1), shape_ref(102), out10})))};
                     },
                     {{{"output", Kind::Output, 0, 64}, 1}},
                     {},
                     {x.bytes}});
  }
  {  // the output layer: a float copy, and 8-bit [5, 3] from 4N to 1N
    const Input x = floats({2, 3, 4, 4});
    cases.push_back({"output_float",
                     {x},
                     {384},
                     [=](const Places &) {
                       return std::vector<Group>{
                           global_group({1}, {}, layer(DYNAMIC_LAYER_OUTPUT, kFp32, Record(), refs_of({net_io_ref(1), out10})))};
                     },
                     {{{"output", Kind::Output, 0, 384}, 0}},
                     {},
                     {x.bytes}});
    const Input four = packed(kInt8, {5, 3}, 24);
    std::vector<uint8_t> plain(15);
    for (size_t item = 0; item < 5; item++)
      for (size_t b = 0; b < 3; b++) plain[item * 3 + b] = four.bytes[(item / 4) * 12 + 4 * b + item % 4];
    cases.push_back({"output_fix8b_4n_to_1n",
                     {four},
                     {15},
                     [=](const Places &) {
                       return std::vector<Group>{global_group(
                           {1}, {}, layer(DYNAMIC_LAYER_OUTPUT, kInt8, Record(), refs_of({net_io_ref(1), out10}), k4N, k1N))};
                     },
                     {{{"output", Kind::Output, 0, 15}, 0}},
                     {},
                     {plain}});
  }
  return cases;
}

// An array read from an image in device memory (device2host) takes the
// element addresses the image names: an element whose data ends exactly at
// the end of device memory is read; one that straddles it, starts at it or
// lies at 2^40 + the low canary's address is refused before the read's copy.
TEST(GlobalCtrlOperandsTensorArrayImage, ElementsAnImageNamesAreCheckedBeforeTheRead) {
  const std::vector<float> value = ramp(8, 0.5f, -2.0f);
  auto image_with_element_at = [](uint64_t addr) {
    std::vector<uint8_t> image(kImage, 0);
    const uint32_t header[6] = {1, 1, 0, 0, 0, kImage};
    std::memcpy(image.data(), header, sizeof header);
    const uint32_t written = 1, dims = 2;
    const int32_t shape[2] = {2, 4};
    std::memcpy(image.data() + 40 + 4, &written, 4);
    std::memcpy(image.data() + 40 + 16, &addr, 8);
    std::memcpy(image.data() + 40 + 24, &dims, 4);
    std::memcpy(image.data() + 40 + 28, shape, sizeof shape);
    return image;
  };
  auto net = [&](uint64_t addr) {
    NetCase c{"image",
              {Input{kFp32, {kImage / 4}, image_with_element_at(addr)}, ints({0})},
              {32},
              [](const Places &) {
                return std::vector<Group>{
                    global_group({1}, {key(9, 1)},
                                 transfer_layer(DYNAMIC_LAYER_DEVICE2HOST, 1, refs_of({net_io_ref(1), ta_ref(9, 0)}))),
                    shape_from_device(2, 1),
                    global_group({9, 102}, {},
                                 layer(DYNAMIC_LAYER_TA_READ, kFp32, Record(),
                                       refs_of({ta_ref(9, 0), shape_ref(102), net_io_ref(10)})))};
              },
              {},
              {},
              {bytes_of(value)}};
    return c;
  };
  auto on_card = [&](host::Card &card) {
    const uint64_t canary_high = kEnd - kCanaryBytes;
    struct Placement {
      const char *what;
      uint64_t addr;
      bool computes;
    };
    const Placement placements[] = {{"ending at the end", kEnd - 32, true},
                                    {"straddling the end", kEnd - 16, false},
                                    {"at the end", kEnd, false},
                                    {"at 2^40 + the tensor zone's first canary", kAbove40, false}};
    for (const Placement &pl : placements) {
      SCOPED_TRACE(pl.what);
      const NetCase c = net(pl.addr);
      NetRunner n(card, c);
      // What the groups before the read issue.
      n.rig().prepare(Places(), canary_high);
      size_t start = all_commands(card);
      ASSERT_TRUE(AnswerOk(card, n.send(Places(), 2)));
      const size_t allowed = all_commands(card) - start;
      n.rig().prepare(Places(), canary_high);
      if (pl.computes) card.write(pl.addr, bytes_of(value).data(), 32);
      const std::vector<uint8_t> low = card.read(kCanaryLow, kCanaryBytes), high = card.read(canary_high, kCanaryBytes);
      const std::vector<uint8_t> out_before = card.read(kOut[0], 32);
      const size_t console = card.console().size();
      start = all_commands(card);
      const auto a = n.send(Places());
      if (pl.computes) {
        ASSERT_TRUE(AnswerOk(card, a));
        EXPECT_EQ(card.read(kOut[0], 32), bytes_of(value));
        continue;
      }
      ASSERT_TRUE(AnswerOk(card, a, 1009u));
      EXPECT_NE(card.console().find("ASSERT firmware/interp/", console), std::string::npos) << card.console().substr(console);
      EXPECT_LE(all_commands(card) - start, allowed) << "the read issued commands";
      EXPECT_EQ(card.read(kOut[0], 32), out_before);
      EXPECT_EQ(card.read(kCanaryLow, kCanaryBytes), low);
      EXPECT_EQ(card.read(canary_high, kCanaryBytes), high);
    }
  };
  {
    SCOPED_TRACE("eager");
    auto card = eager_card();
    on_card(*card);
    if (HasFatalFailure()) return;
  }
  for_each_api_card(on_card);
}

class GlobalCtrlOperandsTensorArray : public ::testing::TestWithParam<size_t> {};

TEST_P(GlobalCtrlOperandsTensorArray, EndsAtTheEndComputesPastItIsRefusedBeforeAnything) {
  run_net_on_every_card(net_cases().at(GetParam()));
}

std::string case_name(const ::testing::TestParamInfo<size_t> &info) { return net_cases().at(info.param).name; }

INSTANTIATE_TEST_SUITE_P(Layers, GlobalCtrlOperandsTensorArray, ::testing::Range<size_t>(0, net_cases().size()),
                         case_name);

}  // namespace
}  // namespace zv::test
