/*
 * Runs the checks that reach the network: the clock, proxy, connection, certificate, WebSocket
 * upgrade, credentials and updates, plus the helpers that word their findings. Shared::probe sends
 * one request to the service's root and keeps its answer under its own mutex, so the clock,
 * connection and certificate checks all judge the same answer. The upgrade and credentials checks
 * dial the service's WebSocket themselves, and the updates check fetches and verifies the signed
 * manifest. Failures caused by an earlier finding warn or point to that line, so one cause is not
 * reported as several.
 */
#include <chrono>
#include <cstdio>

#include "base/text.h"
#include "config/datadir.h"
#include "diagnose/shared.h"
#include "netx/proxy.h"
#include "netx/url.h"
#include "protocol/endpoints.h"
#include "update/fetch.h"
#include "update/manifest.h"
#include "update/rollout.h"
#include "update/state.h"
#include "ws/conn.h"

namespace larkspire::diagnose {

namespace {

using namespace std::chrono_literals;

// Skews under a minute pass, from one minute to under five warn, from five minutes on fail;
// judgeSkew compares with >=, so exactly one minute warns.
constexpr Duration kSkewWarn = 1min;
constexpr Duration kSkewFail = 5min;

// Trailing slashes are removed so that appending "/" or parsing the origin sees no doubled slash;
// an origin ending in "//" loses both.
std::string trimmedOrigin(const config::Config& cfg) {
  std::string origin = cfg.APIOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// Uses the service's trust anchors (Env::ca_file) and config.json's proxy; a config error comes
// back wrapped as "config.json: ...".
Result<netx::Client> serviceClient(Shared& s) {
  auto cfg = s.config();
  if (!cfg) return cfg.error().Wrap("config.json");
  return netx::Client::New({.proxy_url = cfg->ProxyURL, .ca_file = s.env.ca_file});
}

// duration_cast truncates toward zero, so 1.9 ms shows as "1 ms".
std::string ms(Duration d) {
  return Str(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), " ms");
}

const char* const kProxyRefused =
    "the proxy refused its user name or password: correct them in proxy_url (install "
    "--proxy-url)";

}  // namespace

// From the words libcurl uses for each phase. A proxy's refusal of CONNECT is "CONNECT
// tunnel failed, response 407" (older: "Received HTTP code 407 from proxy after CONNECT");
// a bare "407" would also match a port number in "Failed to connect to 127.0.0.1 port
// 34077".
std::string connectionAction(const std::string& message) {
  if (message.find("response 407") != std::string::npos ||
      message.find("code 407") != std::string::npos) {
    return kProxyRefused;
  }
  // The tests run in order and the first match wins, so a message that names both resolving and a
  // certificate gets the DNS advice.
  if (message.find("resolve") != std::string::npos) {
    return "check the computer's DNS settings and the host in api_origin";
  }
  if (message.find("SSL") != std::string::npos ||
      message.find("certificate") != std::string::npos) {
    return "the service's certificate is not trusted here: check the system's root "
           "certificates, or a proxy that inspects TLS";
  }
  // Any other failure, refused connections and timeouts included, gets the firewall advice.
  return "check that a firewall or proxy lets this computer reach the service";
}

namespace {

// False on any error along the way, so a 401 is blamed on the proxy only when a proxy surely
// applies to the service's origin.
bool proxied(Shared& s) {
  auto cfg = s.config();
  if (!cfg) return false;
  auto rule = netx::ProxyFunc(cfg->ProxyURL);
  auto target = netx::ParseURL(trimmedOrigin(*cfg));
  if (!rule || !target) return false;
  auto proxy = rule->For(*target);
  // For gives a Result holding an optional proxy: an error and an empty optional both count as not
  // proxied.
  return proxy && proxy->has_value();
}

// status is the HTTP answer to the upgrade, 0 when none came; then the error message is classified
// like any failed request.
Outcome dialFailure(int status, const Error& err) {
  if (status == 407) return Fail("HTTP 407 from the proxy", kProxyRefused);
  if (status != 0) {
    return Fail(Str("the upgrade was answered with HTTP ", status),
                "a proxy or firewall on the way must let WebSocket upgrades through");
  }
  return Fail(err.message(), connectionAction(err.message()));
}

}  // namespace

Result<SystemTime> parseHTTPDate(std::string_view text) {
  // Each month name takes three letters, so a name's offset divided by 3 is its index.
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char weekday[4] = {}, month[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = 0;
  const std::string s(text);
  // %n stores how many characters were consumed and is not counted in sscanf's result, so 7
  // conversions plus used equal to the full length refuse any text after "GMT". The weekday is
  // read but not compared with the date.
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT%n", weekday, &day, month, &year, &hh, &mm,
                  &ss, &used) != 7 ||
      used != static_cast<int>(s.size())) {
    return Error::New("not an HTTP date: " + Quote(text));
  }
  // find also matches across names ("anF" at offset 1), which the m % 3 test below refuses; the
  // date is built before m is tested, and its month counts only once m is known good.
  const size_t m = kMonths.find(month);
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(m / 3 + 1)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ss may be 60 for a leap second. Example: "Sun, 06 Nov 1994 08:49:37 GMT" finds "Nov" at 30, so
  // month 30 / 3 + 1 = 11, day 6.
  if (m == std::string_view::npos || m % 3 != 0 || !ymd.ok() || hh > 23 || mm > 59 || ss > 60) {
    return Error::New("not an HTTP date: " + Quote(text));
  }
  // sys_days counts from the UTC epoch, so the time of day is added to that day's midnight in UTC,
  // as GMT requires.
  return SystemTime(std::chrono::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
                    std::chrono::seconds(ss));
}

