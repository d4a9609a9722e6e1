/*
 * Builds pin sets from DER certificate bytes: each certificate that parses becomes a trust anchor,
 * and when its basic trust evaluation also succeeds its public key is kept too. bundled() reads
 * the ".cer" files in the main bundle's resource folder, in name order, turns them into one such
 * set once per process and hands out that same shared object on every call.
 */
#include "net/http/pinned_certificates.h"

#include <dirent.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/process/bundle.h"
#include "platform/security/trust.h"
#include "platform/system/file_util.h"

namespace net::http {

namespace security = platform::security;

namespace {

std::vector<platform::Bytes> readBundleCertificates() {
  std::vector<platform::Bytes> out;
  auto bundle = platform::Bundle::main();
  // With no main bundle the list is empty, so bundled() yields a set with no certificates.
  if (!bundle) return out;
  const std::string& folder = bundle->resourcePath();
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      // The name must be longer than the four-character suffix, so a file called just ".cer" is
      // skipped; the match is case-sensitive.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cer") == 0) names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir gives no set order, so sorting is what makes the certificates come out in name order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // A file that cannot be read is skipped without an error.
    if (auto bytes = platform::files::readFile(folder + "/" + name)) {
      out.emplace_back(bytes->begin(), bytes->end());
    }
  }
  return out;
}

}  // namespace

NKPinnedCertificates::Ptr NKPinnedCertificates::fromDER(std::vector<platform::Bytes> certificates) {
  auto pins = std::make_shared<NKPinnedCertificates>();
  pins->certificates_ = std::move(certificates);
  for (const platform::Bytes& der : pins->certificates_) {
    auto cert = security::Certificate::fromDER(der);
    // Bytes that are not a certificate stay in certificates_ but give neither an anchor nor a key.
    if (!cert) continue;
    pins->anchors_.push_back(*cert);
    auto trust = security::ServerTrust::basic({*cert});
    security::TrustResult result;
    // The anchor is already kept; a failed evaluation only leaves out the key.
    if (!trust.evaluate(&result)) continue;
    if (auto key = trust.publicKey()) pins->keys_.push_back(*key);
  }
  return pins;
}

NKPinnedCertificates::Ptr NKPinnedCertificates::bundled() {
  static std::once_flag once;
  static Ptr* pins = nullptr;  // never destroyed: operations may still run at exit
  // call_once makes concurrent first callers wait until the set is built.
  std::call_once(once, [] { pins = new Ptr(fromDER(readBundleCertificates())); });
  return *pins;
}

}  // namespace net::http
