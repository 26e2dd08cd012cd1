#include "check_trace.hpp"

#include <iostream>

#include "check/diagnosis.hpp"
#include "check/node_check.hpp"
#include "check/report.hpp"

namespace vellorin::testing {

namespace {

bool serverLeftAValueOut(const check::CheckRecord& record) {
  const NodeStateReading& state = record.state;
  const int named = state.clusterStatus().has_value() + state.localState().has_value() + state.ready().has_value();
  return record.everyStepWentThrough() && named > 0 && named < 3;
}

}  // namespace

::testing::AssertionResult checkAnswers(const ConnectionSettings& settings, CheckResult expected, Purpose purpose) {
  constexpr int attempts = 3;
  for (int attempt = 1;; ++attempt) {
    const check::CheckRecord record = check::checkNode(settings, purpose);
    if (resultOf(record.verdict) == expected) return ::testing::AssertionSuccess();
    const std::string report = check::jsonReport(record, check::diagnose(record, settings), settings);
    if (!serverLeftAValueOut(record) || attempt == attempts)
      return ::testing::AssertionFailure() << "expected " << expected.status << ", the check saw " << report;
    std::cerr << "the server left a value out, checking again: " << report << '\n';
  }
}

}  // namespace vellorin::testing
