#include "service/client_room.hpp"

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

// Sessions destroyed with the loop end after this: they must set no timer,
// and find nothing listed.
void ClientRoom::shutdown() {
  shutDown_ = true;
  limitTimer_.cancel();
  lineTimer_.cancel();
  while (oldest_ != nullptr) unlist(*oldest_);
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
    : room_(room), client_(client), since_(Clock::now()), previous_(room.newest_) {
  (room.newest_ != nullptr ? room.newest_->next_ : room.oldest_) = this;
  room.newest_ = this;
  if (!room.limitTimerSet_) room.setLimitTimer();
}

ClientRoom::Waiting::~Waiting() {
  if (listed_) room_.unlist(*this);
  // What the session held while it waited goes back to the system with the
  // next return of idle memory, as a check's does.
  if (!room_.shutDown_) IdleMemoryReturn::of(room_.limitTimer_.get_executor()).noteFreed();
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
  unlist(waiting);
  waiting.client_.close();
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
  limitTimerSet_ = true;
  limitTimer_.expires_at(oldest_->since_ + headLimit);
  limitTimer_.async_wait([this](const boost::system::error_code& error) {
    limitTimerSet_ = false;
    if (!error) closePastTheLimit();
  });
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
  lineTimerSet_ = true;
  lineTimer_.expires_at(nextLineAllowed_);
  lineTimer_.async_wait([this](const boost::system::error_code& error) {
    lineTimerSet_ = false;
    if (!error) writeClosedLine();
  });
}

void ClientRoom::writeClosedLine() {
  nextLineAllowed_ = Clock::now() + closedLineGap;
  logLine("out of descriptors: closed " + std::to_string(std::exchange(closedForRoom_, 0)) +
          " clients that had not sent a whole request, to make room for others");
}

}  // namespace vellorin
