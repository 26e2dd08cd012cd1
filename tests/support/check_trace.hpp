// One check against a real server with what it did and read, so that a test
// can tell a lapse of the server's own from a fault of the code.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "probe/check_steps.hpp"

namespace vellorin::testing {

struct StepTrace {
  CheckStep step;
  bool succeeded = false;
  unsigned int errorCode = 0;  // Connector/C's or the server's
  std::string errorText;
};

struct CheckTrace {
  CheckResult result = CheckResult::failed();
  std::vector<StepTrace> steps;
  std::optional<NodeStateReading> state;  // when the status query gave rows
  std::optional<RowsShape> shape;
  std::string exception;  // what escaped the check, if anything

  // Every step went through and the rows were whole, but the server named
  // only some of the three values: a lapse the server shows now and then
  // under concurrent status reads, for which 503 is the right answer.
  bool serverLeftAValueOut() const;
};

std::ostream& operator<<(std::ostream& out, const CheckTrace& trace);

// Runs one check as the service does, recording it.
CheckTrace traceCheck(const ConnectionSettings& settings);

// Success when a check answers `expected`. A check that answers otherwise
// only because the server left a value out is run again (at most twice,
// each said on standard error); any other answer fails with its trace.
::testing::AssertionResult checkAnswers(const ConnectionSettings& settings, CheckResult expected);

}  // namespace vellorin::testing
