// zvcard as its users run it: a script in, the card's answers out.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "scratch_dir.h"
#include "zvcard_run.h"

namespace zv::test {
namespace {

// Forwards the script as a C string to `run_zvcard`; tests that need no script, or extra setup,
// call `run_zvcard` directly with `nullptr`.
ZvcardRun zvcard(const std::string &args, const std::string &script) { return run_zvcard(args, script.c_str()); }

TEST(Zvcard, ScriptWritesSendsAndReads) {
  // `--fuse 5,0` is echoed by the firmware as "v1 = 5,v2 = 0". The script writes through all three
  // write forms (hex bytes, a 32-bit word, floats) and then reads each area back, so every write
  // form is checked against a matching read form.
  ZvcardRun r = zvcard("--fuse 5,0",
                 "write 0x101000010 deadbeef 01\n"
                 "write32 0x10000000 0x12345678  # L2 SRAM\n"
                 "writef 0x101000020 1.5 -2\n"
                 "send 999 tag=0x101000000 1 2\n"
                 "read 0x101000010 5\n"
                 "read32 0x10000000 1\n"
                 "readf 0x101000020 2\n"
                 "quit\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "uart: The firmware is running\n")) << r.out;
  EXPECT_TRUE(has(r.out, "uart: v1 = 5,v2 = 0\n")) << r.out;
  // The trailing space makes the match stop at the result's first two fields, whatever follows on
  // the line.
  EXPECT_TRUE(has(r.out, "result 999 1008 ")) << r.out;
  EXPECT_TRUE(has(r.out, "bytes 0x101000010 de ad be ef 01\n")) << r.out;
  EXPECT_TRUE(has(r.out, "words 0x10000000 0x12345678\n")) << r.out;
  EXPECT_TRUE(has(r.out, "floats 0x101000020 1.5 -2\n")) << r.out;
  EXPECT_TRUE(has(r.out, "uart: zv200x exit firmware main\n")) << r.out;
  // The message sent by `quit` answers with 4294967295, which is 0xffffffff printed as an unsigned
  // 32-bit id.
  EXPECT_TRUE(has(r.out, "result 4294967295 0 ")) << r.out;
}

TEST(Zvcard, EmulatedImageAnswersLikeTheNativeFirmware) {
  // The same script runs natively and under the emulated ARM image; their outputs must match once
  // the emulator's extra fields are gone.
  const std::string script = "send 999 1 2\nsend 150\nwrite32 0x101000000 7\nread32 0x101000000 1\nquit\n";
  ZvcardRun native = zvcard("", script);
  ZvcardRun emulated = zvcard(std::string("--elf ") + ZV_ARM_ELF, script);
  EXPECT_EQ(native.status, 0);
  EXPECT_EQ(emulated.status, 0) << emulated.out;
  // The emulator adds the instruction count of each message.
  std::string stripped;
  // Cuts each " insns=N" up to, but not including, the newline after it, so line structure
  // survives. For example, "result 150 0 insns=812\n" becomes "result 150 0\n". If no newline
  // follows, `find` returns npos, and that ends the loop.
  for (size_t at = 0; at < emulated.out.size();) {
    size_t mark = emulated.out.find(" insns=", at);
    if (mark == std::string::npos) {
      stripped += emulated.out.substr(at);
      break;
    }
    stripped += emulated.out.substr(at, mark - at);
    at = emulated.out.find('\n', mark);
  }
  EXPECT_EQ(stripped, native.out);
  EXPECT_TRUE(has(emulated.out, "result 999 1008 ")) << emulated.out;
  EXPECT_TRUE(has(emulated.out, " insns=")) << emulated.out;
}

// The result lines of a run, without the emulator's instruction counts.
std::string results_of(const std::string &out) {
  // Keeps only lines starting with "result ", so UART chatter that differs between modes is
  // ignored.
  std::string lines;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl - at);
    // A last line without a newline is still taken whole, because `nl` is npos there and `at`
    // jumps to the end.
    at = nl == std::string::npos ? out.size() : nl + 1;
    // `rfind` with start 0 only matches at position 0, making this a starts-with test.
    if (line.rfind("result ", 0) != 0) continue;
    size_t mark = line.find(" insns=");
    // Erases from the space before "insns=" up to the next space, so later fields stay. For
    // example, "result 105 0 12 insns=900 modelled_us=3" becomes "result 105 0 12 modelled_us=3".
    // With no later space, the erase length exceeds the string and `erase` stops at its end.
    if (mark != std::string::npos) line.erase(mark, line.find(' ', mark + 1) - mark);
    lines += line + "\n";
  }
  return lines;
}

TEST(Zvcard, ModelledFiguresAreTheSameNativeEmulatedAndUnderEverySchedule) {
  // A fill and a copy (GDMA), a 32 x 32 x 32 GEMM (both engines), an unknown id.
  const std::string script =
      "send 1 0x1000000 0x1 4096 4 0x3f800000\n"
      "send 2 0x1000000 0x1 0x1010000 0x1 32 128 128 128\n"
      "send 105 0 32 32 32 0x3f800000 0 0x1000000 0x1 32 0 0x1010000 0x1 32 0 0x1020000 0x1 32 0\n"
      "send 999\n"
      "quit\n";
  // The native eager run is the reference; every other schedule and the emulator must print
  // identical result lines.
  const ZvcardRun native = zvcard("--timing --check-races", script);
  ASSERT_EQ(native.status, 0) << native.out;
  const std::string expected = results_of(native.out);
  // Two different seeds under the deferred schedule; `SCOPED_TRACE` names the failing one.
  for (const char *args : {"--timing --schedule deferred --seed 1 --check-races",
                           "--timing --schedule deferred --seed 7 --check-races"}) {
    SCOPED_TRACE(args);
    const ZvcardRun r = zvcard(args, script);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(results_of(r.out), expected);
  }
  // The emulated image with timing must model the same figures as the native firmware.
  const ZvcardRun emulated = zvcard(std::string("--timing --elf ") + ZV_ARM_ELF, script);
  EXPECT_EQ(emulated.status, 0) << emulated.out;
  EXPECT_EQ(results_of(emulated.out), expected);

  // "result 105 0 US modelled_us=T te_busy=F gdma_busy=F te_ideal=F"
  const size_t gemm = expected.find("result 105 0 ");
  ASSERT_NE(gemm, std::string::npos) << expected;
  double us = 0, te = 0, gdma = 0, ideal = 0;
  // All four figures must parse, or the format of the result line has changed.
  ASSERT_EQ(std::sscanf(expected.c_str() + expected.find("modelled_us=", gemm),
                        "modelled_us=%lf te_busy=%lf gdma_busy=%lf te_ideal=%lf", &us, &te, &gdma, &ideal),
            4)
      << expected;
  EXPECT_GT(us, 0);
  EXPECT_GT(te, 0);
  EXPECT_GT(gdma, 0);
  EXPECT_GT(ideal, 0);
  EXPECT_LT(ideal, te) << "the products at the peak rate take less than the engine's busy time";
  // The two busy figures together may not exceed 2.0.
  EXPECT_LE(te + gdma, 2.0);
  // The unknown id still answers 1008 when timing is on.
  EXPECT_TRUE(has(expected, "result 999 1008 ")) << expected;
}

TEST(Zvcard, TraceNamesRegistersAndDecodesCommandsAlikeUnderEverySchedule) {
  const std::string script =
      "send 1 0x1000000 0x1 4096 4 0x3f800000\n"
      "send 105 0 32 32 32 0x3f800000 0 0x1000000 0x1 32 0 0x1010000 0x1 32 0 0x1020000 0x1 32 0\n";
  // Each seed writes its own trace file in a scratch directory, so the two runs cannot overwrite
  // each other.
  const ScratchDir dir;
  std::string traces[2];
  const char *seeds[2] = {"1", "9"};
  for (int i = 0; i < 2; i++) {
    const std::string path = dir / ("zvcard_trace_" + std::string(seeds[i]) + ".txt");
    const ZvcardRun r = zvcard("--schedule deferred --check-races --seed " + std::string(seeds[i]) + " --trace " + path, script);
    ASSERT_EQ(r.status, 0) << r.out;
    // Reads the whole trace file into a string through its stream buffer.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    traces[i] = ss.str();
  }
  // Seeds change only the deferred order of execution; what is traced must not depend on them.
  EXPECT_EQ(traces[0], traces[1]) << "two seeds, one trace";
  const std::string &t = traces[0];
  EXPECT_TRUE(has(t, "write firmware ready marker 0x76125438\n")) << "boot writes are traced too";
  EXPECT_TRUE(has(t, "> send 1 0x1000000 0x1 4096 4 0x3f800000\n"));
  EXPECT_TRUE(has(t, "issue GDMA command #1 (id 1, waits for tensor engine id 0, kind 4 fill): ")) << t;
  EXPECT_TRUE(has(t, " mode=4 ")) << t;
  EXPECT_TRUE(has(t, " fill_value=0x3f800000 ")) << t;
  EXPECT_TRUE(has(t, "kind 2 fully connected): own_id=1 wait_gdma_id=2 task=2 ")) << t;
  EXPECT_TRUE(has(t, " out_c=0x20 ")) << t;
  EXPECT_TRUE(has(t, "write API read pointer ")) << t;
  EXPECT_TRUE(has(t, "write GDMA word 16 0x1010000\n")) << t;
  EXPECT_TRUE(has(t, "restart GDMA ids\n")) << t;
  // Commands are traced as named fields.
  EXPECT_FALSE(has(t, " w0=")) << "fields, not raw words";
  EXPECT_FALSE(has(t, "\nread ")) << "reads depend on the schedule";
  EXPECT_FALSE(has(t, "\nrun ")) << "so does the order in which commands run";
  // A fill's value is shown for fills only, though the window keeps it.
  const size_t move = t.find("kind 0 move): ");
  ASSERT_NE(move, std::string::npos);
  EXPECT_EQ(t.substr(move, t.find('\n', move) - move).find("fill_value"), std::string::npos);
}

TEST(Zvcard, ExitStatuses) {
  // Each case pairs a script and options with the exit status expected and a piece of the output.
  // Status 2 is a script or option error, 3 a hung card, and 0 a clean run.
  struct Case {
    const char *what, *args, *script;
    int status;
    const char *message;
  };
  const Case cases[] = {
      {"unknown command", "", "send 999\nfrobnicate 1\n", 2,
       "line 2: unknown command 'frobnicate' (known: write, write32, writef, send, quit, read, read32, readf)"},
      {"command without its arguments", "", "read32 0x101000000\n", 2,
       "line 1: 'read32' needs more arguments: read32 ADDR WORDS"},
      {"bad number", "", "read32 0xzz 1\n", 2, "line 1: bad number"},
      {"address outside every memory", "", "read32 0x30000000 1\n", 2, "line 1: "},
      {"messages after quit hang the card", "", "quit\nsend 999\n", 3, "the card hung"},
      {"engine schedule options", "--schedule deferred --seed 3 --check-races", "send 999\n", 0, "result 999 1008 "},
      {"unknown schedule", "--schedule lazy", "", 2, "--schedule takes eager or deferred"},
      {"image that cannot be read", "--elf /nonexistent.elf", "", 2, "/nonexistent.elf: cannot read"},
  };
  // Each case runs a fresh zvcard process.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ZvcardRun r = zvcard(c.args, c.script);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << r.out;
  }
}

