// The loadable parts and symbols of a 32-bit ARM ELF image.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zv::emu {

struct ElfSegment {
  uint32_t load_address;  // where the bytes are placed (the segment's physical address)
  std::vector<uint8_t> bytes;
};

struct ElfImage {
  uint32_t entry = 0;
  std::vector<ElfSegment> segments;
  std::map<std::string, uint32_t> symbols;
  // Function symbols by start address (Thumb bit cleared): name and size.
  std::map<uint32_t, std::pair<std::string, uint32_t>> functions;

  // Reads `path`; throws std::runtime_error naming the file and what is wrong.
  static ElfImage load(const std::string &path);
  // load(), read once per process for each version of the file (its path,
  // inode, size and modification time): every emulated card of a suite boots
  // the same image, whose read and symbol tables cost more than the boot.
  static std::shared_ptr<const ElfImage> load_shared(const std::string &path);
  uint32_t symbol(const std::string &name) const;
  // The function holding `address`, or "?" outside every function.
  std::string function_at(uint32_t address) const;
};

}  // namespace zv::emu
