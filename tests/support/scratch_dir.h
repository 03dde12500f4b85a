// A per-test scratch folder under the system's temporary folder (TMPDIR, or
// /tmp), removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zv::test {

class ScratchDir {
 public:
  ScratchDir() {
    const char *outer = std::getenv(kOuter);
    had_outer_ = outer != nullptr;
    if (had_outer_) outer_ = outer;
    // The child of a "threadsafe" death test runs the test again from its
    // start and dies without removing what it made: its folders go inside
    // the parent's newest, which the parent removes.
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::error_code ec;
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && had_outer_ &&
        std::filesystem::is_directory(outer_, ec))
      base = outer_;
    std::string pattern = (base / "zv_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    // Only the process's first thread notes the folder in the environment:
    // a setenv beside another thread's getenv or process start is a race,
    // and a death test's child starts from the first thread alone.
    keeps_env_ = !path_.empty() && gettid() == getpid();
    if (keeps_env_) setenv(kOuter, path_.c_str(), 1);
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    if (!keeps_env_) return;
    if (had_outer_) {
      setenv(kOuter, outer_.c_str(), 1);
    } else {
      unsetenv(kOuter);
    }
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  // The newest scratch folder of the process, inherited by death tests' children.
  static constexpr const char *kOuter = "ZV_SCRATCH_DIR";
  std::string path_;
  bool had_outer_ = false;
  bool keeps_env_ = false;
  std::string outer_;
};

}  // namespace zv::test
