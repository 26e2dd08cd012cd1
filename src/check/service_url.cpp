#include "check/service_url.hpp"

#include <algorithm>
#include <charconv>

namespace vellorin::check {

std::optional<ServiceUrl> parseServiceUrl(std::string_view text) {
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return std::nullopt;
  ServiceUrl url;
  url.written = std::string(text);
  text.remove_prefix(scheme.size());
  const auto slash = text.find_first_of("/?");
  std::string_view authority = text.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view target = text.substr(slash);
    url.target = target.front() == '?' ? "/" + std::string(target) : std::string(target);
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  url.hostField = std::string(authority);

  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // An IPv6 address without brackets is refused further down: "::1" leaves an empty host,
    // "fe80::1" the port ":1".
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  // The target is copied into the request line, which a blank or a line break would cut short.
  if (url.target.find_first_of(" \r\n\t") != std::string::npos) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so "92x" is caught by `end` alone.
    // The wider `value` lets 65536 be refused before the cast could wrap it to 0.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  } else if (authority.back() == ':') {
    return std::nullopt;
  }
  return url;
}

}  // namespace vellorin::check
