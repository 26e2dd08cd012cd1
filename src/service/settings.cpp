/*
 * Starts from default-constructed settings and lets three environment variables replace the socket
 * path, the user and the password independently, so setting one of them leaves the other two as
 * they were.
 */
#include "service/settings.hpp"

#include <cstdlib>
#include <string>

namespace vellorin {

namespace {

void overrideFromEnvironment(std::string& setting, const char* variable) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') setting = value;
}

}  // namespace

ConnectionSettings settingsFromEnvironment() {
  ConnectionSettings settings;
  overrideFromEnvironment(settings.socketPath, "MYSQL_SOCKET");
  overrideFromEnvironment(settings.user, "MYSQL_USER");
  overrideFromEnvironment(settings.password, "MYSQL_PASSWORD");
  return settings;
}

}  // namespace vellorin
