#include "probe/galera_check.hpp"

#include <mysql.h>

#include <exception>

#include "log/log.hpp"
#include "probe/auth_methods.hpp"
#include "probe/check_steps.hpp"

namespace vellorin {

namespace asio = boost::asio;

void initialiseDatabaseLibrary() {
  mysql_library_init(0, nullptr, nullptr);
  loadAllowedAuthMethods();
}

asio::awaitable<CheckResult> checkGaleraOnce(const ConnectionSettings& settings, Purpose purpose) {
  NodeVerdict verdict = NodeVerdict::outOfService;
  // The verdict leaves the try block as a value: g++ 12 miscompiles a
  // co_return inside a try block (the program dies on an illegal instruction).
  try {
    NoCheckObserver nobody;
    verdict = co_await runGaleraCheck(settings, purpose, nobody);
  } catch (...) {
    // Never expected (the steps report failures as values): say what it was.
    logEscapedException("check failed: ", std::current_exception());
    verdict = NodeVerdict::outOfService;
  }
  co_return resultOf(verdict);
}

}  // namespace vellorin
