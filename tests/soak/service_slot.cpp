#include "service_slot.hpp"

#include <fcntl.h>
#include <signal.h>

#include <stdexcept>

namespace vellorin::soak {

using namespace std::chrono_literals;

ServiceSlot::ServiceSlot(int node, std::map<std::string, std::string> environment)
    : node_(node), environment_(std::move(environment)) {}

ServiceSlot::~ServiceSlot() = default;

void ServiceSlot::start() {
  auto service = std::make_unique<testing::ServiceProcess>(
      environment_, std::vector<std::string>{}, true,
      testing::ServiceLaunch{
          .ownNetwork = true, .fileLimit = rlimit{serviceDescriptorLimit, serviceDescriptorLimit}, .runAs = {}});
  const std::string path = "/proc/" + std::to_string(service->pid()) + "/ns/net";
  UniqueFd network(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!network) throw std::runtime_error("cannot open " + path);
  std::lock_guard guard(mutex_);
  service_ = std::move(service);
  network_ = std::move(network);
  ++starts_;
}

void ServiceSlot::kill() {
  std::lock_guard guard(mutex_);
  if (!service_) return;
  ::kill(service_->pid(), SIGKILL);
  if (!service_->waitForExit(10s)) throw std::runtime_error("vellorin did not die of SIGKILL");
  earlierErrors_ += service_->standardError();
  service_.reset();
}

pid_t ServiceSlot::pid() const {
  std::lock_guard guard(mutex_);
  return service_ ? service_->pid() : -1;
}

UniqueFd ServiceSlot::network() const {
  std::lock_guard guard(mutex_);
  return UniqueFd(network_ ? fcntl(network_.get(), F_DUPFD_CLOEXEC, 0) : -1);
}

std::string ServiceSlot::standardError() const {
  std::lock_guard guard(mutex_);
  return earlierErrors_ + (service_ ? service_->standardError() : std::string());
}

int ServiceSlot::starts() const {
  std::lock_guard guard(mutex_);
  return starts_;
}

}  // namespace vellorin::soak
