/*
 * Tests the JSON codec for ledger rows. Credentials and job entries encode with every key in a
 * fixed order and decode back to equal values. Decoding accepts missing, null, unknown, miscased
 * or non-UTF-8 keys and values, but refuses any value of the wrong JSON type. Its errors name the
 * key at fault, and credential errors never contain the input text.
 */
#include "store/codec.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace larkspire::store {
namespace {

using namespace std::chrono;

const SystemTime kAt = SystemTime{} + seconds(1781596562);  // 2026-06-16T07:56:02Z

TEST(LedgerJSON, EncodesEveryKeyInOrder) {
  EXPECT_EQ(encodeCredentials({"c-1", "tok", "Acme"}),
            R"({"computerId":"c-1","agentToken":"tok","organizationName":"Acme"})");
  // Empty credentials still write all three keys, with empty strings.
  EXPECT_EQ(encodeCredentials({}), R"({"computerId":"","agentToken":"","organizationName":""})");

  // The quote inside the printer name is escaped, and 250 ms past kAt appears as a ".25" fraction
  // with trailing zeros dropped.
  EXPECT_EQ(encodeJob({"job-1", "HP \"Office\"", 42, "printing", "", kAt + 250ms, 3, {40, 42}}),
            R"({"jobId":"job-1","printerOsName":"HP \"Office\"","osJobId":42,"state":"printing",)"
            R"("message":"","updatedAt":"2026-06-16T07:56:02.25Z","copies":3,"osJobIds":[40,42],)"
            R"("handedTo":""})");
  // A message with bytes that are not UTF-8 is still stored, with U+FFFD in their place.
  const std::string encoded = encodeJob({"job-2", "P", 0, "error", "bad \xff byte", kAt});
  auto back = decodeJob(encoded);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Message, "bad \xEF\xBF\xBD byte");
}

TEST(LedgerJSON, DecodesWhatItEncodes) {
  // A negative OS job id and a nanosecond-precise time must both survive the round trip unchanged.
  const JobEntry entry{"job-9",           "Kyocera", -3,     "done",       "ok",
                       kAt + 123456789ns, 2,         {1, 2}, "SumatraPDF", "Invoice 7"};
  auto job = decodeJob(encodeJob(entry));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(*job, entry);
  const Credentials creds{"c", "t", "O"};
  auto back = decodeCredentials(encodeCredentials(creds));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, creds);
}

TEST(LedgerJSON, DecodesLenientlyButRefusesWrongTypes) {
  const struct {
    const char* text;
    bool ok;
    JobEntry want;
  } cases[] = {
      {R"({"jobId":"a","state":"done"})", true, {"a", "", 0, "done", "", SystemTime{}}},
      {R"({"jobId":"a","osJobId":null,"updatedAt":null,"extra":[1,2]})", true, {"a"}},
      {R"({"jobId":"a","updatedAt":"2026-06-16T09:56:02+02:00"})", true, {"a", "", 0, "", "", kAt}},
      {R"({"osJobId":9223372036854775807})", true, {"", "", INT64_MAX}},
      {R"({"osJobId":9223372036854775808})", false, {}},
      {R"({"osJobId":1.5})", false, {}},
      {R"({"osJobId":"7"})", false, {}},
      {R"({"jobId":"a","state":"received","copies":4})", true, {"a", "", 0, "received", "", {}, 4}},
      {R"({"copies":"4"})", false, {}},
      {R"({"jobId":"a","osJobIds":[3,4],"handedTo":"SumatraPDF"})",
       true,
       {"a", "", 0, "", "", {}, 0, {3, 4}, "SumatraPDF"}},
      {R"({"osJobIds":[3,"4"]})", false, {}},
      {R"({"jobId":"a","title":"Q3 report.pdf"})",
       true,
       {"a", "", 0, "", "", {}, 0, {}, "", "Q3 report.pdf"}},
      {R"({"title":["Q3"]})", false, {}},
      {R"({"jobId":7})", false, {}},
      {R"({"updatedAt":"yesterday"})", false, {}},
      {R"({"updatedAt":1781596562})", false, {}},
      {R"(["jobId","a"])", false, {}},
      {"null", false, {}},
      {"", false, {}},
      {R"({"jobId":"a")", false, {}},
      // A row written by another build with bytes that are not UTF-8 still reads.
      {"{\"jobId\":\"j\xff\",\"message\":\"\xe9t\xe9\"}",
       true,
       {"j\xef\xbf\xbd", "", 0, "", "\xef\xbf\xbdt\xef\xbf\xbd"}},
      {R"({"JOBID":"a","OsJobId":5})", true, {"a", "", 5}},
  };
  for (const auto& c : cases) {
    auto got = decodeJob(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text << ": " << got.error().message();
    // Values are compared only when decoding succeeded and was meant to.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(LedgerJSON, WrongTypesNameTheKey) {
  auto got = decodeJob(R"({"jobId":"a","osJobId":"7"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "decode job: osJobId: want integer");
}

TEST(LedgerJSON, CredentialErrorsNeverQuoteTheInput) {
  // A truncated object, a wrong type and a bare string must each fail without the token text in
  // the message.
  for (const char* text : {R"({"agentToken":"s3cret-token")", R"({"agentToken":["s3cret-token"]})",
                           R"("s3cret-token")"}) {
    auto got = decodeCredentials(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace larkspire::store
