#include "svc/systemd_unit.h"

#include "base/memory.h"
#include "base/text.h"

namespace larkspire::svc {

namespace {

// systemd replaces "%x" specifiers in most settings, and "$NAME" with an environment
// variable in command lines (`dollar`); a doubled character stands for itself.
std::string escapeExpansions(std::string_view text, bool dollar) {
  std::string out;
  for (char c : text) {
    if (c == '%' || (dollar && c == '$')) out += c;
    out += c;
  }
  return out;
}

// A word of a setting that systemd splits on white space and unquotes with C escapes
// (ExecStart=, ReadWritePaths=): in double quotes with C escapes unless it is plain.
std::string quoteWord(std::string_view word, bool dollar) {
  bool plain = !word.empty();
  for (unsigned char c : word) {
    if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c >= 0x7f) plain = false;
  }
  return escapeExpansions(plain ? std::string(word) : Quote(word), dollar);
}

}  // namespace

std::string SystemdUpdateFolder(std::string_view executable) {
  const size_t slash = executable.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  const std::string_view folder = executable.substr(0, slash);
  const std::string_view name = folder.substr(folder.rfind('/') + 1);
  return name == "larkspire" ? std::string(folder) : "";
}

std::string SystemdExecWord(std::string_view word) {
  // A lone ";" separates two commands on one line.
  if (word == ";") return "\\;";
  return quoteWord(word, true);
}

std::string SystemdUnit(const ServiceConfig& config, std::string_view executable,
                        std::string_view data_dir) {
  std::string exec = SystemdExecWord(executable);
  for (const auto& arg : config.Arguments) exec += " " + SystemdExecWord(arg);
  std::string after = "network-online.target";
  for (const auto& dep : config.Dependencies) after += " " + dep;

  std::string u;
  u += "# " + config.Name + ": " + config.Description + "\n";
  u += "# Written by \"" + config.Name + " install\"; \"" + config.Name +
       " uninstall\" removes it.\n";
  u += "[Unit]\n";
  u += "Description=" + escapeExpansions(config.DisplayName, false) + "\n";
  u += "After=" + after + "\n";
  u += "Wants=" + after + "\n";
  // A failing agent is restarted every 5 seconds for as long as it fails, as the Windows
  // recovery actions never give up either. A start limit would leave it stopped for good
  // once hit, and the systemd of Debian 12 (252) has no growing delay between restarts.
  u += "StartLimitIntervalSec=0\n";
  u += "\n[Service]\n";
  u += "Type=notify\n";
  u += "ExecStart=" + exec + "\n";
  // Read by the C library before main runs; setting it here spares the agent a second
  // start of itself to get it.
  u += std::string("Environment=GLIBC_TUNABLES=") + kHeapTunables + "\n";
  u += "Restart=on-failure\n";
  u += "RestartSec=5\n";
  // The agent pings at half this interval; a hung agent is ended and restarted.
  u += "WatchdogSec=60\n";
  // The agent gives its tasks 10 seconds to end before it gives up itself.
  u += "TimeoutStopSec=20\n";
  u += "UMask=0077\n";
  u += "NoNewPrivileges=yes\n";
  u += "ProtectSystem=strict\n";
  // Self-update replaces the executable and keeps its backup beside it, which it may do
  // only in a folder of the agent's own; a shared folder such as /usr/local/bin stays
  // read-only, and an update there fails before anything is changed.
  std::string writable = quoteWord(data_dir, false);
  if (const std::string own = SystemdUpdateFolder(executable); !own.empty()) {
    writable += " " + quoteWord(own, false);
  }
  u += "ReadWritePaths=" + writable + "\n";
  u += "ProtectHome=yes\n";
  u += "PrivateTmp=yes\n";
  u += "PrivateDevices=yes\n";
  // Root owns the data directory and reads the rest as anybody may; CUPS is reached over
  // its socket or loopback HTTP. No capability is needed beyond that.
  u += "CapabilityBoundingSet=\n";
  u += "ProtectKernelTunables=yes\n";
  u += "ProtectKernelModules=yes\n";
  u += "ProtectKernelLogs=yes\n";
  u += "ProtectControlGroups=yes\n";
  u += "RestrictSUIDSGID=yes\n";
  u += "RestrictRealtime=yes\n";
  u += "RestrictNamespaces=yes\n";
  // Netlink: the resolver asks the kernel which address families are configured.
  u += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  u += "LockPersonality=yes\n";
  u += "SystemCallArchitectures=native\n";
  u += "\n[Install]\n";
  u += "WantedBy=multi-user.target\n";
  return u;
}

}  // namespace larkspire::svc
