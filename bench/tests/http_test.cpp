// The serve command's HTTP layer, bytes in and bytes out through HttpServer::exchange: the
// request line, the query and its escapes, headers in any case, bodies by length and in chunks,
// requests that follow one another on one connection, HEAD and Expect, the limits, the strict
// reading that keeps one request from passing for two, and handlers that throw. (The server on a
// socket, with its deadlines and its connection cap, is tested through `serve`.)
#include "serve/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::HttpRequest;
using bench::HttpResponse;

// A server whose routes echo what they were given; /throw throws.
struct EchoServer {
  // The limits are small so that short literals can cross them: a 300-character header passes 256
  // bytes, and a declared length of 17, or two chunks of 9, passes 16. A body a test expects to be
  // accepted has to fit in 16 bytes; the longest here is 13.
  bench::HttpServer http{bench::HttpLimits{.header_bytes = 256, .body_bytes = 16}};
  EchoServer() {
    // Writes the parsed request back as one line, params and headers in the order the request
    // holds them, so a test can match method, path, query, headers and body with a single search.
    const auto echo = [](const HttpRequest& q, HttpResponse& r) {
      std::string text = q.method + " " + q.path + " " + q.version;
      for (const auto& [k, v] : q.params) text += " [" + k + "=" + v + "]";
      for (const auto& [k, v] : q.headers) text += " {" + k + ":" + v + "}";
      r.set_content(text + " body=" + q.body, "text/plain");
    };
    http.get("/echo", echo);
    http.post("/echo", echo);
    http.post("/throw", [](const HttpRequest&, HttpResponse&) { throw std::logic_error("x"); });
    // An int is no std::exception, so a 500 here shows that the server turns anything thrown into
    // an answer, not just the standard exceptions that the POST route covers.
    http.get("/throw", [](const HttpRequest&, HttpResponse&) { throw 42; });
    // Puts the status, already set when this runs, into the body, so tests can tell that the error
    // handler shaped the answer and not just that the status line was right.
    http.on_error([](const HttpRequest&, HttpResponse& r) {
      r.set_content("error " + std::to_string(r.status), "text/plain");
    });
  }
};

// The status of each answer in `out`, in order: "HTTP/1.1 " and three digits.
std::vector<int> statuses(const std::string& out) {
  std::vector<int> got;
  // The search resumes one character past each match, so it also meets the "HTTP/1.1 " that the
  // echo route copies into its bodies; the digit test below sorts those out.
  for (std::size_t at = out.find("HTTP/1.1 "); at != std::string::npos;
       at             = out.find("HTTP/1.1 ", at + 1)) {
    const std::string code = out.substr(at + 9, 3);
    // An echoed body gives "[to" or "{Ho" here, which is no status. The size test comes first
    // because all_of is true for an empty string, which stoi would then throw on.
    if (code.size() == 3 && std::all_of(code.begin(), code.end(), ::isdigit))
      got.push_back(std::stoi(code));
  }
  return got;
}

TEST(HttpExchange, RequestsAreReadWithTheirQueryHeadersAndBody) {
  EchoServer s;
  // The route matches only once %68 is decoded to h. In the query both %20 and + become a space,
  // and flag, having no equals sign, gets an empty value. The body is read as 5 bytes although the
  // length header is in mixed case.
  const std::string out = s.http.exchange(
      "POST /ec%68o?token=0x93&value=-2.5&name=a%20b+c&flag HTTP/1.1\r\n"
      "host: 127.0.0.1:8018\r\ncontent-LENGTH: 5\r\nX-Spaced:   padded value  \r\n\r\nhello");
  EXPECT_EQ(statuses(out), std::vector<int>{200});
  // Header names come back in the case they were sent in, while the spaces around a value are
  // gone.
  EXPECT_NE(out.find("POST /echo HTTP/1.1 [token=0x93] [value=-2.5] [name=a b c] [flag=] "
                     "{host:127.0.0.1:8018} {content-LENGTH:5} {X-Spaced:padded value} body=hello"),
            std::string::npos)
      << out;
}

