/*
 * Builds the short phrases that describe a check's result; nothing is printed here. summaryText
 * joins the smaller pieces, shownValue and donorText, into one line, while the other functions
 * each phrase a single part of the record.
 */
#include "check/summary.hpp"

#include <cstdio>
#include <ctime>

namespace vellorin::check {

std::string shownValue(const std::optional<std::string>& value) { return value ? *value : "absent"; }

std::string drainedText(const DrainFileLook& drain) {
  std::tm local{};
  // The "?" stays when the time cannot be converted to local time.
  char since[32] = "?";
  if (localtime_r(&drain.since.tv_sec, &local) != nullptr) std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("drained (since ") + since + ")";
}

std::string donorText(const DonorRecord& donor) {
  const DonorVerdict verdict = donor.verdict();
  if (verdict == DonorVerdict::keptIn) return "donor kept in: " + shownValue(donor.reading.sstMethod()) + ", not desynced by hand";
  std::string text = "donor not kept in: " + std::string(describe(verdict));
  // These two verdicts also show the method's value, or "absent" when there is none.
  if (verdict == DonorVerdict::blockingMethod || verdict == DonorVerdict::unknownMethod)
    text += " (" + shownValue(donor.reading.sstMethod()) + ")";
  return text;
}

std::string answerText(NodeVerdict verdict) {
  const CheckResult result = resultOf(verdict);
  std::string body(result.body);
  // The body's final newline would split the line this text is put into.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return std::to_string(result.status) + " " + body;
}

std::string summaryText(const CheckRecord& record, const std::vector<Finding>& findings) {
  // With no findings the values are shown even for a node out of service, and front() below can
  // count on at least one element.
  if (record.inService() || findings.empty()) {
    std::string text = shownValue(record.state.clusterStatus()) + ", " + shownValue(record.state.localState()) + ", " +
                       shownValue(record.state.ready());
    if (record.donor) text += "; " + donorText(*record.donor);
    return text;
  }
  std::string text = findings.front().summary;
  for (std::size_t index = 1; index < findings.size(); ++index) text += ", " + findings[index].summary;
  return text;
}

std::string millisecondsText(Clock::duration duration) {
  // Cut to whole microseconds first, then rounded to one decimal: 840 us gives "0.8 ms".
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(micros) / 1000.0);
  return text;
}

}  // namespace vellorin::check
