#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace vellorin {

// How the project's own functions say that they failed, all of them alike:
// an Outcome holds the result, or the Failure in its place. A Failure's
// text is for a person (a log line, a report, vellorin-check's first line),
// whole and on one line; its code, when not 0, is the system's or the
// library's number (errno, Connector/C's error) for code that acts on it.
//
// The system's and Asio's own forms (-1 and errno, error_code, Connector/C's
// MYSQL_WAIT_* events) appear only where their calls are made, and are
// turned into an Outcome there. Exceptions are for what no caller could act
// on (memory gone, a broken invariant): they are logged with their cause
// where a coroutine is spawned, and a check turns one into its 503.
struct Failure {
  std::string text;
  int code = 0;
};

// A system call's failure: "what: the system's reason", errno as the code.
inline Failure systemFailure(std::string what, int error) {
  what.append(": ").append(std::system_category().message(error));
  return Failure{std::move(what), error};
}

template <class T = void>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : held_(std::in_place_index<0>, std::move(value)) {}  // implicit: `return value;`
  Outcome(Failure failure) : held_(std::in_place_index<1>, std::move(failure)) {}  // implicit: `return Failure{...};`

  bool succeeded() const { return held_.index() == 0; }
  explicit operator bool() const { return succeeded(); }
  T& operator*() & { return std::get<0>(held_); }
  const T& operator*() const& { return std::get<0>(held_); }
  T&& operator*() && { return std::get<0>(std::move(held_)); }
  T* operator->() { return &std::get<0>(held_); }
  const T* operator->() const { return &std::get<0>(held_); }
  const Failure& failure() const { return std::get<1>(held_); }

 private:
  std::variant<T, Failure> held_;
};

// Nothing to give on success: it succeeded, or here is why not.
template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : failure_(std::move(failure)) {}  // implicit: `return Failure{...};`

  bool succeeded() const { return !failure_; }
  explicit operator bool() const { return succeeded(); }
  const Failure& failure() const { return *failure_; }

 private:
  std::optional<Failure> failure_;
};

}  // namespace vellorin