// A script line may be as long as a script: 300,000 words of one write32
// (3.3 MB of text) and 1 MiB of hex bytes of one write (2 MiB of text) land
// whole, from a file and through a pipe, and read back as written.
TEST(Zvcard, LongScriptLinesRunWhole) {
  const ScratchDir dir;
  // `kBytes` is 2^20 = 1048576 bytes, matching the read length on the last script line.
  constexpr size_t kWords = 300000, kBytes = size_t{1} << 20;
  std::string script = "write32 0x101000000", words = "words 0x101000000";
  char text[16];
  for (size_t i = 0; i < kWords; i++) {
    // Multiplying by a fixed constant and wrapping to 32 bits makes neighbouring words differ, so
    // a dropped or shifted word shows in the comparison.
    const uint32_t v = static_cast<uint32_t>(i * 2654435761u);
    // Each word is " 0x" plus 8 hex digits, 11 characters, which fits `text[16]`. 300000 words
    // make 3.3 MB.
    std::snprintf(text, sizeof text, " 0x%08x", v);
    script += text;
    words += text;
  }
  // The hex bytes of one write run together after a single space, while the read answer (`bytes`)
  // separates them with spaces.
  script += "\nwrite 0x102000000 ";
  std::string bytes = "bytes 0x102000000";
  for (size_t i = 0; i < kBytes; i++) {
    // The i/251 term breaks the 256-byte period of i*7. For example, i = 251 gives (1757 + 1) &
    // 0xff = 222 (0xde), not 1757 & 0xff.
    const unsigned v = static_cast<unsigned>((i * 7 + i / 251) & 0xff);
    std::snprintf(text, sizeof text, "%02x", v);
    script += text;
    bytes += std::string(" ") + text;
  }
  script += "\nread32 0x101000000 300000\nread 0x102000000 1048576\n";
  // The temporary stream is flushed and closed at the end of this statement, before any run reads
  // the file.
  std::ofstream(dir / "long.zv") << script;
  // The script comes either as a quoted file argument, or through a shell pipe, with "-" as the
  // argument.
  for (const auto &[what, setup, args] :
       {std::tuple<const char *, std::string, std::string>{"a file", "", "'" + (dir / "long.zv") + "'"},
        {"a pipe", "cat '" + (dir / "long.zv") + "' | ", "-"}}) {
    SCOPED_TRACE(what);
    const ZvcardRun r = run_zvcard(args, nullptr, "", setup);
    // The output runs to megabytes, so failure messages show only its first 400 characters.
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 400);
    EXPECT_TRUE(has(r.out, words + "\n")) << r.out.substr(0, 400);
    EXPECT_TRUE(has(r.out, bytes + "\n")) << r.out.substr(0, 400);
  }
}

