// Loads the built library as a host with only dlopen would, resolves the
// public names, and reads the dynamic symbol table of the ELF file itself:
// exactly those are defined and exported, and the SONAME is libkavrix.so.1.
#include <dlfcn.h>
#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One name per line, with blank lines skipped. The result is sorted so that it can be compared
// directly with DynamicTable::defined. A list that cannot be opened gives an empty vector, which
// the size check in SetUp turns into a failure.
std::vector<std::string> expected_names() {
  std::ifstream in(KAVRIX_EXPECTED_SYMBOLS_PATH);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.push_back(line);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An empty error means the file was parsed; otherwise the other fields may be empty or incomplete.
struct DynamicTable {
  std::vector<std::string> defined;  // global or weak symbols with a definition
  std::string soname;
  std::string error;
};

// Copies a T out of the file image, or returns false and leaves *out alone when it would run past
// the end. Subtracting after the first check avoids overflow in offset + sizeof(T): with 100
// bytes, offset 90 and a 24-byte T, only 10 remain, so the read is refused. memcpy is used because
// the offset need not be aligned for T.
template <typename T>
bool read_at(const std::vector<char>& file, uint64_t offset, T* out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

// Reads .dynsym, its string table and DT_SONAME from a 64-bit ELF file.
DynamicTable read_dynamic_table(const std::string& path) {
  DynamicTable table;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves this empty, so the header read below fails and sets the
  // error.
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr eh;
  if (!read_at(file, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64) {
    table.error = "not a 64-bit ELF file";
    return table;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!read_at(file, eh.e_shoff + i * eh.e_shentsize, &sections[i])) {
      table.error = "section header out of the file";
      return table;
    }
  }
  // Bounded by the end of the file, so an unterminated name cannot run past the buffer; an index
  // beyond it gives an empty string.
  auto string_at = [&](const Elf64_Shdr& strtab, uint64_t index) {
    const uint64_t at = strtab.sh_offset + index;
    if (at >= file.size()) return std::string();
    return std::string(file.data() + at, strnlen(file.data() + at, file.size() - at));
  };
  bool have_dynsym = false;
  for (const Elf64_Shdr& sh : sections) {
    // For this section type sh_link is the index of the string table holding the names, so it is
    // checked before it is used as a subscript.
    if (sh.sh_type == SHT_DYNSYM && sh.sh_link < sections.size()) {
      have_dynsym = true;
      const Elf64_Shdr& strtab = sections[sh.sh_link];
      // Steps by whole 24-byte entries: a size of 72 gives offsets 0, 24 and 48, and a partial
      // entry at the end is ignored.
      for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        if (!read_at(file, sh.sh_offset + off, &sym)) break;
        const unsigned bind = ELF64_ST_BIND(sym.st_info);
        const unsigned vis = ELF64_ST_VISIBILITY(sym.st_other);
        // Undefined entries are imports, and local, hidden or internal symbols cannot be reached
        // from outside. Protected ones are still exported, so they count.
        if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
            (vis != STV_DEFAULT && vis != STV_PROTECTED)) {
          continue;
        }
        table.defined.push_back(string_at(strtab, sym.st_name));
      }
    }
    if (sh.sh_type == SHT_DYNAMIC && sh.sh_link < sections.size()) {
      for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= sh.sh_size; off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn dyn;
        // DT_NULL ends the array even when the section has room for more entries.
        if (!read_at(file, sh.sh_offset + off, &dyn) || dyn.d_tag == DT_NULL) break;
        if (dyn.d_tag == DT_SONAME) table.soname = string_at(sections[sh.sh_link], dyn.d_un.d_val);
      }
    }
  }
  if (!have_dynsym) table.error = "no .dynsym section";
  std::sort(table.defined.begin(), table.defined.end());
  return table;
}

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, an empty list would let the dlsym loop pass without checking anything. A fatal
    // failure here also keeps the test body from running.
    ASSERT_EQ(expected_names().size(), 21u)
        << KAVRIX_EXPECTED_SYMBOLS_PATH " lists the twenty-one names";
  }
  const std::string path_ = KAVRIX_LIBRARY_PATH;
};

TEST_F(LoadedLibrary, DlsymResolvesEveryPublicNameAndTheyWork) {
  // RTLD_NOW makes unresolved functions fail here rather than at a later call.
  void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (const std::string& name : expected_names()) {
    EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name << ": " << dlerror();
  }
  // A name that is in the library but not public stays out of reach.
  EXPECT_EQ(dlsym(handle, "set_last_error"), nullptr);
  EXPECT_EQ(dlsym(handle, "json_escape_path"), nullptr);

  // Through the resolved pointers, as an FFI host calls them.
  using VersionFn = const char* (*)();
  using StatusFn = int32_t (*)(int32_t, const char**);
  auto version = reinterpret_cast<VersionFn>(dlsym(handle, "kavrix_version"));
  auto last_error = reinterpret_cast<VersionFn>(dlsym(handle, "kavrix_last_error"));
  auto status = reinterpret_cast<StatusFn>(dlsym(handle, "kavrix_status"));
  ASSERT_TRUE(version && last_error && status);
  EXPECT_STREQ(version(), "1.0.0");
  const char* report = nullptr;
  // 0 is not a valid job handle, so the call must fail, set the message read next and leave report
  // untouched.
  EXPECT_EQ(status(0, &report), -1);
  EXPECT_STREQ(last_error(), "invalid job handle 0");
  EXPECT_EQ(report, nullptr);
  dlclose(handle);
}

TEST_F(LoadedLibrary, DynamicSymbolTableExportsExactlyThePublicNames) {
  const DynamicTable table = read_dynamic_table(path_);
  ASSERT_EQ(table.error, "");
  // Both sides are sorted, so a missing, extra or repeated name fails the comparison.
  EXPECT_EQ(table.defined, expected_names());
  EXPECT_EQ(table.soname, "libkavrix.so.1");
}

}  // namespace