Outcome judgeSkew(Duration skew) {
  // skew is the service's time minus ours, so positive means our clock is behind; for example +90
  // s is behind and warns, and -6 min is ahead and fails.
  const Duration size = skew < Duration::zero() ? -skew : skew;
  const std::string way = skew > Duration::zero() ? "behind" : "ahead of";
  const std::string said =
      Str("this computer's clock is ",
          FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(size)), " ", way,
          " the service's");
  const std::string action = "set the date and time, and turn on time synchronisation";
  if (size >= kSkewFail) return Fail(said, action);
  if (size >= kSkewWarn) return Warn(said, action);
  return Ok(said);
}

Result<netx::Response> Shared::probe(const Context& ctx) {
  // The mutex is held for the whole request, so a second caller waits and then gets the kept
  // answer instead of sending its own.
  std::lock_guard lock(probe_mu_);
  if (probe_) return *probe_;
  auto cfg = config();
  auto client = serviceClient(*this);
  // serviceClient fails whenever the config does, so *cfg is dereferenced only after the client
  // exists.
  if (!client) return client.error();  // the config's own error is in client's
  // cert_info asks for the certificate's subject and expiry, which checkCertificate reads.
  netx::Request req{.url = trimmedOrigin(*cfg) + "/", .cert_info = true};
  // Only the answer's head counts; its body is dropped as it comes.
  probe_ = client->Stream(ctx, req, nullptr, [](std::string_view) { return Error(); });
  return *probe_;
}

Outcome checkClock(Shared& s, const Context& ctx) {
  auto answer = s.probe(ctx);
  const std::string see = "see the connection line below";
  if (!answer) return Warn("the service's time is unknown: " + answer.error().message(), see);
  // Every failure here warns rather than fails, since the connection line reports the cause.
  if (answer->date.empty()) return Warn("the service's answer carried no Date", see);
  auto theirs = parseHTTPDate(answer->date);
  if (!theirs) return Warn(theirs.error().message(), see);
  // Now comes from Env's clock, which is the real clock unless Env names another.
  return judgeSkew(*theirs - s.env.clock->Now());
}

