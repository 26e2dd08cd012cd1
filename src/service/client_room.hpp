#pragma once

#include <sys/epoll.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>

#include "loop/unique_fd.hpp"
#include "outcome/outcome.hpp"

namespace vellorin {

// Shares the process's descriptors out among clients so that a flood of
// clients that send nothing, or never finish their request, cannot keep a
// client that sends its request promptly from being answered.
//
// Every accepted client holds a seat of two descriptors, its own and the
// one its check will need for its connection to the server, until its
// socket is closed; so a check never lacks a descriptor. When the seats run
// out, the client that has waited longest without a whole request head is
// closed to make room: a load balancer's request comes whole and at once,
// so the clients that wait are the idle and the slow, and the oldest of
// them has had the longest to send. A client that waits for its head is
// also closed once it has waited `headLimit`.
//
// The clients that wait are kept oldest first, in a list threaded through
// their own sessions, so that finding the oldest costs nothing and a client
// whose request comes at once never enters it. The time limit is one timer
// for the oldest, set again only when it fires.
//
// A waiting client's socket is watched in an epoll set of the room's own,
// which the event loop watches as one descriptor, and not registered with
// the loop itself: the loop keeps a record per descriptor it has watched
// for reuse, and a flood's records, spread through the heap among the
// sessions' memory, would keep that memory resident after the flood.
//
// There is one per event loop, as an Asio service; it serves one thread and
// takes no lock.
class ClientRoom : public boost::asio::execution_context::service {
 public:
  // Far above what a load balancer needs (its whole check has a few
  // seconds), and above the 25 s for which the service waits on thousands of
  // slow clients in its own tests while descriptors last.
  static constexpr std::chrono::seconds headLimit{30};
  // Held back from the clients: the listener's accept, and what a check's
  // steps may open besides its connection.
  static constexpr std::size_t spareDescriptors = 8;

  static ClientRoom& of(const boost::asio::any_io_executor& executor);

  explicit ClientRoom(boost::asio::io_context& loop);
  ~ClientRoom() override;
  ClientRoom(const ClientRoom&) = delete;
  ClientRoom& operator=(const ClientRoom&) = delete;
  inline static boost::asio::execution_context::id id;

  // When serving starts, before plan(): opens the epoll set the waiting
  // clients are watched in (once; later calls find it open). Until then no
  // client can wait.
  Outcome<> open();
  // Once, when serving starts: the process's limit on open descriptors and
  // how many are open already (the listener, the event loop's own, the
  // room's set). Until then every seat is free.
  void plan(std::size_t descriptorLimit, std::size_t openAlready);

  // A client's descriptor and its check's connection.
  static constexpr std::size_t descriptorsPerClient = 2;

  // Whether the listener may take another client: a seat is free, or one can
  // be made free.
  bool roomForAnother() const { return held_ + descriptorsPerClient <= seats_ || oldest_ != nullptr; }
  // Closes the client that has waited longest for its request head; false
  // when none waits.
  bool closeOldestWaiting();

  // A client's descriptors, held from its taking until they are given back;
  // taking a seat when none is free closes the oldest waiting client.
  class Seat {
   public:
    explicit Seat(ClientRoom& room);
    ~Seat() { giveBack(); }
    Seat(Seat&& other) noexcept;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    Seat& operator=(Seat&&) = delete;
    void giveBack();
    // Until it is given back.
    ClientRoom& room() const { return *room_; }

   private:
    ClientRoom* room_;
  };

  // What the room closes: a client's socket, whose wait then ends.
  class Closable {
   public:
    virtual void close() = 0;
    virtual int descriptor() const = 0;

   protected:
    ~Closable() = default;
  };

  // A client waiting for its request head, oldest first, for as long as it
  // lives: the room may close its socket meanwhile, to make room or at the
  // time limit, and its wait then ends.
  class Waiting {
   public:
    Waiting(ClientRoom& room, Closable& client);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // Waits until the client's socket may be readable; fails when the room
    // has closed it meanwhile (ECANCELED), or cannot watch it.
    boost::asio::awaitable<Outcome<>> readable();

   private:
    friend class ClientRoom;
    ClientRoom& room_;
    Closable& client_;
    std::chrono::steady_clock::time_point since_;
    Waiting* previous_ = nullptr;
    Waiting* next_ = nullptr;
    bool listed_ = true;
    // In the room's epoll set, and armed there for one event.
    bool inSet_ = false;
    bool armed_ = false;
    // A wait is a wait on this timer, which never expires: the room ends it
    // by cancelling it, with readied_ set when the socket became readable.
    boost::asio::steady_timer wake_;
    bool readied_ = false;
  };

 private:
  void shutdown() override;
  Outcome<> arm(Waiting& waiting);
  void leaveSet(Waiting& waiting);
  void awaitEvents();
  void takeEvents();
  void unlist(Waiting& waiting);
  void close(Waiting& waiting);
  void setLimitTimer();
  void closePastTheLimit();
  void noteClosedForRoom();
  void writeClosedLine();

  boost::asio::steady_timer limitTimer_;
  bool limitTimerSet_ = false;
  boost::asio::steady_timer lineTimer_;
  bool lineTimerSet_ = false;
  std::chrono::steady_clock::time_point nextLineAllowed_{};
  std::size_t closedForRoom_ = 0;  // since the last line
  bool shutDown_ = false;

  std::size_t seats_ = std::numeric_limits<std::size_t>::max();
  std::size_t held_ = 0;
  Waiting* oldest_ = nullptr;
  Waiting* newest_ = nullptr;

  UniqueFd waitSet_;  // the epoll set the waiting clients are watched in
  std::optional<boost::asio::posix::stream_descriptor> waitSetWatch_;  // the set, lent to the loop
  bool awaitingEvents_ = false;
  std::size_t armed_ = 0;  // clients armed in the set
  std::array<epoll_event, 64> events_{};
};

}  // namespace vellorin