TEST(HttpExchange, RequestsFollowOneAnotherOnAConnectionWithEachBodyItsOwn) {
  EchoServer s;
  // The second body is chunked: 3 bytes, with an extension to be ignored, then hexadecimal A,
  // which is 10. The last request has no Host, which HTTP/1.0 allows, so it gets as far as routing
  // and fails there with 404.
  const std::string out = s.http.exchange(
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nxyz\r\n"
      "A\r\n0123456789\r\n0\r\n\r\n"
      "HEAD /echo HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /throw HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"
      "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok"
      "GET /c%2Bd+e HTTP/1.0\r\n\r\n");
  // Seven requests give eight statuses, because Expect: 100-continue draws an interim 100 before
  // its 200. The answers after the two 500s show that a handler that throws does not end the
  // connection.
  EXPECT_EQ(statuses(out), (std::vector<int>{200, 200, 200, 500, 500, 100, 200, 404})) << out;
  EXPECT_NE(out.find("body=abc"), std::string::npos);
  EXPECT_NE(out.find("body=xyz0123456789"), std::string::npos);
  // HEAD: a GET's head, its length without its body.
  const std::size_t head = out.find("GET /echo HTTP/1.1 {Host:a} body=");
  EXPECT_EQ(head, std::string::npos) << "a HEAD answered with a body";
  EXPECT_NE(out.find("error 500"), std::string::npos);
  EXPECT_NE(out.find("body=ok"), std::string::npos);
  EXPECT_NE(out.find("error 404"), std::string::npos);
}

