// zvcard: runs a message script against a simulated card and prints what the
// card answered.
//
//   zvcard [--elf FILE] [--schedule eager|deferred] [--seed N] [--check-races]
//          [--timing] [--trace FILE] [--fuse W80,W81] [SCRIPT | -]
//
// Without SCRIPT a built-in demo runs. --schedule, --seed and --check-races
// choose when the engines run their commands and whether the happens-before
// checker watches them; its findings are printed as "check: TEXT" lines at the
// end. --timing appends the message's modelled figures to each result line:
// "modelled_us=T te_busy=F gdma_busy=F te_ideal=F" (the elapsed time in
// microseconds, then the tensor engine's and GDMA's busy time and the tensor
// engine's products at its peak rate, as fractions of it). --trace FILE writes
// every register write by name and every command issued with its decoded
// fields, between the script's lines: runs under different seeds compare with
// diff; it is written under a temporary name and put in place only when whole.
// Numbers are decimal or 0x-hex. Exit status: 0 the script ran, 1 an output
// (standard output or the trace) could not be written, 2 a usage or script
// error, 3 the card hung (or stopped serving), 4 the checker found something.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "card.h"
#include "qrn/files.hpp"
#include "runtime/firmware_main.h"
#include "runtime/regs.h"

namespace {

using zv::host::Card;
using zv::host::CardOptions;

const char kDemo[] = R"(# The card has booted; its console lines are shown as uart: lines.
send 999            # an API id without a handler: 1008, with a log line
send 150            # the reserved id: 1008, no log line
send 999 tag=0      # tag 0: consumed without running a handler
send 999 len=1017   # too large for the ring: 1006
# Records are words; a device address is two (low, high).
# memset (API 1): 10 bytes at 0x1_0100_0000 with the 2-byte pattern aa bb
send 1 0x1000000 0x1 10 2 0xbbaa
read 0x101000000 12
# memset of words (mode 4): 4 words of 0xcafef00d at 0x1_0100_0100
send 1 0x1000100 0x1 16 4 0xcafef00d
# memcpy (API 2): 2 rows of 2 words, source rows 4 words apart, destination
# rows 2 apart, to 0x1_0100_0200
write32 0x101000110 0x11111111 0x22222222
send 2 0x1000100 0x1 0x1000200 0x1 2 4 2 2
read32 0x101000200 4
# memset_byte (API 177): 2 rows of 3 bytes 0x5e, rows 8 bytes apart, bytes 2 apart
send 177 0x1000300 0x1 2 1 1 3 8 1 1 2 0x5e
read 0x101000300 16
send 2 0x1000100 0x1 0x1000200   # a record of the wrong size: 1009
quit
)";

struct ScriptError {
  std::string text;
};

// A command line that cannot be run as written (said in one line, then the usage).
struct UsageError {
  std::string text;
};

// Exit statuses.
constexpr int kRan = 0, kOutputFailed = 1, kScriptError = 2, kCardStopped = 3, kFindings = 4;

