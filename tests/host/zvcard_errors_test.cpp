// zvcard over the mistakes its users make: every one exits non-zero with one
// line naming the problem as the user wrote it, and leaves no trace that
// looks complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "default_signals.h"
#include "scratch_dir.h"
#include "zvcard_run.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;

// The first line zvcard wrote about itself ("zvcard: ..."), or empty.
std::string first_message(const std::string &out) {
  // Walks the output line by line. On a last line without a newline, find gives npos, substr takes
  // the rest, and at jumps to the end. E.g. "run\nzvcard: x\n" gives "zvcard: x". rfind at 0 only
  // tests the start, so a line holding the prefix later on does not match.
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    const std::string line = out.substr(at, nl - at);
    if (line.rfind("zvcard: ", 0) == 0) return line;
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  // Empty when zvcard wrote no such line, which is what the rows that run cleanly expect.
  return "";
}

// nullopt when the file cannot be opened, so a missing file never equals any expected text.
std::optional<std::string> contents(const std::string &path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each row runs zvcard once, then checks the status and the first message. It also checks that
// trace.txt does not exist, that kept.txt still holds its earlier text, and that no name with
// .partial- is left in the folder.
TEST(ZvcardErrors, EachMistakeIsNamedWithItsStatusAndLeavesNoCompleteTrace) {
  const ScratchDir dir;
  // trace.txt must not exist after any row, even when the trace was being written before the
  // error. kept.txt stands for an earlier run's trace that every failure must leave as it was; it
  // also serves as an --elf image that is not ELF.
  const std::string trace = dir / "trace.txt", kept = dir / "kept.txt";
  std::ofstream(kept) << "an earlier trace\n";
  const std::string bad_number = "' (decimal or 0x-hex)";
  struct Case {
    const char *what;
    std::string args;
    const char *script;
    // In these rows, 2 marks a mistake in the options, the script or a named file. 1 marks a write
    // that failed on an output zvcard could open.
    int status;
    std::string message;  // the first "zvcard: " line
    // Shell text placed before the command, such as a ulimit.
    std::string setup = "";
  };
  // The file-size row sets ulimit -f 1 and ignores SIGXFSZ, so writing past the limit fails with
  // EFBIG (File too large) instead of killing the process. In the closed-input row, '- <&-' closes
  // standard input, so reading it fails with EBADF.
  const Case cases[] = {
      // Numbers: decimal or 0x-hex, nothing else.
      {"sign", "", "write32 0x101000000 +1\n", 2, "zvcard: line 1: bad number '+1" + bad_number},
      {"negative count", "", "send 999\nread 0x101000000 -1\n", 2, "zvcard: line 2: bad number '-1" + bad_number},
      {"0x without digits", "", "read32 0x 1\n", 2, "zvcard: line 1: bad number '0x" + bad_number},
      {"hex digit in a decimal", "", "read32 0x101000000 1f\n", 2, "zvcard: line 1: bad number '1f" + bad_number},
      {"binary", "", "write32 0x101000000 0b101\n", 2, "zvcard: line 1: bad number '0b101" + bad_number},
      {"exponent", "", "read 0x101000000 1e3\n", 2, "zvcard: line 1: bad number '1e3" + bad_number},
      {"number past 64 bits", "", "read32 0x10000000000000000 1\n", 2,
       "zvcard: line 1: number 0x10000000000000000 does not fit in 64 bits"},
      {"bad tag", "", "send 999 tag=0x\n", 2, "zvcard: line 1: bad number '0x" + bad_number},
      {"0x-prefixed hex bytes", "", "write 0x101000000 0xab\n", 2,
       "zvcard: line 1: bad hex bytes '0xab' (pairs of hex digits, such as 'ab01')"},
      {"float past 32 bits", "", "writef 0x101000000 1e39\n", 2, "zvcard: line 1: float 1e39 does not fit in 32 bits"},
      {"read count past the limit", "", "read 0x101000000 2000000\n", 2,
       "zvcard: line 1: count 2000000 is more than 1048576 a line"},
      // Arguments a command does not take.
      {"extra read32 arguments", "", "read32 0x101000000 1 2\n", 2,
       "zvcard: line 1: extra arguments to 'read32': '2' (read32 ADDR WORDS)"},
      {"extra quit argument", "", "send 999\nquit now\n", 2, "zvcard: line 2: extra arguments to 'quit': 'now' (quit)"},
      {"tag given twice", "", "send 999 tag=1 tag=2\n", 2, "zvcard: line 1: 'tag=' given twice"},
      {"len given twice", "", "send 999 len=1 len=1\n", 2, "zvcard: line 1: 'len=' given twice"},
      // Options.
      {"missing --elf value", "--elf", nullptr, 2, "zvcard: --elf needs a firmware image file"},
      {"missing --trace value", "--trace", nullptr, 2, "zvcard: --trace needs a file name"},
      {"missing --schedule value", "--schedule", nullptr, 2, "zvcard: --schedule needs eager or deferred"},
      {"missing --seed value", "--seed", nullptr, 2, "zvcard: --seed needs a number"},
      {"missing --fuse value", "--fuse", nullptr, 2, "zvcard: --fuse needs two words W80,W81"},
      {"option in place of a value", "--trace --timing", "", 2,
       "zvcard: --trace needs a file name, not the option --timing"},
      {"empty --elf", "--elf ''", "", 2, "zvcard: --elf needs a firmware image file, not an empty word"},
      {"empty --trace", "--trace ''", "", 2, "zvcard: --trace needs a file name, not an empty word"},
      {"seed that is no number", "--seed 0x", "", 2,
       "zvcard: --seed: bad number '0x" + bad_number},
      {"fuse without a comma", "--fuse 5", "", 2, "zvcard: --fuse takes two words W80,W81, not '5'"},
      {"fuse of three words", "--fuse 1,2,3", "", 2, "zvcard: --fuse takes two words W80,W81, not '1,2,3'"},
      {"fuse word past 32 bits", "--fuse 0x100000000,0", "", 2,
       "zvcard: --fuse: fuse word 0x100000000 does not fit in 32 bits"},
      {"unknown schedule", "--schedule lazy", "", 2, "zvcard: --schedule takes eager or deferred, not 'lazy'"},
      {"unknown option", "--seed=3", "", 2, "zvcard: unknown option --seed=3"},
      {"two scripts", "a.zv b.zv", nullptr, 2, "zvcard: one script at a time, not both a.zv and b.zv"},
      {"image that is not an ELF file", "--elf " + kept, "", 2,
       "zvcard: --elf " + kept + ": truncated ELF file"},
      // Inputs and outputs.
      {"standard input closed", "- <&-", nullptr, 2, "zvcard: standard input: cannot read: Bad file descriptor"},
      {"standard output on a full disk", ">/dev/full", "send 999\n", 1,
       "zvcard: standard output: cannot write: No space left on device"},
      {"help on a full disk", "--help >/dev/full", nullptr, 1,
       "zvcard: standard output: cannot write: No space left on device"},
      {"trace on a full device", "--trace /dev/full", "send 999\n", 1,
       "zvcard: --trace /dev/full: cannot write: No space left on device"},
      {"trace past the file size limit", "--trace " + trace, "send 999\n", 1,
       "zvcard: --trace " + trace + ": cannot write: File too large", "ulimit -f 1; trap '' XFSZ; "},
      {"trace in a missing folder", "--trace " + (dir / "none/t.txt"), "", 2,
       "zvcard: --trace " + (dir / "none/t.txt") + ": cannot write: No such file or directory"},
      {"trace that is a folder", "--trace " + dir.path(), "", 2, "zvcard: --trace " + dir.path() + ": is a directory"},
      {"trace of a script with an error", "--trace " + trace, "send 999\nfrobnicate\n", 2,
       "zvcard: line 2: unknown command 'frobnicate' (known: write, write32, writef, send, quit, read, read32, readf)"},
      {"earlier trace kept on an error", "--trace " + kept, "send 999\nread32 0x101000000\n", 2,
       "zvcard: line 2: 'read32' needs more arguments: read32 ADDR WORDS"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const ZvcardRun r = run_zvcard(c.args, c.script, "", c.setup);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(first_message(r.out), c.message) << r.out;
    // Checked after every row, so a run that fails after writing part of its trace must have
    // removed it.
    EXPECT_FALSE(fs::exists(trace)) << "a trace of a failed run is left";
    EXPECT_EQ(contents(kept), "an earlier trace\n");
    // No temporary file of the run may remain in the folder.
    for (const fs::directory_entry &e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
  }
}

// Returns the file's bytes, or an empty string if it cannot be opened.
std::string bytes_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A trace never replaces what the run reads: the script or the firmware
// image, through any path or link, nor a script taken for the trace FILE
// when SCRIPT was forgotten. Each is refused in one line before anything
// runs, every input stays byte for byte, and nothing of the run is left.
TEST(ZvcardErrors, TraceNeverReplacesAnInput) {
  // The folder holds the script, a hard link and a symbolic link to it, and a copy of the firmware
  // image. It also holds the same script behind a UTF-8 byte-order mark, the bytes EF BB BF, which
  // must run like the plain script.
  const ScratchDir dir;
  const std::string script = dir / "s.zv", image = dir / "img.elf", bom = dir / "bom.zv";
  const std::string script_text = "write32 0x101000000 7\nread32 0x101000000 1\n";
  std::ofstream(script) << script_text;
  std::ofstream(bom) << "\xef\xbb\xbf" << script_text;
  fs::copy_file(ZV_ARM_ELF, image);
  fs::create_hard_link(script, dir / "hard.zv");
  fs::create_symlink(script, dir / "soft.zv");
  // Pieces of the refusal message, shared by the rows that name one file twice.
  const std::string same = " names the same file as the script ";
  const std::string never = ": an output never replaces an input";
  struct Case {
    const char *what;
    std::string args;
    int status;
    std::string message;  // the first "zvcard: " line; none when it runs
    std::string output = "";  // a line the run prints
  };
  const Case cases[] = {
      {"trace named as the script", "--trace " + script + " " + script, 2,
       "zvcard: --trace " + script + same + script + never},
      {"trace through another path", "--trace " + dir.path() + "/./s.zv " + script, 2,
       "zvcard: --trace " + dir.path() + "/./s.zv" + same + script + never},
      {"trace through a hard link", "--trace " + (dir / "hard.zv") + " " + script, 2,
       "zvcard: --trace " + (dir / "hard.zv") + same + script + never},
      {"trace through a symbolic link", "--trace " + (dir / "soft.zv") + " " + script, 2,
       "zvcard: --trace " + (dir / "soft.zv") + same + script + never},
      {"script forgotten after the trace", "--trace " + script, 2,
       "zvcard: --trace " + script + " is a script, and no SCRIPT was given (the demo would run and its trace "
       "replace the script): give the trace FILE, then the script"},
      {"trace named as the image", "--elf " + image + " --trace " + image + " " + script, 2,
       "zvcard: --trace " + image + " names the same file as --elf " + image + never},
      {"script with a byte-order mark", bom, 0, "", "words 0x101000000 0x00000007\n"},
  };
  // Snapshots are taken once, and after each row every input must still match them.
  const std::string script_bytes = bytes_of(script), image_bytes = bytes_of(image), bom_bytes = bytes_of(bom);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // No script text is passed; each row names its files in args.
    const ZvcardRun r = run_zvcard(c.args, nullptr);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(first_message(r.out), c.message) << r.out;
    if (c.status != 0) {
      // A 'result ' line in the output is taken as a sign the card ran, which a refused row must
      // never show.
      EXPECT_FALSE(has(r.out, "result ")) << "the card ran: " << r.out;
    }
    if (!c.output.empty()) {
      EXPECT_TRUE(has(r.out, c.output)) << r.out;
    }
    EXPECT_TRUE(bytes_of(script) == script_bytes) << "the script was replaced";
    EXPECT_TRUE(bytes_of(image) == image_bytes) << "the image was replaced";
    EXPECT_TRUE(bytes_of(bom) == bom_bytes);
    // The link must still be a symbolic link, not a regular file written in its place.
    EXPECT_TRUE(fs::is_symlink(dir / "soft.zv"));
    std::vector<std::string> names;
    for (const fs::directory_entry &e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // Exactly the five inputs remain: no trace, temporary or other file was made.
    EXPECT_EQ(names, (std::vector<std::string>{"bom.zv", "hard.zv", "img.elf", "s.zv", "soft.zv"}));
  }
}

// The script sends, quits, then sends again. The card does not answer the send after quit, so
// zvcard ends with status 3. The trace must still hold the quit and, after it, that later send.
TEST(ZvcardErrors, TraceOfACardThatStoppedIsKept) {
  // What the card did up to its hang is the trace's whole story.
  const ScratchDir dir;
  const std::string trace = dir / "trace.txt";
  const ZvcardRun r = run_zvcard("--trace " + trace, "send 999\nquit\nsend 999\n");
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(first_message(r.out).rfind("zvcard: the card hung: ", 0), 0u) << r.out;
  const std::optional<std::string> t = contents(trace);
  ASSERT_TRUE(t.has_value());
  // The later send is looked for only past the quit's position, so the first send cannot satisfy
  // the check.
  const size_t quit = t->find("> quit\n");
  ASSERT_NE(quit, std::string::npos) << *t;
  EXPECT_NE(t->find("> send 999\n", quit), std::string::npos) << *t;
}

// A word is decimal unless it starts with 0x or 0X. So 010 is 10 (0x0a), 0100 is 100 (0x64), 0X1f
// is 31, 00 is 0, and 4294967295 is the largest 32-bit word. read32 06 reads six words.
TEST(ZvcardErrors, NumbersAreDecimalOrHexWhateverTheirLeadingZeros) {
  // Words, then a memset whose count has a leading zero: 010 bytes are ten.
  const ZvcardRun r = run_zvcard("",
                                 "write32 0x101000000 010 0100 0x10 0X1f 00 4294967295\n"
                                 "read32 0x101000000 06\n"
                                 "send 1 0x1000100 0x1 010 1 0x5e\n"
                                 "read 0x101000100 12\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "words 0x101000000 0x0000000a 0x00000064 0x00000010 0x0000001f 0x00000000 0xffffffff\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "result 1 0 ")) << r.out;
  // Ten bytes of 0x5e from 0x101000100; the two bytes read past them are zero.
  EXPECT_TRUE(has(r.out, "bytes 0x101000100 5e 5e 5e 5e 5e 5e 5e 5e 5e 5e 00 00\n")) << r.out;
}

}  // namespace
// Every file a user names as a user may give it: a script through a pipe
// (read once, as it comes) or from a device that never ends, an image or a
// trace that is a pipe or a device, a script whose name begins with '-', and
// a run stopped by a signal (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT) while it writes
// its trace. Each row: the
// status, the one line, the earlier trace and the script byte for byte, and
// no trace of a run that did not end.
TEST(ZvcardErrors, EveryFileAUserCanNameIsReadOnceOrRefusedAndInterruptsLeaveNoTrace) {
  // Each row is a bash script run in the folder, so pipes, devices, links and signals reach zvcard
  // as a user's shell would give them. After each row, the script and the earlier trace must be
  // byte for byte as before, and the folder must hold only s.zv and trace.txt.
  const ScratchDir dir;
  const std::string script_text = "write32 0x101000000 7\nread32 0x101000000 1\n";
  const std::string words = "words 0x101000000 0x00000007\n";
  // Builds a script of 3,000,000 lines and runs zvcard on it in the background with a trace. It
  // waits up to 400 x 0.05 s = 20 s for a .partial- file to appear, then 0.3 s more, then sends
  // the signal. wait returns zvcard's status, 128 plus the signal number, e.g. 130 for INT. set -m
  // is needed because, without job control, bash starts background jobs with SIGINT and SIGQUIT
  // ignored. long.zv is removed so the listing check sees only the two files.
  auto interrupt = [](const char *signal) {
    return std::string("yes \"write32 0x101000000 1\" | head -n 3000000 > long.zv; set -m; \"$ZV\" --trace trace.txt "
                       "long.zv > /dev/null & p=$!; for k in $(seq 400); do ls | grep -q -- .partial- && break; "
                       "sleep 0.05; done; sleep 0.3; kill -") +
           signal + " $p; wait $p; s=$?; rm long.zv; exit $s";
  };
  struct Case {
    const char *what;
    std::string script;  // bash commands in the folder; $ZV is zvcard
    int status;
    std::string message;  // the first "zvcard: " line; none when it runs
    std::string output = "";  // a line the run prints
  };
  // <(cat s.zv) names a pipe as /dev/fd/63. A script may come through it and is read once, but
  // --elf refuses it. The /dev/zero and yes rows never end and must stop at the 268435456-byte
  // limit. SIGQUIT's default action dumps core, and ulimit -c 0 keeps a core file out of the
  // checked folder.
  const Case cases[] = {
      {"script through <(cat)", "\"$ZV\" <(cat s.zv)", 0, "", words},
      {"script from a named pipe with a writer", "mkfifo p.fifo; cat s.zv > p.fifo & \"$ZV\" p.fifo; s=$?; rm p.fifo; "
       "exit $s", 0, "", words},
      {"script from /dev/zero", "\"$ZV\" /dev/zero", 2,
       "zvcard: /dev/zero: longer than 268435456 bytes (the most a script may hold)"},
      {"endless lines on standard input", "yes \"write32 0x101000000 1\" | \"$ZV\" -", 2,
       "zvcard: standard input: longer than 268435456 bytes (the most a script may hold)"},
      {"--elf /dev/zero", "\"$ZV\" --elf /dev/zero s.zv", 2,
       "zvcard: --elf /dev/zero: is a character device, not a regular file"},
      {"--elf through <(cat)", "\"$ZV\" --elf <(cat s.zv) s.zv", 2, "zvcard: --elf /dev/fd/63: is a named pipe, "
       "not a regular file"},
      {"--trace a named pipe no process reads", "mkfifo t.fifo; \"$ZV\" --trace t.fifo s.zv; s=$?; rm t.fifo; exit $s",
       2, "zvcard: --trace t.fifo: cannot write: no process reads the pipe"},
      {"script named -s.zv, given as ./-s.zv", "cp s.zv ./-s.zv; \"$ZV\" ./-s.zv; s=$?; rm ./-s.zv; exit $s", 0, "",
       words},
      {"Ctrl-C while the trace is written", interrupt("INT"), 130,
       "zvcard: interrupted by signal 2; this run's temporary files are removed"},
      {"SIGTERM while the trace is written", interrupt("TERM"), 143,
       "zvcard: interrupted by signal 15; this run's temporary files are removed"},
      {"SIGHUP (the terminal closed) while the trace is written", interrupt("HUP"), 129,
       "zvcard: interrupted by signal 1; this run's temporary files are removed"},
      {"SIGQUIT while the trace is written", "ulimit -c 0; " + interrupt("QUIT"), 131,
       "zvcard: interrupted by signal 3; this run's temporary files are removed"},
  };
  // trace.txt starts as an earlier trace. The interrupted runs aim their --trace at it and must
  // leave it unchanged.
  std::ofstream(dir / "s.zv") << script_text;
  std::ofstream(dir / "trace.txt") << "an earlier trace\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // "ZV=<zvcard> 2>&1 bash -c ...": bash, with zvcard's path in ZV.
    std::string quoted;
    // Each ' in the row's script becomes '\'' (close the quote, an escaped quote, reopen the
    // quote), so the script survives inside the single-quoted bash -c argument.
    for (char ch : c.script) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    const ZvcardRun r = run_zvcard("/bin/bash -c 'cd \"" + dir.path() + "\" && " + quoted + "'", nullptr, "",
                                   "ZV=");
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(first_message(r.out), c.message) << r.out;
    if (!c.output.empty()) {
      EXPECT_TRUE(has(r.out, c.output)) << r.out;
    }
    EXPECT_EQ(contents(dir / "s.zv"), script_text);
    EXPECT_EQ(contents(dir / "trace.txt"), "an earlier trace\n");
    std::vector<std::string> names;
    for (const fs::directory_entry &e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"s.zv", "trace.txt"}));
  }
}

}  // namespace zv::test
