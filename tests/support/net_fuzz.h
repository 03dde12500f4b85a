// Seeded random local groups for API 111, written with the description
// writer: a chain of local layers, each reading the previous one's output,
// over random shapes, float or 8-bit. The same chain is run three ways (one
// slice, several batch slices, several row slices) and the runs must agree:
// how a group is sliced changes where the work is done, never the result.
// The chains carry no reference of their own; the runs check each other.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "net_writer.h"

namespace zv::test::netfuzz {

struct Shape {
  uint32_t n, c, h, w;
};

enum class Op {
  ConstBinary,
  Active,
  Prelu,
  Batchnorm,
  Scale,
  Eltwise,        // weighted sum with a loaded operand
  EltwiseBinary,  // with a loaded operand
  Pool,
  Conv,
  Upsample,
  Concat,  // along c or w, a loaded operand after the chain's slice
  StrideSlice,
  Pad,
  Tile,
  Reduce,
  Reorg,     // space to depth by 2, the chain's last layer
  Lrn,       // 8-bit: of signed or unsigned data
  Mulshift,  // 8-bit only
  Deconv,    // 3x3; drawn before a padded convolution or pooling, keeping its shape
  BroadcastBinary,  // with a constant tensor of the chain's shape but some extents 1
  ArithShift,       // 8-bit only
  BiasAdd,          // a loaded bias per channel
  Normalize,        // L2 normalisation across channels or an item, scaled
};

// A window layer's geometry: kernel, dilation, pads (top, bottom, left,
// right) and strides, along h and w.
struct Geometry {
  uint32_t kh = 0, kw = 0, dh = 1, dw = 1, pt = 0, pb = 0, pl = 0, pr = 0, sh = 1, sw = 1;
};

// One layer of a chain: its parameters, the axis it works along where it
// has one (0 n, 1 c, 2 h, 3 w) and its output. Parameters by op:
// const_binary (op, constant in quarters or 8-bit integer, constant on the
// left); active (type); prelu (shared slope in quarters; with p[1], in
// float, loaded slopes per channel from it up by quarters); scale (bias);
// eltwise (two coefficients); eltwise_binary (op); pool (0: 2x2 stride 2,
// 1: 3x3 stride 1 padding 1, 2: 3x3 stride 2 in ceil mode 1, 3: 5x5 stride
// 1 padding 2; average);
// conv 3x3 (output channels, padding,
// stride, bias: 1 an address, 2 behind the weights); upsample (factor);
// concat (channels or columns of the loaded operand, along the axis);
// stride_slice (begin, stride); pad (before, after, value in quarters,
// mode: constant, reflect, symmetric, edge); tile (multiple); reduce
// (method: 0 mean, 1 sum, 2 max, 3 min; p[1]: along h and w both); reorg
// (1: stored as its four channel groups); lrn (size, 8-bit data signed);
// mulshift (multiplier, shift, input signed, output signed); deconv 3x3
// (output channels, padding, stride, bias; 8-bit: unsigned data, weights
// and biases, no shift); broadcast_binary (op); arith_shift (shift type:
// 0 left, 1 right, 2 right rounding; count; kind: 0 the count, 1 one per
// channel, 2 one per element from a loaded operand; input signed);
// bias_add (8-bit: multiplier, right shift, input signed, bias signed);
// normalize (across the item's positions too, the scale shared, eps in
// quarters, the shared scale in quarters; 8-bit: output signed too).
//
// The options past p[] (Options) are drawn by draw(); a chain written by
// hand keeps their defaults, which give the layer p[] describes.
struct Options {
  // Convolution, deconvolution and pooling: the window (kh 0: the one p[]
  // gives); convolution and deconvolution: groups (a divisor of both channel
  // counts; all of them: depthwise).
  Geometry geo;
  uint32_t groups = 1;
  // The record's ReLU flag (convolution, deconvolution, pooling, the
  // element-wise and binary layers, batch normalisation, scale, upsample),
  // and its cap (0: none; convolution, the constant binary layer, the float
  // binary layer and PReLU).
  bool relu = false;
  int32_t cap = 0;
  // Pooling: ceil mode (0 floor, 1 ceil, 2 ceil where the last window starts
  // inside), the average's border rescale (0 the rows the ceil mode adds, 1
  // every clipped window, 2 none), the window the whole input.
  uint32_t ceil_mode = 0, border = 0;
  bool global = false;
  // Convolution: a buffer word (the ReLU byte's high nibble), 8-bit: the
  // result requantized by (multiplier, shift) through it (multiplier 0:
  // not); 8-bit convolution, deconvolution and pooling: right shift and
  // the signs of input, weights, bias (pooling: input, output).
  bool buffer = false;
  int32_t requant[2] = {0, 0};
  int32_t fix[4] = {-1, 0, 0, 0};  // fix[0] -1: the defaults of the layer p[] describes
  // Deconvolution: output padding rows and columns.
  uint32_t out_pad_h = 0, out_pad_w = 0;
  // Eltwise: the operation (0 product, 1 weighted sum, 2 maximum; -1: the
  // sum p[] weighs), each input's source (0 the chain's slice, t > 0 the
  // t-th loaded operand: a tensor named twice takes one source) and, for a
  // sum, each input's coefficient (float: halves; 8-bit: multipliers).
  // Eltwise binary, and concat along w: `same` the chain's slice as both
  // inputs.
  int32_t code = -1;
  std::vector<uint8_t> terms;
  std::vector<int32_t> coeffs;
  std::vector<uint8_t> term_sign, term_shift;  // 8-bit: each input's sign and right shift
  bool same = false;
  // 8-bit binary layers: the scales and right shifts of A and B.
  int32_t scale[2] = {1, 1}, shift[2] = {0, 0};
  // Broadcast binary: the extents of its constant operand B that are 1
  // (bits: 1 n, 2 c, 4 h, 8 w), the others the chain's.
  uint8_t broadcast = 0;
};
struct Layer {
  Op op;
  uint32_t axis = 0;
  int32_t p[4] = {0, 0, 0, 0};
  bool second_out = false;  // a convolution whose reader takes its second output id
  bool side_store = false;  // the output is also stored, beside the next layer's read of it
  Options o;
  Shape in, out;
};

// A global group after the local group: one layer over the previous
// tensor whole. The first is element-wise and monotone (8-bit multiply-shift,
// PReLU with a positive slope, a weighted sum of the tensor with itself with
// coefficients of 0 and up; identities before a pooling, whose windows read
// the 8-bit data as the element-wise layer may not), the rest rearrange or
// take maxima (reorg by 2, depth to space by 2, 2x2 max pooling by 2): so
// the tail computes the same with its element-wise layer moved to the end,
// which the check runs beside it. Parameters: mulshift (multiplier, shift);
// prelu (slope: float in quarters, 8-bit an integer; 8-bit right shift);
// eltwise (two coefficients).
//
// After them (drawn on a stream of their own): in 8 bits, a reorg or depth
// to space ending the tail may store its output 1N (through the message's
// scratch buffer), followed by a shape layer, a reshape to (n, c h, 1, w)
// that keeps the store mode; and an index select, often of more indices
// than the extent, along an axis not packed in words (p: axis, index count;
// the indices in `index`, read from the coefficients), whose output the
// check compares with the plain reference on the tensors the run left.
//
// Now and then (on a stream of its own) one tail layer's header names
// another data size than its input holds (`header`, a dsize_t code; its
// store modes those of that size: 4N or 1N for 8 bits, 2N for 16 bits,
// none for 4-byte types): refused (1009) before the layer issues anything,
// the net output unwritten; float data under an int32 header through a
// layer that moves elements as they lie (reorg, depth to space, reshape,
// index select) moves the same words, and the run computes as it does
// without the retype.
//
// A head (drawn on a stream of its own, in a chain in four that neither
// packs 8-bit items one to a word nor spans thousands of channels): one
// global layer before the local group, which reads the net input and whose
// output the group loads as an intermediate tensor (LD_ITM_NEURON): a 1x1
// convolution of as many channels out as in (float; p[0] 1: with a bias), a
// PReLU or an 8-bit multiply-shift (parameters as in the tail), or a 2x2 max
// pooling by 2 of a net input of twice the rows and columns.
enum class GOp { Mulshift, Prelu, Eltwise, Reorg, Depth2Space, Pool, Reshape, IndexSelect, Conv };
struct Global {
  GOp op;
  int32_t p[2] = {0, 0};
  int32_t header = -1;         // the data size the layer's header names (-1: the chain's)
  bool one_n = false;          // 8-bit: the output (and every tensor after it) stored 1N
  std::vector<int32_t> index;  // an index select's indices
  Shape in, out;
};

struct Chain {
  uint64_t seed = 0;
  bool int8 = false;
  // 8-bit loads with pack_flag 0: a batch of one then lies in device memory
  // one byte to an element, and the last slice of a batch may hold one item.
  bool pack0 = false;
  Shape in = {};
  std::vector<Layer> layers;
  std::vector<Global> head;  // global groups before the local group (the first reads the net input)
  std::vector<Global> tail;  // global groups after the local group
  // Some layer cannot run in any local group (it cuts, pads or tiles n, which
  // the store cannot place, or pads c, which the kernels do not write): every
  // run must answer 1009. Some layer cannot run over several row slices (it
  // tiles or reduces h): those runs must answer 1009, or agree where every
  // slice holds all the rows the layer reads.
  bool refused = false, rows_refused = false;
  // Every layer can run cut along h (or is refused there).
  bool rows_ok = true;
};

// The chain of a seed.
Chain draw(uint64_t seed);
// A chain over tensors of 64 to 257 channels (one to five rows of lanes,
// the last channel first in a row now and then: 65, 129, 193, 257), its
// first layer one that loads coefficients per channel (even seeds) or reads
// its input's channels by its own record or beside a loaded operand's (odd
// seeds), drawn apart from draw()'s chains: the loads left short in each
// lane row (shortened(), below) are drawn on them.
Chain draw_lane_rows(uint64_t seed);
// A chain written by hand (seed 0): the layers' parameters and axes as
// draw() gives them; their input and output shapes are filled in.
Chain chain_of(bool int8, const Shape &in, std::vector<Layer> layers);
// A layer of `op` with parameters `p` along `axis`, its shapes left to
// chain_of().
Layer layer_of(Op op, std::initializer_list<int32_t> p, uint32_t axis = 0);
// The chain with a tail written by hand: its shapes are filled in (throws
// std::invalid_argument when a layer does not fit).
Chain with_tail(Chain c, std::vector<Global> tail);
// The output of a layer on `in` (none when its windows do not fit).
std::optional<Shape> out_of(const Layer &l, const Shape &in);
// Sets which slicings must answer 1009 and whether the chain can be cut along h.
void mark_refusals(Chain &c);
// The chain in one line: its seed, data type, input shape and layers.
std::string describe(const Chain &c);

// The options a layer of the chain takes, each as (kernel, option, value):
// the kernel its data type and layer run ("float conv", "8-bit pool"), the
// option by its name ("kernel", "dilation", "groups", "inputs", ...), the
// value drawn ("3x5", "depthwise", "3, one named twice", ...). The suite
// counts them; describe() prints them.
struct DrawnOption {
  std::string kernel, option, value;
};
std::vector<DrawnOption> options_of(const Layer &l, bool int8);

// The chain's output: the tail's last, or the local group's.
Shape out_shape(const Chain &c);
// A tail layer's name.
const char *gop_name(GOp op);
// Whether a tail layer's header contradicts its input (the run is then
// refused), or retypes float words as int32 (computed as without it).
bool tail_header_refused(const Chain &c, const Global &g);
bool tail_retyped(const Chain &c);
// The chain with its tail's element-wise layer moved to the tail's end.
Chain commuted(const Chain &c);

// How a run slices the group: items per batch slice, pipeline stages, output
// rows per row slice (0: not cut along h). `span`: one row slice of every
// output row, its slice record's window and bound window the whole window
// (which spans the padded input), as a compiler that cuts one slice writes it.
struct Slicing {
  uint32_t n_slice = 1, stages = 1, h_rows = 0;
  bool span = false;
};
std::string describe(const Slicing &s);

// The slicings of a chain (drawn from its seed): one slice; several batch
// slices, when the batch allows it; several row slices, and one row slice
// spanning the padded input, when every layer can run cut along h.
struct Slicings {
  Slicing one;
  std::optional<Slicing> batch, rows, span = std::nullopt;
};
Slicings slicings_of(const Chain &c);
// H_eff of a row slicing, in signed arithmetic, as the interpreter bounds
// its slices by T + H_eff (a window spanning the padded input behind two or
// more rows of top padding makes it negative).
int64_t slice_h_eff(const Chain &c, const Slicing &s);

// A run on the card: the answer's result, the output bytes (the size the
// chain's output shape gives) and the returned output shape. The local
// memory the group uses is filled with `local_fill` in every lane first, so
// that runs with different fills differ wherever a layer reads local memory
// that nothing wrote.
struct Outcome {
  bool answered = false;
  uint32_t result = 0;
  std::vector<uint8_t> out;
  std::vector<uint32_t> shape;  // dims, then the extents
  uint32_t elem_num = 0;        // the returned shape's count of valid elements (0: all its extents hold)
  std::vector<uint8_t> side;    // the side-stored outputs' bytes, in layer order
  std::vector<uint32_t> written_beside;  // tail tensors (j: the j-th global layer's input) written past their end
  bool packed = false;  // the 8-bit output read four items to a word (its padding items cleared)
};
Outcome run(host::Card &card, const Chain &c, const Slicing &s, uint8_t local_fill = 0);

// The tail's index selects against the plain reference on the tensors the
// last run left in device memory: a description of each that differs.
std::vector<std::string> index_selects_checked(host::Card &card, const Chain &c);

// Runs the chain's three slicings on the card and compares them; returns a
// description of every disagreement (empty when they agree). With `layouts`
// (the first form) each run's local layout is drawn (LocalPlan, below) and
// a third of the chains run once more with two live regions overlapping. A
// share of the runs (served or refused) goes once more under profiling
// (profiled_differs, below; counted in profiled_counts()).
// With `stale`, each of those runs (as laid out) is added to it, for the
// stale-bytes oracle (net_stale.h) once the card is gone.
struct StaleRun;
std::vector<std::string> check(host::Card &card, const Chain &c, std::vector<StaleRun> *stale = nullptr);
std::vector<std::string> check(host::Card &card, const Chain &c, const Slicings &s, bool layouts = false,
                               std::vector<StaleRun> *stale = nullptr);

// ---- Mutants: valid runs with one to three fields changed ----

// A run of a chain laid out, before anything is written to the card: the
// description's groups, the API 111 message and the device memory the run
// reads (inputs and coefficients), and the local bytes its slices take in
// every lane.
struct Layout {
  std::vector<net::Group> groups;
  std::vector<uint32_t> input_ids;
  net::RunMessage message;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> memory;
  uint32_t local_bytes = 0;
};
Layout lay_out(const Chain &c, const Slicing &s);

// ---- Local layouts: as tight as the regions' lifetimes allow ----
//
// A region of the group's local memory (a slice loaded or computed, a
// loaded operand, a coefficient, a kernel's scratch) is live from the command
// that writes it to the last command that reads it, in the order the engines
// run them: time steps are barriers; inside a step the tensor engine runs
// its layers in order and the moves run beside them, in their own order. A
// layout in which no two live regions overlap must run as the roomy one does;
// one in which two do must be refused (1009) before the group's first
// command.
enum class RegionKind { Slice, Operand, Coeff, Scratch };

// How a run lays out its group. `tight`: every region at the lowest offset
// where it meets no region live at the same time (a layer's output now and
// then at its input's very offset, where the layer is its input's last
// reader and computes element by element). A kernel's scratch keeps the
// room the roomy layout gives it (its exact size is not known), an 8-bit
// LRN's the 13 copies of its four-item mode; a coefficient loaded once keeps
// its room to the group's end. `spread` (one stage only): the layers over
// several time steps, each load in the step before its reader and each store
// in the step after its writer, beside the layers there. `per_slice`:
// coefficients loaded for every slice (no once flag). `overlap`: then one
// region moved onto another live at the same time in the group's first
// slice, its start 4 to 64 bytes (now and then more) before the end of the
// bytes the other surely holds in lane 0 (never a layer's output at its
// input's very offset).
//
// `order` (with roomy or tight offsets): the group's items over its stages and steps as
// drawn from `seed`, sound or not: the layers split over two stages (the
// later-stage reader before or after the next slice's producer, in one step
// or a step apart), now and then one load or store a stage off (before or
// after the layers) or in the step of its reader or producer (where the two
// engines race). The model of the schedule (every read after the write of
// its value, no other slice's write between) says whether the run must
// answer 0 and agree, or be refused before the group's first command.
struct LocalPlan {
  bool tight = false, spread = false, per_slice = false, overlap = false, order = false;
  uint64_t seed = 0;
};
// The plan of a run of `c`, drawn from `seed` (roomy in about a third of
// them; spread only where no store would run beside a layer that works in
// the stored tensor).
LocalPlan plan_of(uint64_t seed, const Chain &c, const Slicing &s);
std::string describe(const LocalPlan &p);

// A run laid out by a plan: the layout, what the tight layout reuses (the
// issue items its reuse shows: "2a" a slice over one whose last reader ran
// earlier in the step, "2b" scratch over a dead slice, "2c" a per-slice
// coefficient's room reused, "2d" a strided slice along h before a pooling
// under row slices, "2e" over a region whose record no layer takes (an
// element-wise layer's other input, a convolution read by its second id),
// "in-place", and which kernel pair: "output over input", "output over
// operand", "scratch over input"), and the overlap drawn (empty when none
// could be).
struct PlannedLayout {
  Layout layout;
  std::vector<std::string> reuses;
  std::string overlap;       // "1a: ...", "1b: ...", "1c: ..."
  bool overlap_same_step = false;
  std::vector<std::string> order_kinds;  // what a drawn order moved
  std::string fault;                     // the model's verdict on the order (empty: sound)
};
PlannedLayout lay_out(const Chain &c, const Slicing &s, const LocalPlan &p);

// What the layouts of the checks so far covered, for the suite's summary.
struct LayoutCounts {
  size_t tight = 0, spread = 0, per_slice = 0, in_place = 0, same_step = 0, scratch_over_dead = 0,
         per_slice_reused = 0;
  size_t overlaps = 0, refused = 0, right_anyway = 0, wrong = 0;
  std::map<std::string, size_t> overlaps_by_item;
  std::map<std::string, size_t> in_place_by_pair;
  // Drawn orders: sound ones answered 0 and agreeing, faulty ones refused
  // before the group (or not), by what was moved.
  size_t orders = 0, sound_right = 0, faulty_refused = 0, order_failures = 0;
  std::map<std::string, size_t> orders_by_kind;
};
LayoutCounts &layout_counts();

// The fields a mutation changes, by what they are: the group header's counts
// and flags, the slice records' windows, the group's input ids, new-tensor
// keys and split table; a layer's type, data size, store modes, length word,
// parameters (shapes, counts, pads, strides) and the words after its
// parameters (tensor ids and local addresses, or a global layer's tensor
// references: ids and offsets); a move's type, length word and fields
// (addresses, local addresses, shapes, ids); an item or a time step dropped
// or repeated (the counts then disagree with the body); a word anywhere in
// the description (the group count and other counts); the description cut
// short, or its length in the message changed; a net input's shape.
enum class Field {
  NSlice, Stages, HeaderFlags, SliceWindow, GroupInput, NewKey, Split,
  LayerType, DataSize, StoreMode, LayerLength, LayerParam, LayerWord,
  MoveType, MoveLength, MoveField, DropItem, RepeatItem, DropStep,
  AnyWord, Truncation, MessageLength, InputShape,
  SweptWord,  // word_sweep's, never drawn by mutate()
};
const char *field_name(Field f);

// One mutant: its description's words, its message and what was changed.
struct Mutant {
  std::vector<uint32_t> description;
  std::vector<uint32_t> payload;
  std::vector<Field> fields;
  std::string changes;  // each change: field, where, old and new value
};
// A run kept for the stale-bytes oracle (net_stale.h), which boots cards of
// its own once the suite's card is gone (the native firmware serves one card
// at a time in a process): what it is (its seeds and changes), the chain,
// its layout and the mutant run in its place (none: the laid-out run).
struct StaleRun {
  std::string name;
  Chain chain;
  Layout layout;
  std::optional<Mutant> mutant;
};

// The mutant `seed` of a laid-out run: one to three fields changed.
Mutant mutate(const Layout &l, uint64_t seed);
// The laid-out run's own description and message, as a mutant with nothing
// changed (for sweeps that change words themselves).
Mutant unchanged(const Layout &l);
// One-word mutants of every word of the local group and of the global
// groups before it, in order, each word once with each of its values: the
// word plus one and minus one, 0, all ones, and its neighbour's value (the
// word before, or after for the first), each once and none the word itself.
// `changes` names the word and what it holds ("word 57 (group 1 (local)
// step 0 move 1 (type 2) word 3): 0x3 -> 0x2"; a type: the layer's or the
// move's, as the firmware numbers them).
std::vector<Mutant> word_sweep(const Layout &l);
// The chain of a seed as the sweep takes it: one with a global layer before
// its local group, not refused, laid out in row slices where it can be cut
// along h, else in batch slices, else in one (none for other chains).
struct Swept {
  Chain chain;
  Slicing slicing;
  Layout layout;
};
std::optional<Swept> swept_chain(uint64_t seed);

// A run of the chain laid out as `l` (as run() does it), or of the mutant's
// description and message in its place.
Outcome run_laid_out(host::Card &card, const Chain &c, const Layout &l, uint8_t local_fill, const Mutant *mutant);
// The same with nothing written but what the host gives the run (the
// inputs, the coefficients, the description) and without canaries, reading
// `past` bytes after the output and each side output.
Outcome send_given(host::Card &card, const Chain &c, const Layout &l, const Mutant *mutant, size_t past = 0);

// The device memory a run writes besides what the host gives it, and the
// bytes just past what it gives: the output, the returned shapes, the side
// outputs, the global layers' tensors before and after the group, their
// scratch and the message's, each net input's 4N copy; past each net input
// and copy (`past_input`: the bytes a mutant's larger input shape gives).
struct DeviceArea {
  uint64_t at;
  size_t bytes;
  std::string what;
  bool past_input = false;
};
std::vector<DeviceArea> device_areas(const Chain &c, const Layout &l);
// The bytes of the output that a run's returned shape gives (its extents, or
// its count of valid elements where it names one), in the chain's element
// size (a tail's 8-bit output four items to a word).
size_t returned_bytes(const Chain &c, const Outcome &o);

// Runs mutants on a card: for each chain seed from `first_chain`, its valid
// run (one slicing drawn from the seed) and then mutants of it, each
// followed by the valid run again, until `mutants` have run or the card
// stops serving. Canaries lie in the ARM's memories, in the firmware's part
// of device memory and around every tensor the host wrote (the description,
// the inputs, the coefficients, the returned shapes, the output); a valid
// run must give the same output and shape after every mutant.
struct MutationReport {
  size_t chains = 0, mutants = 0;
  std::map<uint32_t, size_t> results;    // the mutants' answers by result
  std::map<std::string, size_t> fields;  // mutants by changed field
  std::vector<int64_t> answers;          // each mutant's result (-1: no answer)
  std::vector<std::string> findings;     // a stop, a canary, a valid run that differs or races
  bool stopped = false;                  // the card stopped serving (the last finding says how)
  size_t canary_changes = 0, valid_failures = 0;
  size_t race_findings = 0;  // the checker's findings so far on the card
  size_t mutant_races = 0;   // mutants whose own schedule raced (not a finding)
  uint64_t next_chain = 0;               // where a campaign goes on on a fresh card
  // Each mutant as "chain <seed> mutant <seed>: changes" (to replay one).
  std::vector<std::string> names;
};
// With `stale`, the valid run of every `stale_share`-th chain and every
// `stale_share`-th mutant, where the card answers it 0, are added to it for
// the stale-bytes oracle (net_stale.h).
MutationReport run_mutants(host::Card &card, uint64_t first_chain, size_t mutants, size_t per_chain,
                           std::vector<StaleRun> *stale = nullptr, size_t stale_share = 1);
// The mutant `mutant_seed` of chain `chain_seed`, with the valid run before
// and after it, on `card`; returns the mutant's answer (nullopt: no answer)
// and adds what it found to `report` (and to `stale` the valid run and the
// mutant, where answered 0).
std::optional<uint32_t> run_one_mutant(host::Card &card, uint64_t chain_seed, uint64_t mutant_seed,
                                       MutationReport &report, std::vector<StaleRun> *stale = nullptr);

// ---- Rewired layouts: what the commands read and write changed ----
//
// A run of a chain laid out roomily, then changed where its commands read
// or write, each change judged by the fuzzer's model of the description's
// meaning (every byte a command reads written last, in the engines' order,
// by the command meant to produce it; every byte it writes in a region its
// layer is given; every layer's and move's data size the type its tensor
// holds):
//  - rewire(): one word changed: a reader's or a writer's local address
//    moved past every region, or to lanes its tensor's channels do not
//    reach, or (a reader's) onto another tensor's region (breaks the
//    promise); a store's, load's or layer's data size made another type
//    than its tensor's (refused, or the type its tensor holds read: right);
//    a load's channel count one fewer, or a coefficient load's (breaks it),
//    or one more (a lane no command reads, past the loaded tensor: refused
//    or right); or a region moved whole with every word naming it (keeps
//    it, same values);
//  - shorten(): a load left one channel short in a lane row of the lanes
//    its tensor fills (channel c of a tensor from start lane L lies in lane
//    (L + c) % 64 of lane row (L + c) / 64): a coefficient load split into
//    one load a lane row (keeps it, same values) with one of them a channel
//    short (its last: breaks it, unless its reader reads none of them), a
//    coefficient load of every channel one short (its last channel), or a
//    neuron load (a net input's or an operand's) listing one channel fewer
//    than its tensor holds (its last; refused, or right: the values of the
//    run unchanged, where its readers read the channel the load laid, or
//    of the run whose tensor holds the channels the load lists);
//  - in_place_layouts(): each layer's output laid over each of its inputs
//    (its input slice, its loaded operands, each input of an eltwise layer),
//    both moved past every region: right where the model lets the kernel
//    work in place and no later command reads the input, refused
//    everywhere else;
//  - rereads(): a kernel that may write its input, then a later layer (or
//    a store) reading that input again: refused or right.
// Each must be refused (1009) before the group's first command with
// nothing written, or answer 0 with the values the model gives: those of
// the roomy run (of the reference chains for rereads).
struct Rewired {
  Layout layout;
  std::string kind, what;      // kind: the counts' key; what: the change itself
  std::optional<bool> keeps;   // the model's verdict (none: refused or right)
  // A load listing fewer channels than its tensor holds: its readers take
  // those, so an answer returns the output with `narrowed` channels (0: not
  // this kind), each item's values those of the same channels of the run
  // unchanged where every layer maps each channel alone (`channel_wise`).
  uint32_t narrowed = 0;
  bool channel_wise = false;
  // A neuron load listing fewer channels than its tensor holds: the layout
  // whose net input holds only the channels it lists (the same description
  // otherwise). An answer of 0 gives the run unchanged's output, or the one
  // this layout's run answers 0 with.
  std::optional<Layout> reference;
  // A load left a channel short: the lane row of the channel left out and
  // the lane rows its tensor fills (-1, 0: not this kind).
  int row = -1;
  uint32_t rows = 0;
};
std::optional<Rewired> rewire(const Chain &c, const Slicing &s, uint64_t seed);
// A load of the run left one channel short, or a coefficient load split by
// lane row (drawn from `seed`; none when the run has no such load). Kinds:
// "coefficient load split by lane row", "coefficient channels short in a
// lane row" (split, one load short), "coefficient channels" (one load, its
// last channel), "load channels fewer" (a neuron load's last channel).
std::optional<Rewired> shorten(const Chain &c, const Slicing &s, uint64_t seed);
// Each of those kinds on each of the run's loads it applies to, a split
// coefficient load whole and with each of its lane rows short in turn.
std::vector<Rewired> shortened(const Chain &c, const Slicing &s);
std::vector<Rewired> in_place_layouts(const Chain &c, const Slicing &s);

// A re-read of a kernel's input: the chain (its reading layer's operand the
// chain's input, or its first layer's output also stored), its reference
// layouts (the operand loaded as a copy of the input; the side store's
// values from a chain whose second layer keeps its input) and the layout
// that reads the input again.
struct Reread {
  std::string what;
  Chain chain, side_chain;  // side_chain: none (seed 0, no layers) unless a store reads again
  Layout reference, side_reference, reread;
};
std::vector<Reread> rereads(bool int8);

// A rewired layout run after the run it changes (`good`): the findings
// (refused with something written, answered 0 with other values, refused
// where the model says it keeps the promise, answered 0 where it breaks
// it, a checker finding, no answer) and the answer (-1: none).
// `outside`: the GDMA and tensor-engine commands a message refused before
// its group issues.
struct RewiredRun {
  Outcome outcome;  // the rewired run's (its local memory filled with kRewiredFill)
  int64_t result = -1;
  std::vector<std::string> findings;
  bool wrong_answer = false;  // answered 0 where the model wants 1009, or with other values
};
constexpr uint8_t kRewiredFill = 0x4d;
RewiredRun run_rewired(host::Card &card, const Chain &c, const Outcome &good, const Rewired &w, size_t outside,
                       const Outcome *good_side = nullptr);

// ---- Profiling ----
//
// The run of a layout (or of a mutant's description and message) once more
// with profiling on (API 986 {1} before it, {0} after it) must answer as the
// same run without it did: the same result (a refusal a refusal), the same
// output bytes, returned shape, side outputs and bytes past the tail's
// tensors. Returns what differs (empty: nothing; "no answer" and the
// trouble when the card stopped serving).
std::string profiled_differs(host::Card &card, const Chain &c, const Layout &l, uint8_t local_fill,
                             const Outcome &plain, const Mutant *mutant = nullptr);
// The profiled runs of check() so far, by the plain run's answer.
struct ProfiledCounts {
  size_t served = 0, refused = 0, differing = 0;
};
ProfiledCounts &profiled_counts();
// The commands a message issues when its group is refused on its header.
size_t commands_outside(host::Card &card, const Chain &c, const Layout &l);

}  // namespace zv::test::netfuzz
