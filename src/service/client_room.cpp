#include "service/client_room.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <utility>

#include "log/log.hpp"
#include "loop/loop_service.hpp"
#include "service/idle_memory.hpp"

namespace vellorin {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A flood is told once, not once per client it cost.
constexpr std::chrono::seconds closedLineGap{60};

}  // namespace

ClientRoom& ClientRoom::of(const asio::any_io_executor& executor) { return loopService<ClientRoom>(executor); }

ClientRoom::ClientRoom(asio::io_context& loop)
    : asio::execution_context::service(loop), limitTimer_(loop), lineTimer_(loop) {}

// The set is the room's to close, not the loop's.
ClientRoom::~ClientRoom() {
  if (waitSetWatch_) waitSetWatch_->release();
}

// Sessions destroyed with the loop end after this: they must set no timer,
// and find nothing listed.
void ClientRoom::shutdown() {
  shutDown_ = true;
  limitTimer_.cancel();
  lineTimer_.cancel();
  while (oldest_ != nullptr) unlist(*oldest_);
  if (waitSetWatch_) {
    waitSetWatch_->release();
    waitSetWatch_.reset();
  }
}

Outcome<> ClientRoom::open() {
  if (waitSet_) return {};
  UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set) return systemFailure("epoll_create1", errno);
  asio::posix::stream_descriptor& watch = waitSetWatch_.emplace(limitTimer_.get_executor());
  boost::system::error_code error;
  watch.assign(set.get(), error);
  if (error) {
    waitSetWatch_.reset();
    return Failure{"epoll_ctl: " + error.message(), error.value()};
  }
  waitSet_ = std::move(set);
  return {};
}

void ClientRoom::plan(std::size_t descriptorLimit, std::size_t openAlready) {
  const std::size_t kept = openAlready + spareDescriptors;
  seats_ = descriptorLimit > kept ? descriptorLimit - kept : 0;
}

ClientRoom::Seat::Seat(ClientRoom& room) : room_(&room) {
  room.held_ += descriptorsPerClient;
  if (room.held_ > room.seats_) room.closeOldestWaiting();
}

ClientRoom::Seat::Seat(Seat&& other) noexcept : room_(std::exchange(other.room_, nullptr)) {}

void ClientRoom::Seat::giveBack() {
  if (room_ != nullptr) std::exchange(room_, nullptr)->held_ -= descriptorsPerClient;
}

ClientRoom::Waiting::Waiting(ClientRoom& room, Closable& client)
    : room_(room),
      client_(client),
      since_(Clock::now()),
      previous_(room.newest_),
      wake_(room.limitTimer_.get_executor(), asio::steady_timer::time_point::max()) {
  (room.newest_ != nullptr ? room.newest_->next_ : room.oldest_) = this;
  room.newest_ = this;
  if (room.limitTimerSet_) return;
  // A constructor that throws runs no destructor: the list must not keep it.
  try {
    room.setLimitTimer();
  } catch (...) {
    room.unlist(*this);
    throw;
  }
}

// The session goes on with its client after the wait (or ends it): the set
// must not report to a Waiting that is gone.
ClientRoom::Waiting::~Waiting() {
  room_.leaveSet(*this);
  if (listed_) room_.unlist(*this);
  // What the session held while it waited goes back to the system with the
  // next return of idle memory, as a check's does.
  if (!room_.shutDown_) IdleMemoryReturn::of(room_.limitTimer_.get_executor()).noteFreed();
}

asio::awaitable<Outcome<>> ClientRoom::Waiting::readable() {
  if (!listed_) co_return Failure{"closed by the room", ECANCELED};
  if (Outcome<> armed = room_.arm(*this); !armed) co_return armed;
  boost::system::error_code ended;
  co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ended));
  if (!readied_) co_return Failure{"closed by the room", ECANCELED};
  co_return Outcome<>{};
}

// One event at a time (EPOLLONESHOT): the client is read, and armed again
// only if it makes us wait again, as Asio's own reactor would.
Outcome<> ClientRoom::arm(Waiting& waiting) {
  if (!waitSet_) return Failure{"no set to wait in", EBADF};
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = &waiting;
  if (::epoll_ctl(waitSet_.get(), waiting.inSet_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, waiting.client_.descriptor(),
                  &event) != 0)
    return systemFailure("epoll_ctl", errno);
  waiting.inSet_ = true;
  waiting.armed_ = true;
  waiting.readied_ = false;
  ++armed_;
  awaitEvents();
  return {};
}

