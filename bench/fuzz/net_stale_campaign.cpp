// The stale-bytes campaign over compiled networks (tests/support/net_stale.h):
// the local-group fuzzer's networks, its mutants and one-word sweeps of its
// networks with a global layer before the local group, each on a fresh card
// and on one whose local memory, L2 SRAM and the device memory around its
// tensors an earlier message filled with a pattern; a tally and every
// difference with the seeds that replay it.
//
//   net_stale_campaign [--chains=N] [--mutants=N] [--sweeps=N] [--seed=S] [--jobs=J] [--elf=FILE]
//
// chains: N chains of the fuzzer, every slicing and layout of each under the
// oracle (ZV_FUZZ_CHAIN=<seed> replays one in
// interp_local_group_fuzz_test); mutants: N mutants of the mutation test,
// each answered 0 under the oracle (ZV_MUTATION_CHAIN, ZV_MUTATION_MUTANT);
// sweeps: every word of the local group and of the layer before it, of N
// chains with such a layer (ZV_SWEEP_SEED=<seed> ZV_SWEEP_EVERY=1). Chunks
// run in child processes, at most J at once (4 by default), each on cards of
// its own (deferred schedule, race checker on; --elf: the ARM image).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "card.h"
#include "net_fuzz.h"
#include "net_stale.h"

using namespace zv;
using namespace zv::test::netfuzz;
using zv::test::Backend;

namespace {

struct CampaignOptions {
  size_t chains = 0, mutants = 0, sweeps = 0, jobs = 4;
  uint64_t seed = 1;
  std::string elf;
};

bool parse(int argc, char **argv, CampaignOptions &o) {
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    const auto value = [&](const char *flag, auto &into) {
      const size_t n = std::strlen(flag);
      if (std::strncmp(a, flag, n)) return false;
      into = static_cast<std::remove_reference_t<decltype(into)>>(std::strtoull(a + n, nullptr, 0));
      return true;
    };
    if (value("--chains=", o.chains) || value("--mutants=", o.mutants) || value("--sweeps=", o.sweeps) ||
        value("--seed=", o.seed) || value("--jobs=", o.jobs))
      continue;
    if (!std::strncmp(a, "--elf=", 6)) {
      o.elf = a + 6;
      continue;
    }
    std::fprintf(stderr,
                 "usage: net_stale_campaign [--chains=N] [--mutants=N] [--sweeps=N] [--seed=S] [--jobs=J] "
                 "[--elf=FILE]\n");
    return false;
  }
  if (o.jobs == 0) o.jobs = 1;
  return true;
}

enum class Kind { Chains, Mutants, Sweep };
struct Job {
  Kind kind;
  uint64_t first;
  size_t count;
};

StaleCards cards_of(const CampaignOptions &o, uint64_t seed) {
  StaleCards k;
  k.backend = o.elf.empty() ? Backend::Native : Backend::Emulated;
  k.engines.seed = 1 + seed % 3;
  return k;
}

host::CardOptions card_of(const CampaignOptions &o, uint64_t seed) {
  host::CardOptions c;
  c.elf = o.elf;
  c.chip.engines = {chip::Schedule::Deferred, 1 + seed % 3, true};
  return c;
}

