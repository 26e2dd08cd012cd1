#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace vellorin {

std::string formatLogLine(std::string_view prefix, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(prefix.size() + stampLength + message.size() + 1);
  line.append(prefix).append(stamp, stampLength).append(message).push_back('\n');
  return line;
}

namespace {

// One write per line, so lines from concurrent checks never interleave.
void writeWhole(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report it
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

void logLine(std::string_view message) { writeWhole(formatLogLine({}, message)); }

void logEscapedException(std::string_view prefix, const std::exception_ptr& escaped) noexcept {
  if (!escaped) return;
  try {
    std::string message{prefix};
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& exception) {
      message.append(exception.what());
    } catch (...) {
      message.append("unknown exception");
    }
    logLine(message);
  } catch (...) {
    // Out of memory for the line itself: nothing left to report it with.
  }
}

void logDatabaseDiagnostic(std::string_view message) { writeWhole(formatLogLine("[mysql] ", message)); }

}  // namespace vellorin
