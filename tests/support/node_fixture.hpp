// One Galera node for a whole test program, and what the reliability
// scenarios read from it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "galera_node.hpp"
#include "probe/galera_check.hpp"
#include "run_check.hpp"
#include "service_process.hpp"

namespace vellorin::testing {

class NodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    raiseOwnFileLimit();
    initialiseDatabaseLibrary();
    node = std::make_unique<GaleraCluster>();
    awaitHealthyCheck();
  }
  static void TearDownTestSuite() { node.reset(); }

  // The service's settings for the node, as environment and as the check takes them.
  static std::map<std::string, std::string> nodeEnvironment() { return {{"MYSQL_SOCKET", node->socketPath()}}; }
  static ConnectionSettings nodeSettings() {
    ConnectionSettings settings;
    settings.socketPath = node->socketPath();
    return settings;
  }
  static long serverConnections() { return node->statusCounter("Threads_connected"); }
  static long abortedOnServer() {
    return node->statusCounter("Aborted_clients") + node->statusCounter("Aborted_connects");
  }

  // Desyncs the node or lets it sync again, and returns once the server
  // itself shows it: its local state follows the setting a moment later
  // (Donor/Desynced for a while after wsrep_desync=OFF on a busy machine).
  static void setDesync(bool on) {
    node->sql(std::string("SET GLOBAL wsrep_desync=") + (on ? "ON" : "OFF"));
    const std::string wanted = on ? "Donor/Desynced" : "Synced";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (node->statusValue("wsrep_local_state_comment") != wanted) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the node never showed " + wanted + " after the desync changed");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The server shuts down as for a restart or a package upgrade: it removes
  // its socket on the way out. Returns once the socket is gone; the process
  // itself exits a little later (about 0.15 s on a quiet machine).
  static void shutDownServer() {
    try {
      node->sql("SHUTDOWN");
    } catch (const std::exception&) {
      // The connection may end before the statement's answer does.
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::filesystem::exists(node->socketPath())) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the server never shut down");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Starts the node again after a kill or shutDownServer, once the old server
  // has exited (the node tool refuses to start a node still running), and hands
  // it on once the service's own check finds it healthy, as the suite found it.
  static void startServerAgain() {
    awaitServerExited();
    node->startNode();
    awaitHealthyCheck();
  }
  // Returns once the shut-down or killed server's process is gone, and with
  // it whatever it still wrote on its way out.
  static void awaitServerExited() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (serverStillRunning()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the server never exited");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static inline std::unique_ptr<GaleraCluster> node;

 private:
  // Hands the node over once the service's own check finds it healthy, not
  // only the node tool: a fresh server's first logins, on a machine busy
  // with other work, can outlast a check's one-second limits.
  static void awaitHealthyCheck() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (runCheck(nodeSettings()) != CheckResult::healthy()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the node is ready, but the check never found it healthy");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  static bool serverStillRunning() {
    try {
      node->pid();
      return true;
    } catch (const std::exception&) {
      return false;  // the node tool finds no live server of the node
    }
  }
};

}  // namespace vellorin::testing
