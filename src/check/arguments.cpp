#include "check/arguments.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "check/service_url.hpp"

namespace vellorin::check {

namespace {

// An optional value follows its option unless it looks like an option itself.
std::optional<std::string_view> optionalValue(int argc, char** argv, int& index) {
  if (index + 1 < argc && argv[index + 1][0] != '-') return std::string_view(argv[++index]);
  return std::nullopt;
}

// Whole or fractional seconds, from 0.1 to one day.
std::optional<std::chrono::milliseconds> parseInterval(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) return std::nullopt;
  if (seconds < 0.1 || seconds > 86400) return std::nullopt;
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

std::variant<CheckOptions, ShowHelp, BadUsage> parseArguments(int argc, char** argv) {
  CheckOptions options;
  bool service = false;
  bool follow = false;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument == "--help" || argument == "-h") return ShowHelp{};
    if (argument == "--json") {
      options.json = true;
    } else if (argument == "--service" || argument == "--healthcheck") {
      if (service) return BadUsage{"one of --service and --healthcheck, once"};
      service = true;
      options.healthcheckStatuses = argument == "--healthcheck";
      if (const auto url = optionalValue(argc, argv, index)) {
        if (!parseServiceUrl(*url)) return BadUsage{"not an http:// URL: " + std::string(*url)};
        options.serviceUrl = *url;
      }
    } else if (argument == "--follow") {
      follow = true;
      if (const auto value = optionalValue(argc, argv, index)) {
        const auto interval = parseInterval(*value);
        if (!interval) return BadUsage{"not an interval from 0.1 to 86400 seconds: " + std::string(*value)};
        options.followInterval = *interval;
      }
    } else {
      return BadUsage{"unknown argument: " + std::string(argument)};
    }
  }
  if (service && (follow || options.json)) return BadUsage{std::string(options.healthcheckStatuses ? "--healthcheck" : "--service") + " takes neither --follow nor --json"};
  if (service) options.mode = CheckOptions::Mode::service;
  if (follow) options.mode = CheckOptions::Mode::follow;
  return options;
}

}  // namespace vellorin::check
