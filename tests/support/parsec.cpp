#include "parsec.hpp"

#include <mysql.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "probe/auth_methods.hpp"
#include "probe/galera_check.hpp"

namespace vellorin::testing {

std::optional<std::string> parsecMissingFromClientLibrary() {
  initialiseDatabaseLibrary();  // loads the allowed methods that are plugins, as the service does
  const std::unique_ptr<MYSQL, void (*)(MYSQL*)> mysql(mysql_init(nullptr), mysql_close);
  if (!mysql) return "mysql_init failed";
  // With the empty plugin directory every login gets, the library finds only
  // what was loaded up front (2: an authentication plugin).
  if (!restrictAuthMethods(mysql.get())) return "the database client library refuses the login's restrictions";
  if (mysql_client_find_plugin(mysql.get(), "parsec", 2) == nullptr) {
    return std::string("the database client library has no parsec plugin (parsec.so in ") + MARIADB_PLUGINDIR +
           "; Debian 13's Connector/C 3.4 has it, Debian 12's 3.3 does not)";
  }
  return std::nullopt;
}

bool parsecRequired() {
  const char* value = std::getenv("VELLORIN_REQUIRE_PARSEC");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace vellorin::testing