// Taken out before its socket is closed, not left to the close: a
// description still open elsewhere would keep it in the set.
void ClientRoom::leaveSet(Waiting& waiting) {
  if (waiting.armed_) {
    waiting.armed_ = false;
    --armed_;
  }
  if (!std::exchange(waiting.inSet_, false)) return;
  const int fd = waiting.client_.descriptor();
  if (fd >= 0) ::epoll_ctl(waitSet_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void ClientRoom::awaitEvents() {
  if (awaitingEvents_ || armed_ == 0 || !waitSetWatch_) return;
  waitSetWatch_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& error) {
    awaitingEvents_ = false;
    if (!error) takeEvents();
  });
  // Only once the wait is made (its memory may run out): a wait that was
  // not made is tried again when the next client is armed.
  awaitingEvents_ = true;
}

// Everything the set has ready, then the next wait while anyone is armed.
// Each client's own wait ends later, on the loop, never inside this call.
void ClientRoom::takeEvents() {
  int taken = 0;
  do {
    taken = ::epoll_wait(waitSet_.get(), events_.data(), static_cast<int>(events_.size()), 0);
    for (int i = 0; i < taken; ++i) {
      Waiting& waiting = *static_cast<Waiting*>(events_[static_cast<std::size_t>(i)].data.ptr);
      if (!waiting.armed_) continue;
      waiting.armed_ = false;
      --armed_;
      waiting.readied_ = true;
      waiting.wake_.cancel();
    }
  } while (taken == static_cast<int>(events_.size()));
  awaitEvents();
}

void ClientRoom::unlist(Waiting& waiting) {
  (waiting.previous_ != nullptr ? waiting.previous_->next_ : oldest_) = waiting.next_;
  (waiting.next_ != nullptr ? waiting.next_->previous_ : newest_) = waiting.previous_;
  waiting.previous_ = waiting.next_ = nullptr;
  waiting.listed_ = false;
}

// The socket goes at once, and its seat with it; the session's wait ends
// and the session finds its client gone.
void ClientRoom::close(Waiting& waiting) {
  leaveSet(waiting);
  unlist(waiting);
  waiting.client_.close();
  waiting.readied_ = false;
  waiting.wake_.cancel();
}

bool ClientRoom::closeOldestWaiting() {
  if (oldest_ == nullptr) return false;
  close(*oldest_);
  noteClosedForRoom();
  return true;
}

// Set for the oldest client's limit; the clients that came later end later,
// so nothing else can be due first. A client that leaves does not move it:
// when it fires early, it is set again for whoever is oldest then.
void ClientRoom::setLimitTimer() {
  if (shutDown_ || oldest_ == nullptr) return;
  limitTimer_.expires_at(oldest_->since_ + headLimit);
  limitTimer_.async_wait([this](const boost::system::error_code& error) {
    limitTimerSet_ = false;
    if (!error) closePastTheLimit();
  });
  limitTimerSet_ = true;  // once the wait is made, as for the set's
}

void ClientRoom::closePastTheLimit() {
  const auto now = Clock::now();
  while (oldest_ != nullptr && oldest_->since_ + headLimit <= now) close(*oldest_);
  setLimitTimer();
}

void ClientRoom::noteClosedForRoom() {
  ++closedForRoom_;
  if (lineTimerSet_ || shutDown_) return;
  const auto now = Clock::now();
  if (now >= nextLineAllowed_) {
    writeClosedLine();
    return;
  }
  lineTimer_.expires_at(nextLineAllowed_);
  lineTimer_.async_wait([this](const boost::system::error_code& error) {
    lineTimerSet_ = false;
    if (!error) writeClosedLine();
  });
  lineTimerSet_ = true;
}

void ClientRoom::writeClosedLine() {
  nextLineAllowed_ = Clock::now() + closedLineGap;
  logLine("out of descriptors: closed " + std::to_string(std::exchange(closedForRoom_, 0)) +
          " clients that had not sent a whole request, to make room for others");
}

}  // namespace vellorin
