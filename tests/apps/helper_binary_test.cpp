// The VarnelHelper program as built. It speaks no TLS and has no desktop
// session, so neither the TLS layer of the sockets (net/sockets/tls, over
// OpenSSL) nor the desktop keyring (platform/keyring, over libsecret and
// GLib) may be part of it: not as a library it needs, and not as code linked
// in, whether the real thing or a stand-in for it. Both are read from the
// program's file: the DT_NEEDED entries of its dynamic section and the names
// of its symbol tables (.symtab and .dynsym).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/images/executable_image.h"
#include "platform/system/file_util.h"

namespace {

using platform::ExecutableImage;

// The names of the symbol table `table`, whose strings are in `strings`;
// every entry and name checked against the file's size.
void collectSymbols(const std::string& file, const ExecutableImage& image, std::string_view table,
                    std::string_view strings, std::vector<std::string>* names) {
  const auto symbols = image.section(table);
  const auto text = image.section(strings);
  if (!symbols || !text) return;
  if (symbols->offset > file.size() || symbols->size > file.size() - symbols->offset) return;
  if (text->offset > file.size() || text->size > file.size() - text->offset) return;
  const std::string_view names_(file.data() + text->offset, text->size);
  for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols->size; at += sizeof(Elf64_Sym)) {
    Elf64_Sym symbol;
    std::memcpy(&symbol, file.data() + symbols->offset + at, sizeof symbol);
    if (symbol.st_name == 0 || symbol.st_name >= names_.size()) continue;
    const std::string_view rest = names_.substr(symbol.st_name);
    names->emplace_back(rest.substr(0, rest.find('\0')));
  }
}

std::vector<std::string> symbolsOf(const std::string& path) {
  const auto file = platform::files::readFile(path);
  const auto image = file ? ExecutableImage::parse(*file, path) : nullptr;
  std::vector<std::string> names;
  if (!image || !image->is64Bit()) return names;
  collectSymbols(*file, *image, ".symtab", ".strtab", &names);
  collectSymbols(*file, *image, ".dynsym", ".dynstr", &names);
  return names;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

TEST(HelperBinary, NeedsNoTLSOrKeyringLibrary) {
  const auto image = ExecutableImage::readFile(VARNEL_HELPER_PATH);
  ASSERT_TRUE(image) << VARNEL_HELPER_PATH;
  const auto& needed = image->neededLibraries();
  // What the helper does use is there: the list is the real one.
  bool systemd = false;
  for (const std::string& library : needed)
    systemd = systemd || startsWith(library, "libsystemd.so");
  EXPECT_TRUE(systemd);
  for (const std::string& library : needed) {
    for (const char* refused : {"libssl.so", "libcrypto.so", "libsecret-1.so", "libglib-2.0.so",
                                "libgobject-2.0.so", "libgio-2.0.so"}) {
      EXPECT_FALSE(startsWith(library, refused)) << "the helper needs " << library;
    }
  }
}

TEST(HelperBinary, HoldsNoTLSOrKeyringCode) {
  const std::vector<std::string> symbols = symbolsOf(VARNEL_HELPER_PATH);
  // The plain sockets are there (the OpenVPN management line): the table
  // is the real one, not stripped.
  bool sockets = false;
  for (const std::string& name : symbols) {
    sockets = sockets || name.find("14DispatchSocket") != std::string::npos;
  }
  ASSERT_TRUE(sockets) << symbols.size() << " symbols, none of DispatchSocket";

  // Parts of names (C++ names as mangled) that only the TLS layer, the
  // desktop keyring and their libraries define or use.
  const char* const kInside[] = {
      "DispatchSocketTLS",
      "TLSSessionCache",
      // DispatchSocketTrust's own members (the delegate only names the type)
      "19DispatchSocketTrust8evaluate",
      "19DispatchSocketTrustC",
      "7sockets8startTLS",  // net::sockets::startTLS
      "14secret_service",
      "8platform7keyring",
      "SecretService",
  };
  // Beginnings of C names of OpenSSL, libsecret and GLib.
  const char* const kStart[] = {"SSL_", "OPENSSL_", "X509_",   "BIO_",
                                "EVP_", "ERR_",     "secret_", "g_"};
  std::vector<std::string> found;
  for (const std::string& name : symbols) {
    bool refused = false;
    for (const char* part : kInside) refused = refused || name.find(part) != std::string::npos;
    for (const char* start : kStart) refused = refused || startsWith(name, start);
    if (refused) found.push_back(name);
  }
  std::string list;
  for (const std::string& name : found) list += "\n  " + name;
  EXPECT_TRUE(found.empty()) << found.size() << " TLS or keyring symbols in the helper:" << list;
}

}  // namespace