Outcome checkProxy(Shared& s) {
  auto cfg = s.config();
  if (!cfg) return Fail("config.json is not usable", "see the config line");
  auto rule = netx::ProxyFunc(cfg->ProxyURL);
  auto target = netx::ParseURL(trimmedOrigin(*cfg));
  if (!rule || !target) return Fail("the proxy rule cannot be built", "see the config line");
  auto proxy = rule->For(*target);
  // An empty proxy_url leaves the proxy to the environment, so the advice names the place where it
  // can be corrected.
  const std::string where = cfg->ProxyURL.empty() ? "the environment" : "proxy_url in config.json";
  if (!proxy) return Fail(proxy.error().message(), "correct the proxy in " + where);
  // An empty optional means no proxy applies to this host.
  if (!*proxy) return Ok("none: " + target->host + " is reached directly");
  return Ok(Str(netx::Redact((*proxy)->String()), " (from ", where, ")"));
}

Outcome checkConnection(Shared& s, const Context& ctx) {
  auto answer = s.probe(ctx);
  if (!answer) return Fail(answer.error().message(), connectionAction(answer.error().message()));
  if (answer->status == 407) return Fail("HTTP 407 from the proxy", kProxyRefused);
  // Some proxies (tinyproxy) refuse credentials with 401; the service's root never asks.
  if (answer->status == 401 && proxied(s)) return Fail("HTTP 401 through the proxy", kProxyRefused);
  const netx::Timings& t = answer->timings;
  // Timings are per phase; TLS is left out when it is zero, as on plain http.
  std::string detail = Str("HTTP ", answer->status, "; DNS ", ms(t.dns), ", TCP ", ms(t.connect));
  if (t.tls > Duration::zero()) detail += ", TLS " + ms(t.tls);
  detail += ", first byte " + ms(t.first_byte);
  // Only gateway errors fail; any other status, 404 included, shows that the service was reached.
  if (answer->status == 502 || answer->status == 503 || answer->status == 504) {
    return Fail(detail, "the service or a proxy on the way is down; try again later");
  }
  return Ok(detail);
}

Outcome checkCertificate(Shared& s, const Context& ctx) {
  auto cfg = s.config();
  // A config error skips this shortcut and falls to the probe, which then fails and gives the
  // warning.
  if (cfg && cfg->APIOrigin.starts_with("http://")) return Ok("none: the service is plain http");
  auto answer = s.probe(ctx);
  if (!answer) return Warn("not seen: the connection failed", "see the connection line");
  if (answer->cert_subject.empty()) return Ok("verified");
  return Ok(Str("verified; subject ", answer->cert_subject, ", expires ", answer->cert_expiry));
}

Outcome checkUpgrade(Shared& s, const Context& ctx) {
  auto cfg = s.config();
  if (!cfg) return Fail("config.json is not usable", "see the config line");
  auto url = s.env.socket_url(cfg->APIOrigin);
  auto client = serviceClient(s);
  if (!url || !client) return Fail("the service's address is not usable", "see the config line");
  // Without a token: the service's refusal proves the way there and back.
  int status = 0;
  // Dial stores the HTTP answer in status when the upgrade is refused; status stays 0 when no
  // answer came.
  auto conn = ws::Conn::Dial(ctx, *client, *url, {}, &status);
  if (conn) {
    (*conn)->CloseNow();
    return Ok("upgraded");
  }
  // Without a token, 401 is the expected refusal, so it passes.
  if (status == 401) return Ok("the service's WebSocket answered (and asks for a token)");
  return dialFailure(status, conn.error());
}

