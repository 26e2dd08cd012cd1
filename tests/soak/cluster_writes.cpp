#include "cluster_writes.hpp"

#include <mysql.h>

#include <memory>

namespace vellorin::soak {

namespace {

using Session = std::unique_ptr<MYSQL, void (*)(MYSQL*)>;

Session connectTo(const std::string& socket) {
  Session mysql(mysql_init(nullptr), mysql_close);
  const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
  // Long limits: a write waits out a view change or a stopped server rather
  // than give up and drop its connection, which the server would count as
  // an aborted client of no fault's making.
  const unsigned connectLimit = 2, readLimit = 60;
  mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectLimit);
  mysql_options(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &readLimit);
  mysql_options(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &readLimit);
  if (mysql_real_connect(mysql.get(), "localhost", "root", "", nullptr, 0, socket.c_str(), 0) == nullptr)
    return Session(nullptr, mysql_close);
  return mysql;
}

}  // namespace

ClusterWrites::ClusterWrites(std::vector<std::string> sockets, std::vector<NodeObserver*> observers)
    : sockets_(std::move(sockets)), observers_(std::move(observers)), thread_([this] { run(); }) {}

ClusterWrites::~ClusterWrites() {
  stop_ = true;
  thread_.join();
}

void ClusterWrites::run() {
  mysql_thread_init();
  std::vector<Session> sessions;
  for (std::size_t i = 0; i < sockets_.size(); ++i) sessions.emplace_back(nullptr, mysql_close);
  constexpr std::string_view insert = "INSERT INTO soak.ticks (at) VALUES (NOW(6))";
  for (std::size_t turn = 0; !stop_; ++turn) {
    const std::size_t i = turn % sockets_.size();
    if (observers_[i]->latest().truth == Truth::healthy) {
      if (!sessions[i]) sessions[i] = connectTo(sockets_[i]);
      if (sessions[i]) {
        if (mysql_real_query(sessions[i].get(), insert.data(), insert.size()) == 0) {
          ++written_;
        } else {
          sessions[i].reset();  // reconnects at its next turn
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  sessions.clear();
  mysql_thread_end();
}

}  // namespace vellorin::soak
