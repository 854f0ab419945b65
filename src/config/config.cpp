/*
 * Reads config.json from the data directory into a Config, starting from the built-in defaults and
 * overriding only the settings the file gives, and rewrites the file's proxy_url key. Load checks
 * the directory, then calls Read, which reads the file and hands its text to Decode; Decode parses
 * through parseFile, fills a FileConfig record and merges it over Defaults. SetProxyURL validates
 * the URL, reads the current text, has RewriteProxyURL build the new text and writes it back
 * through WriteFileAtomic.
 */
#include "config/config.h"

#include "base/file.h"
#include "base/json_record.h"
#include "base/json_text.h"
#include "base/text.h"
#include "config/datadir.h"
#include "log/log.h"

namespace larkspire::config {

const char* const kDefaultAPIOrigin = LARKSPIRE_DEFAULT_API_ORIGIN;

namespace {

// config.json as written; zero and empty values count as absent.
struct FileConfig {
  std::string api_origin;
  int64_t local_ui_port = 0;
  std::string proxy_url;
  std::string log_level;
};

// Binds the JSON keys to FileConfig's members, so jsonrec::ReadAs can fill a FileConfig from a
// parsed document.
LARKSPIRE_JSON_RECORD(FileConfig, field("api_origin", &FileConfig::api_origin),
                      field("local_ui_port", &FileConfig::local_ui_port),
                      field("proxy_url", &FileConfig::proxy_url),
                      field("log_level", &FileConfig::log_level))

// The file's text as a JSON document; a file of only blanks is an error of its own.
Result<jsonrec::Value> parseFile(std::string_view text) {
  // Only space, tab, CR and LF count as blank here; an empty or blank file fails with this message
  // of its own and is never taken for an absent file, which would give the defaults.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error::New("unexpected end of JSON input");
  }
  return jsonrec::Parse(text);
}

// Positional: data dir, API origin, port, no proxy, log level "info"; Decode starts from this and
// overrides only what the file sets.
Config Defaults(const std::string& data_dir) {
  return Config{data_dir, kDefaultAPIOrigin, kDefaultLocalUIPort, "", "info"};
}

}  // namespace

std::string DataDirFor(std::string_view os, const netx::Getenv& getenv) {
  // Any word but "windows" gets the Linux path, so an unknown system word falls there too.
  if (os != "windows") return "/var/lib/larkspire";
  std::string base = getenv("ProgramData");
  while (!base.empty() && base.back() == '\\') base.pop_back();
  if (base.empty()) base = "C:\\ProgramData";
  return base + "\\Larkspire";
}

const std::string& DataDir() {
#ifdef _WIN32
  // A function-local static: computed on the first call, with initialisation that C++ makes
  // thread-safe, and the environment is never read again.
  static const std::string dir = DataDirFor("windows");
#else
  static const std::string dir = DataDirFor("linux");
#endif
  return dir;
}

Result<Config> Decode(std::string_view text, const std::string& data_dir) {
  auto doc = parseFile(text);
  if (!doc) return doc.error();
  // A wrong type anywhere makes the whole file invalid.
  auto read = jsonrec::ReadAs<FileConfig>(*doc, "the settings object");
  if (!read) return read.error();
  const FileConfig& fc = *read;

  Config cfg = Defaults(data_dir);
  if (!fc.api_origin.empty()) cfg.APIOrigin = fc.api_origin;
  // Ports below 1024 are refused; for example 80 logs a warning and keeps 38457, while 0 means
  // absent and is accepted silently.
  if (fc.local_ui_port >= 1024 && fc.local_ui_port <= 65535) {
    cfg.LocalUIPort = static_cast<int>(fc.local_ui_port);
  } else if (fc.local_ui_port != 0) {
    // The main log does not exist yet: this goes to the default output.
    log::Warn("local_ui_port out of range, using the default",
              {{"local_ui_port", static_cast<long long>(fc.local_ui_port)},
               {"default", kDefaultLocalUIPort}});
  }
  // Copied even when empty, since the default proxy is also empty.
  cfg.ProxyURL = fc.proxy_url;
  if (!fc.log_level.empty()) cfg.LogLevel = fc.log_level;
  return cfg;
}

