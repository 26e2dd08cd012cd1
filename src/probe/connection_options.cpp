#include "probe/connection_options.hpp"

#include <memory>

#include "probe/auth_methods.hpp"

namespace vellorin {

namespace {

unsigned int wholeSeconds(std::chrono::seconds limit) { return static_cast<unsigned int>(limit.count()); }

}  // namespace

// Sets the options in order and names the first one the library refuses.
Outcome<> applyConnectionOptions(MYSQL* mysql, const ConnectionSettings& settings) {
  const unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  const unsigned int connectTimeout = wholeSeconds(settings.connectTimeout);
  const unsigned int readTimeout = wholeSeconds(settings.readTimeout);
  const unsigned int writeTimeout = wholeSeconds(settings.writeTimeout);
  const my_bool off = 0;
  const unsigned int localInfileOff = 0;
  struct Option {
    mysql_option option;
    const void* value;
    const char* name;
  };
  const Option options[] = {
      {MYSQL_OPT_NONBLOCK, nullptr, "MYSQL_OPT_NONBLOCK"},
      {MYSQL_OPT_PROTOCOL, &protocol, "MYSQL_OPT_PROTOCOL"},
      {MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout, "MYSQL_OPT_CONNECT_TIMEOUT"},
      {MYSQL_OPT_READ_TIMEOUT, &readTimeout, "MYSQL_OPT_READ_TIMEOUT"},
      {MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout, "MYSQL_OPT_WRITE_TIMEOUT"},
      {MYSQL_OPT_RECONNECT, &off, "MYSQL_OPT_RECONNECT"},
      {MYSQL_OPT_SSL_ENFORCE, &off, "MYSQL_OPT_SSL_ENFORCE"},
      // A server must never be able to make us read a local file.
      {MYSQL_OPT_LOCAL_INFILE, &localInfileOff, "MYSQL_OPT_LOCAL_INFILE"},
  };
  for (const Option& option : options)
    if (mysql_options(mysql, option.option, option.value) != 0) return connectionOptionRefused(option.name);
  if (auto restricted = restrictAuthMethods(mysql); !restricted) return restricted;
  if (mysql_optionsv(mysql, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "vellorin") != 0)
    return connectionOptionRefused("MYSQL_OPT_CONNECT_ATTR_ADD");
  return {};
}

Outcome<> connectionOptionsUsable() {
  const std::unique_ptr<MYSQL, void (*)(MYSQL*)> mysql(mysql_init(nullptr), mysql_close);
  if (mysql == nullptr)
    return Failure{"the database client library cannot make a connection handle (out of memory?)"};
  if (Outcome<> applied = applyConnectionOptions(mysql.get(), ConnectionSettings{}); !applied) return applied;
  return authMethodsRestricted();
}

}  // namespace vellorin
