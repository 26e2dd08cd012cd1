// What the service makes of a request head, from the bytes alone.
#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"
#include "service/request_head.hpp"

namespace vellorin {

void PrintTo(const RequestHead& head, std::ostream* out) {
  *out << "{decision " << static_cast<int>(head.decision) << ", version " << head.version << ", headOnly "
       << head.headOnly << ", moreToCome " << head.moreToCome << ", purpose " << static_cast<int>(head.purpose) << "}";
}

namespace {

struct HeadCase {
  const char* name;
  std::string bytes;
  RequestHead whileOpen;    // the client still connected
  RequestHead afterLeaving;  // the client closed after these bytes
};

void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

constexpr RequestHead check11{HeadDecision::check, 11, false};
constexpr RequestHead check11MoreToCome{HeadDecision::check, 11, false, true};
constexpr RequestHead incomplete{HeadDecision::incomplete};
constexpr RequestHead silentClose{HeadDecision::silentClose};
constexpr RequestHead badRequest{HeadDecision::badRequest};
constexpr RequestHead tooLarge{HeadDecision::tooLarge};

class RequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, WholeAndByteByByte) {
  const HeadCase& c = GetParam();
  EXPECT_EQ(classifyRequestHead(c.bytes, false), c.whileOpen);
  EXPECT_EQ(classifyRequestHead(c.bytes, true), c.afterLeaving);
  RequestHeadReader reader;
  RequestHead last;
  for (const char byte : c.bytes) last = reader.feed({&byte, 1});
  // Byte by byte, Beast's parser may put a refusal off until the head ends.
  if (c.whileOpen.decision != HeadDecision::badRequest) {
    EXPECT_EQ(last, c.whileOpen);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Heads, RequestHeadTest,
    ::testing::Values(
        HeadCase{"get_1_1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", check11, check11},
        HeadCase{"head_1_0", "HEAD /x HTTP/1.0\r\n\r\n", {HeadDecision::check, 10, true}, {HeadDecision::check, 10, true}},
        HeadCase{"http_1_2", "GET / HTTP/1.2\r\n\r\n", badRequest, badRequest},
        HeadCase{"body_after_the_head_is_not_read", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n\x01\x02",
                 check11MoreToCome, check11MoreToCome},
        HeadCase{"body_declared_none_sent", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", check11MoreToCome,
                 check11MoreToCome},
        HeadCase{"chunked_body_declared", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", check11MoreToCome,
                 check11MoreToCome},
        HeadCase{"empty_body_declared", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", check11, check11},
        HeadCase{"second_request_after_the_head", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
                 check11MoreToCome, check11MoreToCome},
        HeadCase{"http_2_0", "GET / HTTP/2.0\r\n\r\n", badRequest, badRequest},
        HeadCase{"http_0_9", "GET /\r\n", badRequest, badRequest},
        HeadCase{"over_the_limit", "GET / HTTP/1.1\r\nX: " + std::string(requestHeaderLimit, 'a') + "\r\n\r\n",
                 tooLarge, tooLarge},
        HeadCase{"live_path", "GET /live?x=1 HTTP/1.1\r\n\r\n", {HeadDecision::check, 11, false, false, Purpose::live},
                 {HeadDecision::check, 11, false, false, Purpose::live}},
        HeadCase{"write_path_absolute_form", "HEAD http://node1:9200/write HTTP/1.0\r\n\r\n",
                 {HeadDecision::check, 10, true, false, Purpose::write}, {HeadDecision::check, 10, true, false, Purpose::write}},
        HeadCase{"half_a_head", "GET / HTTP/1.1\r\nHo", incomplete, silentClose},
        HeadCase{"nothing", "", incomplete, silentClose}),
    testing::CaseName());

// A path names its purpose exactly: before any query, an absolute-form
// target's path, case and trailing slashes counting.
TEST(PurposeOfTarget, OnlyTheExactPathCounts) {
  struct Case {
    const char* target;
    Purpose purpose;
  };
  for (const Case& c : {Case{"/live", Purpose::live}, Case{"/write", Purpose::write}, Case{"/ready", Purpose::ready},
                        Case{"/", Purpose::ready}, Case{"/status", Purpose::ready}, Case{"/live?probe=1", Purpose::live},
                        Case{"/write?", Purpose::write}, Case{"/Live", Purpose::ready}, Case{"/live/", Purpose::ready},
                        Case{"/write/x", Purpose::ready}, Case{"//live", Purpose::ready}, Case{"/live%20", Purpose::ready},
                        Case{"http://node1:9200/live", Purpose::live}, Case{"http://node1/write?x", Purpose::write},
                        Case{"http://node1", Purpose::ready}, Case{"http://node1?/live", Purpose::ready},
                        Case{"*", Purpose::ready}, Case{"node1:9200", Purpose::ready}, Case{"", Purpose::ready}}) {
    EXPECT_EQ(purposeOfTarget(c.target), c.purpose) << c.target;
  }
}

}  // namespace
}  // namespace vellorin