// One line "zvcard: ..." on standard error, a name in it shown whatever it
// holds (a newline or a tab as \x0a, \x09: qrn::Printable).
void say(const std::string &line) { std::fprintf(stderr, "zvcard: %s\n", qrn::Printable(line).c_str()); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number as the user writes one: decimal or 0x-hex digits, nothing else (no
// sign, no octal from a leading zero, no suffix), at most 64 bits.
uint64_t number(const std::string &s) {
  if (s.empty()) throw ScriptError{"missing number"};
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const uint64_t base = hex ? 16 : 10;
  uint64_t v = 0;
  for (size_t i = hex ? 2 : 0; i < s.size(); i++) {
    const int d = hex_digit(s[i]);
    if (d < 0 || static_cast<uint64_t>(d) >= base) throw ScriptError{"bad number '" + s + "' (decimal or 0x-hex)"};
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / base)
      throw ScriptError{"number " + s + " does not fit in 64 bits"};
    v = v * base + static_cast<uint64_t>(d);
  }
  return v;
}

// A number for a 32-bit field (`what` names it): a larger one is an error,
// never cut to its low bits.
uint32_t word(const std::string &s, const char *what) {
  const uint64_t v = number(s);
  if (v > UINT32_MAX) throw ScriptError{std::string(what) + " " + s + " does not fit in 32 bits"};
  return static_cast<uint32_t>(v);
}

// Empty when `path` can be read as a file, else why not. Only a regular file
// is opened: a pipe without a writer would block, and a device (/dev/zero)
// never ends.
std::string unreadable(const std::string &path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return "is a directory";
  const std::string kind = qrn::NotARegularFile(path);
  if (!kind.empty()) return "is " + kind + ", not a regular file";
  const qrn::InputFile f(path);
  if (!f.opened()) return "cannot read: " + f.error();
  return "";
}

// The most a script may hold: a script that passes it (an endless stream
// such as /dev/zero, or a file that is not a script) is refused before
// anything runs, not read on. A line may be as long as the script.
constexpr size_t kMaxScript = size_t{256} << 20;

// A script's text, read whole before anything runs and kept in pieces as it
// came (no block of the script's size, no copy of it), given back a line at
// a time: a line is put together from the pieces it spans, and each piece is
// freed once its lines are taken, so that the memory a run holds is the
// script and the line it runs.
class ScriptText {
 public:
  ScriptText() = default;
  explicit ScriptText(const std::string &text) {
    if (text.empty()) return;
    pieces_.push_back({std::make_unique<char[]>(text.size()), text.size()});
    std::memcpy(pieces_.back().bytes.get(), text.data(), text.size());
  }

  // Reads all of the descriptor `fd` to its end, every read checked (one
  // that returns fewer bytes, or that a signal cuts short, is taken as it
  // comes); empty, or why it could not be read whole (`name` says what it
  // is), and then the text is empty: a script is never run from a part.
  std::string read(int fd, const std::string &name) {
    constexpr size_t kPiece = size_t{1} << 20;
    size_t total = 0;
    for (bool end = false; !end;) {
      Piece piece{std::unique_ptr<char[]>(new char[kPiece]), 0};
      while (piece.size < kPiece) {
        const ssize_t n = ::read(fd, piece.bytes.get() + piece.size, kPiece - piece.size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          const int err = errno;
          pieces_.clear();
          return name + ": cannot read: " + std::strerror(err);
        }
        if (n == 0) {
          end = true;
          break;
        }
        piece.size += static_cast<size_t>(n);
      }
      if (piece.size == 0) break;
      total += piece.size;
      if (total > kMaxScript) {
        pieces_.clear();
        return name + ": longer than " + std::to_string(kMaxScript) + " bytes (the most a script may hold)";
      }
      pieces_.push_back(std::move(piece));
    }
    return "";
  }

  // The next line, without its '\n' (a last line without one counts);
  // false after the last.
  bool next_line(std::string &line) {
    line.clear();
    if (pieces_.empty()) return false;
    while (!pieces_.empty()) {
      const Piece &piece = pieces_.front();
      const char *from = piece.bytes.get() + at_;
      const char *nl = static_cast<const char *>(std::memchr(from, '\n', piece.size - at_));
      const size_t end = nl == nullptr ? piece.size : static_cast<size_t>(nl - piece.bytes.get());
      line.append(from, end - at_);
      at_ = nl == nullptr ? piece.size : end + 1;
      if (at_ == piece.size) {
        pieces_.pop_front();
        at_ = 0;
      }
      if (nl != nullptr) break;
    }
    return true;
  }

 private:
  struct Piece {
    std::unique_ptr<char[]> bytes;  // as read, not initialised beyond `size`
    size_t size;
  };
  std::deque<Piece> pieces_;
  size_t at_ = 0;  // where the first piece's next line begins
};

// An output written whole or not at all. A new or regular file is written
// into a temporary file of the run beside it ("FILE.partial-XXXXXX", made
// and written through one descriptor) and put in place of it by commit();
// a pipe or a device is written in place. FILE is reached as the tools reach
// every output (qrn::Locate): a symbolic link of another user's is never
// followed. Every write is checked; the first failure stops the writing and
// commit() reports it. Lines may come from the firmware's thread.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile() { discard(); }

  // Empty when `path` is open for writing, else why not; `*mistake` tells a
  // FILE that cannot be a trace (a folder, a link of another user's, a
  // folder that is not there, a pipe no process reads) from a trace the
  // system failed to make (a full disk, a failing one, no descriptor left).
  std::string open(const std::string &path, bool *mistake) {
    path_ = path;
    *mistake = true;
    std::string why;
    const int located = qrn::Locate(path, &target_, &why);
    if (located != 0) {
      *mistake = located == qrn::kForeignLink || located == ENOENT || located == ENOTDIR ||
                 located == ENAMETOOLONG || located == ELOOP;
      return path + ": cannot write: " + why;
    }
    *mistake = false;
    struct stat st;
    const bool exists = ::fstatat(target_.folder.fd(), target_.name.c_str(), &st,
                                  target_.magic ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return path + ": cannot write: " + std::strerror(errno);
    *mistake = true;
    if (exists && S_ISDIR(st.st_mode)) return path + ": is a directory";
    if (exists && (!S_ISREG(st.st_mode) || target_.magic)) {
      // A pipe is opened without waiting: one that no process reads is
      // refused, not waited on (the tools' one check of an output pipe).
      const int fd = qrn::OpenOutputInPlace(path, &why);
      if (fd == -1) return path + ": cannot write: " + why;
      if (fd < 0) return path + ": cannot write: not a pipe or a device";
      *mistake = false;
      file_ = ::fdopen(fd, "w");
      if (!file_) {
        const int e = errno;
        ::close(fd);
        return path + ": cannot write: " + std::strerror(e);
      }
      return "";
    }
    *mistake = false;
    const int err = qrn::MakeBeside(target_, false, &temp_);
    if (err != 0) return path + ": cannot write: " + std::strerror(err);
    // The mode a plain create would give, or the replaced file's.
    mode_ = exists ? st.st_mode & 07777 : 0;
    const int fd = ::fcntl(temp_->fd(), F_DUPFD_CLOEXEC, 0);
    file_ = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!file_) {
      const int e = errno;
      if (fd >= 0) ::close(fd);
      temp_.reset();
      return path + ": cannot write: " + std::strerror(e);
    }
    return "";
  }

  void line(const std::string &text) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!file_ || error_) return;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fputc('\n', file_) == EOF)
      error_ = errno ? errno : EIO;
  }

  // Why the writing failed so far, or empty.
  std::string trouble() {
    std::lock_guard<std::mutex> hold(mutex_);
    return error_ ? path_ + ": cannot write: " + std::strerror(error_) : "";
  }

  // Flushes, syncs and closes the file and puts it in place; empty when all
  // of it was written, else why not (and nothing is left under its name that
  // was not there before).
  std::string commit() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!file_) return "";
    if (!error_ && std::fflush(file_) != 0) error_ = errno;
    if (!error_ && temp_ && ::fsync(::fileno(file_)) != 0) error_ = errno;
    if (std::fclose(file_) != 0 && !error_) error_ = errno;
    file_ = nullptr;
    if (error_) {
      temp_.reset();  // removes it
      return path_ + ": cannot write: " + std::strerror(error_);
    }
    if (!temp_) return "";
    error_ = temp_->publish(mode_);
    if (error_) {
      temp_.reset();  // removes it
      return path_ + ": cannot write: " + std::strerror(error_);
    }
    qrn::CommitSet set;
    set.add(*temp_, target_);
    const std::string problem = set.commit(nullptr, "zvcard");
    temp_.reset();
    for (const std::string &said : set.said()) say("--trace " + path_ + ": " + said);
    return problem.empty() ? "" : path_ + ": " + problem;
  }

  // Closes the file and removes what was written under the temporary name.
  void discard() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
    temp_.reset();
  }

 private:
  std::mutex mutex_;
  std::string path_;
  qrn::Place target_;
  std::unique_ptr<qrn::Made> temp_;
  mode_t mode_ = 0;
  FILE *file_ = nullptr;
  int error_ = 0;
};

