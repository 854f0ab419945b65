/*
 * Tests the protocol codec's JSON both ways. Marshal writes each record with a fixed key order and
 * its own defaults, and it keeps absent values apart from present empty ones. Encode wraps a
 * record in a frame with a type, a fresh id and the payload, and Decode parses frame text into a
 * Frame whose payload stays raw text. Data and Unmarshal then read a payload into a record: keys
 * match in any letter case, and a wrong type names the record and the key path. Most tests are
 * tables compared with exact text, and the round trip checks every listed frame type through
 * Encode, Decode and Data.
 */
#include "protocol/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <string>

namespace larkspire::protocol {

// Readable failure output: records print as the JSON they write.
template <class T>
requires requires(const T& r) { Marshal(r); }
// The requires clause limits this overload to types Marshal accepts. gtest then prints a failing
// record as the JSON it writes, or as the error text when writing fails, as it does for a NaN
// print rate.
void PrintTo(const T& record, std::ostream* os) {
  auto text = Marshal(record);
  *os << (text.ok() ? *text : text.error().message());
}
// Frame has an overload of its own that prints its type, id and raw payload text directly rather
// than going through Marshal.
void PrintTo(const Frame& frame, std::ostream* os) {
  *os << "{t=" << frame.T << " id=" << frame.ID << " d=" << frame.D << "}";
}

namespace {

using testing::StartsWith;
using testing::StrEq;
using Extent = std::array<std::array<int, 2>, 2>;

// The record is taken by value and captured as a copy, so each table row owns its record and
// writes it only when the loop calls it. A Marshal failure then shows up in that row as a Result
// that is not ok.
template <class T>
std::function<Result<std::string>()> marshalOf(T record) {
  return [record] { return Marshal(record); };
}

// One row of a write table. `name` labels a failure through SCOPED_TRACE, `write` produces the
// text, and `want` is the exact JSON, compared byte for byte.
struct WriteCase {
  const char* name;
  std::function<Result<std::string>()> write;
  std::string want;
};

TEST(Write, KeyOrderOmissionNullsAndDefaults) {
  Capabilities caps;
  // Papers is keyed by name, and the expected text lists A4 before Roll. A height of nullopt is
  // written as null in place of the number.
  caps.Papers["A4"] = {2100, 2970};
  caps.Papers["Roll"] = {800, std::nullopt};
  caps.Dpis = {"600x600"};
  // The expected text shows copies 1, not -3: capabilities are normalized before they are written.
  caps.Copies = -3;
  caps.Nup = {};  // present but empty still becomes [1]
  caps.Extent = Extent{{{100, 100}, {2159, 3556}}};
  caps.SupportsCustomPaperSize = true;

  Hello hello;
  hello.Protocol = kProtocolVersion;
  hello.AgentVersion = "0.3.3";
  hello.OS = "windows";
  hello.OSVersion = "10.0.19045";
  hello.Arch = "amd64";
  hello.Hostname = "desk-1";

  // A copy of hello with a hardware id, one printer and two ledger jobs. The printer's unset
  // capabilities are written as emptyCaps, and j1's empty message is left out of its object.
  Hello withPrinter = hello;
  withPrinter.HardwareID = "hw-1";
  withPrinter.Printers = {PrinterInfo{.OSName = "HP", .State = "idle"}};
  withPrinter.Jobs = {LedgerJob{"j1", "done", ""}, LedgerJob{"j2", "error", "paper jam"}};

  // DisplayName, DefaultOptions and CustomPapers are unset here, so they are left out of the text.
  // Enabled=false and Remarks="" are present, so they are kept.
  PrinterUpdate update{.OSName = "HP", .Enabled = false, .Remarks = ""};
  PrinterUpdate fullUpdate{.OSName = "HP",
                           .DisplayName = "Front",
                           .Enabled = true,
                           .Remarks = "2nd floor",
                           .DefaultOptions = JobOptions{.Paper = "A4"},
                           .CustomPapers = std::vector<CustomPaper>{{"Label", 1000, 1500}}};

  // Copies 0 and Color false are set explicitly and do appear in the output, which shows that
  // JobOptions tells a present zero or false from an absent one.
  JobOptions options{.Copies = 0,
                     .Paper = "A4",
                     .Duplex = "long",
                     .Color = false,
                     .Dpi = "600x600",
                     .Bin = "Tray 1",
                     .Media = "Plain",
                     .Collate = true,
                     .FitToPage = true,
                     .Rotate = 90,
                     .Pages = "1-3",
                     .Nup = 2};

  // The exact text that Capabilities{} writes. It is also spliced into the withPrinter case, so a
  // change to the defaults must keep both rows in step.
  const std::string emptyCaps =
      R"({"papers":{},"bins":[],"dpis":[],"duplex":false,"color":false,"collate":false,)"
      R"("copies":1,"extent":null,"medias":[],"nup":[1],"printrate":null,)"
      R"("supports_custom_paper_size":false})";

  const WriteCase cases[] = {
      {"empty capabilities are written with their defaults", marshalOf(Capabilities{}), emptyCaps},
      {"capabilities: sorted papers, unknown height null, copies and nup fixed", marshalOf(caps),
       R"({"papers":{"A4":[2100,2970],"Roll":[800,null]},"bins":[],"dpis":["600x600"],)"
       R"("duplex":false,"color":false,"collate":false,"copies":1,)"
       R"("extent":[[100,100],[2159,3556]],"medias":[],"nup":[1],"printrate":null,)"
       R"("supports_custom_paper_size":true})"},
      {"hello without printers, jobs or hardware id", marshalOf(hello),
       R"({"protocol":1,"agentVersion":"0.3.3","os":"windows","osVersion":"10.0.19045",)"
       R"("arch":"amd64","hostname":"desk-1","hardwareId":null,"printers":[],"jobs":[]})"},
      {"hello: nested capabilities normalized, empty job message left out", marshalOf(withPrinter),
       R"({"protocol":1,"agentVersion":"0.3.3","os":"windows","osVersion":"10.0.19045",)"
       R"("arch":"amd64","hostname":"desk-1","hardwareId":"hw-1","printers":[{"osName":"HP",)"
       R"("description":"","isDefault":false,"state":"idle","stateDetail":"","capabilities":)" +
           emptyCaps +
           R"(}],"jobs":[{"jobId":"j1","state":"done"},)"
           R"({"jobId":"j2","state":"error","message":"paper jam"}]})"},
      {"printers with nothing", marshalOf(Printers{}), R"({"upsert":[],"removed":[]})"},
      {"printers removal only", marshalOf(Printers{.Removed = {"Old"}}),
       R"({"upsert":[],"removed":["Old"]})"},
      {"job state without message or spooler id", marshalOf(JobState{"j1", "done", "", 0}),
       R"({"jobId":"j1","state":"done"})"},
      {"job state with everything", marshalOf(JobState{"j1", "printing", "sent", 4294967296}),
       R"({"jobId":"j1","state":"printing","message":"sent","osJobId":4294967296})"},
      {"printer update: absent settings left out, present false and empty kept", marshalOf(update),
       R"({"osName":"HP","enabled":false,"remarks":""})"},
      {"printer update with every setting", marshalOf(fullUpdate),
       R"({"osName":"HP","displayName":"Front","enabled":true,"remarks":"2nd floor",)"
       R"("defaultOptions":{"paper":"A4"},"customPapers":[{"name":"Label","width":1000,"height":1500}]})"},
      {"bare printer setting writes its absent values as null",
       marshalOf(PrinterSetting{.OSName = "HP"}),
       R"({"osName":"HP","enabled":false,"displayName":null,"defaultOptions":{},)"
       R"("customPapers":null,"remarks":null})"},
      {"printer setting with an empty but present paper list",
       marshalOf(PrinterSetting{.OSName = "HP", .CustomPapers = std::vector<CustomPaper>{}}),
       R"({"osName":"HP","enabled":false,"displayName":null,"defaultOptions":{},)"
       R"("customPapers":[],"remarks":null})"},
      {"job options in key order, present zero and false kept", marshalOf(options),
       R"({"copies":0,"paper":"A4","duplex":"long","color":false,"dpi":"600x600","bin":"Tray 1",)"
       R"("media":"Plain","collate":true,"fit_to_page":true,"rotate":90,"pages":"1-3","nup":2})"},
      {"ping", marshalOf(Ping{}), "{}"},
      {"token rotated", marshalOf(TokenRotated{"t-2"}), R"({"tokenId":"t-2"})"},
      {"text is escaped; bytes that are not UTF-8 become U+FFFD",
       marshalOf(JobAck{"B\xc3\xbcro \"3\"\n\xff"}),
       "{\"jobId\":\"B\xc3\xbcro \\\"3\\\"\\n\xef\xbf\xbd\"}"},
  };
  // ASSERT_TRUE returns from the whole test body, so a Marshal error in one row stops the rows
  // after it. An EXPECT_EQ mismatch lets the loop go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.write();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// NaN has no JSON form. Marshal must fail with that exact message, and Encode must fail too,
// because the same capabilities sit inside a Printers payload.
TEST(Write, NonFiniteNumberFails) {
  Capabilities caps;
  caps.Printrate = Printrate{"ppm", std::nan("")};
  auto got = Marshal(caps);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "json: unsupported value: NaN");
  EXPECT_FALSE(Encode(kTypePrinters, Printers{.Upsert = {PrinterInfo{.Capabilities = caps}}}).ok());
}

// Traced through the rows: an empty Nup becomes {1}, and copies of 0 or -7 become 1. {2, 4} with
// copies 5 stays as given, so only missing or invalid values are filled.
TEST(Normalize, FillsOnlyMissingDefaults) {
  struct Case {
    std::vector<int> nup;
    int copies;
    std::vector<int> wantNup;
    int wantCopies;
  } cases[] = {
      {{}, 0, {1}, 1},
      {{}, -7, {1}, 1},
      {{2, 4}, 5, {2, 4}, 5},
  };
  for (const auto& c : cases) {
    Capabilities caps{.Copies = c.copies, .Nup = c.nup};
    Normalize(caps);
    EXPECT_EQ(caps.Nup, c.wantNup);
    EXPECT_EQ(caps.Copies, c.wantCopies);
  }
}

// The regex requires the id to have UUID shape, with version nibble 7 and a variant nibble of 8,
// 9, a or b, and it requires an empty object as the payload. Two calls in a row must give
// different ids.
TEST(Encode, PingFrameHasTypeFreshIdAndEmptyPayload) {
  const std::regex shape(
      R"re(\{"t":"ping","id":"([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","d":\{\}\})re");
  auto a = Encode(kTypePing, Ping{});
  auto b = Encode(kTypePing, Ping{});
  ASSERT_TRUE(a.ok() && b.ok());
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(*a, ma, shape)) << *a;
  ASSERT_TRUE(std::regex_match(*b, mb, shape)) << *b;
  EXPECT_NE(ma[1].str(), mb[1].str());
}

// `err` matches the error message. IsEmpty() marks a row that must succeed, and only then is
// `want` compared with the decoded frame.
struct DecodeCase {
  const char* name;
  std::string input;
  testing::Matcher<const std::string&> err;  // empty for success
  Frame want;
};

TEST(Decode, Frames) {
  const testing::Matcher<const std::string&> ok = testing::IsEmpty();
  // The frame's own object plus 100 nested arrays makes 101 levels. That goes past the limit of
  // 100 named in the expected error.
  const std::string deep =
      R"({"t":"kick","d":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // 300 opening brackets inside a string, well past the depth limit. The row passes only if the
  // depth count skips text between quotes.
  const std::string quotedBrackets =
      R"({"t":"kick","d":{"reason":")" + std::string(300, '[') + R"("}})";
  const DecodeCase cases[] = {
      {"whole frame, payload kept as text",
       R"({"t":"job.cancel","id":"f-1","d":{"jobId":"j1"}})",
       ok,
       {"job.cancel", "f-1", R"({"jobId":"j1"})"}},
      {"keys in any letter case, unknown keys ignored",
       R"({"T":"kick","Id":"f-2","D":{"reason":"bye"},"extra":[1,{"x":null}]})",
       ok,
       {"kick", "f-2", R"({"reason":"bye"})"}},
      {"only a type: no payload", R"({"t":"kick"})", ok, {"kick", "", ""}},
      {"null payload is kept apart from a missing one",
       R"({"t":"kick","d":null})",
       ok,
       {"kick", "", "null"}},
      {"a repeated key: the last wins", R"({"t":"ping","t":"kick"})", ok, {"kick", "", ""}},
      {"an exact key wins over a case variant", R"({"T":"ping","t":"kick"})", ok, {"kick", "", ""}},
      {"brackets inside text do not count as nesting",
       quotedBrackets,
       ok,
       {"kick", "", R"({"reason":")" + std::string(300, '[') + R"("})"}},
      {"no type", R"({"id":"f-3","d":{}})", StrEq("frame has no type"), {}},
      {"empty type", R"({"t":"","d":{}})", StrEq("frame has no type"), {}},
      {"null type", R"({"t":null})", StrEq("frame has no type"), {}},
      {"null document", "null", StrEq("frame has no type"), {}},
      {"type not text",
       R"({"t":5})",
       StrEq("json: cannot unmarshal number into field Frame.t of type string"),
       {}},
      {"not an object", "[]", StrEq("json: cannot unmarshal array into value of type Frame"), {}},
      {"not JSON", R"({"t":)", StartsWith("json: parse error"), {}},
      {"trailing bytes", R"({"t":"kick"} {})", StartsWith("json: parse error"), {}},
      {"empty input", "", StartsWith("json: parse error"), {}},
      {"a byte that is not UTF-8 reads as U+FFFD",
       "{\"t\":\"k\xff\",\"d\":{\"reason\":\"\xc3(\xe2\x82\"}}",
       ok,
       {"k\xef\xbf\xbd", "", "{\"reason\":\"\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\"}"}},
      {"an escaped unpaired surrogate reads as U+FFFD, a pair as its character",
       R"({"t":"k\ud800","d":{"reason":"\udc00-\ud83d\ude00-\\ud800"}})",
       ok,
       {"k\xef\xbf\xbd", "", "{\"reason\":\"\xef\xbf\xbd-\xf0\x9f\x98\x80-\\\\ud800\"}"}},
      {"a byte that is not UTF-8 outside text",
       "{\"t\":\"k\"\xff}",
       StartsWith("json: parse error"),
       {}},
      {"nesting too deep", deep, StrEq("json: exceeded max depth of 100"), {}},
  };
  // The message matcher runs on every row, so a success must carry an empty message and a failure
  // a matching one. The frame is compared only after a successful decode.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.input);
    EXPECT_THAT(got.error().message(), c.err);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A Frame whose D is empty counts as having no payload and is an error. The payload text null
// instead reads as a default JobDispatch, matching Decode, which keeps "null" apart from a missing
// d.
TEST(Data, MissingPayloadFailsNullPayloadGivesZeroRecord) {
  auto missing = Data<Kick>(Frame{"kick", "", ""});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "frame has no payload");

  auto zero = Data<JobDispatch>(Frame{"job.dispatch", "", "null"});
  ASSERT_TRUE(zero.ok()) << zero.error().message();
  EXPECT_EQ(*zero, JobDispatch{});
}

TEST(Read, KeysInAnyCaseUnknownKeysIgnoredMissingKeysZero) {
  // JOBID, Title, Copies and FIT_TO_PAGE differ from the written key case and must still land in
  // their fields. priority and options.future have no fields and are dropped, and rotate:null
  // leaves Rotate at zero.
  auto frame =
      Decode(R"({"t":"job.dispatch","id":"f","d":{"JOBID":"j1","printerOSName":"HP","Title":"doc",)"
             R"("contentType":"pdf","url":"https://files.example/j1","sha256":"ab12",)"
             R"("size":9007199254740993,"options":{"Copies":2,"FIT_TO_PAGE":true,"color":false,)"
             R"("pages":"1-3","rotate":null,"future":{"x":[1]}},"qty":3,"priority":"high"}})");
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  auto got = Data<JobDispatch>(*frame);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold exactly, so the size
  // comes through only if it is read as an integer.
  const JobDispatch want{
      .JobID = "j1",
      .PrinterOSName = "HP",
      .Title = "doc",
      .ContentType = "pdf",
      .URL = "https://files.example/j1",
      .Sha256 = "ab12",
      .Size = 9007199254740993,  // exact: not passed through a double
      .Options = {.Copies = 2, .Color = false, .FitToPage = true, .Pages = "1-3"},
      .Qty = 3};
  EXPECT_EQ(*got, want);

  // A title from a legacy code page costs one character, not the job.
  auto latin1 = Decode("{\"t\":\"job.dispatch\",\"d\":{\"jobId\":\"j2\",\"title\":\"B\xfcro\"}}");
  ASSERT_TRUE(latin1.ok()) << latin1.error().message();
  auto dispatch = Data<JobDispatch>(*latin1);
  ASSERT_TRUE(dispatch.ok()) << dispatch.error().message();
  // The lone byte that is not UTF-8 is replaced by the three-byte replacement sequence, and the
  // rest of the title and the job id are read as usual.
  EXPECT_EQ(dispatch->JobID, "j2");
  EXPECT_EQ(dispatch->Title, "B\xef\xbf\xbdro");

  // computerId:null leaves that field at its default, so the result equals a record with only
  // OrganizationName set.
  auto ok = Unmarshal<HelloOK>(R"({"organizationName":"Acme","computerId":null})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (HelloOK{.OrganizationName = "Acme"}));
}

TEST(Read, PrinterSettingsKeepAbsentApartFromEmpty) {
  // Three printers: A gives only its name, B gives present but null or empty values, and C gives
  // every setting with a value.
  auto got = Unmarshal<PrinterConfig>(
      R"({"printers":[{"osName":"A"},)"
      R"({"osName":"B","enabled":true,"displayName":null,"customPapers":[],"remarks":""},)"
      R"({"osName":"C","enabled":true,"displayName":"Front","defaultOptions":{"paper":"A4"},)"
      R"("customPapers":[{"name":"Label","width":1000,"height":1500}],"remarks":"r"}]})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->Printers.size(), 3u);
  const PrinterSetting& a = got->Printers[0];
  // For A, every optional setting stays unset and Enabled falls back to false.
  EXPECT_FALSE(a.Enabled);
  EXPECT_FALSE(a.DisplayName.has_value());
  EXPECT_FALSE(a.CustomPapers.has_value());
  EXPECT_FALSE(a.Remarks.has_value());

  // Writing back shows where the difference is kept. A's absent settings come out as null, B's
  // empty list and empty remarks stay [] and "", and B's null displayName is written as null
  // again.
  auto written = Marshal(*got);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(
      *written,
      R"({"printers":[)"
      R"({"osName":"A","enabled":false,"displayName":null,"defaultOptions":{},"customPapers":null,"remarks":null},)"
      R"({"osName":"B","enabled":true,"displayName":null,"defaultOptions":{},"customPapers":[],"remarks":""},)"
      R"({"osName":"C","enabled":true,"displayName":"Front","defaultOptions":{"paper":"A4"},)"
      R"("customPapers":[{"name":"Label","width":1000,"height":1500}],"remarks":"r"}]})");
}

// Wraps Unmarshal so a row keeps only the error, whose message the loop compares. The record type
// T chosen here is the name that opens the key path in the message.
template <class T>
std::function<Error()> readAs(std::string text) {
  return [text] { return Unmarshal<T>(text).error(); };
}

// The messages show the rules. A fraction, or an exponent such as 1e2 (printed as 100.0), is
// rejected for an integer field. 2147483648 is 2^31, one past the 32-bit maximum, and -2147483649
// is one below the minimum. 9223372036854775808 is 2^63, one past the 64-bit maximum. Paths join
// keys with dots and leave out list indexes.
TEST(Read, WrongTypesNameTheRecordAndKey) {
  const struct {
    const char* name;
    std::function<Error()> read;
    const char* want;
  } cases[] = {
      {"text for an integer", readAs<Hello>(R"({"protocol":"1"})"),
       "json: cannot unmarshal string into field Hello.protocol of type integer"},
      {"fraction for an integer", readAs<JobDispatch>(R"({"options":{"copies":1.5}})"),
       "json: cannot unmarshal number 1.5 into field JobDispatch.options.copies of type integer"},
      {"exponent for an integer", readAs<JobDispatch>(R"({"qty":1e2})"),
       "json: cannot unmarshal number 100.0 into field JobDispatch.qty of type integer"},
      {"above a 32-bit field", readAs<JobDispatch>(R"({"qty":2147483648})"),
       "json: cannot unmarshal number 2147483648 into field JobDispatch.qty of type integer"},
      {"below a 32-bit field", readAs<CustomPaper>(R"({"width":-2147483649})"),
       "json: cannot unmarshal number -2147483649 into field CustomPaper.width of type integer"},
      {"above a 64-bit field", readAs<JobDispatch>(R"({"size":9223372036854775808})"),
       "json: cannot unmarshal number 9223372036854775808 into field JobDispatch.size of type "
       "integer"},
      {"text for a boolean", readAs<AgentUpdate>(R"({"force":"true"})"),
       "json: cannot unmarshal string into field AgentUpdate.force of type boolean"},
      {"number for text", readAs<TokenRotate>(R"({"tokenId":"t","token":5})"),
       "json: cannot unmarshal number into field TokenRotate.token of type string"},
      {"object for a list", readAs<PrinterConfig>(R"({"printers":{}})"),
       "json: cannot unmarshal object into field PrinterConfig.printers of type array"},
      {"bad element of a list", readAs<PrinterConfig>(R"({"printers":[{"osName":"A"},5]})"),
       "json: cannot unmarshal number into field PrinterConfig.printers of type PrinterSetting"},
      {"deep inside a list",
       readAs<PrinterConfig>(R"({"printers":[{"customPapers":[{"width":"10"}]}]})"),
       "json: cannot unmarshal string into field PrinterConfig.printers.customPapers.width of type "
       "integer"},
      {"list for a record", readAs<JobDispatch>(R"({"options":[]})"),
       "json: cannot unmarshal array into field JobDispatch.options of type JobOptions"},
      {"payload not an object", readAs<Kick>("[]"),
       "json: cannot unmarshal array into value of type Kick"},
  };
  // EXPECT_EQ lets every row run even when one fails, and SCOPED_TRACE names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read().message(), c.want);
  }
}

template <class T>
void expectRoundTrip(std::string_view type, const T& record) {
  SCOPED_TRACE(std::string(type));
  auto text = Encode(type, record);
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto frame = Decode(*text);
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(frame->T, type);
  auto back = Data<T>(*frame);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, record);
}

TEST(RoundTrip, EveryFrameTypeReadsBackWhatWasWritten) {
  // Every capability has a value that normalization leaves alone: copies 999, Nup {1, 2, 4}, and a
  // Custom paper with both sides null. Only then can the record read back compare equal.
  Capabilities caps{.Papers = {{"A4", {2100, 2970}}, {"Custom", {std::nullopt, std::nullopt}}},
                    .Bins = {"Auto", "Tray 1"},
                    .Dpis = {"300x300", "600x600"},
                    .Duplex = true,
                    .Color = true,
                    .Copies = 999,
                    .Extent = Extent{{{100, 100}, {2159, 3556}}},
                    .Medias = {"Plain"},
                    .Nup = {1, 2, 4},
                    .Printrate = Printrate{"ppm", 2.5},
                    .SupportsCustomPaperSize = true};
  // Mixes multi-byte UTF-8, quotes, a newline, a tab and a backslash. It is reused in many string
  // fields to check escaping when writing and unescaping when reading.
  const std::string text = "B\xc3\xbcro \"3\" \xf0\x9f\x96\xa8\n\t\\ end";
  expectRoundTrip(kTypeHello, Hello{.Protocol = 1,
                                    .AgentVersion = "0.3.3",
                                    .OS = "windows",
                                    .OSVersion = "10.0.22631",
                                    .Arch = "amd64",
                                    .Hostname = text,
                                    .Printers = {PrinterInfo{"HP", text, true, "idle", "", caps}},
                                    .Jobs = {LedgerJob{"j1", "error", text}}});
  expectRoundTrip(kTypePing, Ping{});
  expectRoundTrip(
      kTypePrinters,
      Printers{.Upsert = {PrinterInfo{.OSName = "HP", .Capabilities = caps}}, .Removed = {"Old"}});
  // DefaultOptions is present with only some options set, and CustomPapers is an empty but present
  // vector. Both must come back present, not absent.
  expectRoundTrip(kTypePrinterUpdate,
                  PrinterUpdate{.OSName = "HP",
                                .Enabled = false,
                                .DefaultOptions = JobOptions{.Copies = 2, .Collate = false},
                                .CustomPapers = std::vector<CustomPaper>{}});
  expectRoundTrip(kTypeJobAck, JobAck{"j1"});
  expectRoundTrip(kTypeJobState, JobState{"j1", "printing", text, 7});
  expectRoundTrip(kTypeTokenRotated, TokenRotated{"t-2"});
  expectRoundTrip(kTypeHelloOK, HelloOK{"c-1", text, "2026-01-02T03:04:05Z", 30});
  // The URL carries & and < characters, and the hash is 64 characters; both must come back
  // unchanged.
  expectRoundTrip(kTypeJobDispatch,
                  JobDispatch{"j1", "HP", text, "pdf", "https://files.example/j1?a=1&b=<2>",
                              std::string(64, 'a'), 26214400,
                              JobOptions{.Duplex = "short", .Rotate = -90, .Nup = 4}, 2});
  expectRoundTrip(kTypeJobCancel, JobCancel{"j1"});
  // The second setting gives only a name, so its absent values must read back as absent, next to
  // the first setting's present empty remarks.
  expectRoundTrip(
      kTypePrinterConfig,
      PrinterConfig{{PrinterSetting{.OSName = "HP",
                                    .Enabled = true,
                                    .DisplayName = text,
                                    .CustomPapers = std::vector<CustomPaper>{{"L", 1, 2}},
                                    .Remarks = ""},
                     PrinterSetting{.OSName = "Other"}}});
  expectRoundTrip(kTypeTokenRotate, TokenRotate{"t-2", std::string(48, 'f')});
  expectRoundTrip(kTypeAgentUpdate, AgentUpdate{"0.4.0", "https://updates.example/m.json", true});
  expectRoundTrip(kTypeKick, Kick{text});
}

}  // namespace
}  // namespace larkspire::protocol
