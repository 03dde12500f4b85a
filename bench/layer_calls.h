// Shared rig of the layer benchmarks: each case prepares one API call on a
// fresh card running the ARM image, and the runner prints the call's modelled
// time, engine busy fractions, ARM instructions and command counts as a table.
//
// usage of a benchmark built on it: NAME [ELF [LAYER]] (an empty ELF names the
// built image; LAYER keeps the cases whose name contains it). With
// ZV_BENCH_TIMELINE set, each case is followed by its tensor-engine and GDMA
// commands: kind, and when the ARM issued it, it started and it finished (us
// from the first command's issue); ZV_BENCH_ROWS keeps the cases it names
// (bench_row_wanted). The last two columns are the host's wall
// time of the call and host milliseconds per modelled microsecond. With
// ZV_BENCH_TRACE=FILE the cards' traces go to FILE; with ZV_BENCH_PROFILE=N
// each call is followed by the N functions that ran the most instructions,
// and ZV_BENCH_ADDRESSES=FILE (with it) writes the count of every
// instruction address of the last call (for arm-none-eabi-objdump -d).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "card.h"

namespace bench {

struct Call {
  uint32_t api;
  std::vector<uint32_t> payload;
};

struct Case {
  std::string layer;
  std::string shape;
  std::function<Call(zv::host::Card &)> prepare;
};

// The call's instructions by function, the largest `rows` first.
inline void print_profile(const zv::emu::ElfImage &image, const std::unordered_map<uint32_t, uint64_t> &by_address,
                   int rows) {
  std::map<std::string, uint64_t> by_function;
  for (const auto &[address, count] : by_address) by_function[image.function_at(address)] += count;
  std::vector<std::pair<uint64_t, std::string>> order;
  for (const auto &[name, count] : by_function) order.emplace_back(count, name);
  std::sort(order.rbegin(), order.rend());
  // Calls: the runs of the function's first instruction.
  std::map<std::string, uint64_t> calls;
  for (const auto &[start, named] : image.functions) {
    auto it = by_address.find(start);
    if (it != by_address.end()) calls[named.first] += it->second;
  }
  for (int i = 0; i < rows && i < int(order.size()); i++)
    std::printf("|   | %s | %llu insns | %llu calls |\n", order[i].second.c_str(), (unsigned long long)order[i].first,
                (unsigned long long)calls[order[i].second]);
}

// The commands of one call on the tensor engine and GDMA, in issue order.
inline void print_timeline(zv::host::Card &card, size_t te_from, size_t gdma_from) {
  struct Row {
    const char *engine;
    const zv::chip::CommandRecord *r;
  };
  std::vector<Row> rows;
  const auto &te = card.chip().engines.bd.commands();
  const auto &gdma = card.chip().engines.gdma.commands();
  for (size_t i = te_from; i < te.size(); ++i) rows.push_back({"TE", &te[i]});
  for (size_t i = gdma_from; i < gdma.size(); ++i) rows.push_back({"GDMA", &gdma[i]});
  if (rows.empty()) return;
  std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.r->seq < b.r->seq; });
  const uint64_t t0 = rows.front().r->issued_at;
  const auto us = [t0](uint64_t ps) { return static_cast<double>(ps - t0) / 1e6; };
  for (const Row &row : rows)
    std::printf("    %-4s id %4u waits %4u %-24s issued %8.2f start %8.2f finish %8.2f\n", row.engine, row.r->own_id,
                row.r->wait_id, row.r->kind_name.c_str(), us(row.r->issued_at), us(row.r->start_at),
                us(row.r->finish_at));
}

// With ZV_BENCH_TRACE=FILE, the cards' register writes and commands (as
// `zvcard --trace` writes them) go to FILE, each case after a line naming it:
// runs of two builds compare with diff.
inline FILE *bench_trace_file() {
  static FILE *f = std::getenv("ZV_BENCH_TRACE") ? std::fopen(std::getenv("ZV_BENCH_TRACE"), "w") : nullptr;
  return f;
}
inline std::function<void(const std::string &)> bench_trace() {
  if (!bench_trace_file()) return nullptr;
  return [](const std::string &line) {
    std::fputs(line.c_str(), bench_trace_file());
    std::fputc('\n', bench_trace_file());
  };
}