// Empty when everything printed so far reached standard output, else why not.
std::string stdout_trouble() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return "";
  return std::string("standard output: cannot write: ") + std::strerror(errno ? errno : EIO);
}

class Runner {
 public:
  Runner(Card &card, bool echo, bool timing, OutputFile *trace)
      : card_(card), echo_(echo), timing_(timing), trace_(trace) {}

  // Runs one script line.
  void line(const std::string &raw);

  // Prints the console lines the card has written so far.
  void console(bool flush_partial) {
    std::string text = card_.console();
    while (printed_ < text.size()) {
      size_t nl = text.find('\n', printed_);
      if (nl == std::string::npos && !flush_partial) break;
      size_t end = nl == std::string::npos ? text.size() : nl;
      std::printf("uart: %s\n", text.substr(printed_, end - printed_).c_str());
      printed_ = nl == std::string::npos ? text.size() : nl + 1;
    }
  }

 private:
  // The emulator also counts the ARM instructions the message cost.
  void answer(uint32_t id, const std::optional<zv::host::Answer> &a, uint64_t instructions_before) {
    console(false);
    if (!a) return;
    std::printf("result %u %u %u", id, a->result, a->elapsed_us);
    if (card_.emulator())
      std::printf(" insns=%llu", static_cast<unsigned long long>(card_.instructions() - instructions_before));
    if (timing_) {
      const zv::host::Timing &t = a->timing;
      std::printf(" modelled_us=%.3f te_busy=%.3f gdma_busy=%.3f te_ideal=%.3f", t.elapsed_us(), t.te_busy(),
                  t.gdma_busy(), t.te_ideal());
    }
    std::printf("\n");
  }

