#pragma once

#include <mysql.h>

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "outcome/outcome.hpp"
#include "probe/settings.hpp"
#include "probe/server_socket_watch.hpp"

namespace vellorin {

class ResultSet;

// Borrows the caller's row handler for one ResultSet::readRows: a pointer to
// it and a function that calls it, never a copy, so that reading rows
// allocates nothing whatever the handler captures. It binds only to a named
// handler, which outlives the awaited read.
class RowHandler {
 public:
  template <class Handler>
    requires(!std::same_as<std::remove_cv_t<Handler>, RowHandler> &&
             std::is_invocable_r_v<bool, Handler&, MYSQL_ROW, const unsigned long*>)
  RowHandler(Handler& handler)  // implicit: readRows is called with the handler itself
      : handler_(const_cast<void*>(static_cast<const void*>(&handler))),
        call_([](void* target, MYSQL_ROW row, const unsigned long* lengths) {
          return std::invoke(*static_cast<Handler*>(target), row, lengths);
        }) {}

  bool operator()(MYSQL_ROW row, const unsigned long* lengths) const { return call_(handler_, row, lengths); }

 private:
  void* handler_;
  bool (*call_)(void*, MYSQL_ROW, const unsigned long*);
};

// The library's error on `mysql` as a Failure: its text, and its number as the code.
Failure failureOf(MYSQL* mysql);

// Holds one connection to the server through a nonblocking Connector/C handle.
// A step that fails gives the library's error (and writes a diagnostic line
// for a wire fault); the handle is released on every way out.
class ServerConnection {
 public:
  // `watch` lends the connection's socket to the event loop; the two
  // connections of a check share one, since they never overlap.
  ServerConnection(const ConnectionSettings& settings, ServerSocketWatch& watch);
  ~ServerConnection();  // closes at once if close() was not awaited
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Is false when the library refused the settings; nothing else may be called then.
  bool prepared() const { return mysql_ != nullptr; }
  // The handle, for reading the server's version; null once closed.
  MYSQL* handle() const { return mysql_; }

  boost::asio::awaitable<Outcome<>> connect();
  boost::asio::awaitable<Outcome<>> ping();
  // Sends a text query and starts reading its rows unbuffered; fails, with
  // the result left empty, when the query failed or gave no result set.
  boost::asio::awaitable<Outcome<>> query(std::string_view text, ResultSet& result);
  // Sends COM_QUIT when the connection is intact and frees the handle.
  boost::asio::awaitable<void> close();

 private:
  friend class ResultSet;
  // The step's failure: a refused wait's, or the library's.
  Failure failure() const;
  int eventsOf(const Outcome<int>& waited);

  const ConnectionSettings& settings_;
  MYSQL* mysql_ = nullptr;
  ServerSocketWatch& watch_;  // dropped once the library has closed the socket
  std::optional<Failure> refusedWait_;
};

// Holds an unbuffered result set, which is released before its connection.
class ResultSet {
 public:
  ResultSet() = default;
  ~ResultSet();  // discards unread rows at once if release() was not awaited
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  unsigned int columnCount() const { return mysql_num_fields(result_); }
  // Hands each row and its lengths to `take` until the rows end or `take`
  // returns false; fails when the rows ended by an error. One coroutine
  // reads all rows: they are usually in already and need no wait.
  boost::asio::awaitable<Outcome<>> readRows(RowHandler take);
  // Discards unread rows without blocking the loop.
  boost::asio::awaitable<void> release();

 private:
  friend class ServerConnection;
  MYSQL* mysql_ = nullptr;
  ServerConnection* connection_ = nullptr;  // whose socket watch and failures it shares
  MYSQL_RES* result_ = nullptr;
};

}  // namespace vellorin
