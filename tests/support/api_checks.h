// The runner of the API suites: the loop over the API cards, the one check of
// an answer, and the checks for messages the firmware refuses.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "card.h"
#include "fw_test.h"
#include "runtime/regs.h"

namespace zv::test {

// The core's address of a device address in its window (arrays an API names
// by the core's address).
inline uint32_t core_addr(uint64_t device) { return uint32_t(DDR_ARM_BASE + (device - GLOBAL_MEM_START_ADDR)); }

// Commands the card has issued so far to the GDMA and the tensor engine.
inline size_t issued_commands(host::Card &card) {
  return card.chip().engines.gdma.commands().size() + card.chip().engines.bd.commands().size();
}

// Runs `body(card)` (or `body(card, config)`) on a fresh card for each of
// `cards`, with the card's name as trace; stops after a card on which the
// body failed fatally.
template <class Cards, class Body>
void for_each_api_card(const Cards &cards, Body &&body) {
  for (const CardConfig &cfg : cards) {
    SCOPED_TRACE(card_config_name(cfg));
    auto card = deferred_card(cfg.backend, cfg.seed);
    if constexpr (std::is_invocable_v<Body &, host::Card &, const CardConfig &>)
      body(*card, cfg);
    else
      body(*card);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The same on a few of the API cards (a slow case runs on a subset).
template <class Body>
void for_each_api_card(std::initializer_list<CardConfig> cards, Body &&body) {
  for_each_api_card<std::initializer_list<CardConfig>>(cards, std::forward<Body>(body));
}

// The same on every one of api_cards().
template <class Body>
void for_each_api_card(Body &&body) {
  for_each_api_card(api_cards(), std::forward<Body>(body));
}

// `body(card)` on the eager card, then on each of api_cards(); stops after a
// card on which the body failed fatally.
template <class Body>
void for_eager_and_api_cards(Body &&body) {
  {
    SCOPED_TRACE("eager");
    auto card = eager_card();
    if (card->state() != host::Card::State::Running) return;
    body(*card);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for_each_api_card(std::forward<Body>(body));
}

// `body(card)` on one card of the eager card and api_cards(), the one of row
// `row` of a table in turn: a table's rows together run on every card (the
// eager schedule, each deferred seed and the ARM image, the checker on
// each), a row on one, for tables whose rows each find what they find on any
// card.
template <class Body>
void for_the_rows_card(size_t row, Body &&body) {
  const std::vector<CardConfig> &cards = api_cards();
  const size_t k = row % (1 + cards.size());
  if (k == 0) {
    SCOPED_TRACE("eager");
    auto card = eager_card();
    ASSERT_EQ(card->state(), host::Card::State::Running) << card->trouble();
    body(*card);
    return;
  }
  for_each_api_card({cards[k - 1]}, std::forward<Body>(body));
}

// The card answered (`a` is set) with `result`, and its happens-before
// checker has no finding. The failure names what went wrong: the card's
// trouble, the result with the console text, the findings.
inline ::testing::AssertionResult AnswerOk(host::Card &card, const std::optional<host::Answer> &a,
                                           uint32_t result = 0) {
  if (!a) return ::testing::AssertionFailure() << "no answer: " << card.trouble();
  if (a->result != result)
    return ::testing::AssertionFailure() << "result " << a->result << ", want " << result << "; console:\n"
                                         << card.console();
  return no_findings(card.chip());
}

// Sends one message; expects the card to answer with `result` and the
// checker to have no finding.
inline void send(host::Card &card, uint32_t id, const std::vector<uint32_t> &payload, uint32_t result = 0) {
  EXPECT_TRUE(AnswerOk(card, card.send(id, payload), result));
}

// Sends `payload` as message `id` and expects it refused: result 1009, no
// checker finding, `console_text` on the console since the send, and no
// GDMA or tensor-engine command issued.
inline void expect_refused(host::Card &card, uint32_t id, const std::vector<uint32_t> &payload,
                           const std::string &console_text) {
  const size_t console = card.console().size();
  const size_t before = issued_commands(card);
  send(card, id, payload, 1009);
  EXPECT_NE(card.console().find(console_text, console), std::string::npos) << card.console().substr(console);
  EXPECT_EQ(issued_commands(card), before) << "commands were issued";
}

// A message the firmware must refuse, and the text its refusal prints.
struct RefusedCase {
  const char *what;
  uint32_t id;
  std::vector<uint32_t> payload;
  const char *console;
};

// Every case refused, in order on one card, on each of the API test cards.
inline void expect_refused_on_api_cards(const std::vector<RefusedCase> &cases) {
  for_each_api_card([&](host::Card &card) {
    for (const RefusedCase &k : cases) {
      SCOPED_TRACE(k.what);
      expect_refused(card, k.id, k.payload, k.console);
    }
  });
}

// A message refused with an explanation: result 1009 on each of the API test
// cards, no checker finding, no GDMA or tensor-engine command, and on the
// console since the send the assertion's lines: "<function>: <line>:
// <condition>" then "ASSERT info: API <id>: <info>" (the line number left
// out).
struct ExplainedRefusal {
  std::string what;
  uint32_t id;
  std::vector<uint32_t> payload;
  std::string function, condition, info;
};

// The info line of a refusal of API `id` explained by `text`: every
// explanation starts by naming the API.
inline std::string info_line(uint32_t id, const std::string &text) {
  return "ASSERT info: API " + std::to_string(id) + ": " + text;
}

inline void expect_explained_refusal(host::Card &card, const ExplainedRefusal &r) {
  SCOPED_TRACE(r.what);
  const size_t seen = card.console().size();
  const std::string info = info_line(r.id, r.info);
  expect_refused(card, r.id, r.payload, info + "\n");
  // "<function>: <line>: <condition>\nASSERT info: API <id>: <info>\n"
  const std::string said = card.console().substr(seen), head = ": " + r.function + ": ";
  const std::string tail = ": " + r.condition + "\n" + info + "\n";
  const size_t at = said.find(head);
  size_t line_end = at == std::string::npos ? said.size() : at + head.size();
  while (line_end < said.size() && std::isdigit(static_cast<unsigned char>(said[line_end]))) line_end++;
  EXPECT_TRUE(at != std::string::npos && said.compare(line_end, tail.size(), tail) == 0)
      << "want " << r.function << ": <line>: " << r.condition << "\n" << info << "\ngot:\n" << said;
}

inline void expect_explained_refusals_on_api_cards(const std::vector<ExplainedRefusal> &rows) {
  for_each_api_card([&](host::Card &card) {
    for (const ExplainedRefusal &r : rows) expect_explained_refusal(card, r);
  });
}

// An output area and the guard behind it, filled with a pattern before a
// message: the output shows what the message wrote, the guard that it wrote
// nothing past its end.
constexpr size_t kGuardBytes = 256;
constexpr uint8_t kGuardByte = 0xa5;
inline void fill_guarded(host::Card &card, uint64_t addr, size_t bytes) {
  const std::vector<uint8_t> pattern(bytes + kGuardBytes, kGuardByte);
  card.write(addr, pattern.data(), pattern.size());
}
inline ::testing::AssertionResult guard_intact(host::Card &card, uint64_t addr, size_t bytes) {
  const std::vector<uint8_t> guard = card.read(addr + bytes, kGuardBytes);
  for (size_t i = 0; i < guard.size(); i++)
    if (guard[i] != kGuardByte)
      return ::testing::AssertionFailure() << "written past the output: byte " << i << " behind it";
  return ::testing::AssertionSuccess();
}

}  // namespace zv::test
