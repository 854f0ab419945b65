// The Windows backend's printer listing over 200 printers through the scripted spooler:
// a first listing, which reads every driver's capabilities, next to a listing from the
// capability cache (as the watch makes every 10 seconds). Prints the ratio of the two.
// That the cached listing reads no driver at all is asserted by the unit tests.
#include <benchmark/benchmark.h>

#include "base/text.h"
#include "printer/winspool/backend.h"
#include "printer/winspool/sys_api.h"
#include "ratio_reporter.h"
#include "winspool/fake_spooler.h"

namespace larkspire::printer::winspool {
namespace {

// Times the Windows backend listing 200 printers from one fake spooler in which every printer
// shares the same driver tables. BM_FirstListing builds a new Backend each iteration, outside the
// timing, so each listing starts with an empty capability cache. BM_CachedListing lists once
// before timing to fill the cache, then times only repeat listings. Both count 200 items per
// iteration, so rates are printers per second. main prints first over cached per listing.
constexpr int kPrinters = 200;

// A driver with the tables of an office laser printer.
RawCaps officeDriver() {
  std::vector<std::u16string> papers = {
      u"Letter",    u"Legal",        u"A4",          u"A5",          u"A6",        u"B5 (JIS)",
      u"Executive", u"Envelope #10", u"Envelope DL", u"Envelope C5", u"Statement", u"Oficio"};
  std::vector<std::pair<int32_t, int32_t>> sizes;
  // The k-th paper gets sides 1000 + 100k by 2000 + 100k. For example A4 at k = 2 gets (1200,
  // 2200), so every size is distinct.
  for (size_t k = 0; k < papers.size(); k++) sizes.emplace_back(1000 + 100 * k, 2000 + 100 * k);
  RawCaps caps;
  caps.PaperNames = testing::Slots(papers, 64);
  // Each count matches the number of entries in its table: 12 papers and sizes, 4 bins, 3
  // resolutions, 5 media and 6 n-up values.
  caps.PaperNamesN = static_cast<int>(papers.size());
  caps.PaperSizes = testing::Pairs(sizes);
  caps.PaperSizesN = static_cast<int>(sizes.size());
  caps.BinNames =
      testing::Slots({u"Automatically Select", u"Tray 1", u"Tray 2", u"Manual Feed"}, 24);
  caps.BinNamesN = 4;
  caps.Resolutions = testing::Pairs({{600, 600}, {1200, 1200}, {300, 300}});
  caps.ResolutionsN = 3;
  caps.MediaNames =
      testing::Slots({u"Plain", u"Recycled", u"Labels", u"Cardstock", u"Transparency"}, 64);
  caps.MediaNamesN = 5;
  caps.Nup = testing::Words({1, 2, 4, 6, 9, 16});
  caps.NupN = 6;
  // Packs two 16-bit values into one word: 1270 in the high half and 762 in the low half.
  caps.MinExtent = (1270 << 16) | 762;
  caps.MaxExtent = (3556 << 16) | 2159;
  caps.Duplex = 1;
  caps.Color = 1;
  caps.Copies = 999;
  caps.Collate = 1;
  return caps;
}

testing::FakeSpooler& spooler() {
  // Built once, on first use, and never freed, so both benchmarks and every Backend list the same
  // 200 printers.
  static testing::FakeSpooler* spool = [] {
    auto* s = new testing::FakeSpooler;
    const RawCaps caps = officeDriver();
    for (int i = 0; i < kPrinters; i++) {
      s->SetPrinter({.Name = Str("Printer ", i),
                     .Port = Str("IP_10.0.", i / 250, ".", i % 250),
                     .Driver = "HP Universal Printing PCL 6",
                     .DevMode = std::string(220, '\x01')},
                    caps);
    }
    s->SetDefault("Printer 7");
    return s;
  }();
  return *spool;
}

void BM_FirstListing(benchmark::State& state) {
  for (auto _ : state) {
    // Construction is untimed. Only List is measured, and on a new Backend it reads every driver's
    // capabilities.
    state.PauseTiming();
    auto backend =
        std::make_unique<Backend>(Backend::Options{.API = std::make_shared<sysAPI>(spooler())});
    state.ResumeTiming();
    auto printers = backend->List(Context::Background());
    if (!printers) return state.SkipWithError(printers.error().message().c_str());
    benchmark::DoNotOptimize(printers);
  }
  state.SetItemsProcessed(state.iterations() * kPrinters);
}

void BM_CachedListing(benchmark::State& state) {
  Backend backend({.API = std::make_shared<sysAPI>(spooler())});
  // This untimed first listing fills the cache that the timed loop then reads.
  if (auto first = backend.List(Context::Background()); !first) {
    return state.SkipWithError(first.error().message().c_str());
  }
  for (auto _ : state) {
    auto printers = backend.List(Context::Background());
    if (!printers) return state.SkipWithError(printers.error().message().c_str());
    benchmark::DoNotOptimize(printers);
  }
  state.SetItemsProcessed(state.iterations() * kPrinters);
}

// Wall time, so the spooler's work is counted the same way in both benchmarks.
BENCHMARK(BM_FirstListing)->UseRealTime();
BENCHMARK(BM_CachedListing)->UseRealTime();

}  // namespace
}  // namespace larkspire::printer::winspool

int main(int argc, char** argv) {
  return larkspire::bench::RunWithRatio(argc, argv, "BM_FirstListing", "BM_CachedListing",
                                        "first listing / cached listing of 200 printers",
                                        "listing");
}