  using Words = std::vector<std::string>;
  struct Command {
    const char *name;
    size_t min_words, max_words;  // with the name
    const char *usage;
    void (Runner::*run)(const Words &);
    const char *what;  // one line for --help
  };
  static const Command kCommands[];

 public:
  // The script commands, one per line with what each does.
  static void print_commands(FILE *out);

 private:

  void write_bytes(const Words &w) {
    std::vector<uint8_t> bytes;
    for (size_t i = 2; i < w.size(); i++) {
      const std::string &h = w[i];
      for (char c : h)
        if (hex_digit(c) < 0) throw ScriptError{"bad hex bytes '" + h + "' (pairs of hex digits, such as 'ab01')"};
      if (h.size() % 2) throw ScriptError{"odd number of hex digits in '" + h + "'"};
      for (size_t k = 0; k < h.size(); k += 2)
        bytes.push_back(static_cast<uint8_t>(hex_digit(h[k]) * 16 + hex_digit(h[k + 1])));
    }
    card_.write(number(w[1]), bytes.data(), bytes.size());
  }

  void write_words(const Words &w) {
    uint64_t a = number(w[1]);
    for (size_t i = 2; i < w.size(); i++, a += 4) card_.write32(a, word(w[i], "word"));
  }

  void write_floats(const Words &w) {
    uint64_t a = number(w[1]);
    for (size_t i = 2; i < w.size(); i++, a += 4) {
      char *end = nullptr;
      errno = 0;
      const float f = std::strtof(w[i].c_str(), &end);
      if (*end) throw ScriptError{"bad float '" + w[i] + "'"};
      if (errno == ERANGE && std::isinf(f)) throw ScriptError{"float " + w[i] + " does not fit in 32 bits"};
      card_.write(a, &f, 4);
    }
  }

  void send(const Words &w) {
    uint32_t id = word(w[1], "API id");
    std::optional<uint64_t> tag;
    std::optional<uint32_t> len;
    std::vector<uint32_t> payload;
    for (size_t i = 2; i < w.size(); i++) {
      const bool is_tag = w[i].rfind("tag=", 0) == 0, is_len = w[i].rfind("len=", 0) == 0;
      if ((is_tag && tag) || (is_len && len)) throw ScriptError{"'" + w[i].substr(0, 4) + "' given twice"};
      if (is_tag) tag = number(w[i].substr(4));
      else if (is_len) len = word(w[i].substr(4), "len=");
      else payload.push_back(word(w[i], "payload word"));
    }
    uint64_t before = card_.instructions();
    if (id == API_ID_QUIT) {
      answer(id, card_.quit(len.value_or(0)), before);
      return;
    }
    // A message the driver cannot place in the ring never reaches the card.
    if (!card_.post(id, payload, tag.value_or(1), len)) throw ScriptError{card_.trouble()};
    const std::vector<zv::host::Answer> answers = card_.wait_answers();
    answer(id, answers.empty() ? std::nullopt : std::optional<zv::host::Answer>(answers.front()), before);
  }

