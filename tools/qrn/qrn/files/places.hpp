// Places: the folders a run reaches through descriptors and the names it
// writes there, reached one name at a time without following another user's
// link.
#pragma once

#include <memory>
#include <string>

namespace qrn {

// A file of a run as the user named it: `named` is how a message shows it
// ("--weights=net.weights", "MODEL m.prototxt"), `path` the path itself.
struct RunFile {
  std::string named;
  std::string path;
};

// A descriptor the run holds, closed with the last Folder that shares it.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

// A folder the run reaches through a descriptor, and its path as reached
// (links followed), for messages and notes.
struct Folder {
  std::shared_ptr<const Descriptor> descriptor;
  std::string path;
  int fd() const { return descriptor ? descriptor->fd : -1; }
};

// Where a name the run writes lies: the folder that holds it and its name
// there. `magic`: the name is a link of the kernel's own (/proc/self/fd/N, as
// /dev/stdout leads to), which only the kernel resolves.
struct Place {
  Folder folder;
  std::string name;
  bool magic = false;
  std::string path() const;
};

// What Locate and OpenFolder return for a symbolic link they do not follow.
constexpr int kForeignLink = -1;

// Reaches `path` one name at a time from "/" or the current folder, each
// folder opened through its parent's descriptor without following a link.
// A symbolic link on the way is followed only when the running user or root
// owns it, or when another user's lies in a folder no one else may write
// (neither sticky nor writable by group or others), as a link a system
// keeps; the last name is followed only when it is the running user's (or
// root's). Returns 0, or an errno with `why` set to the cause the system
// gave, or kForeignLink for a link it does not follow, with `why` "<path so
// far> is a symbolic link of another user (uid N)[ in a folder others may
// write]: not followed".
// The last name need not exist (unless written with a '/' after it, as a
// folder's); the folders before it must.
int Locate(const std::string& path, Place* place, std::string* why);

// The folder at `path`, reached as Locate reaches a name: 0 or an errno with
// `why` set.
int OpenFolder(const std::string& path, Folder* folder, std::string* why);

// The longest name the file system of `folder` takes (255 on most).
int LongestName(const Folder& folder);

// Why `name` cannot be the name of a file in `folder`, in the words the
// system uses: "File name too long (a name of N bytes, where a name has at
// most M)" past the longest name its file system takes, or that it holds a
// '/' or a NUL byte; "" when it can.
std::string UnfitName(const Folder& folder, const std::string& name);

}  // namespace qrn