// The ARM image with its first loaded segment moved to an address where the
// chip has no memory.
void write_image_outside_memory(const std::string &path) {
  // Reads the whole built ARM image into memory as bytes.
  std::ifstream in(ZV_ARM_ELF, std::ios::binary);
  std::vector<char> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // `ASSERT_GE` returns from this void helper if the file is shorter than an ELF header.
  ASSERT_GE(elf.size(), sizeof(Elf32_Ehdr));
  Elf32_Ehdr eh;
  // `memcpy` copies headers out of the byte vector, which need not be aligned for `Elf32_Ehdr` or
  // `Elf32_Phdr`.
  std::memcpy(&eh, elf.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf32_Phdr ph;
    // Program headers sit at `e_phoff`, `e_phentsize` bytes apart.
    const size_t at = eh.e_phoff + size_t{i} * eh.e_phentsize;
    std::memcpy(&ph, elf.data() + at, sizeof ph);
    // Only a loadable segment with file bytes is moved; empty ones are skipped.
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    // Only `p_paddr` is rewritten, and the refusal expected below names this address.
    ph.p_paddr = 0x40000000u;
    std::memcpy(elf.data() + at, &ph, sizeof ph);
    // Only the first such segment is changed.
    break;
  }
  std::ofstream(path, std::ios::binary).write(elf.data(), static_cast<std::streamsize>(elf.size()));
}

