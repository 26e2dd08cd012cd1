#include "probe/purpose.hpp"

namespace vellorin {

namespace {

// The path of an origin-form target ("/live?x") or of an absolute-form one
// ("http://host:9200/live?x"); empty for the others ("*", an authority).
std::string_view pathOfTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return {};
    // The authority ends where the path, the query or a fragment begins.
    const auto path = target.find_first_of("/?#", scheme + 3);
    if (path == std::string_view::npos || target[path] != '/') return {};
    target.remove_prefix(path);
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

Purpose purposeOfTarget(std::string_view target) {
  const std::string_view path = pathOfTarget(target);
  if (path == pathOf(Purpose::write)) return Purpose::write;
  if (path == pathOf(Purpose::live)) return Purpose::live;
  return Purpose::ready;
}

std::string_view pathOf(Purpose purpose) {
  switch (purpose) {
    case Purpose::write:
      return "/write";
    case Purpose::live:
      return "/live";
    case Purpose::ready:
      break;
  }
  return "/ready";
}

}  // namespace vellorin
