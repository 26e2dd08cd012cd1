#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin::check {

// A plain http:// URL: host (a name, an IPv4 address or a bracketed IPv6
// one), optional port, path. No TLS, no user information.
struct ServiceUrl {
  std::string host;  // without brackets
  std::uint16_t port = 80;
  std::string target = "/";  // path and query
  std::string hostField;     // the Host header's value, as written
  std::string written;       // the whole URL as given, for messages
};

// The URL --service and --healthcheck ask when given none.
inline constexpr std::string_view defaultServiceUrl = "http://127.0.0.1:9200/";

std::optional<ServiceUrl> parseServiceUrl(std::string_view text);

}  // namespace vellorin::check
