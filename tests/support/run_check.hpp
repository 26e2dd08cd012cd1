#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "probe/galera_check.hpp"

namespace vellorin::testing {

// Runs `count` checks at once on one event loop, as the service does, and
// returns their results in start order.
inline std::vector<CheckResult> runChecks(const ConnectionSettings& settings, std::size_t count = 1) {
  boost::asio::io_context loop;
  std::vector<std::optional<CheckResult>> results(count);
  for (auto& slot : results) {
    boost::asio::co_spawn(loop, checkGaleraOnce(settings), [&slot](std::exception_ptr error, CheckResult result) {
      if (error) std::rethrow_exception(error);
      slot = result;
    });
  }
  loop.run();
  std::vector<CheckResult> done;
  for (auto& slot : results) {
    if (!slot) throw std::logic_error("a check never finished");
    done.push_back(*slot);
  }
  return done;
}

inline CheckResult runCheck(const ConnectionSettings& settings) { return runChecks(settings).front(); }

}  // namespace vellorin::testing

namespace vellorin {
inline void PrintTo(const CheckResult& result, std::ostream* out) { *out << result.status << " " << result.body; }
}  // namespace vellorin
