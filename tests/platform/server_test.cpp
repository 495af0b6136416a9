/*
 * Exercises the HTTP server over loopback sockets: request parsing, response framing, time and
 * size limits, the choice between workers, quick pool and socket thread, shedding, shutdown and
 * the observer. Handlers run on server threads while the test body plays the client, so the two
 * sides meet through promises, atomics, mutexes or a Gate. Most tests let Serving run the server.
 * The shutdown and stop tests drive Server directly: Listen comes first, Serve then blocks on a
 * thread of its own, and that thread is joined once Serve has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <tuple>
#include <thread>

#include "http_client.h"
#include "platform/response.h"
#include "platform/server.h"
#include "vow/vow.h"
#include "serving.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::Body;
using testing::Client;
using testing::Serving;

// Echoes what the server made of the request.
void describe(ResponseWriter& w, Request& r) {
  // Every field carries a label, so one string comparison checks the whole parse and an empty
  // field still shows up.
  std::string out = r.method + " " + r.target + " path=" + r.path + " query=" + r.rawQuery + " host=" + r.host +
                    " minor=" + std::to_string(r.protoMinor) + " body=" + r.body;
  // An explicit type keeps content sniffing out of the tests that use this handler.
  w.Header().Set("Content-Type", "text/plain");
  w.Write(out);
}

TEST(Server, KeepAliveReusesTheConnection) {
  std::mutex mu;
  std::vector<std::string> remotes;
  Serving s([&](ResponseWriter& w, Request& r) {
    // The handler runs on a server thread, so the shared vector is guarded.
    std::scoped_lock lock(mu);
    remotes.push_back(r.remoteAddr);
    w.Write("ok");
  });
  Client c(s.Port());
  auto a = c.Do("GET", "/one");
  auto b = c.Do("GET", "/two");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->body, "ok");
  EXPECT_TRUE(a->keepAlive);
  EXPECT_EQ(a->Header("content-length"), "2");
  // The handler records the address before it writes, so once both answers have been read both
  // entries exist. The assertion also protects the indexing below.
  ASSERT_EQ(remotes.size(), 2u);
  // The same client port both times: one connection; IPv4 peers show as plain IPv4.
  EXPECT_EQ(remotes[0], "127.0.0.1:" + std::to_string(c.LocalPort()));
  EXPECT_EQ(remotes[0], remotes[1]);
}

TEST(Server, IPv6PeerShownInBrackets) {
  Serving s([](ResponseWriter& w, Request& r) { w.Write(r.remoteAddr); });
  // The client is built inside the try block but used after it, hence the pointer.
  std::unique_ptr<Client> c;
  try {
    c = std::make_unique<Client>(s.Port(), "::1");
  } catch (const std::exception&) {
    // Connecting to ::1 throws on a machine without IPv6 loopback; that says nothing about the
    // server, so the test is skipped.
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto r = c->Do("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[::1]:" + std::to_string(c->LocalPort()));
}

TEST(Server, PipelinedRequestsAnsweredInOrder) {
  Serving s(describe);
  Client c(s.Port());
  // All three requests leave in one send. Only Content-Length: 3 tells the server where "xyz" ends
  // and the third request begins.
  c.Send(
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"
      "GET /c%20d HTTP/1.1\r\nHost: h\r\n\r\n");
  auto a = c.Read();
  auto b = c.Read();
  auto d = c.Read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, "GET /a path=/a query= host=h minor=1 body=");
  EXPECT_EQ(b->body, "POST /b?x=1 path=/b query=x=1 host=h minor=1 body=xyz");
  // The target keeps the escape as it was sent, while the path is decoded to "/c d".
  EXPECT_EQ(d->body, "GET /c%20d path=/c d query= host=h minor=1 body=");
}

TEST(Server, BackToBackRequestsOnManyConnections) {
  Serving s(describe);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // The loop counter is captured by copy, since it changes while the threads run; everything
    // else is shared by reference.
    clients.emplace_back([&, t] {
      Client c(s.Port());
      for (int i = 0; i < 25; ++i) {
        std::string target = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto r = c.Do("GET", target);
        // describe writes a space after the path. Searching for it as well keeps "/1/2" from
        // matching an answer for "/1/20".
        if (r && r->status == 200 && r->body.find("path=" + target + " ") != std::string::npos) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  // 8 clients with 25 requests each make 200; a lost or mixed-up answer lowers the count.
  EXPECT_EQ(good.load(), 200);
}

TEST(Server, HTTP10ClosesUnlessAskedToKeepAlive) {
  Serving s(describe);
  {
    Client c(s.Port());
    // HTTP/1.0 does not require a Host header, so this is a valid request and the host comes out
    // empty.
    c.Send("GET /x HTTP/1.0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /x path=/x query= host= minor=0 body=");
    EXPECT_TRUE(c.WaitClosed(2s));
  }
  {
    Client c(s.Port());
    c.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("connection"), "keep-alive");
    // A further request through the same client shows that the connection was really kept, not
    // merely announced as kept.
    EXPECT_TRUE(c.Do("GET", "/again"));
  }
}

TEST(Server, SlowClientIsCutAtTheReadLimit) {
  std::atomic<int> calls{0};
  ServerSettings st;
  // Short enough to keep the test quick, yet far below the 2 s allowed for the close.
  st.readTimeout = 300ms;
  Serving s([&](ResponseWriter& w, Request&) { ++calls; w.Write("x"); }, st);
  // The limit has to cover a head without its blank line, a body with 3 of its 10 announced bytes,
  // and a connection that never sends a byte.
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"half a head", "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"half a body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
      {"nothing", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.Port());
    if (!tc.sent.empty()) c.Send(tc.sent);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.WaitClosed(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // An incomplete request must never reach the handler.
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, TrickleDoesNotExtendTheReadLimit) {
  ServerSettings st;
  st.readTimeout = 400ms;
  Serving s([](ResponseWriter& w, Request&) { w.Write("x"); }, st);
  Client c(s.Port());
  // The head never ends in a blank line. The 33 bytes before the run of letters alone take over
  // 1.3 s at 40 ms each, well past the 400 ms limit, so a limit that restarted with each byte
  // would not fire during the sending.
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaa";
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (char ch : head) {
    try {
      c.Send(std::string(1, ch));
    } catch (const std::exception&) {
      // Sending fails once the server has closed the connection, which is the outcome this test is
      // waiting for.
      closed = true;
      break;
    }
    std::this_thread::sleep_for(40ms);
    if (std::chrono::steady_clock::now() - start > 3s) break;
  }
  // If a send has already failed there is nothing left to wait for; otherwise the close must
  // follow shortly.
  EXPECT_TRUE(closed || c.WaitClosed(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Server, ClientThatDoesNotReadIsCutAtTheWriteLimit) {
  ServerSettings st;
  st.writeTimeout = 300ms;
  // Declared before the server because the handler refers to it; locals are destroyed in reverse
  // order, so it outlives the server.
  std::promise<std::chrono::steady_clock::duration> raisedAfter;
  Serving s(
      [&](ResponseWriter& w, Request&) {
        auto start = std::chrono::steady_clock::now();
        std::string piece(1 << 20, 'x');
        try {
          // 512 pieces of 1 MiB are far more than socket buffers hold, so with a client that never
          // reads the writes must stall and meet the limit.
          for (int i = 0; i < 512; ++i) {
            w.Write(piece);
            w.Flush();
          }
          // If nothing was ever raised, an hour stands in for the time taken, so the final
          // comparison fails instead of the wait running out.
          raisedAfter.set_value(std::chrono::hours(1));
        } catch (const vow::Failure&) {
          raisedAfter.set_value(std::chrono::steady_clock::now() - start);
          // The failure is passed on so that the server, too, learns that this response was broken
          // off.
          throw;
        }
      },
      st);
  Client c(s.Port());
  c.Send("GET /flood HTTP/1.1\r\nHost: h\r\n\r\n");
  // A promise keeps its value, so the future may be taken after the handler has already set it.
  auto f = raisedAfter.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_LT(f.get(), 3s);
}

TEST(Server, IdleKeepAliveConnectionIsClosed) {
  ServerSettings st;
  st.idleTimeout = 300ms;
  Serving s([](ResponseWriter& w, Request&) { w.Write("x"); }, st);
  Client c(s.Port());
  // One complete exchange is needed first, because the idle limit concerns a connection waiting
  // between requests.
  ASSERT_TRUE(c.Do("GET", "/"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed(3s));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the connection was not closed straight after the answer. It is
  // below 300 ms because the server's clock may start before the client has read the answer.
  EXPECT_GT(took, 200ms);
  EXPECT_LT(took, 2s);
}

TEST(Server, OversizedBodyRefusedWith413AndServerStaysUp) {
  std::atomic<int> calls{0};
  Serving s([&](ResponseWriter& w, Request&) { ++calls; w.Write("fine"); });
  {
    Client c(s.Port());
    // Announce 300 MiB, send a little of it.
    c.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 314572800\r\n\r\n");
    // Only 64 KiB of the announced body is sent, so the refusal must come from the announced
    // length and not from counting bytes.
    c.Send(std::string(64 << 10, 'a'));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // The rest of the body was never read, so the connection cannot be used for another request.
    EXPECT_FALSE(r->keepAlive);
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  EXPECT_EQ(calls.load(), 0);
  // A fresh connection shows that the refusal affected only the one before it.
  auto ok = testing::Get(s.Port(), "/");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
}

TEST(Server, OversizedChunkedBodyRefusedWith413) {
  ServerSettings st;
  st.maxBodyBytes = 1000;
  Serving s([](ResponseWriter& w, Request&) { w.Write("fine"); }, st);
  Client c(s.Port());
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk holds 0x200 = 512 bytes, so the second one brings the total to 1024, past the limit
  // of 1000. No length is announced and no closing chunk is sent: the server has to count as it
  // reads and refuse midway.
  std::string chunk = "200\r\n" + std::string(0x200, 'b') + "\r\n";
  c.Send(chunk + chunk + chunk);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST(Server, MalformedRequestsAnswered400AndClosed) {
  std::atomic<int> calls{0};
  Serving s([&](ResponseWriter& w, Request&) { ++calls; w.Write("x"); });
  // Among the faults are a line that is no request line, an unknown version, a header without a
  // colon, a broken escape, a length that is no number, and a Host that is absent or given twice
  // in HTTP/1.1.
  const char* cases[] = {
      "HELLO\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: nope\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      // An absolute URL whose port is not a number: the URL reader takes what follows
      // the colon for a relative path, which is no request path.
      "GET http://h:l HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET http://h:l?q=1 HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    Client c(s.Port());
    c.Send(raw);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // After a malformed request the start of the next one is unknown, so the connection must close
    // after the 400.
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, BodiesOfUnknownLengthAreRefused) {
  std::atomic<int> calls{0};
  Serving s([&](ResponseWriter& w, Request&) { ++calls; w.Write("x"); });
  // Transfer codings other than plain chunked get 501, also when chunked comes last in the list.
  // Contradictory lengths, either two different values or a length beside chunked, get 400.
  struct Case {
    const char* raw;
    int status;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nxxxxxx", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    Client c(s.Port());
    c.Send(tc.raw);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // This also covers the text after the first case's head: "GET /smuggled" must not be taken for a
  // second request.
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, HugeHeadRefusedWith431) {
  ServerSettings st;
  st.maxHeaderBytes = 4096;
  Serving s([](ResponseWriter& w, Request&) { w.Write("x"); }, st);
  Client c(s.Port());
  // The X-Big value alone is 8000 bytes, about twice the 4096 allowed for the head.
  c.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'x') + "\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST(Server, HandlerFailureClosesTheConnectionAndServingGoesOn) {
  Serving s([](ResponseWriter& w, Request& r) {
    // This is a standard exception and not a vow::Failure, and its text contains a newline for the
    // log check below.
    if (r.path == "/boom") throw std::runtime_error("handler\nexploded");
    w.Write("alive");
  });
  ::testing::internal::CaptureStderr();
  {
    Client c(s.Port());
    c.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
    // Nothing had been written when the handler threw, so the client gets no answer at all, not
    // even an error status.
    EXPECT_FALSE(c.Read(3s));
    EXPECT_TRUE(c.WaitClosed(1s));
  }
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("http: panic serving 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("handler exploded"), std::string::npos) << err;
  // The newline inside the exception text is turned into a space, so one failure takes up exactly
  // one log line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  auto r = testing::Get(s.Port(), "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "alive");
}

TEST(Server, WriteRaisesOnceTheClientIsGoneWithoutAFailureReport) {
  std::promise<std::string> raised;
  Serving s([&](ResponseWriter& w, Request&) {
    std::string piece(64 << 10, 'x');
    try {
      // The loop could send about 6 GiB. It is expected to end early, when a write raises because
      // the client has gone.
      for (int i = 0; i < 100000; ++i) {
        w.Write(piece);
        w.Flush();
      }
      raised.set_value("never raised");
    } catch (const vow::Failure& f) {
      raised.set_value(f.what());
      throw;
    }
  });
  ::testing::internal::CaptureStderr();
  {
    Client c(s.Port());
    c.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    // Reading some bytes first ensures that the response has begun before the client leaves at the
    // end of this block.
    EXPECT_FALSE(c.ReadRaw(std::chrono::milliseconds(100)).empty());
  }
  auto f = raised.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get().find("http: write to 127.0.0.1:"), std::string::npos);
  // Gives the server time to log after the rethrow; without the pause, a wrongly written report
  // could be missed.
  std::this_thread::sleep_for(100ms);
  auto err = ::testing::internal::GetCapturedStderr();
  // A departed client is an ordinary event, so unlike a failing handler it must not be reported as
  // a panic.
  EXPECT_EQ(err.find("panic"), std::string::npos) << err;
}

TEST(Server, HeadGetsHeadersWithoutBody) {
  Serving s([](ResponseWriter& w, Request&) { w.Write("<html><body>hello</body></html>"); });
  Client c(s.Port());
  auto head = c.Do("HEAD", "/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The handler's write is counted and sniffed but not sent: the page is 31 bytes long, and HEAD
  // must announce what GET would.
  EXPECT_EQ(head->Header("content-length"), "31");
  EXPECT_EQ(head->Header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(head->body.empty());
  // Had a body been sent, this answer would be garbled by it.
  auto get = c.Do("GET", "/");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "<html><body>hello</body></html>");
}

TEST(Server, ChunkedRequestBodyIsJoined) {
  Serving s(describe);
  Client c(s.Port());
  // The chunks of 5, 1 and 5 bytes join to "hello world". The extension after the semicolon is
  // ignored, and the trailer is read up to its blank line.
  c.Send(
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nTrailer: x\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /c path=/c query= host=h minor=1 body=hello world");
  // If part of the trailer were left unread, it would be taken for the start of this request.
  EXPECT_TRUE(c.Do("GET", "/after"));
}

TEST(Server, ExpectContinueGetsTheInterimAnswer) {
  Serving s(describe);
  Client c(s.Port());
  // The body is held back until the interim answer has arrived, as a client sending this header
  // would do.
  c.Send("PUT /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto interim = c.ReadRaw(1s);
  // An exact comparison, so no part of the final answer may come before the body does.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "PUT /e path=/e query= host=h minor=1 body=data");
}

TEST(Server, BlockedHandlerDoesNotDelayOtherConnections) {
  ServerSettings st;
  // With a single socket thread, a handler running on that thread would hold up every connection;
  // the sleep has to occupy one of the four workers.
  st.ioThreads = 1;
  st.workers = 4;
  std::promise<void> entered;
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") {
          entered.set_value();
          std::this_thread::sleep_for(4s);
        }
        w.Write(r.path);
      },
      st);
  Client slow(s.Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Waits until the slow handler is really running, so that the timing below measures the intended
  // situation.
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  auto fast = testing::Get(s.Port(), "/fast");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "/fast");
  EXPECT_LT(took, 2s);  // far below the slow handler's 4 s
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/slow");
}

TEST(Server, ContextCancelledWhenTheClientLeaves) {
  std::promise<std::string> seen;
  Serving s([&](ResponseWriter& w, Request& r) {
    // The handler gives up after 5 s so that it ends even if no cancellation comes. The test waits
    // only 3 s, so that case fails as a timeout.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!r.Context()->Done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // Reported before the write, which goes to a client that has already left and may raise.
    seen.set_value(r.Context()->Err());
    w.Write("late");
  });
  {
    Client c(s.Port());
    c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    // Gives the request time to reach the handler; leaving the block then closes the connection
    // while the handler is waiting.
    std::this_thread::sleep_for(100ms);
  }
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

TEST(Server, ContextLiveWhileTheClientWaits) {
  Serving s([](ResponseWriter& w, Request& r) {
    // The client is silent during this time but still connected, which must not count as having
    // left.
    std::this_thread::sleep_for(200ms);
    w.Write(r.Context()->Done() ? "cancelled" : "live");
  });
  auto r = testing::Get(s.Port(), "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "live");
}

// The same answers whether the handler runs on a worker (flushes go out while it runs)
// or inline on the socket thread (everything goes out when it returns).
TEST(Server, ResponseFraming) {
  // Each path produces one kind of framing. Short output is held until the handler returns, so its
  // length can be announced; large or flushed output has to start before its length is known and
  // goes out chunked, unless the handler declared the length itself.
  Handler handler = [](ResponseWriter& w, Request& r) {
    if (r.path == "/small") {
      w.Write("abc");
      w.Write("def");
    } else if (r.path == "/large") {
      std::string piece(10000, 'z');
      for (int i = 0; i < 20; ++i) w.Write(piece);
    } else if (r.path == "/flushed") {
      w.Write("first ");
      // The flush commits the headers while the total is still unknown, so even these 12 bytes are
      // sent chunked.
      w.Flush();
      w.Write("second");
    } else if (r.path == "/empty") {
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      // A 204 has no body, so this write must leave nothing on the connection that could disturb
      // the next case.
      w.Write("dropped");
    } else if (r.path == "/declared") {
      w.Header().Set("Content-Length", "5");
      w.Write("12345");
    } else if (r.path == "/declared-large") {
      w.Header().Set("Content-Length", "100000");
      // Each piece has a letter of its own, "a" to "j", so missing or reordered pieces can be seen
      // in the body.
      for (int i = 0; i < 10; ++i) w.Write(std::string(10000, static_cast<char>('a' + i)));
    }
  };
  struct Case {
    const char* path;
    int status;
    bool chunked;
    std::string contentLength;
    size_t bodySize;
  } cases[] = {
      {"/small", 200, false, "6", 6},
      {"/large", 200, true, "", 200000},
      {"/flushed", 200, true, "", 12},
      {"/empty", 200, false, "0", 0},
      {"/nocontent", 204, false, "", 0},
      {"/declared", 200, false, "5", 5},
      {"/declared-large", 200, false, "100000", 100000},
  };
  for (bool inlined : {false, true}) {
    SCOPED_TRACE(inlined ? "inline" : "worker");
    DispatchFilter filter;
    // Without a filter the handler runs on a worker; this one sends each request to the socket
    // thread.
    if (inlined) filter = [](Request&) { return Dispatch::kInline; };
    Serving s(handler, {}, filter);
    Client c(s.Port());
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.path);
      auto r = c.Do("GET", tc.path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, tc.status);
      EXPECT_EQ(r->chunked, tc.chunked);
      EXPECT_EQ(r->Header("content-length"), tc.contentLength);
      EXPECT_EQ(r->body.size(), tc.bodySize);
      EXPECT_FALSE(r->Header("date").empty());
      // The view makes this a comparison of text; comparing the two pointers would not be.
      if (std::string_view(tc.path) == "/flushed") {
        EXPECT_EQ(r->body, "first second");
      }
      if (std::string_view(tc.path) == "/declared-large") {
        // Offset 99990 is where the last ten of the 100000 bytes begin, and they belong to the
        // piece of "j".
        EXPECT_EQ(r->body.substr(99990), std::string(10, 'j'));
      }
    }
    auto head = c.Do("HEAD", "/small");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Header("content-length"), "6");
    EXPECT_EQ(head->body, "");
  }
}

// Inline requests never wait for a worker: with the only worker blocked they are still
// answered, on their own connection and behind a pipelined request on the blocked one.
TEST(Server, InlineRequestsDoNotWaitForWorkers) {
  ServerSettings st;
  st.ioThreads = 1;
  // A single worker, so that "/blocking" leaves none for any other request.
  st.workers = 1;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/blocking") {
          entered.set_value();
          released.wait();
        }
        if (r.path == "/boom") throw std::runtime_error("inline handler exploded");
        w.Write(r.path);
      },
      st, [](Request& r) { return r.path == "/blocking" ? Dispatch::kWorker : Dispatch::kInline; });
  Client blocked(s.Port());
  // "/after" may run inline, but it shares the connection with "/blocking", so its answer has to
  // come second.
  blocked.Send("GET /blocking HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.get_future().wait();

  Client c(s.Port());
  auto fast = c.Do("GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "/fast");
  // A failing inline handler closes only its connection.
  ::testing::internal::CaptureStderr();
  {
    Client boom(s.Port());
    boom.Send("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
    // The socket thread itself ran the throwing handler and must survive it, which the next
    // request on the other client shows.
    EXPECT_TRUE(boom.WaitClosed(3s));
  }
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("inline handler exploded"), std::string::npos) << err;
  auto again = c.Do("GET", "/again");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "/again");

  // Only now can the first answer be written; the two reads then check the order.
  release.set_value();
  auto first = blocked.Read();
  auto second = blocked.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "/blocking");
  EXPECT_EQ(second->body, "/after");
}

// A handler that holds its worker until released, for the tests of waiting requests.
class Gate {
 public:
  // The caller is counted before it blocks, so WaitHeld can see it arrive. Once the gate is open,
  // later callers pass straight through.
  void Hold() {
    {
      std::scoped_lock lock(mu_);
      ++held_;
    }
    // Threads in Hold and in WaitHeld share one condition variable, so all are woken and each
    // checks its own condition.
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns once at least n calls to Hold have begun. The count never goes down, so it covers
  // callers that have already left as well.
  void WaitHeld(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ >= n; });
  }
  // Opening is final: nothing sets the flag back, so a test needs a new Gate to block again.
  void Open() {
    {
      std::scoped_lock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Guards held_ and open_; both are read and written only while it is held.
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

// With the only worker stuck, requests beyond the waiting bound are refused at once and
// those that waited past the time bound are refused soon after it, each with 503 and
// Retry-After, on connections that stay usable; files served by the quick pool keep
// answering throughout, and everything is served again once the worker is free.
TEST(Server, ShedsRequestsThatCannotBeServedInTimeAndKeepsTheQuickLaneFree) {
  // One worker to block, one quick worker to stay free, and room for two waiting requests. The 7 s
  // appear nowhere else, so a matching Retry-After must come from this setting.
  ServerSettings st;
  st.workers = 1;
  st.quickWorkers = 1;
  st.maxWaiting = 2;
  st.maxWait = 600ms;
  st.retryAfter = 7s;
  Gate gate;
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/stuck") gate.Hold();
        w.Write(r.path);
      },
      st, [](Request& r) { return r.path.starts_with("/files/") ? Dispatch::kQuick : Dispatch::kWorker; });
  Client stuck(s.Port());
  stuck.Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n");
  // The worker has to be occupied before the others send, or one of them might be served instead
  // of queued.
  gate.WaitHeld(1);

  Client waiting1(s.Port()), waiting2(s.Port());
  auto sent = std::chrono::steady_clock::now();
  waiting1.Send("GET /w1 HTTP/1.1\r\nHost: h\r\n\r\n");
  waiting2.Send("GET /w2 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // both queued

  // The third waiting request is over the bound: refused without waiting.
  Client over(s.Port());
  auto t0 = std::chrono::steady_clock::now();
  auto refused = over.Do("GET", "/over");
  ASSERT_TRUE(refused);
  // 300 ms is half the waiting limit, so this refusal must be due to the number waiting and not to
  // time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("retry-after"), "7");
  EXPECT_TRUE(refused->keepAlive);

  // The filter sends paths under "/files/" to the quick pool, which neither the stuck worker nor
  // the full queue holds up.
  auto file = testing::Get(s.Port(), "/files/index.html");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "/files/index.html");

  // The queued two are refused once they have waited 600 ms, well before the stuck
  // handler ends.
  for (Client* c : {&waiting1, &waiting2}) {
    auto r = c->Read(3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("retry-after"), "7");
  }
  auto waited = std::chrono::steady_clock::now() - sent;
  // The clock started before the two requests were sent, so the time measured here cannot be
  // shorter than their wait.
  EXPECT_GE(waited, 600ms);
  EXPECT_LT(waited, 1500ms);

  gate.Open();
  auto first = stuck.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "/stuck");
  // This client was refused earlier; sending through it again shows that a 503 leaves the
  // connection usable.
  auto again = over.Do("GET", "/again");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "/again");
}

// A limit derived from the request counts from its arrival: time spent waiting for a
// worker is already used up when the handler starts.
TEST(Server, RequestLimitsCountFromArrival) {
  ServerSettings st;
  st.workers = 1;
  Gate gate;
  Serving s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/stuck") return gate.Hold();
        // The limit is requested only now, but it runs from the arrival of the request, so the
        // time in the queue has already been taken off.
        auto left = r.Context()->WithRequestTimeout(2s)->Remaining();
        w.Write(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()));
      },
      st);
  Client stuck(s.Port());
  stuck.Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n");
  gate.WaitHeld(1);
  Client queued(s.Port());
  queued.Send("GET /left HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(800ms);
  gate.Open();
  auto r = queued.Read();
  ASSERT_TRUE(r);
  long long left = std::stoll(r->body);
  // About 2000 - 800 = 1200 ms should remain, with 50 ms spare in case the request arrives late. A
  // limit counted from the start of the handler would leave nearly 2000.
  EXPECT_LE(left, 1250);
  EXPECT_GT(left, 0);
}

TEST(Server, ContentTypeSniffedOnlyWhenUnsetAndBodyWritten) {
  // Sniffing skips leading blanks before the HTML marker and does not recognise JSON, which comes
  // out as plain text. A type that was set wins over "<html>", and a response without a body gets
  // no type.
  Serving s([](ResponseWriter& w, Request& r) {
    if (r.path == "/html") w.Write("  <!DOCTYPE html><p>x</p>");
    if (r.path == "/json") w.Write("{\"a\": 1}");
    if (r.path == "/binary") w.Write(std::string("\x01\x02\x03", 3));
    if (r.path == "/png") w.Write(std::string("\x89PNG\r\n\x1a\n0000", 12));
    if (r.path == "/set") {
      w.Header().Set("Content-Type", "application/json");
      w.Write("<html>");
    }
    if (r.path == "/none") w.WriteHeader(200);
  });
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/html", "text/html; charset=utf-8"},
      {"/json", "text/plain; charset=utf-8"},
      {"/binary", "application/octet-stream"},
      {"/png", "image/png"},
      {"/set", "application/json"},
      {"/none", ""},
  };
  Client c(s.Port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c.Do("GET", tc.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("content-type"), tc.type);
  }
}

TEST(Server, FirstStatusWinsAndHeaderChangesAfterItAreIgnored) {
  Serving s([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Before", "1");
    w.WriteHeader(201);
    w.Header().Set("X-After", "1");
    // The status is already fixed at 201, so this call changes nothing.
    w.WriteHeader(500);
    w.Write("made");
    w.Flush();
    // The flush has already sent the headers, so this one must not reach the client.
    w.Header().Set("X-Late", "1");
  });
  auto r = testing::Get(s.Port(), "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_EQ(r->Header("x-before"), "1");
  EXPECT_FALSE(r->Has("x-late"));
}

TEST(Server, HeaderValuesCannotSplitTheAnswer) {
  Serving s([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Echo", r.rawQuery == "evil" ? "a\r\nSet-Cookie: stolen=1" : "plain");
    w.Write("x");
  });
  auto r = testing::Get(s.Port(), "/?evil");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Has("set-cookie"));
  // CR and LF each become one space, hence the two spaces; the injected text stays part of the
  // value and does not start a header.
  EXPECT_EQ(r->Header("x-echo"), "a  Set-Cookie: stolen=1");
}

TEST(Server, RequestHeadersKeepEveryValue) {
  Serving s([](ResponseWriter& w, Request& r) {
    // Lookup ignores case, so "X-Multi" and "x-multi" are one header with two values, kept in the
    // order they were sent.
    auto v = r.header.Values("x-multi");
    std::string out;
    for (const auto& x : v) out += x + ";";
    w.Write(out + r.header.Get("X-SINGLE"));
  });
  Client c(s.Port());
  auto r = c.Do("GET", "/", "X-Multi: a\r\nx-multi: b\r\nX-Single: s\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a;b;s");
}

TEST(Server, ListenFailuresAreRaised) {
  Serving s([](ResponseWriter& w, Request&) { w.Write("x"); });
  struct Case {
    const char* name;
    std::string address;
    int port;
  } cases[] = {
      {"port in use", "", s.Port()},
      {"negative port", "", -1},
      {"port too large", "", 70000},
      {"bad address", "not-an-ip", 0},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerSettings st;
    st.address = tc.address;
    st.port = tc.port;
    // Construction accepts the bad settings; the failure is expected from Listen.
    Server other(st, [](ResponseWriter&, Request&) {});
    EXPECT_THROW(other.Listen(), vow::Failure);
  }
}

// Shutdown closes the listener and the idle connections at once, answers the request
// already in a handler with "Connection: close", and lets Serve return as soon as no
// connection is left, well before the grace.
TEST(Server, ShutdownFinishesRequestsInFlightAndClosesTheRest) {
  Gate gate;
  Server srv({}, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") gate.Hold();
    w.Write("done " + r.path);
  });
  srv.Listen();
  std::promise<vow::Err> result;
  // Serve blocks until the server has ended, so it runs on its own thread and hands its result
  // over through the promise.
  std::thread t([&] { result.set_value(srv.Serve()); });

  Client idle(srv.Port());
  ASSERT_TRUE(idle.Do("GET", "/first"));
  Client busy(srv.Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  gate.WaitHeld(1);
  Client quiet(srv.Port());  // connected, nothing sent yet

  const auto start = std::chrono::steady_clock::now();
  // Returns while "/slow" is still held, since the gate is opened only further down. The 30 s
  // grace is far above every limit in this test, so nothing here can pass merely because the grace
  // ran out.
  srv.Shutdown(30s);
  EXPECT_TRUE(idle.WaitClosed(2s));
  EXPECT_TRUE(quiet.WaitClosed(2s));
  EXPECT_THROW(Client(srv.Port()), std::exception) << "the listener still takes connections";

  gate.Open();
  auto answer = busy.Read(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done /slow");
  // The request arrived before the shutdown, yet its answer must already announce the close.
  EXPECT_FALSE(answer->keepAlive);
  EXPECT_EQ(answer->Header("connection"), "close");

  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().Error(), "http: Server closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  t.join();
}

// A handler that outlasts the grace: its connection is closed when the grace ends.
TEST(Server, ShutdownStopsAtTheEndOfTheGrace) {
  Gate gate;
  Server srv({}, [&](ResponseWriter& w, Request&) {
    gate.Hold();
    w.Write("late");
  });
  srv.Listen();
  std::promise<vow::Err> result;
  std::thread t([&] { result.set_value(srv.Serve()); });
  Client c(srv.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  gate.WaitHeld(1);

  const auto start = std::chrono::steady_clock::now();
  srv.Shutdown(300ms);
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  // Serve must wait out the 300 ms grace for the held handler; 50 ms are allowed for timer
  // inaccuracy.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(c.WaitClosed(2s));
  // Serve has returned while the handler was still blocked, so the handler has to be released here
  // to be able to finish.
  gate.Open();
  t.join();
}

// The observer hears of every answered request with its pattern, status and time,
// sheds and failed handlers included.
TEST(Server, ObserverSeesEveryAnsweredRequest) {
  std::mutex mu;
  std::vector<std::tuple<std::string, int, std::chrono::nanoseconds>> seen;
  ServerSettings st;
  st.observe = [&](const Request& r, int status, std::chrono::nanoseconds took) {
    // The observer is called on server threads, so the list needs the lock.
    std::scoped_lock lock(mu);
    seen.emplace_back(r.path, status, took);
  };
  Serving s(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/fail") throw vow::Failure("handler failed");
        if (r.path == "/slow") std::this_thread::sleep_for(50ms);
        if (r.path == "/missing") w.WriteHeader(404);
        w.Write("x");
      },
      st);
  // The results are ignored because "/fail" gives the client no answer; only what the observer
  // recorded matters.
  for (const char* path : {"/ok", "/missing", "/slow", "/fail"}) testing::Get(s.Port(), path);
  std::scoped_lock lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  std::map<std::string, std::pair<int, std::chrono::nanoseconds>> byPath;
  for (const auto& [path, status, took] : seen) byPath[path] = {status, took};
  EXPECT_EQ(byPath["/ok"].first, 200);
  EXPECT_EQ(byPath["/missing"].first, 404);
  // A handler that fails before sending anything has no status, and this is reported as 0.
  EXPECT_EQ(byPath["/fail"].first, 0);
  EXPECT_EQ(byPath["/slow"].first, 200);
  // The time reported includes the handler's 50 ms sleep.
  EXPECT_GE(byPath["/slow"].second, 50ms);
}

TEST(Server, ServeReturnsAnErrorWhenStopped) {
  Server srv({}, [](ResponseWriter& w, Request&) { w.Write("served"); });
  srv.Listen();
  std::promise<vow::Err> result;
  std::thread t([&] { result.set_value(srv.Serve()); });
  auto r = testing::Get(srv.Port(), "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served");
  // Unlike Shutdown, this takes no grace period; here no request is in progress when it is called.
  srv.Stop();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto err = f.get();
  // An Err tests true when it holds an error, so even an intended stop is returned as one and is
  // recognised by its text.
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Error(), "http: Server closed");
  t.join();
}

}  // namespace
}  // namespace platform
