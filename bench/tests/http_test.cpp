// The serve command's HTTP requests as read off a socket: the request line, the query and its
// escapes, headers in any case, bodies by length and in chunks, the limits, and requests that
// follow one another on one connection. (The server's answers are tested through `serve`.)
#include "serve/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using bench::HttpLimits;
using bench::HttpRequest;

// Sends `bytes` and closes the sending end, then reads requests until none is left: each
// request read, and the last result (0 when the input ended on a request's end, -1, or a
// refusing status).
struct Read {
  std::vector<HttpRequest> requests;
  int last = 0;
};
Read read_all(const std::string& bytes, HttpLimits limits = {}) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(ends[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);
  });
  Read out;
  std::string buffer;
  for (;;) {
    HttpRequest r;
    out.last = bench::read_http_request(ends[0], buffer, limits, r);
    if (out.last != 0) break;
    out.requests.push_back(r);
  }
  ::shutdown(ends[0], SHUT_RDWR);
  writer.join();
  ::close(ends[0]);
  ::close(ends[1]);
  return out;
}

TEST(HttpRequests, AreReadWithTheirQueryHeadersAndBody) {
  const Read got = read_all(
      "POST /api/v%61r?token=0x93&value=-2.5&name=a%20b+c&flag HTTP/1.1\r\n"
      "host: 127.0.0.1:8018\r\ncontent-LENGTH: 5\r\nX-Spaced:   padded value  \r\n\r\nhello");
  ASSERT_EQ(got.requests.size(), 1u);
  const HttpRequest& r = got.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/var");
  EXPECT_EQ(r.param("token"), "0x93");
  EXPECT_EQ(r.param("value"), "-2.5");
  EXPECT_EQ(r.param("name"), "a b c");
  EXPECT_TRUE(r.has_param("flag"));
  EXPECT_FALSE(r.has_param("Token"));  // parameter names keep their case
  EXPECT_EQ(r.header("Host"), "127.0.0.1:8018");
  EXPECT_EQ(r.header("x-spaced"), "padded value");
  EXPECT_TRUE(r.has_header("Content-Length"));
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(got.last, -1);
}

TEST(HttpRequests, FollowOneAnotherOnAConnectionWithEachBodyItsOwn) {
  const Read got = read_all(
      "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
      "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nxyz\r\nA\r\n0123456789\r\n"
      "0\r\n\r\n"
      "GET /c%2Bd+e HTTP/1.0\r\n\r\n");
  ASSERT_EQ(got.requests.size(), 3u);
  EXPECT_EQ(got.requests[0].body, "abc");
  EXPECT_EQ(got.requests[1].path, "/b");
  EXPECT_EQ(got.requests[1].body, "xyz0123456789");
  EXPECT_EQ(got.requests[2].path, "/c+d+e");  // in a path, '+' is itself
  EXPECT_EQ(got.requests[2].version, "HTTP/1.0");
  EXPECT_EQ(got.last, -1);
}

TEST(HttpRequests, ThatCannotBeTakenGetTheStatusThatSaysWhy) {
  HttpLimits small;
  small.body_bytes   = 16;
  small.header_bytes = 256;
  const struct {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"another protocol", "GET / SPDY/3\r\n\r\n", 400},
      {"a target that is not a path", "GET nowhere HTTP/1.1\r\n\r\n", 400},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost 1\r\n\r\n", 400},
      {"headers past the limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 400},
      {"headers that never end", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), 400},
      {"a length that is not a number", "POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400},
      {"a body past the limit", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", 413},
      {"chunks past the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n123456789\r\n",
       413},
      {"a chunk size that is not hexadecimal",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"a chunk longer than its size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 400},
      {"a coding it cannot undo", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"a body cut short", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", -1},
      {"nothing", "", -1},
  };
  for (const auto& c : cases) {
    const Read got = read_all(c.bytes, small);
    EXPECT_TRUE(got.requests.empty()) << c.what;
    EXPECT_EQ(got.last, c.status) << c.what;
  }
}

TEST(HttpRequests, PercentEscapesDecodeOnlyWhenWhole) {
  const struct {
    const char* in;
    bool plus;
    const char* out;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"100%", true, "100%"},
      {"%4", true, "%4"},
      {"%zz%41", true, "%zzA"},
      {"%e2%9c%93", true, "\xe2\x9c\x93"},
      {"%2B", true, "+"},
  };
  for (const auto& c : cases) EXPECT_EQ(bench::percent_decoded(c.in, c.plus), c.out) << c.in;
}

}  // namespace