  void quit(const Words &) {
    uint64_t before = card_.instructions();
    answer(API_ID_QUIT, card_.quit(), before);
  }

  void read(const Words &w) {
    const std::string &cmd = w[0];
    uint64_t a = number(w[1]);
    uint64_t count = number(w[2]);
    if (count > kMaxReadCount)
      throw ScriptError{"count " + w[2] + " is more than " + std::to_string(kMaxReadCount) + " a line"};
    size_t unit = cmd == "read" ? 1 : 4;
    std::vector<uint8_t> bytes = card_.read(a, count * unit);
    std::printf("%s 0x%llx", cmd == "read" ? "bytes" : cmd == "read32" ? "words" : "floats",
                static_cast<unsigned long long>(a));
    for (uint64_t i = 0; i < count; i++) {
      if (unit == 1) {
        std::printf(" %02x", bytes[i]);
      } else {
        uint32_t v;
        std::memcpy(&v, &bytes[i * 4], 4);
        float f;
        std::memcpy(&f, &v, 4);
        if (cmd == "read32") std::printf(" 0x%08x", v);
        else std::printf(" %.9g", static_cast<double>(f));
      }
    }
    std::printf("\n");
  }

  static constexpr uint64_t kMaxReadCount = 1u << 20;

  Card &card_;
  bool echo_;
  bool timing_;
  OutputFile *trace_;  // the script's lines go into the trace too
  size_t printed_ = 0;
};

constexpr size_t kAny = SIZE_MAX;
const Runner::Command Runner::kCommands[] = {
    {"write", 3, kAny, "write ADDR HEXBYTES...", &Runner::write_bytes,
     "write bytes (hex digit pairs) to device memory"},
    {"write32", 3, kAny, "write32 ADDR WORD...", &Runner::write_words, "write 32-bit words to device memory"},
    {"writef", 3, kAny, "writef ADDR FLOAT...", &Runner::write_floats, "write 32-bit floats to device memory"},
    {"send", 2, kAny, "send API_ID [WORD...] [tag=N] [len=N]", &Runner::send,
     "send an API message of these payload words; print \"result ID CODE MICROSECONDS\""},
    {"quit", 1, 1, "quit", &Runner::quit, "send the quit message; the card stops serving"},
    {"read", 3, 3, "read ADDR BYTES", &Runner::read, "print bytes of device memory in hex"},
    {"read32", 3, 3, "read32 ADDR WORDS", &Runner::read, "print 32-bit words of device memory in hex"},
    {"readf", 3, 3, "readf ADDR FLOATS", &Runner::read, "print 32-bit floats of device memory"},
};

void Runner::print_commands(FILE *out) {
  for (const Command &c : kCommands) std::fprintf(out, "  %-40s %s\n", c.usage, c.what);
}

void Runner::line(const std::string &raw) {
  std::string text = raw.substr(0, raw.find('#'));
  std::istringstream in(text);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty()) return;
  const std::string shown = text.substr(0, text.find_last_not_of(" \t") + 1);
  if (echo_) std::printf("> %s\n", shown.c_str());
  if (trace_) trace_->line("> " + shown);
  for (const Command &c : kCommands) {
    if (w[0] != c.name) continue;
    if (w.size() < c.min_words) throw ScriptError{"'" + w[0] + "' needs more arguments: " + c.usage};
    if (w.size() > c.max_words) {
      std::string extra;
      for (size_t i = c.max_words; i < w.size(); i++) extra += (extra.empty() ? "" : " ") + w[i];
      throw ScriptError{"extra arguments to '" + w[0] + "': '" + extra + "' (" + c.usage + ")"};
    }
    (this->*c.run)(w);
    return;
  }
  std::string known;
  for (const Command &c : kCommands) known += std::string(known.empty() ? "" : ", ") + c.name;
  throw ScriptError{"unknown command '" + w[0] + "' (known: " + known + ")"};
}

