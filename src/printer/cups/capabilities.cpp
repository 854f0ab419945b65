/*
 * Turns a CUPS queue's IPP printer attributes into a protocol::Capabilities record.
 * readCapabilities sends one Get-Printer-Attributes request for the queue and passes the response
 * to buildCapabilities. buildCapabilities fills papers and the custom size range through
 * readMedia, then trays, media types, resolutions, n-up, duplex, colour, copies and collation, and
 * normalizes the record last. Sizes arrive in PWG hundredths of a millimetre and are stored in
 * tenths.
 */
#include "printer/cups/capabilities.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "printer/cups/ipp.h"
#include "protocol/codec.h"

namespace larkspire::printer::cups {
namespace {

// Page sizes and extents are kept in tenths of a millimetre, up to 10 metres.
constexpr int kMaxTenths = 100000;
// The n-up values offered when the printer reports number-up as a range: a range of 1 to 6 gives
// 1, 2, 4 and 6.
constexpr int kNupCandidates[] = {1, 2, 4, 6, 9, 16};

// Takes hundredths of a millimetre and accepts at least 10 (one tenth) and at most kMaxTenths
// tenths. A4's width of 21000 passes and becomes 2100 tenths; 5 fails.
bool inTenthsRange(int hundredths) { return hundredths >= 10 && hundredths / 10 <= kMaxTenths; }

// The name a paper is offered under: the familiar one ("A4", "Letter") when CUPS knows
// the size, else its PWG self-describing name.
std::string paperName(pwg_media_t* media, const char* fallback) {
  // The PPD name is tried first, then the PWG name, then the caller's fallback. A null fallback
  // gives an empty name, which addPaper skips.
  if (media && media->ppd && *media->ppd) return media->ppd;
  if (media && media->pwg && *media->pwg) return media->pwg;
  return fallback ? fallback : "";
}

void addPaper(protocol::Capabilities& caps, const std::string& name, int width, int length) {
  // The first size seen under a name wins, so database entries come before media-supported ones
  // and a later duplicate name is dropped.
  if (name.empty() || caps.Papers.contains(name)) return;
  if (!inTenthsRange(width) || !inTenthsRange(length)) return;
  caps.Papers[name] = {width / 10, length / 10};
}

// Papers and the custom size range from media-col-database (CUPS 2.2 and later report it
// for every queue) and media-supported (the self-describing names, including
// "custom_min_..." and "custom_max_...").
void readMedia(ipp_t* attrs, protocol::Capabilities& caps) {
  // Set from a range-valued media-col-database entry or from the custom_min_/custom_max_ names in
  // media-supported. The names are read later, so they override the database.
  std::optional<std::array<int, 2>> min_size, max_size;
  if (auto* db = ippFindAttribute(attrs, "media-col-database", IPP_TAG_BEGIN_COLLECTION)) {
    for (int i = 0; i < ippGetCount(db); i++) {
      ipp_t* col = ippGetCollection(db, i);
      auto* size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
      if (!size) continue;
      ipp_t* dims = ippGetCollection(size, 0);
      auto* x = ippFindAttribute(dims, "x-dimension", IPP_TAG_ZERO);
      auto* y = ippFindAttribute(dims, "y-dimension", IPP_TAG_ZERO);
      if (!x || !y) continue;
      // An entry whose dimensions are ranges describes the custom size range, not a paper.
      if (ippGetValueTag(x) == IPP_TAG_RANGE && ippGetValueTag(y) == IPP_TAG_RANGE) {
        int xmax = 0, ymax = 0;
        int xmin = ippGetRange(x, 0, &xmax), ymin = ippGetRange(y, 0, &ymax);
        min_size = {xmin, ymin};
        max_size = {xmax, ymax};
        continue;
      }
      if (ippGetValueTag(x) != IPP_TAG_INTEGER || ippGetValueTag(y) != IPP_TAG_INTEGER) continue;
      int w = ippGetInteger(x, 0), l = ippGetInteger(y, 0);
      const char* size_name =
          ippGetString(ippFindAttribute(col, "media-size-name", IPP_TAG_ZERO), 0, nullptr);
      pwg_media_t* media = size_name ? pwgMediaForPWG(size_name) : nullptr;
      // The entry found by name is kept only if its dimensions equal the entry's own. Otherwise
      // the size is looked up by width and length, so the offered name follows the real size.
      if (!media || media->width != w || media->length != l) media = pwgMediaForSize(w, l);
      addPaper(caps, paperName(media, size_name), w, l);
    }
  }
  for (const auto& name : strings(ippFindAttribute(attrs, "media-supported", IPP_TAG_ZERO))) {
    pwg_media_t* media = pwgMediaForPWG(name.c_str());
    if (!media) continue;
    if (name.starts_with("custom_min_")) {
      min_size = {media->width, media->length};
    } else if (name.starts_with("custom_max_")) {
      max_size = {media->width, media->length};
    } else {
      addPaper(caps, paperName(media, name.c_str()), media->width, media->length);
    }
  }
  // The custom range is published only when both bounds are known and in range, and each minimum
  // is not above its maximum. Otherwise neither Extent nor SupportsCustomPaperSize is touched
  // here.
  if (min_size && max_size) {
    auto [minw, minl] = *min_size;
    auto [maxw, maxl] = *max_size;
    if (inTenthsRange(minw) && inTenthsRange(minl) && inTenthsRange(maxw) && inTenthsRange(maxl) &&
        minw <= maxw && minl <= maxl) {
      caps.Extent =
          std::array<std::array<int, 2>, 2>{{{minw / 10, minl / 10}, {maxw / 10, maxl / 10}}};
      caps.SupportsCustomPaperSize = true;
    }
  }
}

protocol::Capabilities buildCapabilities(ipp_t* attrs) {
  protocol::Capabilities caps;
  readMedia(attrs, caps);
  caps.Bins = strings(ippFindAttribute(attrs, "media-source-supported", IPP_TAG_ZERO));
  caps.Medias = strings(ippFindAttribute(attrs, "media-type-supported", IPP_TAG_ZERO));
  if (auto* res = ippFindAttribute(attrs, "printer-resolution-supported", IPP_TAG_RESOLUTION)) {
    for (int i = 0; i < ippGetCount(res); i++) {
      ipp_res_t units;
      int y = 0;
      int x = ippGetResolution(res, i, &y, &units);
      // Dots per centimetre become dots per inch by integer arithmetic: 118x118 becomes 299x299.
      if (units == IPP_RES_PER_CM) x = x * 254 / 100, y = y * 254 / 100;
      std::string dpi = Str(x, "x", y);
      // Non-positive resolutions and repeats of an earlier one are left out.
      if (x > 0 && y > 0 && !contains(caps.Dpis, dpi)) caps.Dpis.push_back(dpi);
    }
  }
  if (auto* nup = ippFindAttribute(attrs, "number-up-supported", IPP_TAG_ZERO)) {
    for (int i = 0; i < ippGetCount(nup); i++) {
      // The value tag belongs to the whole attribute, so every value is read either as a range or
      // as an integer.
      if (ippGetValueTag(nup) == IPP_TAG_RANGE) {
        int upper = 0;
        int lower = ippGetRange(nup, i, &upper);
        for (int n : kNupCandidates) {
          if (n >= lower && n <= upper && !std::count(caps.Nup.begin(), caps.Nup.end(), n))
            caps.Nup.push_back(n);
        }
      } else if (int n = ippGetInteger(nup, i); n > 0) {
        caps.Nup.push_back(n);
      }
    }
  }
  for (const auto& side : strings(ippFindAttribute(attrs, "sides-supported", IPP_TAG_KEYWORD))) {
    // Any two-sided keyword, long or short edge, marks duplex.
    if (side.starts_with("two-sided")) caps.Duplex = true;
  }
  caps.Color = contains(
      strings(ippFindAttribute(attrs, "print-color-mode-supported", IPP_TAG_KEYWORD)), "color");
  if (auto* copies = ippFindAttribute(attrs, "copies-supported", IPP_TAG_RANGE)) {
    int upper = 1;
    ippGetRange(copies, 0, &upper);
    // Only the upper bound is used, and a bound below 1 still allows one copy. Without the
    // attribute, Copies keeps its default.
    caps.Copies = std::max(upper, 1);
  }
  caps.Collate = contains(
      strings(ippFindAttribute(attrs, "multiple-document-handling-supported", IPP_TAG_KEYWORD)),
      "separate-documents-collated-copies");
  protocol::Normalize(caps);
  return caps;
}

}  // namespace

Result<protocol::Capabilities> readCapabilities(const std::string& name) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printerURI(name).c_str());
  // media-col-database is named alongside "all" so that it is asked for by name as well.
  static const char* const kRequested[] = {"all", "media-col-database"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                kRequested);
  auto response = doRequest(request, Str("capabilities of ", Quote(name)));
  if (!response.ok()) return response.error();
  return buildCapabilities(response.value().get());
}

}  // namespace larkspire::printer::cups
