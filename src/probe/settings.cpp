#include "probe/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace vellorin {

namespace {

const char* environmentValue(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// True when the variable gave the value.
bool overrideFromEnvironment(std::string& setting, const char* variable) {
  const char* value = environmentValue(variable);
  if (value != nullptr) setting = value;
  return value != nullptr;
}

// A path the service and vellorin-check must read alike: relative to what?
// They run in different directories and would disagree.
Outcome<> takeAbsolutePath(std::string& setting, const char* variable) {
  overrideFromEnvironment(setting, variable);
  if (setting.empty() || setting.front() == '/') return {};
  return Failure{std::string(variable) + " must be an absolute path, not '" + setting + "'"};
}

Outcome<> takeSwitch(bool& setting, const char* variable) {
  const char* text = environmentValue(variable);
  if (text == nullptr) return {};
  const std::string_view value(text);
  if (value != "0" && value != "1")
    return Failure{std::string(variable) + " must be 0 or 1, not '" + std::string(value) + "'"};
  setting = value == "1";
  return {};
}

// Decimal digits alone: a sign, a space or a unit would be a guess.
Outcome<> takeCount(std::optional<std::uint64_t>& setting, const char* variable) {
  const char* text = environmentValue(variable);
  if (text == nullptr) return {};
  const std::string_view value(text);
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  const bool digitsOnly = value.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digitsOnly || error != std::errc() || end != value.data() + value.size())
    return Failure{std::string(variable) + " must be a count of write sets in decimal digits, not '" +
                   std::string(value) + "'"};
  setting = count;
  return {};
}

}  // namespace

Outcome<EnvironmentSettings> settingsFromEnvironment() {
  EnvironmentSettings taken;
  ConnectionSettings& settings = taken.settings;
  taken.socketGiven = overrideFromEnvironment(settings.socketPath, "MYSQL_SOCKET");
  taken.userGiven = overrideFromEnvironment(settings.user, "MYSQL_USER");
  overrideFromEnvironment(settings.password, "MYSQL_PASSWORD");
  for (const Outcome<>& taking :
       {takeAbsolutePath(settings.drainFile, "VELLORIN_DRAIN_FILE"),
        takeSwitch(settings.availableWhenDonor, "VELLORIN_AVAILABLE_WHEN_DONOR"),
        takeSwitch(settings.outWhenRejecting, "VELLORIN_OUT_WHEN_REJECTING"),
        takeSwitch(settings.answerPerPath, "VELLORIN_PATHS"), takeAbsolutePath(settings.dataDir, "VELLORIN_DATADIR"),
        takeCount(settings.maxRecvQueue, "VELLORIN_MAX_RECV_QUEUE")}) {
    if (!taking) return taking.failure();
  }
  return taken;
}

}  // namespace vellorin