Outcome checkCredentials(Shared& s, const Context& ctx) {
  auto state = s.serviceState();
  // The service would take a second connection of this computer as a reconnection and
  // drop the running agent's.
  if (state && *state == svc::State::Running) {
    return Ok("not tried while the service runs; the local page shows whether it is connected");
  }
  auto ledger = s.ledger();
  if (!ledger) return Warn("not tried: the ledger cannot be read", "see the ledger line");
  const std::string sign_in = "sign in on the local page: " + s.env.hint("open");
  if (!ledger->credentials) return Warn("not signed in", sign_in);
  auto cfg = s.config();
  // A config error is carried into url, so the single test below covers both causes.
  auto url = cfg ? s.env.socket_url(cfg->APIOrigin) : Result<std::string>(cfg.error());
  auto client = serviceClient(s);
  if (!url || !client) return Fail("the service's address is not usable", "see the config line");
  ws::DialOptions dial;
  // The agent token from the ledger's credentials goes in the Authorization header after the
  // bearer prefix.
  dial.headers = {{std::string(protocol::kAuthorizationHeader),
                   Str(protocol::kBearerPrefix, ledger->credentials->AgentToken)}};
  int status = 0;
  auto conn = ws::Conn::Dial(ctx, *client, *url, dial, &status);
  if (conn) {
    (*conn)->CloseNow();
    return Ok(Str("accepted for computer ", ledger->credentials->ComputerID, " of ",
                  ledger->credentials->OrganizationName));
  }
  // Here 401 means the token itself was refused, unlike checkUpgrade, where it is the expected
  // answer.
  if (status == 401) return Fail("the service refused this computer's agent token", sign_in);
  return dialFailure(status, conn.error());
}

Outcome checkUpdates(Shared& s, const Context& ctx) {
  const std::string& base = s.env.update_base;
  auto key = s.env.public_key();
  if (!key) return Warn(key.error().message(), "install a release build to get updates");
  // Without https, updates are off, so this warns with no action and fetches nothing.
  if (!base.starts_with("https://")) {
    return Warn("update base URL " + base + " is not https; updates are off", "");
  }
  auto cfg = s.config();
  auto client =
      netx::Client::New({.proxy_url = cfg ? cfg->ProxyURL : "", .ca_file = s.env.update_ca});
  if (!client) return Fail(client.error().message(), "see the config line");
  const std::string url = base + std::string(update::kManifestName);
  const std::string unreachable =
      "let this computer reach " + base + " (printing does not depend on it)";
  // The manifest and its signature are each fetched under their own size cap; not reaching either
  // only warns.
  auto manifest = update::fetch(ctx, *client, url, update::kMaxManifestBytes);
  if (!manifest) return Warn(manifest.error().message(), unreachable);
  auto sig = update::fetch(ctx, *client, url + std::string(update::kSignatureSuffix),
                           update::kMaxSignatureBytes);
  if (!sig) return Warn(sig.error().message(), unreachable);
  const std::string channel(update::kChannelLatest);
  // Verification uses the build's key and the latest channel; a failure here fails, unlike an
  // unreachable server, because the answers arrived but do not verify.
  auto m = update::ParseAndVerify(*manifest, *sig, base, *key, channel);
  if (!m) {
    return Fail(m.error().message(),
                "something on the way changes the update server's answers; report this");
  }
  std::vector<std::string> skip;
  // A missing or unreadable update state gives an empty skip list.
  if (auto state = update::Store(config::DataLayout(s.env.data_dir).UpdateStateFile()).Load()) {
    skip = state->SkipVersions;
  }
  auto ledger = s.ledger();
  // The computer ID is empty when the ledger cannot be read or nobody is signed in.
  const std::string id = ledger && ledger->credentials ? ledger->credentials->ComputerID : "";
  const update::Decision d = update::Decide(s.env.version, id, false, skip, *m);
  std::string detail = Str("signature valid; channel ", channel, ", newest ", m->Version,
                           ", rollout ", m->RolloutPercent, "%");
  // The bucket line is added only for a signed-in computer; a bucket below RolloutPercent is
  // inside, so bucket 30 with rollout 50 is inside and bucket 70 is outside.
  if (auto bucket = update::rolloutBucket(id, m->Version); bucket && !id.empty()) {
    detail += *bucket < m->RolloutPercent ? ", this computer is inside it"
                                          : ", this computer is outside it";
  }
  // d.reason says why no update happens when d.update is false.
  return Ok(Str(detail, "; ", d.update ? "this computer updates to it" : d.reason));
}

}  // namespace larkspire::diagnose
