// The API's routes through a real server, the bodies it decodes with their limits, and
// the log tail.
#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "local_server.h"
#include "localui/api.h"
#include "localui/log_tail.h"

namespace larkspire::localui {
namespace {

class APITest : public ::testing::Test {
 protected:
  // Sends the session's auth headers and the server's own Origin, so each call gets past the
  // guard. The JSON Content-Type is set only when there is a body.
  httplib::Result call(const std::string& method, const std::string& target,
                       const std::string& body = "") {
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.body = body;
    for (const auto& [name, value] : s.auth()) req.set_header(name, value);
    req.set_header("Origin", s.origin());
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    return s.client()->send(req);
  }

  // Each test gets its own server; s.agent holds what the fake agent reports and records what the
  // API asked of it.
  LocalServer s;
};

TEST_F(APITest, Reads) {
  s.agent.status = {.SignedIn = true,
                    .ComputerID = "c1",
                    .Organization = "<Acme & Co>",
                    .Version = "1.2.3",
                    .Notices = {"n1"}};
  auto status = call("GET", "/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
  // Fields come out in a fixed order. With no user code set, userCode and verificationUri are left
  // out; the next call shows them once they are set.
  EXPECT_EQ(status->body,
            "{\"signedIn\":true,\"connected\":false,\"computerId\":\"c1\",\"organization\":"
            "\"\\u003cAcme \\u0026 Co\\u003e\",\"version\":\"1.2.3\",\"notices\":[\"n1\"]}\n");

  s.agent.status = {.UserCode = "ABCD-EFGH", .VerificationURI = "https://x/device"};
  status = call("GET", "/api/status");
  ASSERT_TRUE(status);
  // Strings that were never set are written as "" and notices as [], never as null.
  EXPECT_EQ(status->body,
            "{\"signedIn\":false,\"connected\":false,\"computerId\":\"\",\"organization\":\"\","
            "\"version\":\"\",\"userCode\":\"ABCD-EFGH\",\"verificationUri\":\"https://x/"
            "device\",\"notices\":[]}\n");

  auto none = call("GET", "/api/printers");
  ASSERT_TRUE(none);
  // An empty printer list is encoded as [] and not as null.
  EXPECT_EQ(none->body, "[]\n");
  s.agent.printers = {
      {.OSName = "P1", .State = "online", .Papers = {"A4"}, .Setting = {.OSName = "P1"}}};
  auto printers = call("GET", "/api/printers");
  ASSERT_TRUE(printers);
  // Unset setting fields come out as false, {} and [], while displayName and remarks come out as
  // null.
  EXPECT_EQ(printers->body,
            "[{\"osName\":\"P1\",\"state\":\"online\",\"papers\":[\"A4\"],\"setting\":{"
            "\"osName\":\"P1\",\"enabled\":false,\"displayName\":null,\"defaultOptions\":{},"
            "\"customPapers\":[],\"remarks\":null}}]\n");

  s.agent.jobs = {{.JobID = "j2",
                   .Printer = "Office <2>",
                   .Copies = 2,
                   .State = "error",
                   .Message = "printer is offline",
                   .UpdatedAt = "2026-12-17T10:00:00Z",
                   .Title = "Invoice <7>"},
                  {.JobID = "j1", .Printer = "P1", .State = "done"}};
  auto jobs = call("GET", "/api/jobs");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->get_header_value("Content-Type"), "application/json");
  // j2 has a title and writes it; j1 has none and gets no title key at all, yet its zero copies
  // and empty strings are still written.
  EXPECT_EQ(
      jobs->body,
      "[{\"jobId\":\"j2\",\"printer\":\"Office \\u003c2\\u003e\",\"copies\":2,"
      "\"state\":\"error\",\"message\":\"printer is offline\",\"updatedAt\":"
      "\"2026-12-17T10:00:00Z\",\"title\":\"Invoice \\u003c7\\u003e\"},{\"jobId\":\"j1\",\"printer\":\"P1\",\"copies\":0,"
      "\"state\":\"done\",\"message\":\"\",\"updatedAt\":\"\"}]\n");
  // The jobs route asks the agent for 100 jobs, and the logs route below asks for 200 lines.
  EXPECT_EQ(s.agent.asked_jobs, 100u);

  auto logs = call("GET", "/api/logs");
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->body, "[]\n");
  EXPECT_EQ(s.agent.asked_lines, 200u);
}

TEST_F(APITest, RoutesAndMethods) {
  // Makes sign-out fail, so its message comes back as a 400 body.
  s.agent.signout_err = Error::New("database is locked");
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // A known path with the wrong method gets 405, and an unknown path gets 404. "/" answers POST
  // with 405 because the page is served only for GET, and the static assets answer 200.
  const std::vector<Case> cases = {
      {"POST", "/api/signin", 204, ""},
      {"POST", "/api/signout", 400, "database is locked\n"},
      {"POST", "/api/status", 405, "method not allowed\n"},
      {"GET", "/api/signin", 405, "method not allowed\n"},
      {"POST", "/api/jobs", 405, "method not allowed\n"},
      {"GET", "/api/printers/P1", 405, "method not allowed\n"},
      {"GET", "/api/nothing", 404, "404 page not found\n"},
      {"GET", "/nothing.js", 404, "404 page not found\n"},
      {"POST", "/", 405, "method not allowed\n"},
      {"GET", "/app.js", 200, ""},
      {"GET", "/style.css", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = call(c.method, c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // An empty expected body means the body is not checked, as for 204 answers and static assets.
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
  }
  auto js = call("GET", "/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // The script must refer to the status route, to show it is the real UI script and not a stub.
  EXPECT_NE(js->body.find("/api/status"), std::string::npos);
}

// POST starts a page off the serving thread and answers at once; each refusal keeps its
// status, so the page can tell a busy printer from a broken one.
TEST_F(APITest, TestPage) {
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  // No error gives 202 with an empty body. ErrTestPageBusy gives 409, a wrapped NotFound gives
  // 404, and any other error gives 400. Each refusal body is the error message plus a newline.
  const Case cases[] = {
      {{}, 202, ""},
      {ErrTestPageBusy(), 409, ErrTestPageBusy().message() + "\n"},
      {errors::NotFound().WrapAs("printer \"Gone\" not found"), 404,
       "printer \"Gone\" not found\n"},
      {Error::New("temp dir not configured"), 400, "temp dir not configured\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    s.agent.test_page_err = c.err;
    // %2F is decoded, so the printer name carries a slash, "Office/1".
    auto res = call("POST", "/api/printers/Office%2F1/test-page");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  // All four POSTs reached the agent, including the refused ones, so each refusal status comes
  // from the agent's error and not from the route.
  EXPECT_EQ(s.agent.TestPagesStarted(), std::vector<std::string>(4, "Office/1"));

  auto none = call("GET", "/api/printers/P1/test-page");
  ASSERT_TRUE(none);
  // A printer with no page reports state "none" and no message key.
  EXPECT_EQ(none->body, "{\"state\":\"none\"}\n");
  s.agent.test_page = TestPageView{"error", "printer <P1> is offline"};
  auto failed = call("GET", "/api/printers/P1/test-page");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->get_header_value("Content-Type"), "application/json");
  // The message is escaped the same way as other JSON strings.
  EXPECT_EQ(failed->body,
            "{\"state\":\"error\",\"message\":\"printer \\u003cP1\\u003e is offline\"}\n");
  auto patch = call("PATCH", "/api/printers/P1/test-page");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 405);
}

TEST_F(APITest, ChangesReachTheAgent) {
  // The path decodes to "Office/Floor 1". The osName in the body is ignored, since updates[0]
  // takes its name from the path.
  auto patch = call("PATCH", "/api/printers/Office%2FFloor%201",
                    R"({"displayName":"Front","osName":"ignored","enabled":true})");
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->status, 204);
  auto papers = call("POST", "/api/printers/P2/custom-papers",
                     R"({"papers":[{"name":" Label ","widthMm":62,"heightMm":29.05}]})");
  ASSERT_TRUE(papers);
  EXPECT_EQ(papers->status, 204);
  auto cleared = call("POST", "/api/printers/P2/custom-papers", R"({"papers":[]})");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 204);

  const auto updates = s.agent.Updates();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0], (protocol::PrinterUpdate{
                            .OSName = "Office/Floor 1", .DisplayName = "Front", .Enabled = true}));
  EXPECT_EQ(updates[1],
            (protocol::PrinterUpdate{.OSName = "P2", .CustomPapers = {{{"Label", 620, 291}}}}));
  // An empty list still sends an update with CustomPapers set to an empty list, so clearing the
  // papers differs from leaving them alone.
  EXPECT_EQ(updates[2], (protocol::PrinterUpdate{.OSName = "P2", .CustomPapers = {{}}}));

