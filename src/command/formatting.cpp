#include "command/formatting.hpp"

#include <cstdio>

namespace vellorin::command {

std::string oneLineText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '|') {
      c = '/';
    } else if (byte < 0x20 || byte == 0x7f) {
      c = '?';
    }
  }
  return out;
}

std::string decimalDuration(Clock::duration duration, DurationUnit unit, int decimals) {
  const double value = unit == DurationUnit::seconds ? std::chrono::duration<double>(duration).count()
                                                     : std::chrono::duration<double, std::milli>(duration).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string localTimeText(std::time_t moment) {
  std::tm local{};
  char text[32] = "?";
  if (localtime_r(&moment, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace vellorin::command
