/*
 * Reads the function symbols of a 64-bit ELF file into a table sorted by address. FileReader does
 * every bounds-checked read. readSymbols walks the section headers, keeps the function entries of
 * each symbol table, and returns the first GNU build-id found in a note section. readFile calls it
 * on the image and, when that yields no symbols, once more on the debug file named by the
 * build-id. It then sorts the list so that symbolForAddress can binary-search and walk downward.
 */
#include "sdk/crash/ctr_symbol_table.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace sdk {
namespace {

class FileReader {
 public:
  // The size is taken once here. A file that cannot be opened or stat'ed, or that is not a regular
  // file, keeps size 0, so every non-empty read of it fails.
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<std::uint64_t>(st.st_size);
    }
  }
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads exactly `length` bytes at `offset`; false when they are not all
  // inside the file.
  bool read(std::uint64_t offset, void* out, std::uint64_t length) const {
    // Comparing length with size_ - offset, after checking offset <= size_, avoids the overflow
    // that offset + length could hit. For example, with size 100, offset 90 and length 20, the
    // read fails because 20 > 10.
    if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
    auto* bytes = static_cast<char*>(out);
    std::uint64_t done = 0;
    // pread may return fewer bytes than asked, so the read loops. A return of 0 (end of file) or
    // an error fails the whole read.
    while (done < length) {
      const ssize_t n =
          ::pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
      if (n <= 0) return false;
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

// Only defined functions, including ifunc resolvers, can name a frame of this file, so undefined
// entries (imports) and zero addresses are dropped.
bool isFunction(const Elf64_Sym& symbol) {
  const unsigned type = ELF64_ST_TYPE(symbol.st_info);
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && symbol.st_shndx != SHN_UNDEF &&
         symbol.st_value != 0;
}

// The GNU build-id of a note section, in lower-case hex ("" when it holds
// none).
std::string readBuildID(const FileReader& file, const Elf64_Shdr& section) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t offset = 0;
  while (offset + sizeof(Elf64_Nhdr) <= section.sh_size) {
    Elf64_Nhdr note{};
    if (!file.read(section.sh_offset + offset, &note, sizeof note)) return {};
    // Name and descriptor are padded to multiples of 4: a size of 4 stays 4, and a size of 5 takes
    // 8.
    const std::uint64_t name = (std::uint64_t{note.n_namesz} + 3) & ~std::uint64_t{3};
    const std::uint64_t desc = (std::uint64_t{note.n_descsz} + 3) & ~std::uint64_t{3};
    const std::uint64_t descOffset = section.sh_offset + offset + sizeof note + name;
    // The descriptor is capped at 64 bytes, the size of the local buffer. A 20-byte id becomes 40
    // hex characters.
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && note.n_descsz > 0 &&
        note.n_descsz <= 64) {
      unsigned char bytes[64];
      if (!file.read(descOffset, bytes, note.n_descsz)) return {};
      std::string hex;
      for (std::uint32_t k = 0; k < note.n_descsz; ++k) {
        hex += kHex[bytes[k] >> 4];
        hex += kHex[bytes[k] & 0xf];
      }
      return hex;
    }
    offset += sizeof note + name + desc;
  }
  return {};
}

}  // namespace

std::shared_ptr<const CTRSymbolTable> CTRSymbolTable::readFile(const std::string& path,
                                                               const std::string& debugFolder) {
  auto table = std::make_shared<CTRSymbolTable>();
  const std::string buildID = table->readSymbols(path);
  // The id must be longer than two characters to split into a folder and a file name: id "ab12cd"
  // gives <debugFolder>/.build-id/ab/12cd.debug.
  if (table->symbols_.empty() && buildID.size() > 2 && !debugFolder.empty()) {
    // A stripped image: its installed debug file holds the full table, at
    // the same link-time addresses.
    const bool fixedAddress = table->fixedAddress_;
    table->readSymbols(debugFolder + "/.build-id/" + buildID.substr(0, 2) + "/" +
                       buildID.substr(2) + ".debug");
    table->fixedAddress_ = fixedAddress;
  }
  // At one address and size, the plain name after the compiler's aliases of
  // it ("f.localalias"), whatever order the file lists them in: look-ups
  // walk down from the address and take the last one.
  std::sort(table->symbols_.begin(), table->symbols_.end(), [](const Symbol& a, const Symbol& b) {
    if (a.address != b.address) return a.address < b.address;
    if (a.size != b.size) return a.size > b.size;
    const bool aliasA = a.name.find('.') != std::string::npos;
    const bool aliasB = b.name.find('.') != std::string::npos;
    if (aliasA != aliasB) return aliasA;
    return a.name < b.name;
  });
  return table;
}

std::string CTRSymbolTable::readSymbols(const std::string& path) {
  const FileReader file(path);
  Elf64_Ehdr header{};
  if (!file.read(0, &header, sizeof header)) return {};
  // The section headers are read straight into Elf64_Shdr structs, so the file's entry size must
  // match that struct.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr)) {
    return {};
  }
  fixedAddress_ = header.e_type == ET_EXEC;

  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (sections.empty() ||
      !file.read(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
    return {};
  }
  std::string buildID;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type == SHT_NOTE && buildID.empty()) buildID = readBuildID(file, section);
    if (section.sh_type != SHT_SYMTAB || section.sh_entsize != sizeof(Elf64_Sym)) continue;
    // sh_link indexes the section that holds the symbol names. An index outside the header table
    // skips this symbol table.
    if (section.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[section.sh_link];
    std::string names(strings.sh_size, '\0');
    if (names.empty() || !file.read(strings.sh_offset, names.data(), names.size())) continue;
    std::vector<Elf64_Sym> symbols(section.sh_size / sizeof(Elf64_Sym));
    if (symbols.empty() ||
        !file.read(section.sh_offset, symbols.data(), symbols.size() * sizeof(Elf64_Sym))) {
      continue;
    }
    for (const Elf64_Sym& symbol : symbols) {
      if (!isFunction(symbol) || symbol.st_name >= names.size()) continue;
      const char* name = names.c_str() + symbol.st_name;
      // strnlen stops at the end of the table, so a name without a terminator is cut there.
      const std::size_t length = ::strnlen(name, names.size() - symbol.st_name);
      if (length == 0) continue;
      symbols_.push_back({std::string(name, length), symbol.st_value, symbol.st_size});
    }
  }
  return buildID;
}

std::optional<CTRSymbolTable::Symbol> CTRSymbolTable::symbolForAddress(
    std::uint64_t address) const {
  // The symbols that start at or below the address, nearest first.
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                             [](std::uint64_t a, const Symbol& s) { return a < s.address; });
  // The nearest unsized symbol seen before the walk stops. It is returned only when no sized
  // symbol contains the address.
  const Symbol* unsized = nullptr;
  while (it != symbols_.begin()) {
    --it;
    if (it->size != 0) {
      // The unsigned difference cannot wrap, because upper_bound leaves only symbols at or below
      // the address. For example, a symbol at 0x1000 with size 0x20 holds 0x1010 (0x10 < 0x20) but
      // not 0x1030.
      if (address - it->address < it->size) return *it;
    } else if (unsized == nullptr) {
      unsized = &*it;
    }
    // Functions do not nest: a sized symbol that ends below the address
    // ends the search among the nearer ones.
    if (it->size != 0) break;
  }
  if (unsized != nullptr) return *unsized;
  return std::nullopt;
}

}  // namespace sdk
