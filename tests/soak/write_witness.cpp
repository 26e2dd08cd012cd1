#include "write_witness.hpp"

#include <mysql.h>

#include <algorithm>
#include <memory>

namespace vellorin::soak {

const WriteRecord* witnessOf(const std::vector<WriteRecord>& writes, Window answer) {
  // Writes are made one at a time, so their ends grow with their starts.
  const auto witness = std::lower_bound(writes.begin(), writes.end(), answer.from,
                                        [](const WriteRecord& w, Nanos at) { return w.window.to < at; });
  if (witness == writes.end() || witness->window.from > answer.to + witnessGap) return nullptr;
  return &*witness;
}

bool writeTookPromptly(const std::vector<WriteRecord>& writes, Window answer) {
  const WriteRecord* witness = witnessOf(writes, answer);
  return witness != nullptr && witness->ok &&
         witness->window.to - std::max(witness->window.from, answer.from) <= promptWrite;
}

WriteWitness::WriteWitness(int node, std::string socket)
    : node_(node), socket_(std::move(socket)), thread_([this] { run(); }) {}

WriteWitness::~WriteWitness() {
  stop_ = true;
  thread_.join();
}

std::vector<WriteRecord> WriteWitness::writes() const {
  std::lock_guard guard(mutex_);
  return writes_;
}

void WriteWitness::run() {
  mysql_thread_init();
  using Session = std::unique_ptr<MYSQL, void (*)(MYSQL*)>;
  Session session(nullptr, mysql_close);
  constexpr std::string_view insert = "INSERT INTO soak.ticks (at) VALUES (NOW(6))";
  std::string error;
  while (!stop_) {
    const Nanos from = now();
    if (!session) {
      session = Session(mysql_init(nullptr), mysql_close);
      const unsigned protocol = MYSQL_PROTOCOL_SOCKET;
      // Long limits, as for the cluster's writes: a write waits out a lock
      // or a stopped server (its wait is what is measured) rather than drop
      // its connection, which the server would count as an aborted client.
      const unsigned connectLimit = 2, readLimit = 60;
      mysql_options(session.get(), MYSQL_OPT_PROTOCOL, &protocol);
      mysql_options(session.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectLimit);
      mysql_options(session.get(), MYSQL_OPT_READ_TIMEOUT, &readLimit);
      mysql_options(session.get(), MYSQL_OPT_WRITE_TIMEOUT, &readLimit);
      if (mysql_real_connect(session.get(), "localhost", "root", "", nullptr, 0, socket_.c_str(), 0) == nullptr) {
        error = std::string("connect: ") + mysql_error(session.get());
        session.reset();
      }
    }
    const bool ok = session && mysql_real_query(session.get(), insert.data(), insert.size()) == 0;
    if (session && !ok) {
      error = mysql_error(session.get());
      session.reset();  // connects again for the next write
    }
    {
      std::lock_guard guard(mutex_);
      writes_.push_back({{from, now()}, ok, ok ? std::string() : std::move(error)});
    }
    error.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  session.reset();
  mysql_thread_end();
}

}  // namespace vellorin::soak
