#include "probe/connection_options.hpp"

#include "probe/auth_methods.hpp"

namespace vellorin {

namespace {

unsigned int wholeSeconds(std::chrono::seconds limit) { return static_cast<unsigned int>(limit.count()); }

// Sets the options in order and names the first one the library refuses.
const char* firstRefusedOption(MYSQL* mysql, const ConnectionSettings& settings) {
  const unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  const unsigned int connectTimeout = wholeSeconds(settings.connectTimeout);
  const unsigned int readTimeout = wholeSeconds(settings.readTimeout);
  const unsigned int writeTimeout = wholeSeconds(settings.writeTimeout);
  const my_bool off = 0;
  const unsigned int localInfileOff = 0;
  if (mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr) != 0) return "MYSQL_OPT_NONBLOCK";
  if (mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol) != 0) return "MYSQL_OPT_PROTOCOL";
  if (mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout) != 0) return "MYSQL_OPT_CONNECT_TIMEOUT";
  if (mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &readTimeout) != 0) return "MYSQL_OPT_READ_TIMEOUT";
  if (mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout) != 0) return "MYSQL_OPT_WRITE_TIMEOUT";
  if (mysql_options(mysql, MYSQL_OPT_RECONNECT, &off) != 0) return "MYSQL_OPT_RECONNECT";
  if (mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &off) != 0) return "MYSQL_OPT_SSL_ENFORCE";
  // A server must never be able to make us read a local file.
  if (mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &localInfileOff) != 0) return "MYSQL_OPT_LOCAL_INFILE";
  if (!restrictAuthMethods(mysql)) return "MYSQL_PLUGIN_DIR or MARIADB_OPT_RESTRICTED_AUTH";
  if (mysql_optionsv(mysql, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "vellorin") != 0)
    return "MYSQL_OPT_CONNECT_ATTR_ADD";
  return nullptr;
}

}  // namespace

bool applyConnectionOptions(MYSQL* mysql, const ConnectionSettings& settings) {
  return firstRefusedOption(mysql, settings) == nullptr;
}

std::optional<std::string> connectionOptionsRefusal() {
  MYSQL* const mysql = mysql_init(nullptr);
  if (mysql == nullptr) return "the database client library cannot make a connection handle (out of memory?)";
  const char* const refused = firstRefusedOption(mysql, ConnectionSettings{});
  mysql_close(mysql);
  if (refused != nullptr) {
    return std::string("the database client library refuses the connection option ") + refused +
           "; every check would fail";
  }
  return authMethodsRefusal();
}

}  // namespace vellorin
