#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "check/service_url.hpp"

namespace vellorin::check {

// The whole exchange with the service ends within this time, however the
// service behaves: its own check gives up on a silent database server
// within a few seconds.
inline constexpr std::chrono::seconds serviceAnswerLimit{5};

struct ServiceAnswer {
  std::optional<unsigned> status;  // absent when no HTTP answer came
  std::string failure;             // why not, when absent
  std::chrono::steady_clock::duration elapsed{};
};

// Sends one GET to a running vellorin and reads its answer.
ServiceAnswer askService(const ServiceUrl& url);

}  // namespace vellorin::check
