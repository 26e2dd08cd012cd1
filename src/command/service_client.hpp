#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "outcome/outcome.hpp"

namespace vellorin::command {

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

// Fails, quoting the text, when it is not such a URL.
Outcome<ServiceUrl> parseServiceUrl(std::string_view text);

// The whole exchange with the service ends within this time, however the
// service behaves: its own check gives up on a silent database server
// within a few seconds.
inline constexpr std::chrono::seconds serviceAnswerLimit{5};

struct ServiceAnswer {
  Outcome<unsigned> status;  // the HTTP status, or why no answer came
  std::chrono::steady_clock::duration elapsed{};
};

// Sends one GET to a running vellorin and reads its answer.
ServiceAnswer askService(const ServiceUrl& url);

}  // namespace vellorin::command
