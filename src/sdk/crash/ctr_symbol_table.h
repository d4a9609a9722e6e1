// sdk::CTRSymbolTable: the function symbols of an ELF image file, for
// naming addresses that the dynamic loader's dladdr cannot name.
//
// dladdr sees only an image's dynamic symbols; a program's own functions are
// usually not among them (they are exported only when the program is linked
// to export them), so most frames of a crash would stay nameless. The image
// file's full symbol table (".symtab", present unless the file was
// stripped) names them. Only 64-bit ELF files are read.
//
// Guarantees:
//  1. Every offset, size and count read from the file is checked against the
//     file's size; a truncated or malformed file gives an empty table, never
//     a read outside the file.
//  2. A file without a ".symtab" (a stripped library) is named by its
//     separate debug file when one is installed: the file of its GNU
//     build-id under the debug folder (".build-id/<2 hex>/<rest>.debug").
//  3. Look-ups answer the function symbol that contains the address (start
//     <= address < start + size); with none, the nearest function symbol
//     below it that has no size; else nothing.
//
// Thread safety: a table is immutable once read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sdk {

class CTRSymbolTable {
 public:
  struct Symbol {
    std::string name;
    std::uint64_t address = 0;  // link-time address (add the load bias in memory)
    std::uint64_t size = 0;
  };

  // Reads the ".symtab" of the ELF file at `path`, else of its debug file
  // below `debugFolder` (guarantee 2); an empty table when neither can be
  // read or has one.
  static std::shared_ptr<const CTRSymbolTable> readFile(
      const std::string& path, const std::string& debugFolder = kDebugFolder);
  static constexpr const char* kDebugFolder = "/usr/lib/debug";

  // Whether the file is a fixed-address executable (ET_EXEC): its symbol
  // addresses are run-time addresses (load bias 0).
  bool isFixedAddress() const { return fixedAddress_; }
  bool empty() const { return symbols_.empty(); }
  std::size_t count() const { return symbols_.size(); }

  // The symbol for a link-time address (guarantee 3).
  std::optional<Symbol> symbolForAddress(std::uint64_t address) const;

 private:
  // Adds the function symbols of the ".symtab" of `path`; answers the
  // file's GNU build-id in hex ("" when it has none or cannot be read).
  std::string readSymbols(const std::string& path);

  std::vector<Symbol> symbols_;  // sorted by address
  bool fixedAddress_ = false;
};

}  // namespace sdk
