#include "check_trace.hpp"

#include <iostream>

#include "command/diagnosis.hpp"
#include "command/node_check.hpp"
#include "command/json_report.hpp"

namespace vellorin::testing {

namespace {

bool serverLeftAValueOut(const command::CheckRecord& record) {
  const NodeStateReading& state = record.state;
  const int named = state.clusterStatus().has_value() + state.localState().has_value() + state.ready().has_value();
  return record.everyStepWentThrough() && named > 0 && named < 3;
}

}  // namespace

::testing::AssertionResult checkAnswers(const ConnectionSettings& settings, CheckResult expected, Purpose purpose) {
  constexpr int attempts = 3;
  for (int attempt = 1;; ++attempt) {
    const command::CheckRecord record = command::checkNode(settings, purpose);
    if (resultOf(record.verdict) == expected) return ::testing::AssertionSuccess();
    const std::string report = command::jsonReport(record, command::diagnose(record, settings), settings);
    if (!serverLeftAValueOut(record) || attempt == attempts)
      return ::testing::AssertionFailure() << "expected " << expected.status << ", the check saw " << report;
    std::cerr << "the server left a value out, checking again: " << report << '\n';
  }
}

}  // namespace vellorin::testing
