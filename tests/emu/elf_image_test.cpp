// Reading the ARM image: the parts a card needs, once per version of the file.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "elf_image.h"
#include "scratch_dir.h"

namespace zv::test {
namespace {

using emu::ElfImage;

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The image's first loadable segment and where its bytes lie in the file,
// found from the headers here rather than by the reader under test.
struct FirstSegment {
  uint32_t load_address;
  size_t file_offset, size;
};
FirstSegment first_segment(const std::vector<uint8_t> &file) {
  Elf32_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf32_Phdr ph;
    std::memcpy(&ph, file.data() + eh.e_phoff + size_t{i} * eh.e_phentsize, sizeof ph);
    if (ph.p_type == PT_LOAD && ph.p_filesz != 0) return {ph.p_paddr, ph.p_offset, ph.p_filesz};
  }
  return {0, 0, 0};
}

TEST(ElfImage, ReadsTheSegmentsAndSymbolsAsTheFileHoldsThem) {
  const std::vector<uint8_t> file = read_file(ZV_ARM_ELF);
  ASSERT_GT(file.size(), sizeof(Elf32_Ehdr));
  const ElfImage image = ElfImage::load(ZV_ARM_ELF);
  const FirstSegment first = first_segment(file);
  ASSERT_FALSE(image.segments.empty());
  EXPECT_EQ(image.segments[0].load_address, first.load_address);
  EXPECT_EQ(image.segments[0].bytes,
            std::vector<uint8_t>(file.begin() + first.file_offset, file.begin() + first.file_offset + first.size));
  Elf32_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  EXPECT_EQ(image.entry, eh.e_entry);
  // The firmware's main is a function symbol of the image.
  EXPECT_EQ(image.function_at(image.symbol("firmware_main") & ~1u), "firmware_main");
}

TEST(ElfImage, SharedReadIsRedoneWhenTheFileChanges) {
  ScratchDir dir;
  const std::string path = dir.path() + "/image.elf";
  std::vector<uint8_t> file = read_file(ZV_ARM_ELF);
  write_file(path, file);
  const auto first = ElfImage::load_shared(path);
  EXPECT_EQ(ElfImage::load_shared(path), first) << "the same file is read once";

  // Another first byte of the first segment, of a file of another size: a
  // card booted from it must see the new byte.
  const FirstSegment seg = first_segment(file);
  file[seg.file_offset] ^= 0xff;
  file.push_back(0);
  write_file(path, file);
  const auto second = ElfImage::load_shared(path);
  ASSERT_NE(second, first);
  EXPECT_EQ(second->segments[0].bytes[0], uint8_t(first->segments[0].bytes[0] ^ 0xff));

  // Cut inside the first segment: refused, naming the file.
  file.resize(seg.file_offset + seg.size / 2);
  write_file(path, file);
  try {
    ElfImage::load_shared(path);
    ADD_FAILURE() << "a truncated image was read";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find(path + ": "), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zv::test
