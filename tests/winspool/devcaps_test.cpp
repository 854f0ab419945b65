/*
 * Tests how BuildCapabilities turns raw driver answers (RawCaps) into a capability record, and
 * tests the byte-level helpers beneath it: ParseDevMode, DevModeIn and utf16Fixed. Inputs are raw
 * byte strings built with the fake spooler's Slots, Pairs and Words, so each case controls exactly
 * which bytes a driver would have written. The table-driven tests stream the case name or inputs
 * into each expectation, so a failing row identifies itself.
 */
#include "printer/winspool/devcaps.h"

#include <gtest/gtest.h>

#include <cstring>

#include "winspool/fake_spooler.h"

namespace larkspire::printer::winspool {
namespace {

using testing::Pairs;
using testing::Slots;
using testing::Words;

// A DEVMODEW of `size` bytes with dmFields and dmColor set.
std::string devMode(uint32_t fields, int16_t color, size_t size = 220) {
  // Fields go at byte 72 and colour at byte 92, each only when the buffer reaches past it. A size
  // of 165 still gets both values, while a size of 60 would get neither.
  std::string dm(size, '\0');
  if (size >= 76) std::memcpy(dm.data() + 72, &fields, 4);
  if (size >= 94) std::memcpy(dm.data() + 92, &color, 2);
  return dm;
}

RawCaps papers(const std::vector<std::u16string>& names,
               const std::vector<std::pair<int32_t, int32_t>>& sizes) {
  RawCaps raw;
  // Each name takes 64 UTF-16 units (128 bytes), padded with NULs. The counts follow the vectors,
  // so a test narrows a count by overwriting it afterwards.
  raw.PaperNames = Slots(names, 64);
  raw.PaperNamesN = static_cast<int>(names.size());
  raw.PaperSizes = Pairs(sizes);
  raw.PaperSizesN = static_cast<int>(sizes.size());
  return raw;
}

using Papers = std::map<std::string, std::array<std::optional<int>, 2>>;

// With every field left at its RawCaps default, the lists come out empty except Nup, which falls
// back to {1}, and Copies falls back to 1.
TEST(BuildCapabilities, NothingAnsweredGivesTheEmptyRecord) {
  auto caps = BuildCapabilities(RawCaps{});
  EXPECT_TRUE(caps.Papers.empty());
  EXPECT_TRUE(caps.Bins.empty());
  EXPECT_TRUE(caps.Dpis.empty());
  EXPECT_TRUE(caps.Medias.empty());
  EXPECT_EQ(caps.Nup, std::vector<int>{1});
  EXPECT_FALSE(caps.Extent);
  EXPECT_FALSE(caps.SupportsCustomPaperSize);
  EXPECT_EQ(caps.Copies, 1);
  EXPECT_FALSE(caps.Collate || caps.Duplex || caps.Color);
  EXPECT_FALSE(caps.Printrate);
}

TEST(BuildCapabilities, PapersPairNamesWithSizesByPosition) {
  struct Case {
    const char* what;
    RawCaps raw;
    Papers want;
  } cases[] = {
      {"first usable size of a name wins",
       papers({u"A4", u"A4", u"Letter"}, {{0, 0}, {2100, 2970}, {2159, 2794}}),
       {{"A4", {2100, 2970}}, {"Letter", {2159, 2794}}}},
      {"blank names and zero widths are left out",
       papers({u" ", u"Zero", u"A5"}, {{100, 100}, {0, 2100}, {1480, 2100}}),
       {{"A5", {1480, 2100}}}},
      {"names without a size are left out",
       papers({u"A4", u"A3"}, {{2100, 2970}}),
       {{"A4", {2100, 2970}}}},
      {"more than ten metres is left out",
       papers({u"Roll", u"A4 "}, {{100001, 2970}, {2100, 2970}}),
       {{"A4 ", {2100, 2970}}}},
      {"a name filling its slot has no NUL",
       papers({std::u16string(64, u'x')}, {{10, 10}}),
       {{std::string(64, 'x'), {10, 10}}}},
      {"the count bounds the names",
       [] {
         // Two names and two sizes are supplied, but lowering PaperNamesN to 1 must hide A3.
         RawCaps raw = papers({u"A4", u"A3"}, {{2100, 2970}, {2970, 4200}});
         raw.PaperNamesN = 1;
         return raw;
       }(),
       {{"A4", {2100, 2970}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildCapabilities(c.raw).Papers, c.want) << c.what;
}

TEST(BuildCapabilities, ListsAreCleanedOfBlanksAndRepeats) {
  RawCaps raw;
  // Each bin name is 24 units wide. Expected: the empty name, the all-space name and the second
  // Tray 1 are dropped, the ü survives as two UTF-8 bytes, and the lone high surrogate before x
  // becomes U+FFFD.
  raw.BinNames = Slots({u"Tray 1", u"", u"Tray 1", u"  ", u"Manual \u00fc", u"\xD800x"}, 24);
  raw.BinNamesN = 6;
  raw.MediaNames = Slots({u"Plain", u"Glossy", u"Plain"}, 64);
  raw.MediaNamesN = 3;
  // The repeated 600x600 and the 1200x0 with a zero side are dropped; the resolutions that remain
  // print as WxH.
  raw.Resolutions = Pairs({{600, 600}, {600, 600}, {1200, 0}, {300, 150}});
  raw.ResolutionsN = 4;
  // Nup drops 0 and 0xFFFFFFFF but, unlike the name lists, keeps the repeated 2, as the
  // expectation below shows.
  raw.Nup = Words({1, 2, 0, 2, 0xFFFFFFFF});
  raw.NupN = 5;
  auto caps = BuildCapabilities(raw);
  EXPECT_EQ(caps.Bins, (std::vector<std::string>{"Tray 1", "Manual \xC3\xBC", "\xEF\xBF\xBDx"}));
  EXPECT_EQ(caps.Medias, (std::vector<std::string>{"Plain", "Glossy"}));
  EXPECT_EQ(caps.Dpis, (std::vector<std::string>{"600x600", "300x150"}));
  EXPECT_EQ(caps.Nup, (std::vector<int>{1, 2, 2}));

  raw.Resolutions = Pairs({{600, 600}, {600, 600}, {1200, 0}});
  raw.ResolutionsN = 3;
  // A negative NupN reads no words at all, so Nup falls back to {1} even though the buffer still
  // holds five words.
  raw.NupN = -1;
  caps = BuildCapabilities(raw);
  EXPECT_EQ(caps.Dpis, std::vector<std::string>{"600x600"});
  EXPECT_EQ(caps.Nup, std::vector<int>{1});
}

TEST(BuildCapabilities, Extent) {
  // Packs the length into the high 16 bits and the width into the low 16 bits; extent(2159, 3556)
  // is 3556 << 16 | 2159.
  auto extent = [](int w, int l) {
    return static_cast<int32_t>((static_cast<uint32_t>(l) << 16) | w);
  };
  using E = std::array<std::array<int, 2>, 2>;
  struct Case {
    int32_t min, max;
    std::optional<E> want;
    bool custom;
  } cases[] = {
      {extent(100, 100), extent(100, 100), E{{{100, 100}, {100, 100}}}, false},
      {extent(100, 100), extent(2159, 3556), E{{{100, 100}, {2159, 3556}}}, true},
      {-1, extent(2159, 3556), std::nullopt, false},
      {extent(0, 100), extent(2159, 3556), std::nullopt, false},
  };
  // Equal extents give a range but no custom sizes, and a smaller minimum enables custom sizes. A
  // -1 answer or a zero width gives no range.
  for (const auto& c : cases) {
    RawCaps raw;
    raw.MinExtent = c.min;
    raw.MaxExtent = c.max;
    auto caps = BuildCapabilities(raw);
    EXPECT_EQ(caps.Extent, c.want) << c.min << " " << c.max;
    EXPECT_EQ(caps.SupportsCustomPaperSize, c.custom) << c.min << " " << c.max;
  }
}

TEST(BuildCapabilities, FlagsAndTheDevModeFallback) {
  // These two dmFields values drive the duplex and colour fallback cases; colour counts only with
  // dmColor 2, not with 1.
  const std::string duplex_dm = devMode(0x1000, 1);
  const std::string color_dm = devMode(0x800, 2);
  struct Case {
    const char* what;
    int32_t duplex, color, copies, collate;
    std::string devmode;
    bool want_duplex, want_color;
    int want_copies;
    bool want_collate;
  } cases[] = {
      {"driver answers", 1, 1, 999, 1, "", true, true, 999, true},
      {"driver says no despite the DEVMODE", 0, 0, 1, 0, duplex_dm, false, false, 1, false},
      {"no answer, DEVMODE has duplex", -1, -1, 0, -1, duplex_dm, true, false, 1, false},
      {"no answer, DEVMODE in colour", -1, -1, -1, 2, color_dm, false, true, 1, false},
      {"no answer, DEVMODE monochrome", -1, -1, -1, -1, devMode(0x800, 1), false, false, 1, false},
      {"no answer, DEVMODE too short", -1, -1, -1, -1, devMode(0x1800, 2, 165), false, false, 1,
       false},
  };
  // A driver answer of 0 wins over the DEVMODE; only -1 lets the DEVMODE decide. Copies of 0 or -1
  // become 1, and a Collate answer of 2 still reads as false.
  for (const auto& c : cases) {
    RawCaps raw;
    raw.Duplex = c.duplex;
    raw.Color = c.color;
    raw.Copies = c.copies;
    raw.Collate = c.collate;
    raw.DevMode = c.devmode;
    auto caps = BuildCapabilities(raw);
    EXPECT_EQ(caps.Duplex, c.want_duplex) << c.what;
    EXPECT_EQ(caps.Color, c.want_color) << c.what;
    EXPECT_EQ(caps.Copies, c.want_copies) << c.what;
    EXPECT_EQ(caps.Collate, c.want_collate) << c.what;
  }
}

// 166 bytes is the shortest DEVMODE ParseDevMode accepts. One byte less makes it unreadable, even
// though fields and colour were written.
TEST(ParseDevMode, ReadsFieldsAndColorOnlyWhenLongEnough) {
  auto dm = ParseDevMode(devMode(0x1800, 2, 166));
  EXPECT_TRUE(dm.Readable);
  EXPECT_EQ(dm.Fields, 0x1800u);
  EXPECT_EQ(dm.Color, 2);
  EXPECT_FALSE(ParseDevMode(devMode(0x1800, 2, 165)).Readable);
}

// The spooler's answer holds the DEVMODE; its sizes come from the driver and are read
// only as far as the answer goes.
TEST(DevModeIn, OnlyWhatLiesInsideTheBuffer) {
  // Overwrites the two 16-bit sizes at offsets 68 and 70, whose sum must fit in the buffer. For
  // example, 200 + 20 = 220 exactly fills the 220 bytes after the 16-byte prefix, while 200 + 21
  // overruns by one.
  auto sized = [](uint16_t size, uint16_t extra) {
    std::string dm = devMode(0x1000, 2, 220);
    std::memcpy(dm.data() + 68, &size, 2);
    std::memcpy(dm.data() + 70, &extra, 2);
    return dm;
  };
  const struct {
    const char* name;
    std::string buffer;  // 16 bytes of records, then the DEVMODE
    size_t at;
    size_t want;  // bytes copied; 0: none
  } cases[] = {
      {"whole", std::string(16, 'r') + sized(200, 20), 16, 220},
      {"driver part past the end", std::string(16, 'r') + sized(200, 21), 16, 0},
      {"public part past the end", std::string(16, 'r') + sized(221, 0), 16, 0},
      {"largest sizes", std::string(16, 'r') + sized(0xFFFF, 0xFFFF), 16, 0},
      {"ends at the buffer's end", std::string(16, 'r') + sized(220, 0), 16, 220},
      {"too short for its sizes", std::string(16, 'r') + sized(200, 20).substr(0, 60), 16, 0},
      {"at the very end", std::string(16, 'r'), 16, 0},
  };
  // A match must return a view onto the caller's own bytes at `at`, not a copy. The 0xFFFF sizes,
  // and a DEVMODE cut to 60 bytes (too short to hold its size fields), both return nothing.
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const std::byte*>(c.buffer.data());
    std::string_view got = DevModeIn({data, c.buffer.size()}, data + c.at);
    EXPECT_EQ(got.size(), c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(static_cast<const void*>(got.data()), data + c.at) << c.name;
    }
  }

  // A pointer outside the answer gives nothing.
  const std::string inside = std::string(16, 'r') + sized(200, 20);
  const std::string elsewhere = sized(200, 20);
  const auto* data = reinterpret_cast<const std::byte*>(inside.data());
  EXPECT_TRUE(DevModeIn({data, inside.size()}, reinterpret_cast<const std::byte*>(elsewhere.data()))
                  .empty());
  // Here the pointer is 16 bytes before the start of the span passed in.
  EXPECT_TRUE(DevModeIn({data + 16, inside.size() - 16}, data).empty()) << "before the buffer";
}

// Three 4-unit slots make 24 bytes. A count of 9 is clipped to the three slots present, a 15-byte
// buffer holds only one whole 8-byte slot, and a negative count yields nothing.
TEST(UTF16Fixed, SlotsCountsAndShortBuffers) {
  const std::string buf = Slots({u"ab", u"cd", u"ef"}, 4);
  EXPECT_EQ(utf16Fixed(buf, 3, 4), (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_EQ(utf16Fixed(buf, 9, 4), (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_EQ(utf16Fixed(buf.substr(0, 15), 3, 4), (std::vector<std::string>{"ab"}));
  EXPECT_TRUE(utf16Fixed(buf, -1, 4).empty());
  // A surrogate pair is one character.
  EXPECT_EQ(utf16Fixed(Slots({u"\U0001F5A8"}, 4), 1, 4),
            std::vector<std::string>{"\xF0\x9F\x96\xA8"});
}

}  // namespace
}  // namespace larkspire::printer::winspool
