// Which of a run's paths name the same file.
#include "qrn/files/clash.hpp"
#include "internal.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace qrn {

namespace fs = std::filesystem;

using namespace files_internal;

namespace {

// The path with every folder that exists resolved, for paths that do not
// exist (yet): "./x" and "x" come out alike.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists, following symlinks, and only
  // normalizes the rest lexically.
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  // When the resolving call reports an error, fall back to the absolute path normalized by its
  // spelling alone.
  if (ec) p = fs::absolute(path, ec).lexically_normal();
  return p.string();
}

bool Stat(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  const bool ea = Stat(a, &sa), eb = Stat(b, &sb);
  // When both paths exist, they are compared by device and inode, so hard links and symlinks to
  // one file match.
  if (ea && eb) return SameId(sa, sb);
  // An existing path and a missing one can never be the same file.
  if (ea || eb) return false;
  return Resolved(a) == Resolved(b);
}

bool InsideFolder(const std::string& path, const std::string& folder) {
  struct stat sf;
  std::error_code ec;
  // A missing folder has no inode to compare, so its resolved path is matched component by
  // component. Folder "/t/d" holds "/t/d/x" but neither "/t/d" itself nor "/t/dx".
  if (!Stat(folder, &sf)) {
    const fs::path f = Resolved(folder), p = Resolved(path);
    auto fi = f.begin(), pi = p.begin();
    for (; fi != f.end() && pi != p.end() && *fi == *pi; ++fi, ++pi) {
    }
    return fi == f.end() && pi != p.end();
  }
  // (The path as written first: in a current folder deeper than a path may
  // be long, its absolute forms reach nothing.)
  for (const fs::path& p : {fs::path(path).lexically_normal(), fs::absolute(path, ec).lexically_normal(),
                            fs::path(Resolved(path))}) {
    // Each ancestor is checked by device and inode, so a path spelled through a symlink or "..",
    // or by another name, still counts as inside.
    for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
      struct stat su;
      if (Stat(up.string(), &su) && SameId(su, sf)) return true;
      // The parent of a root path is the root itself, so without this break the loop would never
      // end.
      if (up == up.root_path()) break;
    }
  }
  return false;
}

// Returns the first clash as a message, or "" when there is none. Each pair of outputs is checked
// once, because an output is compared only with the outputs before it.
std::string OutputClash(const std::vector<RunFile>& inputs, const std::vector<RunFile>& outputs,
                        const std::vector<RunFile>& folders) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    const RunFile& out = outputs[i];
    for (const RunFile& in : inputs)
      if (SameFile(out.path, in.path))
        return out.named + " names the same file as " + in.named + ": an output never replaces an input";
    for (size_t j = 0; j < i; ++j)
      if (SameFile(out.path, outputs[j].path))
        return out.named + " names the same file as " + outputs[j].named + ": each output is a file of its own";
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    const RunFile& folder = folders[i];
    auto holds = [&](const RunFile& f) { return SameFile(folder.path, f.path) || InsideFolder(f.path, folder.path); };
    for (const RunFile& in : inputs)
      if (holds(in))
        return folder.named + " holds " + in.named + ", and the run replaces that folder whole with its results";
    // A folder output must also not be or hold any other output or any other folder output.
    std::vector<RunFile> others(outputs);
    for (size_t j = 0; j < folders.size(); ++j)
      if (j != i) others.push_back(folders[j]);
    for (const RunFile& out : others)
      if (holds(out))
        return folder.named + " holds " + out.named + ", and the run replaces that folder whole with its results";
  }
  return "";
}

}  // namespace qrn