TEST(Zvcard, RefusesWhatItCannotRunAsWritten) {
  // Values cut to their field, messages the driver cannot post, files that
  // are folders, images that do not fit and a native card past the no-idle
  // limit: each named, with its exit status, and what came before kept.
  const ScratchDir dir;
  // One folder serves both as a script path and as an `--elf` image.
  std::filesystem::create_directories(dir / "folder");
  write_image_outside_memory(dir / "outside.elf");
  // A 2048^3 GEMM under the eager schedule never idles (every poll finds its
  // command done) and runs for many seconds on the model, whatever the
  // machine's load: far past a limit of one second.
  const char *long_gemm =
      "send 999\n"
      "send 105 0 2048 2048 2048 0x3f800000 0 0x1000000 0x1 2048 0 0x2000000 0x1 2048 0 0x3000000 0x1 2048 0\n";
  struct Case {
    // `env` is handed to `run_zvcard` along with the arguments, and `says` lists every piece that
    // must appear in the output.
    const char *what;
    std::string env, args;
    const char *script;
    int status;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"33-bit word", "", "", "write32 0x101000000 0x100000000\n", 2,
       {"zvcard: line 1: word 0x100000000 does not fit in 32 bits"}},
      {"33-bit API id", "", "", "send 0x100000000\n", 2, {"zvcard: line 1: API id 0x100000000 does not fit"}},
      {"33-bit payload word", "", "", "send 999 1 0x1ffffffff\n", 2,
       {"zvcard: line 1: payload word 0x1ffffffff does not fit"}},
      {"33-bit length", "", "", "send 999\nsend 999 len=0x100000007\n", 2,
       {"result 999 1008 ", "zvcard: line 2: len= 0x100000007 does not fit"}},
      {"message the ring cannot place", "", "", "send 999 len=2041\n", 2,
       {"zvcard: line 1: a message of 7 + 2041 words cannot be placed in the ring of 2048 words"}},
      {"script that is a folder", "", dir / "folder", nullptr, 2, {"zvcard: " + (dir / "folder") + ": is a directory"}},
      {"image that is a folder", "", "--elf " + (dir / "folder"), "", 2,
       {"zvcard: --elf " + (dir / "folder") + ": is a directory"}},
      {"image with a segment outside memory", "", "--elf " + (dir / "outside.elf"), "", 2,
       {"outside.elf: a segment of ", " bytes at 0x40000000 lies outside the chip's memory"}},
      {"native card past the no-idle limit", "ZV_NO_IDLE_LIMIT=1", "", long_gemm, 3,
       {"uart: The firmware is running\n", "result 999 1008 ",
        "zvcard: the card hung: the firmware ran 1 s without idling"}},
      {"no-idle limit past its range", "ZV_NO_IDLE_LIMIT=99999999999999999999", "", "send 999\n", 0,
       {"ZV_NO_IDLE_LIMIT=99999999999999999999 is not a number of seconds from 0 to 1000000000; using 1800",
        "result 999 1008 "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A `nullptr` script, used by the folder case, gives zvcard no script text; the path itself is
    // in the arguments.
    const ZvcardRun r = run_zvcard(c.args, c.script, c.env);
    EXPECT_EQ(r.status, c.status) << r.out;
    // The failing piece is printed above the whole output.
    for (const std::string &piece : c.says) EXPECT_TRUE(has(r.out, piece)) << piece << "\n" << r.out;
  }
}

TEST(Zvcard, HelpListsTheOptionsAndEveryScriptCommand) {
  // Both spellings of the help flag must print the same help and exit 0.
  for (const char *flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    ZvcardRun r = run_zvcard(flag, nullptr);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "usage: zvcard [--elf FILE]")) << r.out;
    EXPECT_TRUE(has(r.out, "  --check-races ")) << r.out;
    // Each command with its arguments, as the script errors name them.
    for (const char *usage : {"write ADDR HEXBYTES...", "write32 ADDR WORD...", "writef ADDR FLOAT...",
                              "send API_ID [WORD...] [tag=N] [len=N]", "quit", "read ADDR BYTES",
                              "read32 ADDR WORDS", "readf ADDR FLOATS"})
      EXPECT_TRUE(has(r.out, std::string("\n  ") + usage + " ")) << usage << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "exit status: 0 the script ran")) << r.out;
    for (const char *piece : {"[--schedule eager|deferred] [--seed N] [--check-races]", "  --schedule ",
                              "  --seed N ", "up to the end of device memory at 0x", "DTCM 0x02000000-0x0207ffff",
                              "L2 SRAM 0x10000000-0x103fffff", "device-memory window from 0x80000000",
                              "ZV_NO_IDLE_LIMIT=S"})
      EXPECT_TRUE(has(r.out, piece)) << piece << "\n" << r.out;
    // Help exits before any card boots, so no UART line may appear.
    EXPECT_FALSE(has(r.out, "uart: ")) << "no card boots, no script runs";
  }
}

}  // namespace
}  // namespace zv::test