// ZV_BENCH_ROWS (lines, each a row's key cells as its table shows them:
// "layer | shape", or the first cell alone) keeps the cases it names;
// page_figures.py passes the rows its page lists, so that a check runs no
// case the page leaves out. Unset, every case runs.
inline bool bench_row_wanted(const std::string &first, const std::string &second = "") {
  static const std::set<std::string> *rows = [] {
    const char *text = std::getenv("ZV_BENCH_ROWS");
    if (!text) return static_cast<std::set<std::string> *>(nullptr);
    auto *set = new std::set<std::string>;
    std::string line;
    for (const char *p = text;; p++) {
      if (*p == '\n' || *p == '\0') {
        if (!line.empty()) set->insert(line);
        line.clear();
        if (*p == '\0') break;
      } else {
        line += *p;
      }
    }
    return set;
  }();
  return !rows || rows->count(first) || rows->count(first + " | " + second);
}

template <class T>
Call call_of(uint32_t api, const T &r) {
  Call call{api, std::vector<uint32_t>(sizeof r / 4)};
  std::memcpy(call.payload.data(), &r, sizeof r);
  return call;
}

// Runs each case named on the command line's filter (argv[2], a substring of
// its layer) on a fresh card of the image argv[1] (the built image by
// default): prepare, then report(card, case, call) around the call, which
// returns false when the call failed. Returns the program's exit status.
template <typename Report>
int for_each_layer_call(int argc, char **argv, const std::vector<Case> &cases, Report report) {
  using zv::host::Card;
  const std::string elf = argc > 1 && argv[1][0] != '\0' ? argv[1] : ZV_ARM_ELF;
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Case &c : cases) {
    if (!only.empty() && c.layer.find(only) == std::string::npos) continue;
    if (!bench_row_wanted(c.layer, c.shape)) continue;
    zv::host::CardOptions options;
    options.elf = elf;
    options.trace = bench_trace();
    Card card(options);
    if (card.state() != Card::State::Running) {
      std::fprintf(stderr, "card did not start: %s\n", card.trouble().c_str());
      return 1;
    }
    if (bench_trace_file()) std::fprintf(bench_trace_file(), "> case %s %s\n", c.layer.c_str(), c.shape.c_str());
    const Call call = c.prepare(card);
    if (!report(card, c, call)) {
      std::fprintf(stderr, "%s %s failed: %s\n%s\n", c.layer.c_str(), c.shape.c_str(), card.trouble().c_str(),
                   card.console().c_str());
      return 1;
    }
    std::fflush(stdout);
  }
  return 0;
}

// Another image to compare with, named on the command line as LABEL=ELF.
struct Image {
  std::string label, elf;
};

// The images named by argv[first] on (LABEL=ELF each); exits naming a
// malformed argument.
inline std::vector<Image> images_of(int argc, char **argv, int first) {
  std::vector<Image> images;
  for (int i = first; i < argc; i++) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == 0 || eq == std::string::npos || eq + 1 == arg.size()) {
      std::fprintf(stderr, "%s: an image to compare with is given as LABEL=ELF\n", arg.c_str());
      std::exit(2);
    }
    images.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
  }
  return images;
}

// One call of a case on a fresh card of `elf`: its ARM instructions, its
// modelled time and what it issued (register writes and commands, as
// `zvcard --trace` writes them). False when the card did not start or the
// call failed (named on stderr).
struct CallRun {
  uint64_t instructions = 0, elapsed_ps = 0;
  size_t te_cmds = 0, gdma_cmds = 0;
  std::string issued;
};

inline bool run_call_on(const std::string &elf, const Case &c, CallRun *run) {
  using zv::host::Card;
  bool recording = false;
  zv::host::CardOptions options;
  options.elf = elf;
  options.trace = [&](const std::string &line) {
    if (!recording) return;
    run->issued += line;
    run->issued += '\n';
  };
  Card card(options);
  if (card.state() != Card::State::Running) {
    std::fprintf(stderr, "%s: card did not start: %s\n", elf.c_str(), card.trouble().c_str());
    return false;
  }
  const Call call = c.prepare(card);
  const size_t te_before = card.chip().engines.bd.commands().size();
  const size_t gdma_before = card.chip().engines.gdma.commands().size();
  const uint64_t before = card.instructions();
  recording = true;
  auto answer = card.send(call.api, call.payload);
  recording = false;
  if (!answer || answer->result != 0) {
    std::fprintf(stderr, "%s: %s %s failed: %s\n%s\n", elf.c_str(), c.layer.c_str(), c.shape.c_str(),
                 card.trouble().c_str(), card.console().c_str());
    return false;
  }
  run->instructions = card.instructions() - before;
  run->elapsed_ps = answer->timing.elapsed_ps;
  run->te_cmds = card.chip().engines.bd.commands().size() - te_before;
  run->gdma_cmds = card.chip().engines.gdma.commands().size() - gdma_before;
  return true;
}

