#include "icinga_daemon.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Boost.JSON compiled into this one file: the oldest Boost supported has no
// JSON library, so this module is built only into the test that needs it.
#include <boost/json/src.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shell.hpp"

namespace vellorin::testing {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string icinga2 = "/usr/sbin/icinga2";
const std::string daemonUser = "nagios";  // the Debian package's: the daemon drops to it
const std::string apiPort = "5665";
const std::string apiUser = "test", apiPassword = "test";  // reachable only in the test's network

// Started as root, the daemon and its CLI drop to the package's user: what
// they write must be that user's.
void handToDaemonUser(const std::filesystem::path& path) {
  const passwd* user = getpwnam(daemonUser.c_str());
  if (user == nullptr) throw std::runtime_error("no user " + daemonUser + ": is icinga2-bin installed?");
  std::filesystem::create_directories(path);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
    if (chown(entry.path().c_str(), user->pw_uid, user->pw_gid) != 0)
      throw std::runtime_error("cannot chown " + entry.path().string());
  if (chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("cannot chown " + path.string());
}

std::string baseConfiguration() {
  return "const NodeName = \"localhost\"\n"
         "const ZoneName = \"master\"\n"
         "object Endpoint NodeName { }\n"
         "object Zone ZoneName { endpoints = [ NodeName ] }\n"
         "object CheckerComponent \"checker\" { }\n"
         "object ApiListener \"api\" { bind_host = \"127.0.0.1\"; bind_port = " +
         apiPort +
         " }\n"
         "object ApiUser \"" +
         apiUser + "\" { password = \"" + apiPassword + "\"; permissions = [ \"objects/query/*\" ] }\n";
}

}  // namespace

IcingaDaemon::IcingaDaemon(const std::map<std::string, std::string>& files, const std::string& objects) {
  const std::filesystem::path root = dir_.path();
  if (chmod(root.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + root.string());
  std::filesystem::create_directories(root / "etc");
  for (const auto& [name, text] : files) std::ofstream(root / "etc" / name) << text;
  std::ofstream(root / "etc/icinga2.conf") << "include <itl>\n" << baseConfiguration() << objects;
  for (const char* path : {"var/lib/certs", "var/log", "var/cache", "var/spool", "run"})
    std::filesystem::create_directories(root / path);
  handToDaemonUser(root / "var");
  handToDaemonUser(root / "run");
  definitions_ = " -DDataDir=" + shellQuoted(dir_ / "var/lib") + " -DLogDir=" + shellQuoted(dir_ / "var/log") +
                 " -DCacheDir=" + shellQuoted(dir_ / "var/cache") + " -DSpoolDir=" + shellQuoted(dir_ / "var/spool") +
                 " -DInitRunDir=" + shellQuoted(dir_ / "run");

  // The API's certificates: a CA of its own, and the node's certificate,
  // where the ApiListener looks for them (DataDir/certs).
  const std::string certs = dir_ / "var/lib/certs";
  runCommand(icinga2 + " pki new-ca" + definitions_ + " >/dev/null 2>&1");
  runCommand(icinga2 + " pki new-cert" + definitions_ + " --cn localhost --key " +
             shellQuoted(certs + "/localhost.key") + " --csr " + shellQuoted(certs + "/localhost.csr") +
             " >/dev/null 2>&1");
  runCommand(icinga2 + " pki sign-csr" + definitions_ + " --csr " + shellQuoted(certs + "/localhost.csr") + " --cert " +
             shellQuoted(certs + "/localhost.crt") + " >/dev/null 2>&1");
  std::filesystem::copy_file(dir_ / "var/lib/ca/ca.crt", certs + "/ca.crt");

  // A group of its own, so that a hung daemon's worker and process spawner
  // are killed with it; it ends in about 2 seconds.
  daemon_ = ChildProcess({.command = {"/bin/sh", "-c",
                                      "exec " + icinga2 + " daemon -x warning -c " +
                                          shellQuoted(dir_ / "etc/icinga2.conf") + definitions_},
                          .outputPath = dir_ / "var/log/stdout.log",
                          .ownGroup = true,
                          .stopSignal = SIGTERM});

  // The API answers within a second on an idle machine; the bound only catches a daemon that never does.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    try {
      query("/v1/objects/endpoints/localhost?attrs=name");
      return;
    } catch (const std::exception&) {
    }
    const bool ended = !daemon_.running();
    if (ended || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error((ended ? "icinga2 ended" : "icinga2's API never answered") + std::string("; it said:\n") +
                               log());
    std::this_thread::sleep_for(100ms);
  }
}

std::string IcingaDaemon::query(const std::string& path) const {
  // The daemon's own CA vouches for its certificate, issued to localhost.
  return runCommand("curl -sS --fail --max-time 10 --cacert " + shellQuoted(dir_ / "var/lib/certs/ca.crt") +
                    " --resolve localhost:" + apiPort + ":127.0.0.1 -u " + apiUser + ":" + apiPassword + " " +
                    shellQuoted("https://localhost:" + apiPort + path) + " 2>/dev/null");
}

std::optional<IcingaCheckResult> IcingaDaemon::lastCheckResult(const std::string& service) const {
  std::string name = service;
  if (const auto bang = name.find('!'); bang != std::string::npos) name.replace(bang, 1, "%21");
  const json::value answer =
      json::parse(query("/v1/objects/services/" + name + "?attrs=state&attrs=last_check_result"));
  const json::value& attributes = answer.at("results").at(0).at("attrs");
  const json::value& result = attributes.at("last_check_result");
  if (result.is_null()) return std::nullopt;  // not checked yet (its state reads 3 until then)
  IcingaCheckResult recorded{static_cast<int>(attributes.at("state").to_number<double>()),
                             result.at("execution_start").to_number<double>(),
                             std::string(result.at("output").as_string()),
                             {}};
  for (const json::value& value : result.at("performance_data").as_array())
    recorded.performanceData.emplace_back(value.as_string());
  return recorded;
}

// Run in the foreground, it logs to its standard output: warnings and worse
// (-x), not a line for each API request.
std::string IcingaDaemon::log() const { return readFile(dir_ / "var/log/stdout.log"); }

}  // namespace vellorin::testing