const char kUsage[] =
    "usage: zvcard [--elf FILE] [--schedule eager|deferred] [--seed N] [--check-races]\n"
    "              [--timing] [--trace FILE] [--fuse W80,W81] [SCRIPT | -]\n";

// The whole help: options, script commands and exit statuses.
void help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "Runs a message script (SCRIPT, or standard input for -) against a simulated\n"
      "card and prints what the card answered; without SCRIPT a built-in demo runs.\n"
      "\n"
      "options:\n"
      "  --elf FILE          run this firmware image in the ARM emulator\n"
      "  --schedule S        eager (engines run at issue) or deferred\n"
      "  --seed N            the deferred schedule's seed\n"
      "  --check-races       watch for memory accesses not ordered by ids or polls\n"
      "                      (findings as \"check: TEXT\" lines at the end)\n"
      "  --timing            add the modelled figures to each result line\n"
      "  --trace FILE        write every register write and command issued to FILE\n"
      "  --fuse W80,W81      the disabled-lane fuse words\n"
      "\n"
      "script commands (one a line; numbers in decimal or 0x hex, a leading 0 is\n"
      "still decimal; words and ids of 32 bits; # starts a comment):\n",
      stdout);
  Runner::print_commands(stdout);
  const unsigned long long device_end = zv::chip::Chip::kDeviceMemBase + zv::chip::Chip::kDeviceMemSize;
  std::printf(
      "\n"
      "ADDR is a device address, from 0x%llx up to the end of device memory at 0x%llx,\n"
      "or an ARM address: DTCM 0x%08x-0x%08x, local memory 0x%08x-0x%08x,\n"
      "L2 SRAM 0x%08x-0x%08x, or the device-memory window from 0x%08x.\n",
      static_cast<unsigned long long>(zv::chip::Chip::kDeviceMemBase), device_end, DTCM_BASE,
      DTCM_BASE + DTCM_SIZE - 1, LOCAL_ADDR_TAG, LOCAL_ADDR_TAG + NPU_NUM * LOCAL_MEM_SIZE - 1, L2_SRAM_START_ADDR,
      L2_SRAM_START_ADDR + L2_SRAM_SIZE - 1, DDR_ARM_BASE);
  std::fputs(
      "\n"
      "environment: ZV_NO_IDLE_LIMIT=S: a native card whose firmware runs S seconds\n"
      "of host time without idling counts as hung (1800 by default, 0 for no limit).\n"
      "\n"
      "exit status: 0 the script ran, 1 an output (standard output or the trace)\n"
      "could not be written, 2 a usage or script error, 3 the card hung (or stopped\n"
      "serving), 4 the checker found something.\n",
      stdout);
}

struct Args {
  CardOptions options;
  std::optional<std::string> script;  // none: the built-in demo
  bool timing = false;
  std::optional<std::string> trace;
  bool help = false;
};

// The value after option argv[i] (i moves onto it): `what` says what it must
// be. A missing or empty value, or the next option in its place, is an error.
std::string option_value(int argc, char **argv, int &i, const char *what) {
  const std::string option = argv[i];
  if (++i >= argc) throw UsageError{option + " needs " + what};
  const std::string v = argv[i];
  if (v.empty()) throw UsageError{option + " needs " + what + ", not an empty word"};
  if (v.rfind("--", 0) == 0) throw UsageError{option + " needs " + what + ", not the option " + v};
  return v;
}

// A number for option `option`, as the script reads numbers.
template <typename Parse>
auto option_number(const std::string &option, const std::string &v, Parse parse) {
  try {
    return parse(v);
  } catch (const ScriptError &e) {
    throw UsageError{option + ": " + e.text};
  }
}

