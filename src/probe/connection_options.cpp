#include "probe/connection_options.hpp"

namespace vellorin {

namespace {

// Methods that never put the password on the wire in clear.
constexpr const char* allowedAuthMethods = "mysql_native_password,caching_sha2_password,client_ed25519";

unsigned int wholeSeconds(std::chrono::seconds limit) { return static_cast<unsigned int>(limit.count()); }

}  // namespace

bool applyConnectionOptions(MYSQL* mysql, const ConnectionSettings& settings) {
  const unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  const unsigned int connectTimeout = wholeSeconds(settings.connectTimeout);
  const unsigned int readTimeout = wholeSeconds(settings.readTimeout);
  const unsigned int writeTimeout = wholeSeconds(settings.writeTimeout);
  const my_bool off = 0;
  const unsigned int localInfileOff = 0;
  return mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr) == 0 &&
         mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol) == 0 &&
         mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout) == 0 &&
         mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &readTimeout) == 0 &&
         mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout) == 0 &&
         mysql_options(mysql, MYSQL_OPT_RECONNECT, &off) == 0 &&
         mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &off) == 0 &&
         // A server must never be able to make us read a local file.
         mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &localInfileOff) == 0 &&
         mysql_options(mysql, MARIADB_OPT_RESTRICTED_AUTH, allowedAuthMethods) == 0 &&
         mysql_optionsv(mysql, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "vellorin") == 0;
}

}  // namespace vellorin