// Each case on a fresh card of every other image and of `elf`, in one run:
// this image's modelled time, commands and ARM instructions, then for each
// other image its instructions, this image's change against them, and
// whether the other issued byte for byte the same register writes and
// commands in the same modelled time ("same"; "differ" otherwise). Under
// ZV_BENCH_TRACE, this image's calls (not its boots) go to the file.
inline int run_image_comparison(const std::string &elf, const std::vector<Image> &others,
                                const std::vector<Case> &cases) {
  std::printf("| layer | shape | modelled us | TE cmds | GDMA cmds | ARM insns |");
  for (const Image &o : others)
    std::printf(" %s insns | vs %s | %s commands |", o.label.c_str(), o.label.c_str(), o.label.c_str());
  std::printf("\n|---|---|---:|---:|---:|---:|");
  for (size_t i = 0; i < others.size(); i++) std::printf("---:|---:|---|");
  std::printf("\n");
  for (const Case &c : cases) {
    std::vector<CallRun> before(others.size());
    for (size_t i = 0; i < others.size(); i++)
      if (!run_call_on(others[i].elf, c, &before[i])) return 1;
    CallRun now;
    if (!run_call_on(elf, c, &now)) return 1;
    if (bench_trace_file())
      std::fprintf(bench_trace_file(), "> case %s %s\n%s", c.layer.c_str(), c.shape.c_str(), now.issued.c_str());
    std::printf("| %s | %s | %.1f | %zu | %zu | %llu |", c.layer.c_str(), c.shape.c_str(), double(now.elapsed_ps) / 1e6,
                now.te_cmds, now.gdma_cmds, static_cast<unsigned long long>(now.instructions));
    for (const CallRun &b : before)
      std::printf(" %llu | %+.1f %% | %s |", static_cast<unsigned long long>(b.instructions),
                  100.0 * (double(now.instructions) - double(b.instructions)) / double(b.instructions),
                  b.issued == now.issued && b.elapsed_ps == now.elapsed_ps ? "same" : "differ");
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

inline int run_layer_calls(int argc, char **argv, const std::vector<Case> &cases) {
  std::printf("| layer | shape | modelled us | TE busy | ideal | GDMA busy | ARM insns | TE cmds | GDMA cmds | host ms | host ms / us |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  return for_each_layer_call(argc, argv, cases, [](zv::host::Card &card, const Case &c, const Call &call) {
    const size_t te_before = card.chip().engines.bd.commands().size();
    const size_t gdma_before = card.chip().engines.gdma.commands().size();
    const uint64_t before = card.instructions();
    std::unordered_map<uint32_t, uint64_t> by_address;
    const int profile_rows = std::getenv("ZV_BENCH_PROFILE") ? std::atoi(std::getenv("ZV_BENCH_PROFILE")) : 0;
    if (profile_rows > 0 && card.emulator()) card.emulator()->count_addresses(&by_address);
    const auto host_start = std::chrono::steady_clock::now();
    auto answer = card.send(call.api, call.payload);
    const double host_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - host_start).count();
    if (card.emulator()) card.emulator()->count_addresses(nullptr);
    if (!answer || answer->result != 0) return false;
    const zv::host::Timing &t = answer->timing;
    std::printf("| %s | %s | %.1f | %.3f | %.3f | %.3f | %llu | %zu | %zu | %.0f | %.2f |\n", c.layer.c_str(), c.shape.c_str(),
                t.elapsed_us(), t.te_busy(), t.te_ideal(), t.gdma_busy(),
                static_cast<unsigned long long>(card.instructions() - before),
                card.chip().engines.bd.commands().size() - te_before,
                card.chip().engines.gdma.commands().size() - gdma_before, host_ms, host_ms / t.elapsed_us());
    if (std::getenv("ZV_BENCH_TIMELINE")) print_timeline(card, te_before, gdma_before);
    if (!by_address.empty()) print_profile(card.emulator()->image(), by_address, profile_rows);
    if (const char *dump = std::getenv("ZV_BENCH_ADDRESSES"); dump && !by_address.empty()) {
      FILE *f = std::fopen(dump, "w");
      for (const auto &[address, count] : by_address) std::fprintf(f, "%x %llu\n", address, (unsigned long long)count);
      std::fclose(f);
    }
    return true;
  });
}

}  // namespace bench
