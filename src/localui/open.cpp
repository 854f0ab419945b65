/*
 * Implements the open command. openURL checks that the data root exists, reads and trims the open
 * code file, reads the configured port and builds the loopback link. openUI then either prints
 * that link when browserCommand finds no desktop, or writes a redirect page into a fresh temporary
 * folder, runs the browser on it, waits the linger time and deletes the folder. Failures along the
 * way become advice that names the agent command to run.
 */
#include "localui/open.h"

#include <cstdlib>
#include <iostream>

#include "base/file.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "config/datadir.h"
#include "fetch/new_file.h"

namespace larkspire::localui {

namespace {

std::string advice(const std::string& command) {
  return "larkspire-agent " + command + " " + buildinfo::kAsAdministrator;
}

// Keeps the unreserved characters, turns a space into '+', and percent-encodes every other byte in
// upper-case hex; for example, '/' (0x2F) becomes "%2F".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += Str('%', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

// Escapes the characters that matter in text and in a double-quoted attribute, so the link can
// stand both in the refresh URL and in the href.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Errors are dropped: the cleanup is best effort and never replaces the error already being
// returned.
void removeAll(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

Result<std::string> openURL(const std::string& data_dir) {
  const config::DataLayout layout(data_dir);
  std::error_code ec;
  // Only a missing root counts as not installed; any other status error falls through to the code
  // read, which reports it.
  if (std::filesystem::status(layout.Root(), ec).type() == std::filesystem::file_type::not_found) {
    return Error::New("the agent is not installed. Install it with: " + advice("install"));
  }
  auto code = ReadFile(layout.OpenCodeFile());
  if (!code) {
    if (accessDenied(code.error())) return Error::New("permission denied. Run: " + advice("open"));
    if (code.error().Is(errors::NotFound())) {
      return Error::New("the agent is not running (start it with: " + advice("start") +
                        "), or its local UI is not available (check: " + advice("status") + ")");
    }
    return code.error();
  }
  const std::string_view trimmed = TrimSpace(*code);
  // A file holding only whitespace gives no code, and is reported as not yet written rather than
  // as a broken link.
  if (trimmed.empty()) {
    return Error::New("the agent has not written its open code yet, try again in a moment");
  }
  auto cfg = config::Read(data_dir);
  if (!cfg) {
    if (accessDenied(cfg.error())) return Error::New("permission denied. Run: " + advice("open"));
    return cfg.error();
  }
  return Str("http://127.0.0.1:", cfg->LocalUIPort, "/?t=", queryEscape(trimmed));
}

std::string redirectPage(const std::string& link) {
  const std::string href = htmlEscape(link);
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0; url=" +
         href + "\"><title>Larkspire Agent</title></head><body><p><a href=\"" + href +
         "\">Open the Larkspire Agent</a></p></body></html>";
}

Result<std::pair<std::filesystem::path, std::filesystem::path>> writeRedirect(
    const std::filesystem::path& parent, const std::string& link) {
  std::error_code ec;
  // `ec` can only be set by temp_directory_path, so the check below fires only when `parent` is
  // empty.
  const std::filesystem::path base =
      parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
  if (ec) return FileError("temp dir", ec);
  const std::filesystem::path dir = base / U8Path("larkspire-open-" + HexToken(8));
  if (!std::filesystem::create_directory(dir, ec)) {
    // create_directory returns false without an error when the folder already exists; that case
    // becomes file_exists, so a clash of random names fails instead of reusing the folder.
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return FileError("mkdir " + PathString(dir), ec);
  }
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  const std::filesystem::path file = dir / "open.html";
  auto created = fetch::NewFile::Create(file);
  if (!created) {
    removeAll(dir);
    return created.error();
  }
  Error err = created->Write(redirectPage(link));
  // The write's error takes precedence; a close error is returned only when the write succeeded.
  if (Error closed = created->Close(); !err) err = closed;
  if (err) {
    removeAll(dir);
    return err;
  }
  return std::make_pair(dir, file);
}

Error openUI(const std::string& data_dir, const OpenOptions& options) {
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  auto link = openURL(data_dir);
  if (!link) return link.error();

  auto argv = browserCommand(options.getenv);
  if (!argv) {
    // No desktop here (a server, a remote shell): the user carries the link over.
    out << "Open this address in a browser on this computer within a minute:\n" << *link << "\n";
    return {};
  }
  auto redirect = writeRedirect(options.temp_dir, *link);
  if (!redirect) return redirect.error();
  const auto& [dir, file] = *redirect;
  argv->push_back(PathString(file));
  // When the browser fails to start, the folder is removed at once and the link goes into the
  // error, so the user can still paste it.
  if (Error err = options.run(*argv)) {
    removeAll(dir);
    return err.WrapAs("could not start a browser (" + err.message() +
                      "). Open this address within a minute: " + *link);
  }
  out << "Opening the local UI in your browser.\n"
         "If the browser does not open, paste this URL within a minute:\n"
      << *link << "\n";
  out.flush();
  // The background context makes this a full linger that nothing cuts short; the folder is removed
  // only afterwards, so the browser has that long to read the page.
  options.clock->Sleep(Context::Background(), options.linger);
  removeAll(dir);
  return {};
}

Error openUI(const std::string& data_dir) {
  OpenOptions options;
  options.getenv = [](const char* name) { return std::getenv(name); };
  // Any non-zero exit status counts as an error and carries the status.
  options.run = [](const std::vector<std::string>& argv) -> Error {
    auto result = RunProcess(Context::Background(), {.argv = argv});
    if (!result) return result.error();
    if (result->exit_code != 0) return Error::New(Str("exit status ", result->exit_code));
    return {};
  };
  return openUI(data_dir, options);
}

}  // namespace larkspire::localui
