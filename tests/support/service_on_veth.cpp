#include "service_on_veth.hpp"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "shell.hpp"

namespace vellorin::testing {

namespace {

std::string slotAddress(int slot, int host) {
  if (slot < 1 || slot > 62) throw std::invalid_argument("veth slot out of range: " + std::to_string(slot));
  return "192.0.2." + std::to_string(4 * slot + host);
}

bool answersAt(const std::string& address) {
  try {
    close(connectToService(address.c_str()));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

ServiceOnVeth::ServiceOnVeth(const std::map<std::string, std::string>& environment, int slot)
    : service_(environment, {}, true, ServiceLaunch{.ownNetwork = true, .fileLimit = {}, .runAs = {}, .pidOne = false}),
      link_("check-" + std::to_string(slot)),
      address_(slotAddress(slot, 2)) {
  const std::string pid = std::to_string(service_.pid());
  const std::string inside = link_ + "-in";
  runCommand("ip link add " + link_ + " type veth peer name " + inside);
  try {
    runCommand("ip link set " + inside + " netns " + pid + " && ip addr add " + slotAddress(slot, 1) + "/30 dev " +
               link_ + " && ip link set " + link_ + " up && nsenter --net=/proc/" + pid + "/ns/net sh -c " +
               shellQuoted("ip link set " + inside + " name eth0 && ip addr add " + address_ +
                           "/30 dev eth0 && ip link set eth0 up"));
    // Up on both ends takes a moment; the bound only catches a link that never comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answersAt(address_)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("vellorin never answered at " + address_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (...) {
    runShell("ip link del " + link_ + " 2>/dev/null");
    throw;
  }
}

ServiceOnVeth::~ServiceOnVeth() { runShell("ip link del " + link_ + " 2>/dev/null"); }

}  // namespace vellorin::testing
