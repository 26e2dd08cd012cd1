#include "check_trace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <iostream>

namespace vellorin::testing {

namespace {

class TracingObserver {
 public:
  explicit TracingObserver(CheckTrace& trace) : trace_(trace) {}
  void stepStarted(CheckStep step) { trace_.steps.emplace_back().step = step; }
  void stepEnded(CheckStep, MYSQL* mysql, bool succeeded) {
    StepTrace& step = trace_.steps.back();
    step.succeeded = succeeded;
    if (!succeeded && mysql != nullptr) {
      step.errorCode = mysql_errno(mysql);
      step.errorText = mysql_error(mysql);
    }
  }
  void statusRead(const NodeStateReading& state, const RowsShape& shape) {
    trace_.state = state;
    trace_.shape = shape;
  }
  void donorJudged(const DonorReading&, bool) {}
  void drainLooked(const DrainFileLook&) {}

 private:
  CheckTrace& trace_;
};
static_assert(CheckObserver<TracingObserver>);

const char* shown(const std::optional<std::string>& value) { return value ? value->c_str() : "(absent)"; }

}  // namespace

bool CheckTrace::serverLeftAValueOut() const {
  const bool stepsWent = exception.empty() && !steps.empty() &&
                         std::all_of(steps.begin(), steps.end(), [](const StepTrace& step) { return step.succeeded; });
  if (!stepsWent || !state || !shape || !shape->readable()) return false;
  const int named = state->clusterStatus().has_value() + state->localState().has_value() + state->ready().has_value();
  return named > 0 && named < 3;
}

std::ostream& operator<<(std::ostream& out, const CheckTrace& trace) {
  out << "answer " << trace.result.status << "; steps:";
  for (const StepTrace& step : trace.steps) {
    out << " " << static_cast<int>(step.step) << (step.succeeded ? " ok" : " FAILED");
    if (step.errorCode != 0) out << " (" << step.errorCode << " " << step.errorText << ")";
    out << ";";
  }
  if (trace.shape) out << " columns " << trace.shape->columns << (trace.shape->nullInRow ? ", a NULL" : "") << ";";
  if (trace.state) {
    out << " values " << shown(trace.state->clusterStatus()) << ", " << shown(trace.state->localState()) << ", "
        << shown(trace.state->ready());
  }
  if (!trace.exception.empty()) out << "; exception: " << trace.exception;
  return out;
}

CheckTrace traceCheck(const ConnectionSettings& settings) {
  CheckTrace trace;
  TracingObserver observer(trace);
  boost::asio::io_context loop;
  boost::asio::co_spawn(loop, runGaleraCheck(settings, observer), [&trace](std::exception_ptr error, NodeVerdict verdict) {
    if (!error) {
      trace.result = resultOf(verdict);
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& escaped) {
      trace.exception = escaped.what();
    }
  });
  loop.run();
  return trace;
}

::testing::AssertionResult checkAnswers(const ConnectionSettings& settings, CheckResult expected) {
  constexpr int attempts = 3;
  for (int attempt = 1;; ++attempt) {
    const CheckTrace trace = traceCheck(settings);
    if (trace.result == expected) return ::testing::AssertionSuccess();
    if (!trace.serverLeftAValueOut() || attempt == attempts)
      return ::testing::AssertionFailure() << "expected " << expected.status << ", got " << trace;
    std::cerr << "the server left a value out, checking again: " << trace << '\n';
  }
}

}  // namespace vellorin::testing