TEST(HttpExchange, RequestsThatCannotBeTakenGetTheStatusThatSaysWhyAndTheConnectionCloses) {
  const std::string host = "Host: a\r\n";
  const std::string next = "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n";  // never answered
  // A status of 0 stands for no answer at all: the input ended before a request was complete, or
  // never began.
  const struct {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"another protocol", "GET / SPDY/3\r\n\r\n", 400},
      {"another version", "GET / HTTP/2.0\r\n" + host + "\r\n", 400},
      {"a target that is not a path", "GET nowhere HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a header without a colon", "GET /echo HTTP/1.1\r\nHost 1\r\n\r\n", 400},
      {"a space before the colon", "GET /echo HTTP/1.1\r\nHost : evil.example\r\n\r\n", 400},
      {"a folded header", "GET /echo HTTP/1.1\r\nHost: a\r\nX: b\r\n\tc\r\n\r\n", 400},
      {"a folded header by a space", "GET /echo HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"headers past the limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 400},
      {"headers that never end", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), 400},
      {"a length that is not a number",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1e3\r\n\r\n", 400},
      {"two lengths that differ",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab" + next,
       400},
      {"a length and chunks",
       "POST /echo HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       400},
      {"chunks and a length",
       "POST /echo HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + next,
       400},
      {"a coding and a length",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n" +
           next,
       400},
      {"chunks on HTTP/1.0",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, 400},
      {"a coding it cannot undo",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"chunks, then another coding",
       "POST /echo HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
       400},
      {"a body past the limit", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 17\r\n\r\n",
       413},
      {"chunks past the limit",
       "POST /echo HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n123456789\r\n",
       413},
      {"a chunk size past 2^64, minus the read position",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n4\r\nxxxx\r\n" +
           "fffffffffffffff0\r\n" + std::string(20, 'z'),
       413},
      {"a chunk size past 2^64",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n",
       400},
      {"a chunk size that is not hexadecimal",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"a chunk longer than its size",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       400},
      {"a body cut short", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\nabc", 0},
      {"nothing", "", 0},
  };
  // The two huge chunk sizes differ on purpose. fffffffffffffff0 is 2^64 - 16, which fits in 64
  // bits but would wrap if added to a read position, so it has to be refused as too large; the
  // 17-digit one does not fit at all and is malformed. A length of 17 is refused though no body
  // byte follows.
  for (const auto& c : cases) {
    EchoServer s;
    const std::string out = s.http.exchange(c.bytes);
    if (c.status == 0) {
      EXPECT_EQ(out, "") << c.what;
      continue;
    }
    // Exactly one status is expected. Where a case appends next, a server that misjudged where the
    // refused body ends and read on would add a 200 and fail here.
    EXPECT_EQ(statuses(out), std::vector<int>{c.status}) << c.what << "\n" << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.what;
    // The error handler's body is expected even for requests refused before any route was looked
    // up.
    EXPECT_NE(out.find("error " + std::to_string(c.status)), std::string::npos) << c.what;
  }
}

// A quick handler runs on the I/O thread (in exchange, the caller's) and answers there; one that
// declines leaves no trace in the answer, which a handler thread then gives.
TEST(HttpExchange, QuickHandlersAnswerOnTheIoThreadOrHandTheRequestOn) {
  // The query steers both handlers: busy makes the quick one decline, and throw makes whichever
  // handler ends up answering throw.
  const struct {
    const char* what;
    const char* query;
    int status;
    const char* body;
    bool on_io_thread;
  } cases[] = {
      {"answered quickly", "", 200, "quick", true},
      {"declined", "?busy=1", 200, "slow", false},
      {"thrown by the quick handler", "?throw=1", 500, "error 500", true},
      {"thrown by the handler after a decline", "?busy=1&throw=1", 500, "error 500", false},
  };
  for (const auto& c : cases) {
    bench::HttpServer http{bench::HttpLimits{}};
    const auto caller = std::this_thread::get_id();
    // Set by the handler that answers and read after exchange returns. The second request
    // overwrites the first one's value, so the check below judges the second answer.
    std::thread::id answered_on;
    http.get(
        "/state",
        [&](const HttpRequest& q, HttpResponse& r) {
          // Tested before the thread is recorded and before throw, so a declined request leaves
          // both to the slow handler; with busy and throw together it is the slow one that throws.
          if (q.has_param("busy")) {
            r.set_header("X-Declined", "1");  // dropped with the declined answer
            return false;
          }
          // Recorded before the throw, so the thread is known for the 500 cases too.
          answered_on = std::this_thread::get_id();
          if (q.has_param("throw")) throw std::runtime_error("x");
          r.set_content("quick", "text/plain");
          return true;
        },
        [&](const HttpRequest& q, HttpResponse& r) {
          answered_on = std::this_thread::get_id();
          if (q.has_param("throw")) throw std::runtime_error("x");
          r.set_content("slow", "text/plain");
        });
    http.on_error([](const HttpRequest&, HttpResponse& r) {
      r.set_content("error " + std::to_string(r.status), "text/plain");
    });
    // Twice on one connection: a quick answer keeps the connection as a pooled one does.
    const std::string get = std::string("GET /state") + c.query + " HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string out = http.exchange(get + get);
    EXPECT_EQ(statuses(out), (std::vector<int>{c.status, c.status})) << c.what << "\n" << out;
    // The blank line in front ties the text to the start of a body, so a match elsewhere in the
    // answer does not count.
    EXPECT_NE(out.find(std::string("\r\n\r\n") + c.body), std::string::npos) << c.what;
    EXPECT_EQ(out.find("X-Declined"), std::string::npos) << c.what;
    EXPECT_EQ(answered_on == caller, c.on_io_thread) << c.what;
  }
}

TEST(HttpExchange, PercentEscapesDecodeOnlyWhenWhole) {
  // The plus field says whether + is read as a space. An escape that is cut short or not
  // hexadecimal stays as it is and decoding goes on after it, so %zz%41 gives %zzA. %2B gives a
  // literal + even with plus set, so a decoded + must not be turned into a space afterwards.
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
