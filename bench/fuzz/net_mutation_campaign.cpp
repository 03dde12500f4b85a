// The mutation campaign over compiled networks: valid networks of the
// local-group fuzzer (tests/support/net_fuzz.h) with one to three fields of
// their descriptions and messages changed, each followed by the valid network
// again, on the eager card and a deferred card with the race checker, and
// optionally the ARM image; a tally of answers, changed fields and findings.
//
//   net_mutation_campaign [--mutants=N] [--seed=S] [--elf=FILE]
//
// Each chunk of mutants runs on its own card in a child process, so that a
// card that stops serving does not end the campaign; the next chunk goes on
// from the chain after the last one run. Every finding names its chain and
// mutant seeds (ZV_MUTATION_CHAIN / ZV_MUTATION_MUTANT replay one in
// interp_net_mutation_test).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "campaign.h"
#include "card.h"
#include "net_fuzz.h"

using namespace zv;

namespace {

using campaign::CardKind;

struct Tally {
  size_t mutants = 0, chains = 0, cards = 0, gave_out = 0, findings = 0, mutant_races = 0;
  std::map<uint32_t, size_t> results;
  std::map<std::string, size_t> fields;
};

// One chunk on a fresh card in a child process: its lines, or empty when the
// child ended without them.
std::string chunk(const CardKind &k, const std::string &elf, uint64_t first_chain, size_t mutants) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    host::CardOptions o;
    o.elf = elf;
    o.chip.engines = {k.schedule, k.seed + first_chain, k.races};
    host::Card card(o);
    const test::netfuzz::MutationReport r = test::netfuzz::run_mutants(card, first_chain, mutants, 6);
    std::string out = "NEXT " + std::to_string(r.next_chain) + "\nMUTANTS " + std::to_string(r.mutants) + " " +
                      std::to_string(r.chains) + " " + std::to_string(r.mutant_races) + "\n";
    for (const auto &[code, n] : r.results) out += "RESULT " + std::to_string(code) + " " + std::to_string(n) + "\n";
    for (const auto &[f, n] : r.fields) out += "FIELD " + std::to_string(n) + " " + f + "\n";
    for (const std::string &f : r.findings) out += "FINDING (" + std::string(k.name) + "): " + f + "\n";
    if (write(fds[1], out.data(), out.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? in : "";
}

}  // namespace

int main(int argc, char **argv) {
  campaign::Options o;
  o.count = 4000;
  if (!campaign::parse_options(argc, argv, "net_mutation_campaign", "mutants", o)) return 2;
  const size_t mutants = o.count;
  const uint64_t seed = o.seed;
  const std::string elf = o.elf;
  const CardKind kinds[] = {{"eager", chip::Schedule::Eager, 0, false},
                            {"deferred, race checker", chip::Schedule::Deferred, 1, true}};
  size_t total_findings = 0;
  for (size_t ki = 0; ki < 2; ki++) {
    const CardKind &k = kinds[ki];
    const auto start = std::chrono::steady_clock::now();
    Tally t;
    // Each kind runs chains of its own.
    uint64_t chain = seed * 1000003u + ki * 500000u;
    const size_t per_kind = mutants / 2, per_card = 250;
    while (t.mutants < per_kind) {
      const size_t want = per_kind - t.mutants < per_card ? per_kind - t.mutants : per_card;
      t.cards++;
      const std::string out = chunk(k, elf, chain, want);
      if (out.empty()) {
        // The model itself gave out: the chunk is passed over.
        t.gave_out++;
        std::printf("CARD GAVE OUT (%s): chains from %llu\n", k.name, static_cast<unsigned long long>(chain));
        chain += 50;
        t.mutants += want;
        continue;
      }
      std::istringstream is(out);
      for (std::string line; std::getline(is, line);) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "NEXT") {
          ls >> chain;
        } else if (tag == "MUTANTS") {
          size_t m, c, races;
          ls >> m >> c >> races;
          t.mutants += m, t.chains += c, t.mutant_races += races;
          if (m == 0) t.mutants = per_kind;  // nothing left to run
        } else if (tag == "RESULT") {
          uint32_t code;
          size_t n;
          ls >> code >> n;
          t.results[code] += n;
        } else if (tag == "FIELD") {
          size_t n;
          ls >> n;
          std::string f;
          std::getline(ls, f);
          t.fields[f.substr(1)] += n;
        } else {
          std::printf("%s\n", line.c_str());
          t.findings++;
        }
      }
    }
    total_findings += t.findings;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s%s: %zu mutants of %zu chains on %zu cards in %.1f s;", k.name, elf.empty() ? "" : " (ARM image)",
                t.mutants, t.chains, t.cards, secs);
    for (const auto &[code, n] : t.results) std::printf(" result %u: %zu;", code, n);
    std::printf(" findings %zu; mutants whose own schedule raced %zu; cards that gave out %zu\n  fields changed:",
                t.findings, t.mutant_races, t.gave_out);
    for (const auto &[f, n] : t.fields) std::printf(" %s %zu;", f.c_str(), n);
    std::printf("\n");
    std::fflush(stdout);
  }
  return total_findings == 0 ? 0 : 1;
}
