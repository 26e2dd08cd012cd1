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
inline std::vector<CheckResult> runChecks(const ConnectionSettings& settings, std::size_t count = 1,
                                          Purpose purpose = Purpose::ready) {
  boost::asio::io_context loop;
  std::vector<std::optional<CheckResult>> results(count);
  std::size_t finished = 0;
  for (auto& slot : results) {
    boost::asio::co_spawn(loop, checkGaleraOnce(settings, purpose),
                          [&slot, &finished](std::exception_ptr error, CheckResult result) {
                            if (error) std::rethrow_exception(error);
                            slot = result;
                            ++finished;
                          });
  }
  while (finished < count && loop.run_one() != 0) {
  }
  // Nothing a check started may outlive it: no timer, no watched socket.
  loop.poll();
  if (!loop.stopped()) throw std::logic_error("the checks left work behind on the loop");
  std::vector<CheckResult> done;
  for (auto& slot : results) {
    if (!slot) throw std::logic_error("a check never finished");
    done.push_back(*slot);
  }
  return done;
}

inline CheckResult runCheck(const ConnectionSettings& settings, Purpose purpose = Purpose::ready) {
  return runChecks(settings, 1, purpose).front();
}

}  // namespace vellorin::testing

namespace vellorin {
inline void PrintTo(const CheckResult& result, std::ostream* out) { *out << result.status << " " << result.body; }
}  // namespace vellorin
