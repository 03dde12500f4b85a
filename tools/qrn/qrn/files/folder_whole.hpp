// A folder of results written whole under a temporary name and put in place
// of the folder of its name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qrn/files/places.hpp"
#include "qrn/files/temporaries.hpp"

namespace qrn {

// A folder of results written whole: the run writes into a new folder
// beside it under a temporary name ("<folder>.partial-XXXXXX", MakeBeside),
// which replaces the folder of that name whole only at commit() (or as an
// entry of a CommitSet): a folder never holds two runs' files, and a run that
// fails leaves none of its own. A symbolic link of the user's to a folder
// stays; the folder it names is replaced.
class FolderWhole {
 public:
  FolderWhole() = default;
  FolderWhole(const FolderWhole&) = delete;
  FolderWhole& operator=(const FolderWhole&) = delete;
  ~FolderWhole() { discard(); }

  // Makes the temporary folder for `folder`; "" or one line naming folder.
  std::string begin(const std::string& folder);
  // Where the run writes (through its descriptor), and its path for
  // messages (empty before begin()).
  Folder inside() const;
  std::string path() const;
  // Puts the written folder in place of `folder` (an older one is removed
  // after the exchange); "" or one line, and then nothing of the run is left.
  // Entries of the older folder that `carry` accepts move into the new one
  // first: files the process still writes there, such as its log.
  std::string commit(const std::function<bool(const std::string& name, bool is_folder)>& carry = {});
  // Lines to say after commit() (what could not be removed).
  const std::vector<std::string>& said() const { return said_; }
  // Removes what the run wrote.
  void discard();
  Made* made() const { return temp_.get(); }
  const Place& target() const { return target_; }
  // After a CommitSet put it in place (or left it holding an earlier
  // folder): nothing of the run is left to remove.
  void committed();

 private:
  Place target_;
  std::unique_ptr<Made> temp_;
  Folder inside_;  // the temporary folder, through a descriptor of its own
  std::vector<std::string> said_;
};

// The first entry below `folder` (a path relative to it) that `ours` does
// not accept as a file an earlier run of the tool wrote there, or "": such a
// folder is replaced only when it holds nothing else of the user's. A
// missing folder holds nothing; one that cannot be listed whole (no
// permission, a failing disk, no descriptor left), or a symbolic link of
// another user's on the way (Locate), cannot be told to hold nothing: `error`
// then gets why ("cannot list dist/sub/: Permission denied", the link's
// line), and the result is "".
std::string ForeignEntry(const std::string& folder,
                         const std::function<bool(const std::string& relative, bool is_folder)>& ours,
                         std::string* error);

}  // namespace qrn