// One job, in the child: its lines ("COUNT <what> <n>", "FINDING <text>").
std::string run_job(const CampaignOptions &o, const Job &j) {
  std::ostringstream out;
  const auto counted = [&](const char *what, size_t n) { out << "COUNT " << what << " " << n << "\n"; };
  if (j.kind == Kind::Chains) {
    std::vector<StaleRun> runs;
    {
      host::Card card(card_of(o, j.first));
      for (uint64_t seed = j.first; seed < j.first + j.count; seed++) {
        const Chain c = draw(seed);
        counted("chains", 1);
        for (const std::string &d : check(card, c, &runs))
          out << "FINDING chain " << seed << " [ZV_FUZZ_CHAIN=" << seed << "]: " << d << "\n";
        if (card.state() != host::Card::State::Running) {
          out << "FINDING chain " << seed << ": the card stopped serving: " << card.trouble() << "\n";
          break;
        }
      }
    }
    counted("chain runs under the oracle", runs.size());
    for (const std::string &d : stale_findings(cards_of(o, j.first), runs)) out << "FINDING " << d << "\n";
  } else if (j.kind == Kind::Mutants) {
    std::vector<StaleRun> runs;
    {
      host::Card card(card_of(o, j.first));
      const MutationReport r = run_mutants(card, j.first, j.count, 6, &runs, 1);
      counted("mutants", r.mutants);
      counted("mutant chains", r.chains);
      for (const auto &[code, n] : r.results) out << "COUNT mutants answered " << code << " " << n << "\n";
      for (const std::string &f : r.findings) out << "FINDING " << f << "\n";
    }
    counted("mutant runs under the oracle", runs.size());
    for (const std::string &d : stale_findings(cards_of(o, j.first), runs)) out << "FINDING " << d << "\n";
  } else {
    const StaleCards k = cards_of(o, j.first);
    for (uint64_t seed = j.first, swept = 0; swept < j.count && seed < j.first + 2000; seed++) {
      const std::optional<Swept> w = swept_chain(seed);
      if (!w) continue;
      const Chain &c = w->chain;
      const Slicing &s = w->slicing;
      const Layout &l = w->layout;
      const StaleVerdict valid = stale_check(k, c, l);
      if (!valid.fresh.answered || valid.fresh.result != 0) continue;
      swept++;
      counted("swept chains", 1);
      if (!valid.differs.empty())
        out << "FINDING sweep chain " << seed << " [ZV_SWEEP_SEED=" << seed << "]: the valid run: " << valid.differs
            << "\n";
      for (const Mutant &m : word_sweep(l)) {
        const StaleVerdict v = stale_check(k, c, l, &m);
        counted(v.fresh.answered && v.fresh.result == 0 ? "swept words answered 0" : "swept words refused", 1);
        if (!v.differs.empty())
          out << "FINDING sweep chain " << seed << " [ZV_SWEEP_SEED=" << seed << " ZV_SWEEP_EVERY=1] ("
              << describe(c) << ", " << describe(s) << "), " << m.changes << ": " << v.differs
              << reach_of(v) << "\n";
      }
    }
  }
  return out.str();
}

}  // namespace

int main(int argc, char **argv) {
  CampaignOptions o;
  if (!parse(argc, argv, o)) return 2;
  std::vector<Job> jobs;
  // Chunks of each kind, each kind on seeds of its own.
  for (size_t k = 0; k < o.chains; k += 25) jobs.push_back({Kind::Chains, o.seed * 100000 + k, std::min<size_t>(25, o.chains - k)});
  for (size_t k = 0; k < o.mutants; k += 120)
    jobs.push_back({Kind::Mutants, o.seed * 100000 + 50000 + k, std::min<size_t>(120, o.mutants - k)});
  for (size_t k = 0; k < o.sweeps; k++) jobs.push_back({Kind::Sweep, o.seed * 100000 + 80000 + 40 * k, 1});
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, size_t> counts;
  size_t findings = 0, gave_out = 0;
  std::map<pid_t, std::pair<Job, std::string>> running;
  size_t next = 0;
  const auto collect = [&]() {
    int status = 0;
    const pid_t pid = wait(&status);
    if (pid <= 0) return;
    const auto [job, file] = running[pid];
    running.erase(pid);
    std::ifstream in(file);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
      any = true;
      std::istringstream ls(line);
      std::string tag;
      ls >> tag;
      if (tag == "COUNT") {
        std::string rest;
        std::getline(ls, rest);
        const size_t sp = rest.find_last_of(' ');
        counts[rest.substr(1, sp - 1)] += std::strtoull(rest.c_str() + sp + 1, nullptr, 10);
      } else {
        std::printf("%s\n", line.c_str());
        findings++;
      }
    }
    std::remove(file.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !any) {
      gave_out++;
      std::printf("JOB GAVE OUT: kind %d from seed %llu\n", int(job.kind), static_cast<unsigned long long>(job.first));
    }
    std::fflush(stdout);
  };
  while (next < jobs.size() || !running.empty()) {
    if (next < jobs.size() && running.size() < o.jobs) {
      const Job j = jobs[next++];
      char name[] = "/tmp/zv-stale-XXXXXX";
      const int fd = mkstemp(name);
      if (fd < 0) return 3;
      const pid_t pid = fork();
      if (pid == 0) {
        const std::string out = run_job(o, j);
        const bool ok = write(fd, out.data(), out.size()) == ssize_t(out.size());
        close(fd);
        _exit(ok ? 0 : 3);
      }
      close(fd);
      running[pid] = {j, name};
      continue;
    }
    collect();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f s, %zu findings, %zu jobs gave out;", secs, findings, gave_out);
  for (const auto &[what, n] : counts) std::printf(" %s %zu;", what.c_str(), n);
  std::printf("\n");
  return findings == 0 ? 0 : 1;
}
