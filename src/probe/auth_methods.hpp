#pragma once

#include <mysql.h>

#include "outcome/outcome.hpp"

namespace vellorin {

// Which authentication methods a login may use: mysql_native_password,
// client_ed25519 and parsec (where the library has it: Debian 13's 3.4),
// which never send the password, and caching_sha2_password, which sends it
// in clear only on a full authentication over a secure connection (a Unix
// socket counts as one). A server that asks for another one, such as
// mysql_clear_password or dialog, fails the login before the client sends
// anything (a wire fault: CR_AUTH_PLUGIN_CANNOT_LOAD or
// CR_PLUGIN_NOT_ALLOWED).
//
// Two locks, so that every Connector/C from 3.1 on keeps the rule:
// - The allow-list as an option (MARIADB_OPT_RESTRICTED_AUTH), where the
//   library takes it: from Connector/C 3.3 on.
// - On every version: the methods that are not built into the library are
//   plugins it loads from its plugin directory on first use. The allowed
//   ones are loaded once, up front, and stay loaded; every connection is
//   then given a plugin directory that holds nothing and that nobody can
//   create, so no other method can be loaded. The connection's
//   own directory wins over the library's environment variables
//   (MARIADB_PLUGIN_DIR, LIBMYSQL_PLUGIN_DIR).
//
// The second lock fails only when a refused method is built into the
// library or loaded before us (LIBMYSQL_PLUGINS); where the first lock is
// missing too, authMethodsRestricted() says so at start-up.

// How a refused option of a connection's handle is told, here and by
// probe/connection_options.hpp alike.
Failure connectionOptionRefused(const char* option);

// Loads the allowed methods that are plugins, once; later calls do nothing.
// Needs mysql_library_init. A method whose plugin is missing stays
// unavailable, as it would be anyway.
void loadAllowedAuthMethods();

// Puts both locks on a connection's handle (the first where the library
// takes it); fails when the library refuses one.
Outcome<> restrictAuthMethods(MYSQL* mysql);

// Whether this library takes the allow-list as an option.
bool libraryTakesAuthAllowList();

// Once, at start-up: succeeds when every login will refuse the methods
// that send a password in clear; otherwise fails with why not.
Outcome<> authMethodsRestricted();

}  // namespace vellorin