Result<Config> Read(const std::string& data_dir) {
  auto text = ReadFile(DataLayout(data_dir).ConfigFile());
  if (!text) {
    // Only a missing file gives the defaults; any other read failure, such as a permission error,
    // fails the load.
    if (text.error().Is(errors::NotFound())) return Defaults(data_dir);
    return text.error().Wrap("read config");
  }
  auto cfg = Decode(*text, data_dir);
  if (!cfg) return cfg.error().Wrap("parse config");
  return cfg;
}

Result<Config> Load(const std::string& data_dir) {
  std::error_code ec;
  // The not_found type is tested before ec, so a missing directory gets the install hint whatever
  // ec holds.
  const auto status = fs::status(U8Path(data_dir), ec);
  if (status.type() == fs::file_type::not_found) {
    return Error::New("data dir " + data_dir +
                      " does not exist: run \"larkspire-agent install\" as an administrator to "
                      "create it");
  }
  if (ec) return FileError("data dir", ec);
  if (status.type() != fs::file_type::directory) {
    return Error::New("data dir " + data_dir + " is not a directory");
  }
  auto cfg = Read(data_dir);
  if (!cfg) return cfg;
  // The proxy rule is built only to validate proxy_url and is then dropped; a bad URL fails
  // loading as "config.json: ...".
  if (auto rule = netx::ProxyFunc(cfg->ProxyURL); !rule) return rule.error().Wrap("config.json");
  return cfg;
}

Result<std::string> RewriteProxyURL(const std::optional<std::string>& current,
                                    std::string_view proxy_url) {
  // A missing file starts from an empty object, so the result holds only proxy_url, or no key at
  // all when the URL is empty too.
  jsonrec::Value doc = jsonrec::Value::object();
  if (current) {
    auto parsed = parseFile(*current);
    if (!parsed) return parsed.error().Wrap("parse config");
    // An array or scalar at the top cannot take a key, so it fails rather than being replaced and
    // losing its content.
    if (!parsed->is_object()) {
      return Error::New("config.json does not hold an object").Wrap("parse config");
    }
    doc = std::move(*parsed);
  }
  // Readers match keys without regard to case, so every spelling of the key goes:
  // otherwise a "Proxy_URL" left behind would still be in force.
  for (auto it = doc.begin(); it != doc.end();) {
    // erase returns the iterator after the removed element, so std::next advances only when
    // nothing was removed; advancing after an erase would skip a key.
    it = EqualFold(it.key(), "proxy_url") ? doc.erase(it) : std::next(it);
  }
  if (!proxy_url.empty()) doc["proxy_url"] = std::string(proxy_url);
  return JSONText(doc, 2) + "\n";
}

Error SetProxyURL(const std::string& data_dir, const std::string& proxy_url) {
  // An empty URL skips validation, since it means removing the key.
  if (!proxy_url.empty()) {
    if (auto rule = netx::ProxyFunc(proxy_url); !rule) return rule.error();
  }
  const DataLayout layout(data_dir);
  const fs::path& dir = layout.Root();
  const fs::path path = layout.ConfigFile();
  std::optional<std::string> current;
  // A missing file counts as no current text; any other read failure stops before anything is
  // written.
  if (auto text = ReadFile(path)) {
    current = std::move(*text);
  } else if (!text.error().Is(errors::NotFound())) {
    return text.error().Wrap("read config");
  }
  auto next = RewriteProxyURL(current, proxy_url);
  if (!next) return next.error();

  std::error_code ec;
  // Creates the data directory if it is absent, unlike Load, which only reports a missing one.
  fs::create_directories(dir, ec);
  if (ec) return FileError("create data dir", ec);
  return WriteFileAtomic(path, *next).Wrap("write config");
}

}  // namespace larkspire::config
