// The install rules: `cmake --install` into a scratch root puts every file in
// its place with its mode, systemd accepts the unit as installed, and man
// renders the manual page without a warning.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>

#include "exit/exit_status.hpp"
#include "shell.hpp"

namespace vellorin {
namespace {

using testing::shellQuoted;

// Standard output and standard error together.
testing::ShellOutcome run(const std::string& command) { return testing::runShell(command + " 2>&1"); }

// KEY=VALUE lines, as systemd reads them from the unit and the settings file.
std::map<std::string, std::string> assignments(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> result;
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    result[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return result;
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = "/tmp/vellorin-install-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    testing::runCommand("DESTDIR=" + shellQuoted(root) + " " + shellQuoted(CMAKE_COMMAND) + " --install " +
                        shellQuoted(BUILD_DIR) + " >/dev/null");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root); }

  static std::string inRoot(const std::string& path) { return root + path; }

  static inline std::string root;
};

TEST_F(InstallTest, EveryFileInItsPlaceWithItsMode) {
  const struct {
    const char* path;
    mode_t mode;
  } files[] = {
      {INSTALLED_BINARY, 0755},
      {INSTALLED_MAN_PAGE, 0644},
      {INSTALLED_CHECK_BINARY, 0755},
      {INSTALLED_CHECK_MAN_PAGE, 0644},
      {INSTALLED_UNIT, 0644},
      // It may hold a password; systemd reads it as root.
      {INSTALLED_SETTINGS, 0600},
      // The package's postinst makes the settings file from it with ucf,
      // which copies its mode.
      {INSTALLED_SETTINGS_DEFAULT, 0600},
      {INSTALLED_DOC_DIR "/copyright", 0644},
      {INSTALLED_DOC_DIR "/changelog.Debian.gz", 0644},
      {INSTALLED_LINTIAN_OVERRIDES, 0644},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    struct stat status {};
    ASSERT_EQ(stat(inRoot(file.path).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, file.mode);
  }
  // The drain file's directory: anyone may look, root alone drains.
  struct stat status {};
  ASSERT_EQ(stat(inRoot(INSTALLED_STATE_DIR).c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(InstallTest, SystemdAcceptsTheUnitWithoutAWord) {
  // The units ours depends on (sysinit.target and the like) come from the
  // host, so that verify sees a whole system under the scratch root.
  std::filesystem::create_directories(inRoot("/usr/lib/systemd/system"));
  std::filesystem::copy("/usr/lib/systemd/system", inRoot("/usr/lib/systemd/system"),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing |
                            std::filesystem::copy_options::copy_symlinks);
  // verify also looks up Documentation=man:vellorin(8), and runs ExecStart's
  // path inside the root: both must be there.
  const std::string manPath = std::filesystem::path(inRoot(INSTALLED_MAN_PAGE)).parent_path().parent_path();
  const testing::ShellOutcome verify = run("MANPATH=" + shellQuoted(manPath) + " systemd-analyze verify --root=" + shellQuoted(root) +
                             " " + shellQuoted(inRoot(INSTALLED_UNIT)));
  EXPECT_EQ(verify.status, 0) << verify.output;
  // It exits 0 even on unknown keys and bad values; it warns instead.
  EXPECT_EQ(verify.output, "");
}

TEST_F(InstallTest, UnitIsHardenedAndRunsAsItsOwnUser) {
  // systemd's own exposure score of the sandbox, from 0 (locked down) to 10
  // (a plain root service); it fails above 2.0, given here in tenths. The
  // rest of the score is the network and the socket the service needs.
  const testing::ShellOutcome security = run("systemd-analyze security --offline=yes --threshold=20 --root=" + shellQuoted(root) +
                               " " + shellQuoted(inRoot(INSTALLED_UNIT)));
  EXPECT_EQ(security.status, 0) << security.output;

  auto unit = assignments(inRoot(INSTALLED_UNIT));
  EXPECT_EQ(unit["User"], "vellorin");
  EXPECT_EQ(unit["ExecStart"], INSTALLED_BINARY);
  EXPECT_EQ(unit["EnvironmentFile"], INSTALLED_SETTINGS) << "the installed settings file, not optional";
  EXPECT_EQ(unit["Restart"], "on-failure");
  EXPECT_EQ(unit["RestartPreventExitStatus"], std::to_string(cannotRunAsSet)) << "the status of a refused setting";
}

TEST_F(InstallTest, SettingsFileNamesDebiansSocketAndTheUnprivilegedAccount) {
  const auto settings = assignments(inRoot(INSTALLED_SETTINGS));
  const std::map<std::string, std::string> expected{{"MYSQL_SOCKET", "/run/mysqld/mysqld.sock"},
                                                    {"MYSQL_USER", "vellorin"},
                                                    {"VELLORIN_DRAIN_FILE", "/var/lib/vellorin/drain"},
                                                    {"VELLORIN_OUT_WHEN_REJECTING", "1"},
                                                    {"VELLORIN_PATHS", "1"}};
  EXPECT_EQ(settings, expected);
  // The package makes the settings file from the default: the same file.
  const auto contents = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string installed = contents(inRoot(INSTALLED_SETTINGS));
  EXPECT_FALSE(installed.empty());
  EXPECT_EQ(contents(inRoot(INSTALLED_SETTINGS_DEFAULT)), installed);
}

// Renders an installed manual page: no warnings (they go to standard error,
// which the check keeps apart), every heading, and the whatis line as mandb
// indexes it for apropos. Returns the rendered text.
std::string expectManualPage(const std::string& installedPath, std::initializer_list<const char*> headings,
                             const std::string& whatisLine) {
  const std::string page = shellQuoted(installedPath);
  const testing::ShellOutcome warnings = run("MANWIDTH=80 man --warnings -E UTF-8 -l " + page + " 2>&1 >/dev/null");
  EXPECT_EQ(warnings.status, 0);
  EXPECT_EQ(warnings.output, "");
  const testing::ShellOutcome text = run("MANWIDTH=80 man -E UTF-8 -l " + page + " | col -b");
  for (const char* heading : headings)
    EXPECT_NE(text.output.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
  const testing::ShellOutcome whatis = run("lexgrog " + page);
  EXPECT_NE(whatis.output.find(whatisLine), std::string::npos) << whatis.output;
  return text.output;
}

TEST_F(InstallTest, ManualPageRendersWithoutWarningsAndIndexes) {
  const std::string text = expectManualPage(
      inRoot(INSTALLED_MAN_PAGE),
      {"NAME", "SYNOPSIS", "DESCRIPTION", "ANSWERS", "ENVIRONMENT", "FILES", "LEAST PRIVILEGE", "DIAGNOSTICS",
       "EXIT STATUS", "EXAMPLES", "SEE ALSO"},
      "\"vellorin - tell load balancers on port 9200 whether a Galera node may take traffic\"");
  for (const char* variable : {"MYSQL_SOCKET", "MYSQL_USER", "MYSQL_PASSWORD"})
    EXPECT_NE(text.find(std::string("\n       ") + variable + "\n"), std::string::npos) << variable;
}

TEST_F(InstallTest, CheckCommandsManualPageRendersWithoutWarningsAndIndexes) {
  expectManualPage(inRoot(INSTALLED_CHECK_MAN_PAGE),
                   {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"},
                   "\"vellorin-check - say why a Galera node is in or out of the load balancers' pool");
}

TEST_F(InstallTest, InstalledCheckCommandRuns) {
  const testing::ShellOutcome help = run(shellQuoted(inRoot(INSTALLED_CHECK_BINARY)) + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("usage: vellorin-check ", 0), 0u) << help.output;
}

}  // namespace
}  // namespace vellorin
