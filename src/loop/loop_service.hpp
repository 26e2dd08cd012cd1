#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>

namespace vellorin {

// State that belongs to an event loop lives in a service of that loop (the
// client room, the connect gate, the idle memory return): any coroutine
// finds it from its executor, and it outlives every coroutine on the loop,
// since a loop that shuts down destroys the coroutines' frames before its
// services. The HTTP side's read buffer and its cached Date text are plain
// statics of their file instead: neither is held across a wait nor tied to a
// loop, and one thread runs every loop of the program.
//
// Returns the one `Service` of the event loop `executor` belongs to, made at
// first use. Every loop here is an io_context; anything else is a programming error.
template <class Service>
Service& loopService(const boost::asio::any_io_executor& executor) {
  const auto* loopExecutor = executor.target<boost::asio::io_context::executor_type>();
  if (loopExecutor == nullptr) throw std::logic_error("not an io_context's executor");
  return boost::asio::use_service<Service>(loopExecutor->context());
}

}  // namespace vellorin
