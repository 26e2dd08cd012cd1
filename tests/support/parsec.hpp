// What a test of the parsec method needs: the client library's plugin
// (Debian 13's Connector/C 3.4) and, for a real login, the server's
// (MariaDB 11.6 on). Debian 12 has neither, and such a test skips there with its reason;
// the Debian 13 stage has both and sets VELLORIN_REQUIRE_PARSEC=1, under
// which a missing piece fails the test instead of skipping it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellorin::testing {

// Why a login through this client library cannot use parsec, or nothing:
// asks the library what a login of ours finds, the plugins loaded up front.
std::optional<std::string> parsecMissingFromClientLibrary();

// Whether the environment says parsec must be there (VELLORIN_REQUIRE_PARSEC=1).
bool parsecRequired();

}  // namespace vellorin::testing

// Inside a test body: skips it for `missing`, or fails it where parsec is
// required.
#define VELLORIN_SKIP_WITHOUT_PARSEC(missing)                                                  \
  if (::vellorin::testing::parsecRequired())                                                  \
    FAIL() << (missing) << "; VELLORIN_REQUIRE_PARSEC=1 says it must be there";              \
  else                                                                                         \
    GTEST_SKIP() << (missing)