  // An error from the agent's update is answered with 400 and its message.
  s.agent.update_err = Error::New("not connected to Larkspire, try again once connected");
  auto down = call("PATCH", "/api/printers/P1", R"({"remarks":""})");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 400);
  EXPECT_EQ(down->body, "not connected to Larkspire, try again once connected\n");
}

TEST_F(APITest, LongBodyIsCut) {
  // 70000 spaces push the body past what is decoded. The cut body no longer parses, so the answer
  // is "invalid json" and nothing reaches the agent.
  const std::string padded = R"({"remarks":")" + std::string(70000, ' ') + R"("})";
  auto res = call("PATCH", "/api/printers/P1", padded);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "invalid json\n");
  EXPECT_TRUE(s.agent.Updates().empty());
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PrinterUpdateBody, Limits) {
  // Each emoji is 4 bytes in UTF-8 and two UTF-16 units, so 50 of them, 100 units, pass and 51
  // fail: the alias limit counts UTF-16 units.
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string body;
    std::string err;  // empty: accepted
  };
  // An alias over 100 fails, and so do remarks over 2000 and a default paper name that is empty or
  // over 100. Unknown fields at either level, wrong types and bodies that are not objects all give
  // "invalid json". customPapers is refused with a pointer to its own route.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"displayName":")" + std::string(100, 'a') + "\"}", ""},
      {R"({"displayName":")" + std::string(101, 'a') + "\"}",
       "alias is longer than 100 characters"},
      {R"({"displayName":")" + repeat(emoji, 50) + "\"}", ""},
      {R"({"displayName":")" + repeat(emoji, 51) + "\"}", "alias is longer than 100 characters"},
      {R"({"remarks":")" + std::string(2000, 'r') + "\"}", ""},
      {R"({"remarks":")" + std::string(2001, 'r') + "\"}",
       "remarks are longer than 2000 characters"},
      {R"({"defaultOptions":{"paper":""}})", "default paper name is invalid"},
      {R"({"defaultOptions":{"paper":")" + std::string(101, 'p') + "\"}}",
       "default paper name is invalid"},
      {R"({"defaultOptions":{"copies":2,"duplex":"long"}})", ""},
      {R"({"customPapers":[]})",
       "custom paper sizes are saved with POST /api/printers/{name}/custom-papers, not here"},
      {R"({"colour":true})", "invalid json"},
      {R"({"defaultOptions":{"colour":true}})", "invalid json"},
      {R"({"enabled":"yes"})", "invalid json"},
      {"[]", "invalid json"},
      {"null", "invalid json"},
      {"{", "invalid json"},
      {"", "invalid json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    // "P" is the name from the path, and it must come back as OSName.
    auto update = ParsePrinterUpdate(c.body, "P");
    if (c.err.empty()) {
      ASSERT_TRUE(update) << update.error().message();
      EXPECT_EQ(update->OSName, "P");
    } else {
      ASSERT_FALSE(update);
      EXPECT_EQ(update.error().message(), c.err);
    }
  }
}

