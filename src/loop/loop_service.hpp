#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>

namespace vellorin {

// The one `Service` of the event loop `executor` belongs to, made at first
// use. Every loop here is an io_context; anything else is a programming error.
template <class Service>
Service& loopService(const boost::asio::any_io_executor& executor) {
  const auto* loopExecutor = executor.target<boost::asio::io_context::executor_type>();
  if (loopExecutor == nullptr) throw std::logic_error("not an io_context's executor");
  return boost::asio::use_service<Service>(loopExecutor->context());
}

}  // namespace vellorin
