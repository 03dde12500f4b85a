// The README's command lines, run in order from the root of a scratch copy of
// the repository holding what scripts/demo.sh and scripts/build.sh build, as a
// new user would.
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "test_util.hpp"

using tools_test::TempDir;

namespace fs = std::filesystem;

namespace {

// The command lines of the README's indented examples: the lines that start
// a program of the build, a script, or mkdir, cp or printf. scripts/demo.sh
// and scripts/build.sh (the set-up, which built what the scratch copy links
// to) and scripts/test.sh (the whole suite) are left out.
std::vector<std::string> CommandLines(const std::string& readme) {
  std::ifstream in(readme);
  std::vector<std::string> commands;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("    ", 0) != 0) continue;
    const std::string command = line.substr(4);
    const std::string program = command.substr(0, command.find(' '));
    if (program == "scripts/demo.sh" || program == "scripts/build.sh" || program == "scripts/test.sh") continue;
    if (program.rfind("build/", 0) == 0 || program.rfind("scripts/", 0) == 0 || program == "mkdir" ||
        program == "cp" || program == "printf")
      commands.push_back(command);
  }
  return commands;
}

void Link(const std::string& root, const std::string& path, const std::string& target) {
  fs::create_directories(fs::path(root + "/" + path).parent_path());
  fs::create_symlink(target, root + "/" + path);
}

TEST(ReadmeCommands, RunAsWrittenFromTheRoot) {
  const std::vector<std::string> commands = CommandLines(SOURCE_ROOT "/README.md");
  // The examples this test is for are there.
  auto shown = [&](const std::string& start) {
    for (const std::string& c : commands)
      if (c.rfind(start, 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(shown("build/host/tools/scalefinder/scalefinder ")) << "no scalefinder example";
  ASSERT_TRUE(shown("build/host/tools/layerspill/layerspill ")) << "no layerspill example";
  ASSERT_TRUE(shown("build/host/host/zvcard ")) << "no zvcard example";

  // What scripts/demo.sh and scripts/build.sh leave in build/host and
  // build/arm, and the sources the examples read.
  TempDir root;
  Link(root.path(), "build/host/host/zvcard", ZVCARD_BIN);
  Link(root.path(), "build/arm/firmware/zvfw.elf", ZV_ARM_ELF);
  Link(root.path(), "build/host/tools/scalefinder/scalefinder", SCALEFINDER_BIN);
  Link(root.path(), "build/host/tools/layerspill/layerspill", LAYERSPILL_BIN);
  fs::create_directories(root / "tools/scalefinder");
  fs::copy(SOURCE_ROOT "/tools/scalefinder/models", root / "tools/scalefinder/models", fs::copy_options::recursive);

  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const std::string shell = "cd '" + root.path() + "' && ( " + command + " ) > '" + (root / "out.txt") + "' 2>&1";
    const int status = std::system(shell.c_str());
    std::ifstream out(root / "out.txt");
    const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  }
}

}  // namespace