Args parse_args(int argc, char **argv) {
  Args args;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--elf") {
      args.options.elf = option_value(argc, argv, i, "a firmware image file");
    } else if (a == "--schedule") {
      const std::string v = option_value(argc, argv, i, "eager or deferred");
      if (v != "eager" && v != "deferred") throw UsageError{"--schedule takes eager or deferred, not '" + v + "'"};
      args.options.chip.engines.schedule = v == "eager" ? zv::chip::Schedule::Eager : zv::chip::Schedule::Deferred;
    } else if (a == "--seed") {
      args.options.chip.engines.seed = option_number(a, option_value(argc, argv, i, "a number"), number);
    } else if (a == "--check-races") {
      args.options.chip.engines.check_races = true;
    } else if (a == "--timing") {
      args.timing = true;
    } else if (a == "--trace") {
      args.trace = option_value(argc, argv, i, "a file name");
    } else if (a == "--fuse") {
      const std::string v = option_value(argc, argv, i, "two words W80,W81");
      const size_t comma = v.find(',');
      if (comma == std::string::npos || v.find(',', comma + 1) != std::string::npos)
        throw UsageError{"--fuse takes two words W80,W81, not '" + v + "'"};
      const auto fuse_word = [](const std::string &w) { return word(w, "fuse word"); };
      args.options.chip.fuse80 = option_number(a, v.substr(0, comma), fuse_word);
      args.options.chip.fuse81 = option_number(a, v.substr(comma + 1), fuse_word);
    } else if (a == "-h" || a == "--help") {
      args.help = true;
      return args;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      throw UsageError{"unknown option " + a};
    } else if (args.script) {
      throw UsageError{"one script at a time, not both " + *args.script + " and " + a};
    } else {
      args.script = a;
    }
  }
  return args;
}

// The UTF-8 byte-order mark some editors put first in a text file.
const char kByteOrderMark[] = "\xef\xbb\xbf";

// The script's text, or why it cannot be read (`text` is left empty).
std::string read_script(const Args &args, ScriptText &text) {
  if (!args.script) {
    text = ScriptText(kDemo);
    return "";
  }
  if (*args.script == "-") return text.read(STDIN_FILENO, "standard input");
  // Opened once: a script may come through a pipe (<(...)), read as it
  // comes, up to the most a script may hold.
  std::error_code ec;
  if (std::filesystem::is_directory(*args.script, ec)) return *args.script + ": is a directory";
  const int fd = ::open(args.script->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return *args.script + ": cannot read: " + std::strerror(errno);
  const std::string trouble = text.read(fd, *args.script);
  ::close(fd);
  return trouble;
}

// True when the first line of the file at `path` that says something is a
// script line (a comment, or a command with a number or nothing after it):
// trace lines are register names, commands issued and "> " script lines.
bool looks_like_a_script(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  for (bool first = true; std::getline(in, line); first = false) {
    if (first && line.rfind(kByteOrderMark, 0) == 0) line.erase(0, 3);
    std::istringstream words(line);
    std::string command, next;
    if (!(words >> command)) continue;
    if (command[0] == '#') return true;
    words >> next;
    for (const char *name : {"write", "write32", "writef", "send", "quit", "read", "read32", "readf"})
      if (command == name) return next.empty() || next[0] == '#' || (next[0] >= '0' && next[0] <= '9');
    return false;
  }
  return false;
}

// Why the trace must not be written where the options put it, or empty: a
// trace never replaces the script or the firmware image (through any path or
// link), nor, when no SCRIPT was given, a script taken for the trace FILE.
std::string trace_clash(const Args &args) {
  std::vector<qrn::RunFile> inputs;
  if (args.script && *args.script != "-") inputs.push_back({"the script " + *args.script, *args.script});
  if (!args.options.elf.empty()) inputs.push_back({"--elf " + args.options.elf, args.options.elf});
  const std::string clash = qrn::OutputClash(inputs, {{"--trace " + *args.trace, *args.trace}});
  if (!clash.empty()) return clash;
  std::error_code ec;
  if (!args.script && std::filesystem::is_regular_file(*args.trace, ec) && looks_like_a_script(*args.trace))
    return "--trace " + *args.trace + " is a script, and no SCRIPT was given (the demo would run and its trace "
           "replace the script): give the trace FILE, then the script";
  return "";
}

// Ends a run with `status`: standard output and the trace must have been
// written whole. A trace is put in place when the script ran to its end or
// the card stopped (what the card did up to then is in it), and removed after
// a script error or any failed output. Returns the exit status.
int finish(int status, OutputFile &trace) {
  std::string trouble = stdout_trouble();
  if (trouble.empty() && status != kScriptError) {
    trouble = trace.commit();
    if (!trouble.empty()) trouble = "--trace " + trouble;
  } else {
    trace.discard();
  }
  if (trouble.empty()) return status;
  say(trouble);
  return status == kScriptError ? status : kOutputFailed;
}

}  // namespace

