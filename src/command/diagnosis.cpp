#include "command/diagnosis.hpp"

#include <mysqld_error.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "command/wording.hpp"
#include "probe/client_error_codes.hpp"

// Older server headers lack it.
#ifndef ER_ACCESS_DENIED_NO_PASSWORD_ERROR
#define ER_ACCESS_DENIED_NO_PASSWORD_ERROR 1698
#endif

namespace vellorin::command {

namespace {

// sun_path less its closing NUL: 107 on Linux.
constexpr std::size_t maxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

const std::string accountRemedy =
    "create the account as in docs/install.md: CREATE USER 'vellorin'@'localhost' IDENTIFIED VIA unix_socket; "
    "(with the service's system user) or IDENTIFIED BY '...' with MYSQL_PASSWORD; it needs no privileges";

const std::string socketRemedy =
    "MYSQL_SOCKET sets the path (the server's `socket` setting, e.g. /run/mysqld/mysqld.sock)";

bool isSilence(const StepRecord& step, const ConnectionSettings& settings) {
  const bool lost = step.errorCode == CR_SERVER_LOST || step.errorCode == CR_SERVER_GONE_ERROR ||
                    step.errorCode == CR_ERR_NET_READ;
  // A read that gave up at the limit, not a peer that hung up at once.
  return lost && step.took >= std::chrono::milliseconds(settings.readTimeout) * 9 / 10;
}

std::string silenceSummary(const ConnectionSettings& settings) {
  return "server silent past the " + std::to_string(settings.readTimeout.count()) + " s limit";
}

Finding failedLogin(const StepRecord& step, const ConnectionSettings& settings) {
  switch (step.errorCode) {
    case CR_CONNECTION_ERROR:
    case CR_SOCKET_CREATE_ERROR:
      if (auto finding = inspectSocketPath(settings.socketPath)) return *finding;
      return {"cannot connect to " + settings.socketPath,
              "connecting to " + settings.socketPath + " failed: " + step.errorText +
                  " (a socket left behind by a stopped server refuses connections)",
              "start the server, or point MYSQL_SOCKET at the socket it listens on"};
    case ER_ACCESS_DENIED_NO_PASSWORD_ERROR:
      // The server says this when a method that takes no password (the
      // socket's peer credentials, unix_socket) turned the login down: the
      // account exists, and this OS user is not the one it lets in.
      if (settings.password.empty()) {
        const std::string osUser = currentUser();
        return {"login refused for '" + settings.user + "' to " + osUser,
                "the server refused the login of '" + settings.user + "' as " + osUser + ": " +
                    step.errorText +
                    "; the account exists and logs in without a password (IDENTIFIED VIA unix_socket), which lets "
                    "in only the OS user of the account's name",
                "run as the OS user '" + settings.user + "' (runuser -u " + settings.user +
                    " -- vellorin-check), or, where that cannot be (another container), give the account a "
                    "password with ed25519 or parsec (docs/install.md) and set MYSQL_PASSWORD"};
      }
      [[fallthrough]];
    case ER_ACCESS_DENIED_ERROR:
      return {"login refused for '" + settings.user + "'",
              "the server refused the login of '" + settings.user + "' as " + currentUser() + ": " + step.errorText,
              accountRemedy + "; MYSQL_USER names the account"};
    case CR_AUTH_PLUGIN_CANNOT_LOAD:
    case CR_PLUGIN_NOT_ALLOWED:
      return {"authentication method refused",
              "the server asked for an authentication method that is refused by design (" + step.errorText +
                  "): methods such as mysql_clear_password or dialog send the password in clear at every login; "
                  "the client allows only unix_socket, parsec, client_ed25519 and mysql_native_password, which "
                  "never send it, and caching_sha2_password, which sends it in clear on a full authentication",
              "let the account log in with unix_socket, parsec, ed25519 or a native password (ALTER USER ... "
              "IDENTIFIED VIA ...)"};
    default:
      break;
  }
  if (isSilence(step, settings)) {
    return {silenceSummary(settings),
            "the server did not answer within " + std::to_string(settings.readTimeout.count()) +
                " s (" + step.errorText + "): it is stalled, overloaded or stopped",
            "look at the server itself: its error log, a lock or a full disk"};
  }
  return {"login failed", "connecting and logging in failed: " + step.errorText + " (error " +
                              std::to_string(step.errorCode) + ")", ""};
}

Finding failedStep(const StepRecord& step, const ConnectionSettings& settings) {
  if (step.step == CheckStep::firstConnect || step.step == CheckStep::secondConnect)
    return failedLogin(step, settings);
  if (isSilence(step, settings)) {
    return {silenceSummary(settings),
            std::string("the server did not answer the ") + stepName(step.step) + " within " +
                std::to_string(settings.readTimeout.count()) + " s: it is stalled, overloaded or stopped",
            "look at the server itself: its error log, a lock or a full disk"};
  }
  return {std::string(stepName(step.step)) + " failed",
          std::string("the ") + stepName(step.step) + " failed: " + step.errorText + " (error " +
              std::to_string(step.errorCode) + ")",
          ""};
}

std::vector<Finding> valueFindings(const NodeStateReading& state) {
  const NodeStateFaults faults = state.faults();
  if (faults.noWsrep) {
    return {{"not a Galera node",
             !state.clusterStatus()
                 ? "the server has no wsrep status variables: it is not a Galera node"
                 : "wsrep_cluster_status is Disconnected and wsrep_local_state_comment absent: the server runs "
                   "without Galera replication (wsrep_on=OFF or no wsrep_provider)",
             "point MYSQL_SOCKET at the Galera node's server, or enable wsrep on it"}};
  }
  std::vector<Finding> findings;
  if (faults.notPrimary) {
    const std::string status = shownValue(state.clusterStatus());
    findings.push_back({"cluster status " + status,
                        "wsrep_cluster_status is " + status +
                            ", not Primary: this node's part of the cluster has lost quorum, and takes no writes",
                        "restore quorum: bring the other nodes back, or bootstrap the most advanced one"});
  }
  if (faults.notSynced) {
    const std::string localState = shownValue(state.localState());
    std::string meaning = "the node is not Synced";
    if (localState == "Donor/Desynced") {
      meaning = "the node is a donor for a state transfer to another node, or desynced on purpose (a backup "
                "with wsrep_desync): it lags the cluster until that ends";
    } else if (localState == "Joining") {
      meaning = "the node is joining: it waits for or receives a state transfer";
    } else if (localState == "Joined") {
      meaning = "the node has its state and is catching up with the cluster's write sets; Synced comes next";
    } else if (localState == "Initialized") {
      meaning = "the node is not part of a Primary component yet";
    }
    findings.push_back({"local state " + localState, "wsrep_local_state_comment is " + localState + ": " + meaning,
                        "wait for Synced (vellorin-check --follow shows each change)"});
  }
  if (faults.notReady) {
    const std::string ready = shownValue(state.ready());
    findings.push_back(
        {"not ready (" + ready + ")", "wsrep_ready is " + ready + ", not ON: the node does not accept queries", ""});
  }
  return findings;
}

}  // namespace

namespace {

std::vector<Finding> queueFindings(const CheckRecord& record) {
  const auto verdict = record.queue;
  if (!verdict || *verdict == QueueStanding::within) return {};
  const std::string limit = std::to_string(*record.queueLimit);
  if (*verdict == QueueStanding::unreadable) {
    return {{"receive queue unreadable",
             "VELLORIN_MAX_RECV_QUEUE is set, but the status answer gave no count for wsrep_local_recv_queue (" +
                 shownValue(record.state.recvQueue()) + ")",
             ""}};
  }
  const std::string queued = *record.state.recvQueue();
  return {{"too far behind (receive queue " + queued + ", limit " + limit + ")",
           queued + " write sets wait to be applied on this node, more than VELLORIN_MAX_RECV_QUEUE (" + limit +
               "): it lags the cluster, and its reads are older than the others'",
           "wait for it to catch up; a node that stays behind needs a look at its disk, its load or its "
           "applier threads (wsrep_slave_threads)"}};
}

std::vector<Finding> switchesFindings(const CheckRecord& record) {
  const auto verdict = record.switchesStanding();
  if (!verdict || *verdict == SwitchesStanding::serves) return {};
  const ServerSwitchesReading& reading = record.switches->reading;
  switch (*verdict) {
    case SwitchesStanding::rejectsQueries:
      return {{"rejecting queries (wsrep_reject_queries " + shownValue(reading.rejectQueries()) + ")",
               "the server's operator set wsrep_reject_queries: every statement on a table fails (ERROR 1047), "
               "though the node stays Primary, Synced and ready",
               "SET GLOBAL wsrep_reject_queries=NONE once the maintenance is over"}};
    case SwitchesStanding::readOnly:
      return {{"read-only (read_only " + shownValue(reading.readOnly()) + ")",
               "the server is read-only: writes fail, so the node is out for writers (" +
                   std::string(pathOf(Purpose::write)) + ") and still serves readers",
               "SET GLOBAL read_only=OFF to take writes again"}};
    case SwitchesStanding::unreadable:
      return {{"server switches unreadable", std::string(describe(*verdict, reading)), ""}};
    case SwitchesStanding::serves:
      break;
  }
  return {};
}

std::vector<Finding> liveFindings(const CheckRecord& record, const ConnectionSettings& settings) {
  std::vector<Finding> findings;
  for (const StepRecord& step : record.steps)
    if (!step.succeeded) findings.push_back(failedStep(step, settings));
  if (!record.transfer) {
    findings.push_back({"no data directory to look at",
                        "VELLORIN_DATADIR is not set, so a joiner in a state transfer (which has no socket yet) "
                        "cannot be told from a server that is gone",
                        "set VELLORIN_DATADIR to the server's data directory (read access is enough)"});
    return findings;
  }
  if (!*record.transfer) {
    findings.push_back({"data directory unreadable",
                        settings.dataDir + " cannot be looked at: " + std::strerror(record.transfer->failure().code),
                        "let this user search the data directory, or mount it into this container (read-only)"});
    return findings;
  }
  switch ((*record.transfer)->state) {
    case TransferLook::State::none:
      findings.push_back({"no state transfer in progress",
                          "nothing in " + settings.dataDir + " shows a state transfer in progress", ""});
      break;
    case TransferLook::State::leftBehind:
      findings.push_back({"a dead state transfer's marker",
                          settings.dataDir + " holds a state transfer's marker, but nothing works on the transfer (" +
                              transferText(*record.transfer) + "): a transfer that died",
                          "look at the server's error log; the server's next start clears the marker"});
      break;
    case TransferLook::State::inProgress:
      break;
  }
  return findings;
}

}  // namespace

std::vector<Finding> diagnose(const CheckRecord& record, const ConnectionSettings& settings) {
  if (record.inService()) return {};
  if (record.verdict == NodeVerdict::drained && record.drain && drainFileSeen(*record.drain)) {
    return {{drainedText(**record.drain),
             "the drain file " + settings.drainFile +
                 " exists: the node is healthy, and is answered 404 so that load balancers send it no new sessions",
             "remove " + settings.drainFile + " to put the node back in the pool"}};
  }
  if (record.settingsRefusal) return {{"connection options refused", *record.settingsRefusal, ""}};
  if (!record.exception.empty()) return {{"check failed", "the check failed: " + record.exception, ""}};
  if (record.purpose == Purpose::live) return liveFindings(record, settings);
  for (const StepRecord& step : record.steps) {
    if (!step.succeeded) {
      if (step.step == CheckStep::firstConnect && step.errorCode == 0)
        return {{"no connection prepared",
                 "the database library could not prepare a connection (out of memory, or it refused an option "
                 "after start-up)",
                 ""}};
      return {failedStep(step, settings)};
    }
  }
  if (record.statusShape && record.statusShape->columns != 2) {
    return {{"unexpected status answer",
             "the status query's answer has " + std::to_string(record.statusShape->columns) + " columns, not 2", ""}};
  }
  if (record.statusShape && record.statusShape->nullInRow)
    return {{"unexpected status answer", "a status row holds NULL", ""}};
  auto findings = valueFindings(record.state);
  for (auto& finding : queueFindings(record)) findings.push_back(std::move(finding));
  if (record.donor) {
    findings.push_back({donorText(*record.donor),
                        "VELLORIN_AVAILABLE_WHEN_DONOR keeps in only a donor whose transfer leaves it writable: " +
                            std::string(describe(record.donor->standing())),
                        ""});
  }
  for (auto& finding : switchesFindings(record)) findings.push_back(std::move(finding));
  if (findings.empty()) findings.push_back({"not healthy", "the check failed without a step failing", ""});
  return findings;
}

NodeStanding standingOf(const CheckRecord& record) {
  // The service would not even start on such a library: nothing was judged.
  if (record.settingsRefusal) return NodeStanding::notJudged;
  if (record.inService()) return NodeStanding::inPool;
  if (record.verdict == NodeVerdict::drained) return NodeStanding::outOnPurpose;
  // A node out on purpose or on its way back is no page: nightly backups,
  // maintenance and a node catching up are not faults. That holds only for
  // a verdict that rests on values read whole.
  if (record.everyStepWentThrough()) {
    const auto queue = record.queue;
    const auto switches = record.switchesStanding();
    const bool behind = queue == QueueStanding::above;
    const bool refusingOnPurpose = switches == SwitchesStanding::rejectsQueries || switches == SwitchesStanding::readOnly;
    const bool unreadable = queue == QueueStanding::unreadable || switches == SwitchesStanding::unreadable;
    if (!unreadable && (record.state.passingThrough() || behind || refusingOnPurpose)) return NodeStanding::outOnPurpose;
  }
  return NodeStanding::fault;
}

std::string summaryText(const CheckRecord& record, const std::vector<Finding>& findings) {
  if (record.inService() || findings.empty()) {
    if (record.purpose == Purpose::live) return aliveText(record);
    std::string text = valuesText(record.state);
    if (record.donor) text += "; " + donorText(*record.donor);
    // Not a drain, and so no warning; but whoever reads this line must not
    // take the drain for working.
    if (record.drain && !*record.drain) text += "; " + record.drain->failure().text;
    return text;
  }
  std::string text = findings.front().summary;
  for (std::size_t index = 1; index < findings.size(); ++index) text += ", " + findings[index].summary;
  return text;
}

std::string currentUser() {
  const uid_t uid = geteuid();
  const passwd* entry = getpwuid(uid);
  return (entry != nullptr ? std::string(entry->pw_name) : std::string("?")) + " (uid " + std::to_string(uid) + ")";
}

std::optional<Finding> inspectSocketPath(const std::string& path) {
  // The database library cuts a longer path short, and connects to the
  // cut-off one, whatever the path itself leads to.
  if (path.size() > maxSocketPathBytes) {
    return Finding{"socket path too long",
                   "MYSQL_SOCKET is " + std::to_string(path.size()) + " bytes long; a Unix socket's path holds at most " +
                       std::to_string(maxSocketPathBytes) + ", so the connection went to a path cut short",
                   "give MYSQL_SOCKET a shorter path to the same socket, e.g. a symbolic link to it in a short "
                   "directory"};
  }
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (error == EACCES) {
      return Finding{"permission denied on the socket's directory",
                     "a directory on the way to " + path + " does not let " + currentUser() + " search it",
                     "let this user through the directory (e.g. add it to the directory's group; "
                     "on Debian /run/mysqld belongs to mysql)"};
    }
    return Finding{"no socket at " + path,
                   "no socket at " + path + " (" + std::strerror(error) +
                       "): the server is not running, or it listens on another path",
                   socketRemedy};
  }
  if (!S_ISSOCK(status.st_mode)) {
    return Finding{path + " is not a socket", path + " exists but is not a Unix socket", socketRemedy};
  }
  if (access(path.c_str(), W_OK) != 0 && errno == EACCES) {
    return Finding{"permission denied on the socket",
                   "the socket " + path + " does not let " + currentUser() + " write to it (connecting needs that)",
                   "give this user write permission on the socket (the server's socket is usually 0777)"};
  }
  return std::nullopt;
}

}  // namespace vellorin::command
