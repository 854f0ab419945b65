/*
 * Turns the driver's DeviceCapabilitiesW answers and the default DEVMODEW into protocol
 * capabilities. Fixed-width UTF-16 name slots and int32 pairs are read by count but bounded by the
 * buffer's size, so an overstated count only shortens a list. Names are deduplicated with blanks
 * dropped, and sizes outside 1..kMaxTenths are rejected. Duplex and colour fall back to the
 * DEVMODE's field bits only when the driver gave no answer.
 */
#include "printer/winspool/devcaps.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace larkspire::printer::winspool {
namespace {

// Paper sizes and extents in tenths of a millimetre, up to 10 metres.
constexpr int kMaxTenths = 100000;
// The DEVMODEW fields up to and including dmFormName.
constexpr size_t kDevModeReadable = 166;
constexpr size_t kDmSizeAt = 68;
constexpr size_t kDmDriverExtraAt = 70;
constexpr size_t kDmFieldsAt = 72;
constexpr size_t kDmColorAt = 92;
constexpr uint32_t kDmColor = 0x00000800;
constexpr uint32_t kDmDuplex = 0x00001000;
constexpr int16_t kDmColorColor = 2;

template <class T>
T readLE(std::string_view buf, size_t at) {
  T v{};
  // memcpy copies byte by byte, so unaligned offsets inside the string are fine.
  std::memcpy(&v, buf.data() + at, sizeof v);  // the agent only runs on little-endian x64
  return v;
}

bool blank(std::string_view s) {
  // Spaces and \t through \r count as blank; an empty string is blank too.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool inRange(int v) { return v >= 1 && v <= kMaxTenths; }

// Pairs of int32 (first, second), as many as the count and the buffer allow.
std::vector<std::pair<int32_t, int32_t>> pairs(std::string_view buf, int count) {
  std::vector<std::pair<int32_t, int32_t>> out;
  // The count is capped by whole 8-byte pairs, e.g. count 5 with a 20-byte buffer reads 2 pairs;
  // counts below 1 read none.
  const size_t n = count < 1 ? 0 : std::min<size_t>(static_cast<size_t>(count), buf.size() / 8);
  for (size_t k = 0; k < n; k++)
    out.emplace_back(readLE<int32_t>(buf, 8 * k), readLE<int32_t>(buf, 8 * k + 4));
  return out;
}

}  // namespace

std::vector<std::string> utf16Fixed(std::string_view buf, int count, size_t width) {
  std::vector<std::string> out;
  if (count < 1 || width == 0) return out;
  // Each slot takes 2*width bytes, e.g. 128 bytes for width 64; a partial last slot is not read.
  const size_t n = std::min<size_t>(static_cast<size_t>(count), buf.size() / (2 * width));
  for (size_t k = 0; k < n; k++) {
    std::u16string slot;
    for (size_t u = 0; u < width; u++) {
      const auto unit = readLE<char16_t>(buf, 2 * (k * width + u));
      // A slot ends at its first NUL or after width units, so a name filling its slot needs no
      // terminator.
      if (unit == 0) break;
      slot += unit;
    }
    out.push_back(FromUTF16(slot));
  }
  return out;
}

std::vector<std::string> dedupe(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    if (!blank(s) && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

DevModeFields ParseDevMode(std::string_view devmode) {
  // A shorter DEVMODE gives default fields with Readable false, which the callers check before
  // using Fields or Color.
  if (devmode.size() < kDevModeReadable) return {};
  return {readLE<uint32_t>(devmode, kDmFieldsAt), readLE<int16_t>(devmode, kDmColorAt), true};
}

std::string_view DevModeIn(std::span<const std::byte> buf, const std::byte* at) {
  // Compared as addresses: a pointer outside the buffer has no place in it to subtract.
  const auto start = reinterpret_cast<uintptr_t>(buf.data());
  const auto where = reinterpret_cast<uintptr_t>(at);
  // where - start may equal the size, which leaves an empty rest that the next check rejects.
  if (buf.empty() || where < start || where - start > buf.size()) return {};
  const std::string_view rest(reinterpret_cast<const char*>(at), buf.size() - (where - start));
  if (rest.size() < kDmFieldsAt) return {};
  // The DEVMODE's length is its public size plus its driver-private bytes.
  const size_t size =
      size_t{readLE<uint16_t>(rest, kDmSizeAt)} + size_t{readLE<uint16_t>(rest, kDmDriverExtraAt)};
  // A DEVMODE claiming more bytes than remain in the buffer is rejected.
  if (size > rest.size()) return {};
  return rest.substr(0, size);
}

protocol::Capabilities BuildCapabilities(const RawCaps& raw) {
  protocol::Capabilities caps;
  const auto names = utf16Fixed(raw.PaperNames, raw.PaperNamesN, 64);
  const auto sizes = pairs(raw.PaperSizes, raw.PaperSizesN);
  for (size_t k = 0; k < names.size(); k++) {
    // Names pair with sizes by index; a blank, repeated (the first wins) or sizeless name is
    // skipped.
    if (blank(names[k]) || caps.Papers.contains(names[k]) || k >= sizes.size()) continue;
    auto [width, length] = sizes[k];
    if (!inRange(width) || !inRange(length)) continue;
    caps.Papers[names[k]] = {width, length};
  }
  caps.Bins = dedupe(utf16Fixed(raw.BinNames, raw.BinNamesN, 24));
  caps.Medias = dedupe(utf16Fixed(raw.MediaNames, raw.MediaNamesN, 64));
  std::vector<std::string> dpis;
  for (auto [x, y] : pairs(raw.Resolutions, raw.ResolutionsN)) {
    if (x > 0 && y > 0) dpis.push_back(Str(x, "x", y));
  }
  caps.Dpis = dedupe(dpis);
  const size_t nups =
      raw.NupN < 1 ? 0 : std::min<size_t>(static_cast<size_t>(raw.NupN), raw.Nup.size() / 4);
  for (size_t k = 0; k < nups; k++) {
    if (auto n = readLE<int32_t>(raw.Nup, 4 * k); n > 0) caps.Nup.push_back(n);
  }
  // With no positive answer, one page per sheet is assumed.
  if (caps.Nup.empty()) caps.Nup = {1};
  if (raw.MinExtent != -1 && raw.MaxExtent != -1) {
    auto lo = [](int32_t v) { return static_cast<int>(static_cast<uint32_t>(v) & 0xFFFF); };
    auto hi = [](int32_t v) { return static_cast<int>(static_cast<uint32_t>(v) >> 16); };
    // E.g. an extent of 0x0BB80064 gives a width of 100 (low half) and a length of 3000 (high
    // half).
    const int minw = lo(raw.MinExtent), minl = hi(raw.MinExtent), maxw = lo(raw.MaxExtent),
              maxl = hi(raw.MaxExtent);
    if (inRange(minw) && inRange(minl) && inRange(maxw) && inRange(maxl)) {
      caps.Extent = std::array<std::array<int, 2>, 2>{{{minw, minl}, {maxw, maxl}}};
      // A custom size is offered only when the minimum and maximum differ.
      caps.SupportsCustomPaperSize = raw.MinExtent != raw.MaxExtent;
    }
  }
  // No answer (-1), 0 or 1 all give 1 copy.
  caps.Copies = raw.Copies > 1 ? raw.Copies : 1;
  caps.Collate = raw.Collate == 1;
  const DevModeFields dm = ParseDevMode(raw.DevMode);
  // Only a driver answer of 1 counts as yes; 0 means no, and only a negative answer consults the
  // DEVMODE.
  caps.Duplex = raw.Duplex == 1 || (raw.Duplex < 0 && dm.Readable && (dm.Fields & kDmDuplex));
  caps.Color = raw.Color == 1 || (raw.Color < 0 && dm.Readable && (dm.Fields & kDmColor) &&
                                  dm.Color == kDmColorColor);
  return caps;
}

}  // namespace larkspire::printer::winspool