int main(int argc, char **argv) {
  // A signal that ends the run (Ctrl-C, SIGTERM, SIGHUP, a closed reader, ...)
  // removes an unfinished trace, as a failure does.
  qrn::InstallInterruptCleanup("zvcard");
  Args args;
  try {
    args = parse_args(argc, argv);
  } catch (const UsageError &e) {
    say(e.text);
    std::fputs(kUsage, stderr);
    return kScriptError;
  }
  OutputFile trace;  // outlives the card, whose firmware writes to it
  if (args.help) {
    help();
    return finish(kRan, trace);
  }

  if (args.trace) {
    const std::string clash = trace_clash(args);
    if (!clash.empty()) {
      say(clash);
      return kScriptError;
    }
  }
  ScriptText script;
  const std::string unread = read_script(args, script);
  if (!unread.empty()) {
    say(unread);
    return kScriptError;
  }
  CardOptions &options = args.options;
  if (!options.elf.empty()) {
    const std::string problem = unreadable(options.elf);
    if (!problem.empty()) {
      say("--elf " + options.elf + ": " + problem);
      return kScriptError;
    }
  }
  if (args.trace) {
    bool mistake = false;
    const std::string problem = trace.open(*args.trace, &mistake);
    if (!problem.empty()) {
      say("--trace " + problem);
      return mistake ? kScriptError : kOutputFailed;
    }
    options.trace = [&trace](const std::string &line) { trace.line(line); };
  }

  std::unique_ptr<Card> booted;
  try {
    booted = std::make_unique<Card>(options);
  } catch (const std::exception &e) {
    // The image's own problems name it; say which option it came from.
    const std::string what = e.what();
    const std::string from =
        options.elf.empty() ? "" : what.rfind(options.elf, 0) == 0 ? "--elf " : "--elf " + options.elf + ": ";
    say(from + what);
    trace.discard();
    return kScriptError;
  }
  Card &card = *booted;
  Runner runner(card, !args.script, args.timing, args.trace ? &trace : nullptr);
  runner.console(false);
  int number_of_line = 0;
  for (std::string line; script.next_line(line);) {
    // A byte-order mark before the first line is not part of the script.
    if (++number_of_line == 1 && line.rfind(kByteOrderMark, 0) == 0) line.erase(0, 3);
    std::string error;
    try {
      runner.line(line);
    } catch (const ScriptError &e) {
      error = e.text;
    } catch (const zv::chip::Fault &f) {
      error = f.what();
    }
    if (!error.empty()) {
      runner.console(true);
      say("line " + std::to_string(number_of_line) + ": " + error);
      return finish(kScriptError, trace);
    }
    // An output that failed ends the run here; finish() says which.
    if (std::ferror(stdout) || !trace.trouble().empty()) return finish(kOutputFailed, trace);
    if (card.state() != Card::State::Running && card.state() != Card::State::Stopped) break;
  }
  runner.console(true);
  const std::vector<std::string> findings = card.chip().engines.findings();
  for (const std::string &f : findings) std::printf("check: %s\n", f.c_str());
  if (card.state() == Card::State::Hung || card.state() == Card::State::Faulted ||
      card.state() == Card::State::Halted) {
    std::fflush(stdout);
    say(std::string("the card ") + (card.state() == Card::State::Hung ? "hung" : "stopped serving") + ": " +
        card.trouble());
    // A native firmware that ran past the no-idle limit may still be
    // computing on its thread, which cannot be joined: leave without
    // tearing the card down, everything printed and written.
    if (card.state() == Card::State::Hung) std::_Exit(finish(kCardStopped, trace));
    return finish(kCardStopped, trace);
  }
  return finish(findings.empty() ? kRan : kFindings, trace);
}
