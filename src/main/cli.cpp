/*
 * Builds the command tree with CLI11, runs the chosen command through the given Actions, and turns
 * the outcome into the exit status. Every subcommand is added through one helper whose callback
 * stores the command's Error in a shared result, which Execute reports after parsing as one line
 * on err with status 1. Help, or no command at all, prints the help text to out with status 0, and
 * a parse error goes to err with status 1. Diagnose is the exception: its own status is kept aside
 * and returned when no error was stored.
 */
#include "main/cli.h"

#include <CLI/CLI.hpp>

#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "main/hints.h"

namespace larkspire::cli {

namespace {

constexpr const char* kNeeds = buildinfo::kNeedsAdministrator;

// The four service actions share one shape; only install takes a flag.
struct ServiceAction {
  const char* word;
  const char* short_text;
  const char* success;
};

// The texts are function-local statics, so the c_str pointers in the returned entries stay valid
// for the whole run, long after this call returns.
std::vector<ServiceAction> ServiceActions() {
  static const std::string started = "Started. Open the local UI with: " + Hint("open");
  static const std::string installed = "Installed. Start it with: " + Hint("start");
  static const std::string install = Str("Install the agent as a system service ", kNeeds);
  static const std::string uninstall = Str("Remove the system service ", kNeeds);
  static const std::string start = Str("Start the system service ", kNeeds);
  static const std::string stop = Str("Stop the system service ", kNeeds);
  return {
      {"install", install.c_str(), installed.c_str()},
      {"uninstall", uninstall.c_str(), "Uninstalled."},
      {"start", start.c_str(), started.c_str()},
      {"stop", stop.c_str(), "Stopped."},
  };
}

}  // namespace

int Execute(const std::vector<std::string>& args, const Actions& actions, std::ostream& out,
            std::ostream& err) {
  CLI::App app(
      "Connects this computer's printers to Larkspire so your software can print to "
      "them through the API.",
      "larkspire-agent");
  std::string data_dir = config::DataDir();
  app.add_option("--data-dir", data_dir, "directory for config, ledger and logs")
      ->default_str(config::DataDir());
  // Zero commands is allowed so that the bare program name reaches the help output below instead
  // of failing to parse.
  app.require_subcommand(0, 1);
  app.fallthrough();  // --data-dir works before or after the command word

  Error result;
  auto add = [&](const char* name, const char* short_text, std::function<Error()> fn) {
    CLI::App* cmd = app.add_subcommand(name, short_text);
    // The callback runs inside app.parse, so result is only filled once parse returns; it is
    // captured by reference and outlives the parser.
    cmd->callback([&result, fn = std::move(fn)] { result = fn(); });
    return cmd;
  };

  add("version", "Print version information", [&] {
    out << buildinfo::String() << "\n";
    return Error();
  });
  // Shared by all four service callbacks, but only install registers --proxy-url, so the others
  // always pass it empty.
  std::string proxy_url;
  for (const ServiceAction& a : ServiceActions()) {
    // Copied because the callback runs later, during parse, when the loop variable `a` no longer
    // exists.
    std::string word = a.word, success = a.success;
    CLI::App* cmd = add(a.word, a.short_text, [&, word, success]() -> Error {
      if (Error e = actions.service(word, data_dir, proxy_url, out)) return e;
      out << success << "\n";
      return {};
    });
    if (word == "install") {
      cmd->add_option(
          "--proxy-url", proxy_url,
          "proxy for outbound connections (http, https or socks5), saved to config.json");
    }
  }
  add("status", "Show whether the service is running",
      [&] { return actions.status(data_dir, out); });
  bool json = false;
  // Diagnose reports through a status instead of an Error, so a failed check exits 1 without the
  // error line on err.
  int diagnosed = 0;
  CLI::App* diagnose = add("diagnose", "Check what the agent needs, one line per check", [&] {
    diagnosed = actions.diagnose(data_dir, json, out);
    return Error();
  });
  diagnose->add_flag("--json", json, "print the checks as one JSON document");
  add("run", "Run the agent in the foreground (the service runs this)",
      [&] { return actions.run(data_dir); });
  static const std::string open_text = Str("Open the local UI in the browser ", kNeeds);
  add("open", open_text.c_str(), [&] { return actions.open(data_dir); });

  // Drops args[0], the program name; an empty args parses nothing and ends up in the help output.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes them last-first
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "larkspire-agent: " << e.what() << "\n";
    return 1;
  }
  // Only reached after a successful parse; no subcommand ran, so result is still empty.
  if (app.get_subcommands().empty()) {
    out << app.help();
    return 0;
  }
  if (result) {
    err << "larkspire-agent: " << result.message() << "\n";
    return 1;
  }
  // 0 for every command except diagnose, whose status is 1 when a check failed.
  return diagnosed;
}

}  // namespace larkspire::cli
