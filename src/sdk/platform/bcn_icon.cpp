/*
 * Builds BCNIcon values from PNG bytes and finds the host application's icon file through its
 * bundle. The initWithData overloads chain down to the constructor, filling in the SHA-1 hex hash
 * and the prerendered flag when they are left out. initWithImage reads the size from the PNG
 * header before building. BCNAppIconUtility looks up the icon file name in the bundle's
 * information dictionary, reads that file and, under its mutex, keeps the result of the first
 * lookup (an icon or none) for every later call.
 */
#include "sdk/platform/bcn_icon.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/process/bundle.h"
#include "sdk/platform/bcn_encoding.h"

namespace sdk {
namespace {

// A 1024 by 1024 icon is still within this limit, because the check uses <=.
constexpr double kMaxSurfaceArea = 1024.0 * 1024.0;

// Reads four bytes most significant first, the order PNG stores its integers in, so bytes 00 00 01
// 00 give 256.
std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

BCNIcon::BCNIcon(platform::Bytes data, std::string dataHash, BCNIconSize size, bool prerendered)
    : data_(std::move(data)),
      dataHash_(std::move(dataHash)),
      size_(size),
      prerendered_(prerendered) {}

std::shared_ptr<BCNIcon> BCNIcon::initWithData(platform::Bytes data, std::string dataHash,
                                               BCNIconSize size, bool prerendered) {
  return std::make_shared<BCNIcon>(std::move(data), std::move(dataHash), size, prerendered);
}

std::shared_ptr<BCNIcon> BCNIcon::initWithData(platform::Bytes data, BCNIconSize size,
                                               bool prerendered) {
  // The hash is computed in its own statement, before the bytes are moved into the icon.
  std::string hash = BCNSHA1HexStringFromBytes(data.data(), data.size());
  return initWithData(std::move(data), std::move(hash), size, prerendered);
}

std::shared_ptr<BCNIcon> BCNIcon::initWithData(platform::Bytes data, BCNIconSize size) {
  // Data given without a flag counts as prerendered.
  return initWithData(std::move(data), size, true);
}

std::shared_ptr<BCNIcon> BCNIcon::initWithImage(const platform::Bytes& pngData) {
  const std::optional<BCNIconSize> size = pngImageSize(pngData);
  if (!size) return nullptr;
  // pngData is copied into the icon here, because initWithData takes its bytes by value and the
  // caller keeps its own.
  return initWithData(pngData, *size);
}

double BCNIcon::surfaceArea() const { return size_.width * size_.height; }

bool BCNIcon::isWithinMaxSurfaceArea() const { return surfaceArea() <= kMaxSurfaceArea; }

bool BCNIcon::largerThanSize(BCNIconSize size) const {
  // Compares areas, not sides. A 10 by 40 icon (400) is larger than a 19 by 20 size (380) even
  // though it is narrower.
  return surfaceArea() > size.width * size.height;
}

std::optional<BCNIconSize> BCNIcon::pngImageSize(const platform::Bytes& data) {
  // Signature (8 bytes), then the IHDR chunk: length (4), "IHDR" (4),
  // width (4), height (4), ...
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 24 bytes is the least that reaches the end of the height field (16 + 4 + 4). The chunk type
  // sits at offset 12, after its 4-byte length at offset 8.
  if (data.size() < 24 || std::memcmp(data.data(), kSignature, 8) != 0 ||
      std::memcmp(data.data() + 12, "IHDR", 4) != 0)
    return std::nullopt;
  const std::uint32_t width = bigEndian32(data.data() + 16);
  const std::uint32_t height = bigEndian32(data.data() + 20);
  // A zero side is rejected, so a built icon never has zero area.
  if (width == 0 || height == 0) return std::nullopt;
  return BCNIconSize{static_cast<double>(width), static_cast<double>(height)};
}

std::shared_ptr<BCNIcon> BCNAppIconUtility::applicationIcon() {
  std::lock_guard lock(mutex_);
  // fetched_, rather than a null check, records that a lookup found no icon, so a missing icon is
  // searched for only once.
  if (!fetched_) {
    applicationIcon_ = fetchApplicationIcon();
    fetched_ = true;
  }
  return applicationIcon_;
}

std::shared_ptr<BCNIcon> BCNAppIconUtility::fetchApplicationIcon() {
  const std::optional<platform::Bytes> image = mainAppIcon();
  if (!image) return nullptr;
  return BCNIcon::initWithImage(*image);
}

std::optional<platform::Bytes> BCNAppIconUtility::mainAppIcon() {
  if (!bundle_) return std::nullopt;
  const platform::Value name = bundle_->objectForInfoDictionaryKey("CFBundleIconFile");
  // Any value that is not a non-empty string means no icon.
  if (!name.isString() || name.stringView().empty()) return std::nullopt;
  std::string fileName = name.asString();
  // Names only: a path would reach outside the resources.
  if (fileName.find('/') != std::string::npos) return std::nullopt;
  // Only a name with no dot gets ".png". A name such as "icon.icns" is kept as it is and then
  // fails the PNG check in initWithImage.
  if (fileName.find('.') == std::string::npos) fileName += ".png";
  const std::string path = bundle_->pathForResource(fileName);
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  platform::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Only a hard read error discards the bytes. An empty file returns empty bytes, which
  // pngImageSize then rejects as shorter than 24 bytes.
  if (in.bad()) return std::nullopt;
  return bytes;
}

platform::Value BCNAppIconUtility::appInfoDictionary() {
  // Without a bundle, an empty Value is returned.
  return bundle_ ? bundle_->infoDictionary() : platform::Value();
}

}  // namespace sdk
