// What the fuzz campaigns share: the cards they run on and their options.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "card.h"

namespace zv::campaign {

struct CardKind {
  const char *name;
  chip::Schedule schedule;
  uint64_t seed;
  bool races;
};

struct Options {
  size_t count = 0;  // messages or mutants
  uint64_t seed = 1;
  std::string elf;
};

// Reads --<count_name>=N, --seed=S and --elf=FILE into `o`; false (after the
// usage line) on anything else.
inline bool parse_options(int argc, char **argv, const char *program, const char *count_name, Options &o) {
  const std::string count_flag = std::string("--") + count_name + "=";
  for (int i = 1; i < argc; i++) {
    if (!std::strncmp(argv[i], count_flag.c_str(), count_flag.size()))
      o.count = std::strtoull(argv[i] + count_flag.size(), nullptr, 0);
    else if (!std::strncmp(argv[i], "--seed=", 7))
      o.seed = std::strtoull(argv[i] + 7, nullptr, 0);
    else if (!std::strncmp(argv[i], "--elf=", 6))
      o.elf = argv[i] + 6;
    else {
      std::fprintf(stderr, "usage: %s [%sN] [--seed=S] [--elf=FILE]\n", program, count_flag.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace zv::campaign
