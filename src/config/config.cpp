#include "config/config.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"
#include "config/datadir.h"
#include "log/log.h"

namespace larkspire::config {

const char* const kDefaultAPIOrigin = LARKSPIRE_DEFAULT_API_ORIGIN;

namespace {

using json = nlohmann::json;

// config.json as written; zero and empty values count as absent.
struct FileConfig {
  std::string api_origin;
  int64_t local_ui_port = 0;
  std::string proxy_url;
  std::string log_level;
};

std::string TypeName(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error WrongType(const json& v, std::string_view key, std::string_view want) {
  return Error::New("cannot read " + TypeName(v) + " into " + std::string(key) + " of type " +
                    std::string(want));
}

// Decodes the file's object: keys matched without regard to case, unknown keys ignored,
// null leaves a field as it is, any other wrong type fails the whole file.
Result<FileConfig> Decode(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    return Error::New(text.find_first_not_of(" \t\r\n") == std::string::npos
                          ? "unexpected end of JSON input"
                          : e.what());
  }
  FileConfig fc;
  if (doc.is_null()) return fc;
  if (!doc.is_object()) return Error::New("cannot read " + TypeName(doc) + " into the settings object");
  for (const auto& [key, v] : doc.items()) {
    if (v.is_null()) continue;
    if (EqualFold(key, "api_origin") || EqualFold(key, "proxy_url") || EqualFold(key, "log_level")) {
      if (!v.is_string()) return WrongType(v, ToLower(key), "string");
      std::string& field = EqualFold(key, "api_origin")  ? fc.api_origin
                           : EqualFold(key, "proxy_url") ? fc.proxy_url
                                                         : fc.log_level;
      field = v.get<std::string>();
    } else if (EqualFold(key, "local_ui_port")) {
      // Whole numbers only, as the field is an integer; a fraction or an overflow is a
      // wrong value, not something to round.
      const bool fits = v.is_number_integer() &&
                        !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX);
      if (!fits) return WrongType(v, "local_ui_port", "integer");
      fc.local_ui_port = v.get<int64_t>();
    }
  }
  return fc;
}

Config Defaults(const std::string& data_dir) {
  return Config{data_dir, kDefaultAPIOrigin, kDefaultLocalUIPort, "", "info"};
}

}  // namespace

std::string DataDirFor(std::string_view os, const netx::Getenv& getenv) {
  if (os != "windows") return "/var/lib/larkspire";
  std::string base = getenv("ProgramData");
  while (!base.empty() && base.back() == '\\') base.pop_back();
  if (base.empty()) base = "C:\\ProgramData";
  return base + "\\Larkspire";
}

const std::string& DataDir() {
#ifdef _WIN32
  static const std::string dir = DataDirFor("windows");
#else
  static const std::string dir = DataDirFor("linux");
#endif
  return dir;
}

Result<Config> Read(const std::string& data_dir) {
  auto text = ReadFile(DataLayout(data_dir).ConfigFile());
  if (!text) {
    if (text.error().Is(errors::NotFound())) return Defaults(data_dir);
    return text.error().Wrap("read config");
  }
  auto fc = Decode(*text);
  if (!fc) return fc.error().Wrap("parse config");

  Config cfg = Defaults(data_dir);
  if (!fc->api_origin.empty()) cfg.APIOrigin = fc->api_origin;
  if (fc->local_ui_port >= 1024 && fc->local_ui_port <= 65535) {
    cfg.LocalUIPort = static_cast<int>(fc->local_ui_port);
  } else if (fc->local_ui_port != 0) {
    // The main log does not exist yet: this goes to the default output.
    log::Warn("local_ui_port out of range, using the default",
              {{"local_ui_port", static_cast<long long>(fc->local_ui_port)},
               {"default", kDefaultLocalUIPort}});
  }
  cfg.ProxyURL = fc->proxy_url;
  if (!fc->log_level.empty()) cfg.LogLevel = fc->log_level;
  return cfg;
}

Result<Config> Load(const std::string& data_dir) {
  std::error_code ec;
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
  if (auto rule = netx::ProxyFunc(cfg->ProxyURL); !rule) return rule.error().Wrap("config.json");
  return cfg;
}

Error SetProxyURL(const std::string& data_dir, const std::string& proxy_url) {
  if (!proxy_url.empty()) {
    if (auto rule = netx::ProxyFunc(proxy_url); !rule) return rule.error();
  }
  const DataLayout layout(data_dir);
  const fs::path& dir = layout.Root();
  const fs::path path = layout.ConfigFile();
  json doc = json::object();
  auto text = ReadFile(path);
  if (!text && !text.error().Is(errors::NotFound())) return text.error().Wrap("read config");
  if (text) {
    try {
      doc = json::parse(*text);
    } catch (const json::parse_error& e) {
      return Error::New(e.what()).Wrap("parse config");
    }
    if (!doc.is_object()) return Error::New("config.json does not hold an object").Wrap("parse config");
  }
  // Readers match keys without regard to case, so every spelling of the key goes:
  // otherwise a "Proxy_URL" left behind would still be in force.
  for (auto it = doc.begin(); it != doc.end();) {
    it = EqualFold(it.key(), "proxy_url") ? doc.erase(it) : std::next(it);
  }
  if (!proxy_url.empty()) doc["proxy_url"] = proxy_url;

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return FileError("create data dir", ec);
  return WriteFileAtomic(path, doc.dump(2) + "\n").Wrap("write config");
}

}  // namespace larkspire::config
