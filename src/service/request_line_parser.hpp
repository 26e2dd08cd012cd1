#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/version.hpp>

#include <cstddef>
#include <cstdint>

#include "probe/purpose.hpp"

namespace vellorin {

// Parses a request's header block and keeps only what the answer depends on:
// the method, the HTTP version and the purpose its target names. Beast's request_parser would also store
// every field (an allocation each) that nothing reads; validation, limits and
// errors are the same, being basic_parser's.
class RequestLineParser : public boost::beast::http::basic_parser<true> {
 public:
  boost::beast::http::verb method() const { return method_; }
  unsigned version() const { return version_; }
  Purpose purpose() const { return purpose_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  void on_request_impl(boost::beast::http::verb method, string_view, string_view target, int version,
                       error_code&) override {
    method_ = method;
    version_ = static_cast<unsigned>(version);
    purpose_ = purposeOfTarget({target.data(), target.size()});
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  // A body is never read: the exchange stops at the end of the header.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
#if BOOST_VERSION >= 109000
  // Trailer fields, part of the interface from Beast 1.90 on (1.88 had
  // none), come after a body and are never read either.
  void on_trailer_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
#endif
  void on_finish_impl(error_code&) override {}

  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  unsigned version_ = 0;
  Purpose purpose_ = Purpose::ready;
};

}  // namespace vellorin
