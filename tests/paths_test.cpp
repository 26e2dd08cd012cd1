// The answers per path and the server's own refusals, on the real binary
// and a real node: what a reader, a writer and a liveness probe each get
// while the node is synced, desynced, rejecting queries, read-only,
// drained, refusing the login, out of connections or gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "node_fixture.hpp"
#include "service_process.hpp"
#include "temporary_directory.hpp"

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;

// The status code of the service's answer to a GET for `path`; 0 for none.
unsigned answerFor(const std::string& path) {
  const auto answer =
      testing::parseAnswer(testing::exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n").received);
  return answer ? static_cast<unsigned>(std::stoi(answer->statusLine.substr(9, 3))) : 0;
}

// Sessions of an account without privileges, opened until the server has
// no connection left for such an account, and held until they end.
class EveryConnectionHeld {
 public:
  explicit EveryConnectionHeld(const std::string& socketPath) {
    for (;;) {
      MYSQL* const mysql = mysql_init(nullptr);
      held_.push_back(mysql);
      if (mysql_real_connect(mysql, "localhost", "holder", "", nullptr, 0, socketPath.c_str(), 0) != nullptr) continue;
      const unsigned int error = mysql_errno(mysql);
      const std::string failure = mysql_error(mysql);
      if (error == ER_CON_COUNT_ERROR) return;
      release();  // no destructor runs for a constructor that throws
      throw std::runtime_error("holding a connection: " + failure);
    }
  }
  ~EveryConnectionHeld() { release(); }
  EveryConnectionHeld(const EveryConnectionHeld&) = delete;
  EveryConnectionHeld& operator=(const EveryConnectionHeld&) = delete;

 private:
  void release() {
    for (MYSQL* mysql : held_) mysql_close(mysql);
    held_.clear();
  }
  std::vector<MYSQL*> held_;
};

class PathsTest : public testing::NodeTest {
 protected:
  static void SetUpTestSuite() {
    NodeTest::SetUpTestSuite();
    // The service logs in as an account without privileges, as the package's
    // does: an account with them would pass read_only and the connection limit.
    node->sql("CREATE USER 'checker'@'localhost' IDENTIFIED BY 'pw'");
    node->sql("CREATE USER 'holder'@'localhost'");
  }

  // The package's settings, with the node's data directory for /live.
  std::map<std::string, std::string> packageSettings() const {
    return {{"MYSQL_SOCKET", node->socketPath()},     {"MYSQL_USER", "checker"},
            {"MYSQL_PASSWORD", "pw"},                 {"VELLORIN_DRAIN_FILE", directory / "drain"},
            {"VELLORIN_OUT_WHEN_REJECTING", "1"},    {"VELLORIN_PATHS", "1"},
            {"VELLORIN_DATADIR", node->dataDir()}};
  }

  static std::map<std::string, unsigned> answersForEachPath() {
    return {{"/ready", answerFor("/ready")},
            {"/write", answerFor("/write")},
            {"/live", answerFor("/live")},
            {"/", answerFor("/")}};
  }

  const testing::TemporaryDirectory directory;
};

struct StateCase {
  const char* name;
  std::vector<std::string> enter;  // statements as root that bring the node there
  std::vector<std::string> leave;  // and back
  bool desynced;
  bool drained;
  unsigned ready, write, live;
};

void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

class PathsStateTest : public PathsTest, public ::testing::WithParamInterface<StateCase> {};

// Each asker's answer for each state; `/` is the reader's answer.
TEST_P(PathsStateTest, EachPathAnswersItsOwnQuestion) {
  const StateCase& c = GetParam();
  if (c.drained) directory.create("drain");
  for (const auto& statement : c.enter) node->sql(statement);
  if (c.desynced) setDesync(true);
  ServiceProcess service(packageSettings());
  const auto answers = answersForEachPath();
  if (c.desynced) setDesync(false);
  for (const auto& statement : c.leave) node->sql(statement);
  EXPECT_EQ(answers, (std::map<std::string, unsigned>{{"/ready", c.ready}, {"/write", c.write}, {"/live", c.live},
                                                        {"/", c.ready}}));
}

INSTANTIATE_TEST_SUITE_P(
    States, PathsStateTest,
    ::testing::Values(
        StateCase{"synced", {}, {}, false, false, 200, 200, 200},
        StateCase{"desynced", {}, {}, true, false, 503, 503, 200},
        StateCase{"rejecting_all", {"SET GLOBAL wsrep_reject_queries=ALL"}, {"SET GLOBAL wsrep_reject_queries=NONE"},
                  false, false, 503, 503, 200},
        StateCase{"rejecting_all_kill", {"SET GLOBAL wsrep_reject_queries=ALL_KILL"},
                  {"SET GLOBAL wsrep_reject_queries=NONE"}, false, false, 503, 503, 200},
        StateCase{"read_only", {"SET GLOBAL read_only=ON"}, {"SET GLOBAL read_only=OFF"}, false, false, 200, 503, 200},
        StateCase{"drained", {}, {}, false, true, 404, 404, 200},
        StateCase{"drained_and_read_only", {"SET GLOBAL read_only=ON"}, {"SET GLOBAL read_only=OFF"}, false, true, 404,
                  503, 200},
        StateCase{"drained_and_rejecting", {"SET GLOBAL wsrep_reject_queries=ALL"},
                  {"SET GLOBAL wsrep_reject_queries=NONE"}, false, true, 503, 503, 200}),
    testing::CaseName());

// The server's maintenance switch, with the setting and without: without
// it the answer is today's, rejecting or not.
TEST_F(PathsTest, RejectingQueriesIsOutOnlyWithTheSetting) {
  for (const char* value : {"NONE", "ALL", "ALL_KILL"}) {
    for (const bool setting : {false, true}) {
      SCOPED_TRACE(std::string(value) + (setting ? " with the setting" : " without it"));
      node->sql(std::string("SET GLOBAL wsrep_reject_queries=") + value);
      ServiceProcess service({{"MYSQL_SOCKET", node->socketPath()},
                              {"MYSQL_USER", "checker"},
                              {"MYSQL_PASSWORD", "pw"},
                              {"VELLORIN_OUT_WHEN_REJECTING", setting ? "1" : "0"}});
      const unsigned expected = setting && std::string(value) != "NONE" ? 503 : 200;
      const unsigned answer = answerFor("/");
      node->sql("SET GLOBAL wsrep_reject_queries=NONE");
      EXPECT_EQ(answer, expected);
    }
  }
}

// A server that answers is alive, whatever it answers: a refused login, no
// connection left. Only the readers' and writers' answers go.
TEST_F(PathsTest, ALiveServerThatRefusesTheCheckIsStillLive) {
  {
    SCOPED_TRACE("login refused");
    auto settings = packageSettings();
    settings["MYSQL_PASSWORD"] = "wrong";
    ServiceProcess service(settings);
    EXPECT_EQ(answersForEachPath(), (std::map<std::string, unsigned>{
                                        {"/ready", 503}, {"/write", 503}, {"/live", 200}, {"/", 503}}));
  }
  {
    SCOPED_TRACE("out of connections");
    // The server's least limit; root, with its privileges, still gets the one more it keeps for them.
    const std::string before = node->sql("SELECT @@global.max_connections");
    node->sql("SET GLOBAL max_connections=10");
    std::map<std::string, unsigned> answers;
    try {
      const EveryConnectionHeld held(node->socketPath());
      ServiceProcess service(packageSettings());
      answers = answersForEachPath();
    } catch (...) {
      node->sql("SET GLOBAL max_connections=" + before);
      throw;
    }
    node->sql("SET GLOBAL max_connections=" + before);
    EXPECT_EQ(answers, (std::map<std::string, unsigned>{{"/ready", 503}, {"/write", 503}, {"/live", 200}, {"/", 503}}));
  }
}

// Without VELLORIN_PATHS every path gets the one answer, as before.
TEST_F(PathsTest, WithoutTheSettingEveryPathIsTheSame) {
  node->sql("SET GLOBAL read_only=ON");
  setDesync(true);
  auto settings = packageSettings();
  settings.erase("VELLORIN_PATHS");
  std::map<std::string, unsigned> answers;
  {
    ServiceProcess service(settings);
    answers = answersForEachPath();
  }
  setDesync(false);
  {
    ServiceProcess service(settings);
    answers["/write, synced and read-only"] = answerFor("/write");
  }
  node->sql("SET GLOBAL read_only=OFF");
  EXPECT_EQ(answers, (std::map<std::string, unsigned>{{"/ready", 503},
                                                        {"/write", 503},
                                                        {"/live", 503},
                                                        {"/", 503},
                                                        {"/write, synced and read-only", 200}}));
}

// Stamps the data directory and everything directly in it as last written `ago`.
void dataDirectoryWrittenAgo(const std::string& dataDir, std::chrono::seconds ago) {
  const timespec when{static_cast<time_t>(std::time(nullptr) - ago.count()), 0};
  const timespec both[2] = {when, when};
  for (const auto& entry : std::filesystem::directory_iterator(dataDir))
    utimensat(AT_FDCWD, entry.path().c_str(), both, AT_SYMLINK_NOFOLLOW);
  utimensat(AT_FDCWD, dataDir.c_str(), both, 0);
}

// A server that is gone is dead to /live. A transfer's marker counts as a
// transfer at work only while something is written: a marker from a
// transfer that died, with nothing written for two minutes, must not keep
// a node alive for ever.
TEST_F(PathsTest, AGoneServerIsNotLiveNorIsADeadTransfersMarker) {
  shutDownServer();
  awaitServerExited();
  std::map<std::string, unsigned> answers;
  {
    ServiceProcess service(packageSettings());
    answers["gone"] = answerFor("/live");
    std::ofstream(node->dataDir() + "/sst_in_progress").put('\n');
    std::ofstream(node->dataDir() + "/wsrep_sst.pid") << "999999\n";
    answers["a marker just made"] = answerFor("/live");
    dataDirectoryWrittenAgo(node->dataDir(), 120s);
    answers["a marker, nothing written for two minutes"] = answerFor("/live");
    answers["/ready"] = answerFor("/ready");
  }
  std::filesystem::remove(node->dataDir() + "/sst_in_progress");
  std::filesystem::remove(node->dataDir() + "/wsrep_sst.pid");
  startServerAgain();
  EXPECT_EQ(answers, (std::map<std::string, unsigned>{{"gone", 503},
                                                        {"a marker just made", 200},
                                                        {"a marker, nothing written for two minutes", 503},
                                                        {"/ready", 503}}));
}

}  // namespace
}  // namespace vellorin
