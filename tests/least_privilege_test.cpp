// The least-privilege login: the real binary, run as an unprivileged OS user,
// logs in to a real Galera node with an account of the same name that is
// identified by the socket's peer credentials and holds no privileges.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "case_name.hpp"
#include "galera_node.hpp"
#include "service_process.hpp"
#include "system_user.hpp"

namespace vellorin {
namespace {

uid_t effectiveUid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    uid_t real = 0, effective = 0;
    fields >> real >> effective;
    return effective;
  }
  throw std::runtime_error("no Uid line for pid " + std::to_string(pid));
}

// One name per test process: runs on a shared machine never delete each
// other's user.
const std::string userName = "vellorin-test-" + std::to_string(getpid());
const std::string account = "'" + userName + "'@'localhost'";

class LeastPrivilegeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    node = std::make_unique<testing::GaleraCluster>();
    node->letOtherUsersReachSockets();
    user = std::make_unique<testing::SystemUser>(userName);
  }
  static void TearDownTestSuite() {
    user.reset();
    node.reset();
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "creating an OS user and switching to it needs root";
  }
  void TearDown() override {
    if (node) node->sql("DROP USER IF EXISTS " + account);
  }

  static void createAccount() { node->sql("CREATE USER " + account + " IDENTIFIED VIA unix_socket"); }

  static std::string askService() {
    const auto answer = testing::parseAnswer(testing::exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").received);
    return answer ? answer->statusLine : "malformed answer";
  }

  static inline std::unique_ptr<testing::GaleraCluster> node;
  static inline std::unique_ptr<testing::SystemUser> user;
};

TEST_F(LeastPrivilegeTest, TheAccountHoldsNoPrivilegeAtAll) {
  createAccount();
  EXPECT_EQ(node->sql("SHOW GRANTS FOR " + account),
            "GRANT USAGE ON *.* TO `" + userName + "`@`localhost` IDENTIFIED VIA unix_socket\n");
}

struct LoginCase {
  const char* name;
  bool runAsTheUser;  // else as root, who names the account but is not its OS user
  bool accountExists;
  const char* statusLine;
};

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class LoginTest : public LeastPrivilegeTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTest, OnlyTheOsUserOfTheSameNameLogsIn) {
  if (GetParam().accountExists) createAccount();
  testing::ServiceLaunch launch;
  if (GetParam().runAsTheUser) launch.runAs = testing::Identity{user->uid(), user->gid()};
  testing::ServiceProcess service({{"MYSQL_SOCKET", node->socketPath()}, {"MYSQL_USER", userName}}, {}, true, launch);
  // The service really runs as that user.
  EXPECT_EQ(effectiveUid(service.pid()), GetParam().runAsTheUser ? user->uid() : 0u);
  EXPECT_EQ(askService(), GetParam().statusLine);
  // A refused login is an ordinary failure: nothing is logged for it.
  EXPECT_EQ(service.standardError().find("[mysql]"), std::string::npos) << service.standardError();
}

INSTANTIATE_TEST_SUITE_P(
    Logins, LoginTest,
    ::testing::Values(LoginCase{"os_user_with_its_account", true, true, "HTTP/1.1 200 OK"},
                      LoginCase{"same_os_user_without_the_account", true, false, "HTTP/1.1 503 Service Unavailable"},
                      LoginCase{"root_naming_that_account", false, true, "HTTP/1.1 503 Service Unavailable"}),
    testing::CaseName());

}  // namespace
}  // namespace vellorin