TEST(CustomPapersBody, Limits) {
  // Numbers are spliced in raw, so strings such as "-1e308" become JSON numbers.
  auto paper = [](const std::string& name, const std::string& w, const std::string& h) {
    return R"({"name":")" + name + R"(","widthMm":)" + w + R"(,"heightMm":)" + h + "}";
  };
  std::string twentyOne;
  // 21 papers with empty names: the count error is reported, so the count is checked before any
  // name.
  for (int i = 0; i < 21; ++i) twentyOne += (i ? "," : "") + paper("", "1", "1");
  struct Case {
    std::string body;
    std::string err;
  };
  // Extra keys at either level, missing or null papers, and numbers sent as strings give "invalid
  // body". Names are trimmed before their length is checked, so "   " counts as empty. Errors give
  // the paper's 1-based index and, when the name is not empty, the name quoted and escaped. The 10
  // to 2000 mm range is checked after rounding to tenths: 9.95 passes and 9.94 fails, 2000.04
  // passes and 2000.05 fails.
  const std::vector<Case> cases = {
      {R"({"papers":[]})", ""},
      {"{}", "invalid body"},
      {R"({"papers":null})", "invalid body"},
      {R"({"papers":[],"extra":1})", "invalid body"},
      {R"({"papers":[{"name":"a","widthMm":10,"heightMm":10,"depth":1}]})", "invalid body"},
      {R"({"papers":[{"name":"a","widthMm":"10","heightMm":10}]})", "invalid body"},
      {R"({"papers":[)" + twentyOne + "]}", "at most 20 custom paper sizes"},
      {R"({"papers":[)" + paper("ok", "10", "10") + "," + paper("   ", "10", "10") + "]}",
       "paper 2: the name must be 1 to 40 characters"},
      {R"({"papers":[)" + paper(std::string(41, 'n'), "10", "10") + "]}",
       "paper 1: the name must be 1 to 40 characters"},
      {R"({"papers":[)" + paper(std::string(40, 'n'), "10", "10") + "]}", ""},
      {R"({"papers":[)" + paper("a", "9.95", "2000.04") + "]}", ""},
      {R"({"papers":[)" + paper("a\\\"b", "9.94", "100") + "]}",
       "paper 1 (\"a\\\"b\"): width and height must be between 10 mm and 2000 mm"},
      {R"({"papers":[)" + paper("a", "100", "2000.05") + "]}",
       "paper 1 (\"a\"): width and height must be between 10 mm and 2000 mm"},
      {R"({"papers":[)" + paper("a", "-1e308", "100") + "]}",
       "paper 1 (\"a\"): width and height must be between 10 mm and 2000 mm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto papers = ParseCustomPapers(c.body);
    if (c.err.empty()) {
      EXPECT_TRUE(papers) << papers.error().message();
    } else {
      ASSERT_FALSE(papers);
      EXPECT_EQ(papers.error().message(), c.err);
    }
  }
  auto rounded =
      ParseCustomPapers(R"({"papers":[{"name":"a","widthMm":9.95,"heightMm":2000.04}]})");
  ASSERT_TRUE(rounded);
  // 9.95 mm becomes 100 tenths and 2000.04 mm becomes 20000.
  EXPECT_EQ((*rounded)[0], (protocol::CustomPaper{"a", 100, 20000}));
}

TEST(LogTailTest, WholeLinesFromTheEnd) {
  TempDir dir;
  const auto path = dir.path() / "agent.log";
  // A missing log gives no lines rather than an error.
  EXPECT_TRUE(LogTail(path, 200).empty()) << "a missing log";
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };

  write("");
  EXPECT_TRUE(LogTail(path, 200).empty());
  // CR before LF is stripped and blank lines inside the log are kept, but the empty line after the
  // final newline is not returned.
  write("a\r\nb\n\nc\n\n");
  EXPECT_EQ(LogTail(path, 200), (std::vector<std::string>{"a", "b", "", "c"}));
  // A limit of 2 keeps the last two lines, the blank one and "c".
  EXPECT_EQ(LogTail(path, 2), (std::vector<std::string>{"", "c"}));
  // An unterminated last line is left out, since it may still be being written.
  write("a\nhalf-writ");
  EXPECT_EQ(LogTail(path, 200), (std::vector<std::string>{"a"}));

  // A log far larger than the window: only whole lines from its end.
  std::string big;
  int n = 0;
  while (big.size() < 3 * kLogTailBytes) big += Str("{\"n\":", n++, ",\"pad\":\"xxxxxxxxxx\"}\n");
  write(big);
  const auto tail = LogTail(path, 200);
  ASSERT_EQ(tail.size(), 200u);
  // The newest whole line comes last, and the 200th from the end comes first.
  EXPECT_EQ(tail.back(), Str("{\"n\":", n - 1, ",\"pad\":\"xxxxxxxxxx\"}"));
  EXPECT_EQ(tail.front(), Str("{\"n\":", n - 200, ",\"pad\":\"xxxxxxxxxx\"}"));
  // A huge limit returns only what fits in the window. Each line is over 20 bytes, so the count
  // times 20 stays within kLogTailBytes.
  const auto window = LogTail(path, 1000000);
  EXPECT_LE(window.size() * 20, kLogTailBytes);
  // The window starts in the middle of a line; that partial line is dropped, so every kept line
  // starts with '{'.
  EXPECT_EQ(window.front().front(), '{') << "the cut first line is dropped";
}

}  // namespace
}  // namespace larkspire::localui
