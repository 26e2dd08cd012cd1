#include "probe/settings.hpp"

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

}  // namespace

std::variant<EnvironmentSettings, std::string> settingsFromEnvironment() {
  EnvironmentSettings taken;
  ConnectionSettings& settings = taken.settings;
  taken.socketGiven = overrideFromEnvironment(settings.socketPath, "MYSQL_SOCKET");
  taken.userGiven = overrideFromEnvironment(settings.user, "MYSQL_USER");
  overrideFromEnvironment(settings.password, "MYSQL_PASSWORD");
  overrideFromEnvironment(settings.drainFile, "VELLORIN_DRAIN_FILE");
  // Relative to what? The service and vellorin-check run in different
  // directories and would disagree.
  if (!settings.drainFile.empty() && settings.drainFile.front() != '/')
    return "VELLORIN_DRAIN_FILE must be an absolute path, not '" + settings.drainFile + "'";
  if (const char* donor = environmentValue("VELLORIN_AVAILABLE_WHEN_DONOR")) {
    const std::string_view value(donor);
    if (value != "0" && value != "1")
      return "VELLORIN_AVAILABLE_WHEN_DONOR must be 0 or 1, not '" + std::string(value) + "'";
    settings.availableWhenDonor = value == "1";
  }
  return taken;
}

}  // namespace vellorin
