#include "probe/auth_methods.hpp"

#include <mariadb_version.h>

#include <string>

namespace vellorin {

namespace {

// Methods that never send the password in clear over a connection the
// library counts as insecure. native, ed25519 and parsec never send it at
// all; caching_sha2_password sends a scramble while the server has the
// account's hash cached, but the password itself, in clear, on a full
// authentication over a connection it counts as secure: TLS, or a Unix
// socket, which is where vellorin logs in.
constexpr const char* allowedAuthMethods = "mysql_native_password,caching_sha2_password,client_ed25519,parsec";
// Those of them that are plugins in a standard build (native is built in).
// parsec is a plugin of recent libraries only (Debian 13's 3.4); one
// without it (Debian 12's 3.3) loads nothing for it and goes on as before.
constexpr const char* allowedAuthPlugins[] = {"caching_sha2_password", "client_ed25519", "parsec"};
// Methods that would send the password in clear; refused by either lock.
constexpr const char* clearTextAuthMethods[] = {"mysql_clear_password", "dialog"};

// MYSQL_CLIENT_AUTHENTICATION_PLUGIN. Its header, mysql/client_plugin.h,
// cannot be included: from 3.3 on it includes ma_compress.h, which Debian's
// libmariadb-dev does not install. The functions are declared in mysql.h.
constexpr int authenticationPlugin = 2;

// A plugin directory that holds nothing: nobody, root included, can create
// a file in /proc.
constexpr const char* emptyPluginDirectory = "/proc/vellorin-loads-no-plugins";

#if MARIADB_PACKAGE_VERSION_ID >= 30300
constexpr auto restrictedAuthOption = MARIADB_OPT_RESTRICTED_AUTH;
#else
// Built against older headers: the option's number (part of the library's
// ABI since 3.3.0) is passed all the same, so that a newer library at run
// time keeps the list; an older one refuses it, as it refuses the name.
constexpr auto restrictedAuthOption = static_cast<mysql_option>(7026);
#endif

struct Handle {
  Handle() : mysql(mysql_init(nullptr)) {}
  ~Handle() {
    if (mysql != nullptr) mysql_close(mysql);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  MYSQL* mysql;
};

struct AuthSetup {
  bool takesAllowList = false;
};

AuthSetup prepare() {
  AuthSetup setup;
  const Handle probe;
  if (probe.mysql == nullptr) return setup;
  setup.takesAllowList = mysql_options(probe.mysql, restrictedAuthOption, allowedAuthMethods) == 0;
  // Loaded from the library's usual directory; they stay in its registry
  // after the handle is gone, where every later login finds them.
  for (const char* plugin : allowedAuthPlugins)
    mysql_load_plugin(probe.mysql, plugin, authenticationPlugin, 0);
  return setup;
}

const AuthSetup& setup() {
  static const AuthSetup once = prepare();
  return once;
}

}  // namespace

void loadAllowedAuthMethods() { setup(); }

bool libraryTakesAuthAllowList() { return setup().takesAllowList; }

Failure connectionOptionRefused(const char* option) {
  return Failure{std::string("the database client library refuses the connection option ") + option +
                 "; every check would fail"};
}

Outcome<> restrictAuthMethods(MYSQL* mysql) {
  if (mysql_options(mysql, MYSQL_PLUGIN_DIR, emptyPluginDirectory) != 0)
    return Failure{"the database client library refuses an empty plugin directory (MYSQL_PLUGIN_DIR)"};
  if (setup().takesAllowList && mysql_options(mysql, restrictedAuthOption, allowedAuthMethods) != 0)
    return connectionOptionRefused("MARIADB_OPT_RESTRICTED_AUTH");
  return {};
}

Outcome<> authMethodsRestricted() {
  if (libraryTakesAuthAllowList()) return {};
  const Handle probe;
  if (probe.mysql == nullptr)
    return Failure{"the database client library cannot make a connection handle (out of memory?)"};
  if (auto restricted = restrictAuthMethods(probe.mysql); !restricted) return restricted;
  // With the connection's empty directory, the library finds only what it
  // has built in or loaded already.
  for (const char* method : clearTextAuthMethods) {
    if (mysql_client_find_plugin(probe.mysql, method, authenticationPlugin) != nullptr) {
      return Failure{std::string("the database client library has the authentication method ") + method +
                     " built in or loaded (LIBMYSQL_PLUGINS?) and cannot be told to refuse it (Connector/C before "
                     "3.3); it could send the password in clear"};
    }
  }
  return {};
}

}  // namespace vellorin
