#include "elf_image.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace zv::emu {

namespace {
template <typename T>
T at(const std::vector<uint8_t> &file, size_t offset, const std::string &path) {
  if (offset > file.size() || file.size() - offset < sizeof(T))
    throw std::runtime_error(path + ": truncated ELF file");
  T v;
  std::memcpy(&v, file.data() + offset, sizeof v);
  return v;
}
}  // namespace

ElfImage ElfImage::load(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error(path + ": cannot read");
  // The whole file in one read.
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error(path + ": cannot read");
  std::vector<uint8_t> file(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char *>(file.data()), size)) throw std::runtime_error(path + ": cannot read");

  auto eh = at<Elf32_Ehdr>(file, 0, path);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
    throw std::runtime_error(path + ": not a little-endian 32-bit ARM ELF file");

  ElfImage image;
  image.entry = eh.e_entry;
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    auto ph = at<Elf32_Phdr>(file, eh.e_phoff + size_t{i} * eh.e_phentsize, path);
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz)
      throw std::runtime_error(path + ": segment beyond the end of the file");
    image.segments.push_back(
        {ph.p_paddr, std::vector<uint8_t>(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz)});
  }

  for (unsigned i = 0; i < eh.e_shnum; i++) {
    auto sh = at<Elf32_Shdr>(file, eh.e_shoff + size_t{i} * eh.e_shentsize, path);
    if (sh.sh_type != SHT_SYMTAB) continue;
    auto strtab = at<Elf32_Shdr>(file, eh.e_shoff + size_t{sh.sh_link} * eh.e_shentsize, path);
    for (size_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
      auto sym = at<Elf32_Sym>(file, sh.sh_offset + off, path);
      if (sym.st_name == 0 || sym.st_shndx == SHN_UNDEF) continue;
      size_t name_at = strtab.sh_offset + sym.st_name;
      if (name_at >= file.size()) continue;
      const char *name = reinterpret_cast<const char *>(file.data() + name_at);
      std::string text(name, strnlen(name, file.size() - name_at));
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
  const Key key{path, st.st_dev, st.st_ino, st.st_size, (long long)st.st_mtim.tv_sec, (long long)st.st_mtim.tv_nsec};
  static std::mutex mutex;
  static std::map<Key, std::shared_ptr<const ElfImage>> cache;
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
  auto it = functions.upper_bound(address);
  if (it == functions.begin()) return "?";
  --it;
  return address - it->first < std::max<uint32_t>(it->second.second, 1) ? it->second.first : "?";
}

}  // namespace zv::emu
