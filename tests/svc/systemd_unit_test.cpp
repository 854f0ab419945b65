/*
 * Tests how unit text is built from a ServiceConfig, an executable path and a data folder: the
 * exact default unit, how SystemdExecWord quotes each ExecStart word, how the data folder is
 * written on the command line and in ReadWritePaths, which executable folders SystemdUpdateFolder
 * makes writable, and whether systemd-analyze verify accepts a generated unit written to disk.
 */
#include "svc/systemd_unit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/file.h"
#include "base/process.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"

namespace larkspire::svc {
namespace {

TEST(SystemdUnit, DefaultInstallation) {
  const std::string want = R"(# larkspire-agent: Connects this computer's printers to Larkspire.
# Written by "larkspire-agent install"; "larkspire-agent uninstall" removes it.
[Unit]
Description=Larkspire Agent
After=network-online.target cups.service
Wants=network-online.target cups.service
StartLimitIntervalSec=0

[Service]
Type=notify
ExecStart=/usr/local/bin/larkspire-agent run
Environment=GLIBC_TUNABLES=glibc.malloc.tcache_count=0
Restart=on-failure
RestartSec=5
WatchdogSec=60
TimeoutStopSec=20
UMask=0077
NoNewPrivileges=yes
ProtectSystem=strict
ReadWritePaths=/var/lib/larkspire
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
CapabilityBoundingSet=
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
RestrictSUIDSGID=yes
RestrictRealtime=yes
RestrictNamespaces=yes
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK
LockPersonality=yes
SystemCallArchitectures=native

[Install]
WantedBy=multi-user.target
)";
  // /usr/local/bin gives no update folder, so ReadWritePaths holds only the data folder.
  EXPECT_EQ(SystemdUnit(ConfigFor("linux"), "/usr/local/bin/larkspire-agent", "/var/lib/larkspire"),
            want);
}

// Plain words pass unchanged; % and $ are doubled; words with spaces, quotes, backslashes, control
// characters, non-ASCII text or no characters at all are double-quoted with backslash escapes
// inside; a lone ";" is escaped with a backslash instead.
TEST(SystemdUnit, CommandLineWordsSurviveSystemdParsing) {
  const struct {
    std::string word, want;
  } cases[] = {
      {"run", "run"},
      {"/opt/larkspire/larkspire-agent", "/opt/larkspire/larkspire-agent"},
      {"/srv/print agent", "\"/srv/print agent\""},
      {"/srv/100%", "/srv/100%%"},    // %h would be the home folder
      {"/srv/$HOME", "/srv/$$HOME"},  // $HOME would be replaced
      {"/srv/a\"b", "\"/srv/a\\\"b\""},
      {"/srv/a\\b", "\"/srv/a\\\\b\""},
      {"/srv/it's", "\"/srv/it's\""},
      {"/srv/a\tb\nc", "\"/srv/a\\tb\\nc\""},  // a raw newline would end the line
      {"/srv/drucker-ü", "\"/srv/drucker-ü\""},
      {"", "\"\""},
      {";", "\\;"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(SystemdExecWord(word), want) << word;
}

TEST(SystemdUnit, DataDirectoryIsQuotedButKeepsItsDollar) {
  ServiceConfig c = ConfigFor("linux");
  c.Arguments = {"run", "--data-dir", "/srv/$lark 1"};
  // The same folder is passed as a command-line argument and as the data folder, so the one unit
  // shows both treatments.
  const std::string unit = SystemdUnit(c, "/opt/larkspire/larkspire-agent", "/srv/$lark 1");
  // On the command line $ becomes $$ and the space forces quotes: "/srv/$$lark 1".
  EXPECT_NE(
      unit.find("\nExecStart=/opt/larkspire/larkspire-agent run --data-dir \"/srv/$$lark 1\"\n"),
      std::string::npos)
      << unit;
  // Only the command line expands environment variables.
  EXPECT_NE(unit.find("\nReadWritePaths=\"/srv/$lark 1\" /opt/larkspire\n"), std::string::npos)
      << unit;
}

// In these cases a folder is returned only when the executable's parent folder is named exactly
// larkspire.
TEST(SystemdUnit, OnlyTheAgentsOwnFolderBecomesWritableForUpdates) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/larkspire/larkspire-agent", "/opt/larkspire"},
      {"/srv/apps/larkspire/larkspire-agent", "/srv/apps/larkspire"},
      {"/usr/local/bin/larkspire-agent", ""},
      {"/opt/larkspire-agent", ""},
      {"/larkspire-agent", ""},
      {"/opt/larkspire.d/larkspire-agent", ""},
  };
  for (const auto& [exe, want] : cases) EXPECT_EQ(SystemdUpdateFolder(exe), want) << exe;
}

// systemd's own parser reads the unit without a warning; its check that the command
// exists proves the executable's path came through the quoting whole.
TEST(SystemdUnit, PassesSystemdAnalyzeVerify) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  // The check needs systemd-analyze at this path; without it the test is skipped or failed through
  // LARKSPIRE_SKIP_OR_FAIL.
  if (!fs::exists(analyze)) LARKSPIRE_SKIP_OR_FAIL("systemd-analyze (systemd) not installed");
  TempDir dir;
  // The folder name holds a space, a % and a non-ASCII letter, all of which must be quoted or
  // escaped in ExecStart.
  const fs::path exe = dir.path() / "my 100% agent é" / "larkspire-agent";
  fs::create_directories(exe.parent_path());
  { std::ofstream(exe) << "#!/bin/sh\n"; }
  // The file has to be executable for verify's check that the command exists.
  fs::permissions(exe, fs::perms(0755));
  const fs::path data = dir.path() / "data dir";
  ServiceConfig c = ConfigFor("linux");
  c.Arguments = {"run", "--data-dir", PathString(data)};
  const fs::path unit = dir.path() / "larkspire-agent.service";
  // WriteFileAtomic returns an Error that tests false on success.
  ASSERT_FALSE(WriteFileAtomic(unit, SystemdUnit(c, PathString(exe), PathString(data))));

  ProcessOptions opt;
  opt.argv = {analyze, "verify", PathString(unit)};
  // A 60 second limit keeps a stuck verify from hanging the test.
  opt.timeout = std::chrono::seconds(60);
  auto res = RunProcess(Context::Background(), opt);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->exit_code, 0) << res->output;
  // An empty output means verify printed no warnings.
  EXPECT_EQ(res->output, "");
}

}  // namespace
}  // namespace larkspire::svc
