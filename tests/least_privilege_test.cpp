// The least-privilege login: the real binary, run as an unprivileged OS user,
// logs in to a real Galera node with an account of the same name that is
// identified by the socket's peer credentials and holds no privileges.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

// A copy of the binary in a directory of its own that every user can
// reach: the build tree may lie where only root can enter (a checkout in
// /root, mode 0700), and the user the service runs as must still run it.
class ReachableBinary {
 public:
  ReachableBinary() {
    std::string pattern = "/tmp/vellorin-binary-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    path_ = directory_ + "/vellorin";
    try {
      std::filesystem::copy_file(VELLORIN_BINARY, path_);
      if (chmod(directory_.c_str(), 0711) != 0 || chmod(path_.c_str(), 0755) != 0)
        throw std::runtime_error("cannot open " + path_ + " to other users");
    } catch (...) {
      std::filesystem::remove_all(directory_);
      throw;
    }
  }
  ~ReachableBinary() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  ReachableBinary(const ReachableBinary&) = delete;
  ReachableBinary& operator=(const ReachableBinary&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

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
    binary = std::make_unique<ReachableBinary>();
  }
  static void TearDownTestSuite() {
    binary.reset();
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
  static inline std::unique_ptr<ReachableBinary> binary;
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
  launch.binary = binary->path();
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
