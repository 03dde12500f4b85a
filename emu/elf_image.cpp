/*
 * Loads a 32-bit little-endian ARM ELF file into an ElfImage: its entry point, the file bytes of
 * each loadable segment at its physical address, and the named defined symbols, with functions
 * also indexed by start address. ElfFile reads only the ranges it is asked for and checks each
 * against the file's size, so a truncated or corrupt header throws instead of reading past the
 * end. load_shared caches parsed images by file identity, and symbol and function_at answer
 * lookups on the result.
 */
#include "elf_image.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace zv::emu {

namespace {
// Reads the parts of the file the image needs (headers, loadable segments,
// the symbol table and its names): an image built with debug information is
// mostly sections no card reads.
class ElfFile {
 public:
  // The file is opened at its end so that tellg gives its size.
  explicit ElfFile(const std::string &path) : path_(path), in_(path, std::ios::binary | std::ios::ate) {
    if (!in_) throw std::runtime_error(path + ": cannot read");
    const std::streamoff size = in_.tellg();
    if (size < 0) throw std::runtime_error(path + ": cannot read");
    size_ = static_cast<size_t>(size);
  }
  size_t size() const { return size_; }
  // `len` bytes at `offset`; a range past the end is a truncated file.
  std::vector<uint8_t> bytes(size_t offset, size_t len) {
    // The bound is checked as a difference so that a huge offset plus length cannot overflow.
    if (offset > size_ || size_ - offset < len) throw std::runtime_error(path_ + ": truncated ELF file");
    std::vector<uint8_t> out(len);
    in_.seekg(static_cast<std::streamoff>(offset));
    if (len && !in_.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(len)))
      throw std::runtime_error(path_ + ": cannot read");
    return out;
  }
  template <typename T>
  T at(size_t offset) {
    // The bytes are copied out, so a header needs no alignment in the buffer.
    const std::vector<uint8_t> b = bytes(offset, sizeof(T));
    T v;
    std::memcpy(&v, b.data(), sizeof v);
    return v;
  }

 private:
  std::string path_;
  std::ifstream in_;
  size_t size_ = 0;
};
}  // namespace

ElfImage ElfImage::load(const std::string &path) {
  ElfFile file(path);
  auto eh = file.at<Elf32_Ehdr>(0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
    throw std::runtime_error(path + ": not a little-endian 32-bit ARM ELF file");

  ElfImage image;
  image.entry = eh.e_entry;
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    auto ph = file.at<Elf32_Phdr>(eh.e_phoff + size_t{i} * eh.e_phentsize);
    // Only loadable segments with bytes in the file are kept, and only those bytes: a segment's
    // memory beyond p_filesz gets nothing here.
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz)
      throw std::runtime_error(path + ": segment beyond the end of the file");
    // The segment is keyed by p_paddr, the address it is loaded at.
    image.segments.push_back({ph.p_paddr, file.bytes(ph.p_offset, ph.p_filesz)});
  }

  for (unsigned i = 0; i < eh.e_shnum; i++) {
    auto sh = file.at<Elf32_Shdr>(eh.e_shoff + size_t{i} * eh.e_shentsize);
    if (sh.sh_type != SHT_SYMTAB) continue;
    auto strtab = file.at<Elf32_Shdr>(eh.e_shoff + size_t{sh.sh_link} * eh.e_shentsize);
    // The names: the string table as far as the file holds it.
    const size_t names_at = std::min<size_t>(strtab.sh_offset, file.size());
    const std::vector<uint8_t> names = file.bytes(names_at, std::min<size_t>(strtab.sh_size, file.size() - names_at));
    // The division drops a trailing partial entry.
    const size_t count = sh.sh_size / sizeof(Elf32_Sym);
    const std::vector<uint8_t> table = file.bytes(sh.sh_offset, count * sizeof(Elf32_Sym));
    for (size_t k = 0; k < count; k++) {
      Elf32_Sym sym;
      std::memcpy(&sym, table.data() + k * sizeof sym, sizeof sym);
      if (sym.st_name == 0 || sym.st_shndx == SHN_UNDEF) continue;
      const size_t name_at = names_at + sym.st_name;
      if (name_at >= file.size()) continue;
      if (sym.st_name >= names.size()) continue;  // past the table: no name
      const char *name = reinterpret_cast<const char *>(names.data() + sym.st_name);
      // strnlen bounds a name left unterminated at the end of the table.
      std::string text(name, strnlen(name, names.size() - sym.st_name));
      // Functions are keyed with the low bit cleared, so a Thumb function's key is its first
      // instruction. A later duplicate address overwrites, while emplace below keeps the first
      // symbol of a given name.
      if (ELF32_ST_TYPE(sym.st_info) == STT_FUNC) image.functions[sym.st_value & ~1u] = {text, sym.st_size};
      image.symbols.emplace(std::move(text), sym.st_value);
    }
  }
  return image;
}

std::shared_ptr<const ElfImage> ElfImage::load_shared(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::make_shared<const ElfImage>(load(path));  // load() says why
  using Key = std::tuple<std::string, dev_t, ino_t, off_t, long long, long long>;
  // The device, inode, size and modification time are part of the key, so a file rebuilt at the
  // same path is parsed anew.
  const Key key{path, st.st_dev, st.st_ino, st.st_size, (long long)st.st_mtim.tv_sec, (long long)st.st_mtim.tv_nsec};
  static std::mutex mutex;
  static std::map<Key, std::shared_ptr<const ElfImage>> cache;
  // The lock is held through load, so cores asking at once for one file parse it only once;
  // entries are never removed.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  auto image = std::make_shared<const ElfImage>(load(path));
  cache.emplace(key, image);
  return image;
}

uint32_t ElfImage::symbol(const std::string &name) const {
  auto it = symbols.find(name);
  if (it == symbols.end()) throw std::runtime_error("no symbol " + name + " in the image");
  return it->second;
}

std::string ElfImage::function_at(uint32_t address) const {
  // Finds the last function starting at or below `address`, with a size of 0 taken as 1: for a
  // function at 0x100 of size 0x20, 0x11f gives its name and 0x120 gives "?".
  auto it = functions.upper_bound(address);
  if (it == functions.begin()) return "?";
  --it;
  return address - it->first < std::max<uint32_t>(it->second.second, 1) ? it->second.first : "?";
}

}  // namespace zv::emu
