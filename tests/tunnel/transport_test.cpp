// HTTP over tunnel streams against a scripted broker speaking raw yamux frames on a socket
// pair: exact request bytes, every response framing, body close and upgrade semantics, and the
// failures that must reach the caller with the right text.
#include "tunnel/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "context/context.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "tunnel/yamux/session.hpp"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using yamux::FrameType;
using yamux::Header;
namespace flag = yamux::flag;
using LocalSocket = asio::local::stream_protocol::socket;
// Awaited reads and writes yield an (error_code, size) tuple instead of throwing, so a closed
// socket becomes an eof frame rather than an exception in the broker.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// ASSERT_* returns, which a coroutine cannot; these end the coroutine instead.
#define CO_REQUIRE_OK(r)                    \
  if (!(r)) {                               \
    ADD_FAILURE() << (r).error().message(); \
    co_return;                              \
  }
// The result tests true on success; here success records a failure and ends the coroutine, so code
// after it may call error().
#define CO_REQUIRE_FAIL(r)                 \
  if (r) {                                 \
    ADD_FAILURE() << "unexpected success"; \
    co_return;                             \
  }

// The broker's end of the connection: acknowledges streams, collects requests, writes answers.
struct FakeBroker {
  // The broker's end of the socket pair; the session's end is handed to the yamux client in the
  // fixture.
  LocalSocket sock;

  // One decoded frame; eof marks that the header could not be read because the client's side has
  // gone.
  struct Frame {
    Header h;
    std::string payload;
    bool eof = false;
  };

  asio::awaitable<Frame> next() {
    yamux::HeaderBytes hb;
    // Reads exactly one fixed-size header; any read error ends the conversation as an eof frame.
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(hb), kNoThrow);
    if (ec) co_return Frame{{}, {}, true};
    Frame f{yamux::decode(hb).header, {}};
    // Only data frames carry bytes after the header; for window updates and pings the length field
    // is a credit or an opaque value, as in yamux.
    if (f.h.type == FrameType::data && f.h.length > 0) {
      f.payload.resize(f.h.length);
      co_await asio::async_read(sock, asio::buffer(f.payload), kNoThrow);
    }
    co_return f;
  }
  // The next frame that says something about a stream: no pings, no window credit.
  asio::awaitable<Frame> nextStreamEvent() {
    for (;;) {
      auto f = co_await next();
      if (f.eof) co_return f;
      if (f.h.type == FrameType::ping) continue;
      // A window update with no flags is pure credit; with SYN, ACK, FIN or RST it opens, accepts
      // or ends a stream and is returned.
      if (f.h.type == FrameType::windowUpdate && f.h.flags == 0) continue;
      co_return f;
    }
  }
  asio::awaitable<void> send(Header h, std::string payload = {}) {
    auto hb = yamux::encode(h);
    // Header and payload are joined so a single write puts the whole frame on the wire.
    std::string wire(reinterpret_cast<const char*>(hb.data()), hb.size());
    wire += payload;
    co_await asio::async_write(sock, asio::buffer(wire), kNoThrow);
  }
  asio::awaitable<void> data(std::uint32_t id, std::string_view bytes, std::uint16_t flags = 0) {
    // The length field is taken from the payload's size; passing flag::fin also closes the
    // broker's half of the stream.
    co_await send({0, FrameType::data, flags, id, static_cast<std::uint32_t>(bytes.size())},
                  std::string(bytes));
  }

  // Waits for a stream to open, acknowledges it and reads one whole request from it.
  asio::awaitable<std::pair<std::uint32_t, std::string>> request() {
    // Closes of earlier exchanges may still be on their way.
    auto f = co_await nextStreamEvent();
    while (!f.eof && !(f.h.flags & flag::syn)) f = co_await nextStreamEvent();
    // Frames before the SYN, such as the FIN of an earlier exchange on the same session, were
    // skipped by the loop above.
    EXPECT_TRUE(f.h.flags & flag::syn) << "expected a new stream";
    std::uint32_t id = f.h.stream_id;
    // A zero-credit window update with ACK accepts the stream the client opened.
    co_await send({0, FrameType::windowUpdate, flag::ack, id, 0});
    // The opening frame may be a data frame that already holds the start of the request.
    std::string req = f.payload;
    // Collects data until the request is whole, or stops at EOF with what arrived.
    while (!complete(req)) {
      auto d = co_await nextStreamEvent();
      if (d.eof) break;
      req += d.payload;
    }
    co_return std::pair{id, req};
  }

  // Decides from the head how much body to expect. For the POST case the head ends at index end,
  // and size - end - 4 gives 7 bytes against "Content-Length: 7", so it is complete; chunked
  // bodies end with the zero-size chunk; with neither header the head alone is the request.
  static bool complete(const std::string& req) {
    auto end = req.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = req.substr(0, end);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      return req.ends_with("0\r\n\r\n");
    }
    auto cl = head.find("Content-Length: ");
    if (cl == std::string::npos) return true;
    // The offset 16 skips "Content-Length: "; stoul reads the leading digits and stops at the CR.
    return req.size() - end - 4 >= std::stoul(head.substr(cl + 16));
  }
};

class Transport : public ::testing::Test {
 public:
  // io_ is declared before broker_, so it exists when the broker's socket is built on it; the pair
  // is connected in the body.
  Transport() : broker_{LocalSocket(io_)} {
    LocalSocket ours(io_);
    asio::local::connect_pair(ours, broker_.sock);
    // value() throws if the client session cannot be made, which errors the test.
    session_ = yamux::Session::client(yamux::makeByteStream(std::move(ours)), {}).value();
    rt_ = NewRoundTripper(session_);
  }
  ~Transport() override {
    // Closing the session and running the loop a little longer lets the session's own tasks finish
    // before the members go away.
    session_->close();
    io_.run_for(1s);
  }
  // Runs the client and the broker side by side; fails, rather than hangs, on a stuck exchange.
  void run(asio::awaitable<void> client, asio::awaitable<void> broker) {
    // Counts finished coroutines; only when both client and broker are done is the loop stopped.
    int done = 0;
    auto finish = [&](std::exception_ptr e) {
      // The session's own tasks never let the io_context run dry.
      if (++done == 2) io_.stop();
      // Rethrowing here carries a coroutine's exception out of run_for and fails the test.
      if (e) std::rethrow_exception(e);
    };
    asio::co_spawn(io_, std::move(broker), finish);
    asio::co_spawn(io_, std::move(client), finish);
    io_.run_for(10s);
    // The loop was stopped, so it must be restarted before the next run or the destructor can run
    // it again.
    io_.restart();
    EXPECT_EQ(done, 2) << "exchange did not finish";
  }

  asio::io_context io_;
  FakeBroker broker_;
  std::shared_ptr<yamux::Session> session_;
  std::shared_ptr<RoundTripper> rt_;
};

// parseUrl(...).value() throws on a URL the parser rejects; the body is empty unless given.
http::OutgoingRequest makeRequest(std::string method, std::string url, std::string body = {}) {
  http::OutgoingRequest req;
  req.head.method = std::move(method);
  req.head.url = http::parseUrl(url).value();
  req.body = std::move(body);
  return req;
}

// Reads the body to its end; a failure is recorded, and whatever was read is still returned.
asio::awaitable<std::string> readBody(http::Body& body) {
  std::string out;
  auto r = co_await http::readAll(body, out);
  EXPECT_TRUE(r) << r.error().message();
  co_return out;
}

// The side of an exchange that has nothing to do; it still counts as one of the two finishes run
// waits for.
asio::awaitable<void> nothing() { co_return; }

// --- No session -----------------------------------------------------------------------------

asio::awaitable<void> expectNoLiveSession(std::shared_ptr<RoundTripper> rt) {
  auto r = co_await rt->RoundTrip(makeRequest("GET", "http://provisioner.corvane.invalid/api/x"));
  CO_REQUIRE_FAIL(r);
  EXPECT_EQ(r.error().message(), "tunnel: session closed: no live session");
  // The error is checked by kind as well as by text, so callers can recognise a dead session
  // without matching strings.
  EXPECT_TRUE(r.error().is(ErrSessionClosed));
}

// Reads until the socket ends; pings may set SYN, so only a non-ping frame with SYN counts as a
// stream being opened.
asio::awaitable<void> expectNothingBeforeEof(FakeBroker* b) {
  for (;;) {
    auto f = co_await b->next();
    if (f.eof) co_return;
    EXPECT_FALSE(f.h.type != FrameType::ping && (f.h.flags & flag::syn)) << "a stream was opened";
  }
}

// The first run checks a round tripper with no session and one whose session is closed; the second
// drains the broker's socket to EOF to show neither sent a frame.
TEST_F(Transport, NoSessionOrEndedSessionFailsAtOnceAndSendsNothing) {
  auto none = NewRoundTripper(nullptr);
  EXPECT_EQ(none->Session(), nullptr);
  session_->close();
  run(expectNoLiveSession(none), expectNoLiveSession(rt_));
  run(expectNothingBeforeEof(&broker_), nothing());
}

asio::awaitable<void> goAwayThenRequest(Transport* t) {
  // Stream id 0 makes the go-away apply to the whole session.
  co_await t->broker_.send({0, FrameType::goAway, 0, 0, 0});
  // With no stream under way the go-away ends the session at once, so a request finds no live
  // session instead of a session that refuses every stream from now on.
  co_await t->session_->closed();
  auto r = co_await t->rt_->RoundTrip(makeRequest("GET", "http://h.invalid/"));
  CO_REQUIRE_FAIL(r);
  EXPECT_EQ(r.error().message(), "tunnel: session closed: no live session");
  EXPECT_TRUE(r.error().is(ErrSessionClosed));
}

TEST_F(Transport, StreamRefusedByBrokerIsSessionClosed) { run(goAwayThenRequest(this), nothing()); }

// --- Requests on the wire -------------------------------------------------------------------

struct WireCase {
  const char* name;
  http::OutgoingRequest req;
  std::string want;
};

std::vector<WireCase> wireCases() {
  std::vector<WireCase> cases;
  {
    // The expected bytes show the lower-case header name written as "X-Cluster" and Host and
    // User-Agent ahead of the added headers.
    auto r = makeRequest("GET", "http://provisioner.corvane.invalid/api/sandboxes?kind=a%20b");
    r.head.headers.add("x-cluster", "dev");
    r.head.headers.add("Accept", "application/json");
    // A GET with no body carries no Content-Length at all.
    cases.push_back({"GetHasNoLength", std::move(r),
                     "GET /api/sandboxes?kind=a%20b HTTP/1.1\r\n"
                     "Host: provisioner.corvane.invalid\r\n"
                     "User-Agent: corvane-http-client/1.1\r\n"
                     "Accept: application/json\r\n"
                     "X-Cluster: dev\r\n\r\n"});
  }
  {
    auto r = makeRequest("POST", "http://provisioner.corvane.invalid/api/sandboxes", "{\"a\":1}");
    r.head.content_length = 99;  // the body's own size is what goes out
    r.head.headers.add("Content-Type", "application/json");
    // A caller's own User-Agent replaces the default one.
    r.head.headers.add("User-Agent", "tool/2");
    cases.push_back({"PostCarriesLengthAndBody", std::move(r),
                     "POST /api/sandboxes HTTP/1.1\r\n"
                     "Host: provisioner.corvane.invalid\r\n"
                     "User-Agent: tool/2\r\n"
                     "Content-Length: 7\r\n"
                     "Content-Type: application/json\r\n\r\n"
                     "{\"a\":1}"});
  }
  {
    auto r = makeRequest("DELETE", "http://provisioner.corvane.invalid/api/sandboxes/s1");
    // Unlike GET, a bodyless DELETE states a zero length.
    cases.push_back({"BodylessDeleteSaysZero", std::move(r),
                     "DELETE /api/sandboxes/s1 HTTP/1.1\r\n"
                     "Host: provisioner.corvane.invalid\r\n"
                     "User-Agent: corvane-http-client/1.1\r\n"
                     "Content-Length: 0\r\n\r\n"});
  }
  {
    auto r = makeRequest("PUT", "http://provisioner.corvane.invalid/up", "abc");
    // Without a known length the body goes chunked: "3" is the hex size of "abc", then the
    // zero-size chunk ends it.
    r.head.content_length.reset();
    cases.push_back({"UnknownLengthGoesChunked", std::move(r),
                     "PUT /up HTTP/1.1\r\n"
                     "Host: provisioner.corvane.invalid\r\n"
                     "User-Agent: corvane-http-client/1.1\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n"});
  }
  {
    // The scheme never travels: the broker reaches the sandbox, the tunnel is already TLS.
    auto r = makeRequest("GET", "https://s1.sandbox.invalid:8443/v1/files?path=%2Ftmp");
    // The non-default port 8443 stays in the Host header.
    cases.push_back({"HttpsSandboxUrlTravelsPlain", std::move(r),
                     "GET /v1/files?path=%2Ftmp HTTP/1.1\r\n"
                     "Host: s1.sandbox.invalid:8443\r\n"
                     "User-Agent: corvane-http-client/1.1\r\n\r\n"});
  }
  {
    auto r = makeRequest("GET", "http://provisioner.corvane.invalid");
    // An explicit host overrides the URL's, and a URL with no path asks for "/".
    r.head.host = "other.invalid";
    cases.push_back({"OwnHostWinsAndEmptyPathIsSlash", std::move(r),
                     "GET / HTTP/1.1\r\n"
                     "Host: other.invalid\r\n"
                     "User-Agent: corvane-http-client/1.1\r\n\r\n"});
  }
  return cases;
}

asio::awaitable<void> sendAndExpectOk(Transport* t, http::OutgoingRequest req) {
  // Each case uses a new stream on the same session; the body is read in full and closed before
  // the next case.
  auto r = co_await t->rt_->RoundTrip(std::move(req));
  CO_REQUIRE_OK(r);
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(co_await readBody(*r->body), "ok");
  EXPECT_TRUE(co_await r->body->close());
}

asio::awaitable<void> captureAndAnswer(FakeBroker* b, std::string* got) {
  auto [id, req] = co_await b->request();
  *got = req;
  // FIN on the answer frame closes the broker's half once the two body bytes are sent.
  co_await b->data(id, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", flag::fin);
}

// All cases share one session, so request() has to skip the closes left by earlier exchanges.
TEST_F(Transport, RequestsGoOutInOriginForm) {
  for (auto& c : wireCases()) {
    SCOPED_TRACE(c.name);
    std::string got;
    run(sendAndExpectOk(this, std::move(c.req)), captureAndAnswer(&broker_, &got));
    EXPECT_EQ(got, c.want);
  }
}

// --- Responses ------------------------------------------------------------------------------

struct ResponseCase {
  const char* name;
  std::string method;
  std::vector<std::string> frames;  // the answer as the broker writes it; FIN after the last
  int status;
  std::string status_text;
  std::string body;
};

std::vector<ResponseCase> responseCases() {
  // The 10000-byte body cycles through a to z, so bytes lost or out of order change the result.
  std::string big(10000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string big_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < big.size(); i += 3000) {
    auto piece = big.substr(i, 3000);
    // Chunks are 3000, 3000, 3000 and 1000 bytes, written in hex as bb8, bb8, bb8 and 3e8.
    big_chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  big_chunked += "0\r\n\r\n";
  std::vector<std::string> big_frames;
  // The 10080-byte chunked answer (47 of head, 3 × 3007 and 1007 of chunks, 5 of terminator) goes
  // out as 11 data frames of at most 1000 bytes, so chunk sizes and bodies are split across
  // frames.
  for (std::size_t i = 0; i < big_chunked.size(); i += 1000) {
    big_frames.push_back(big_chunked.substr(i, 1000));
  }
  // HEAD ignores the stated length, 204 has no body, a missing length reads to FIN, and a 100
  // Continue is passed over for the final answer.
  return {
      {"ContentLength",
       "GET",
       {"HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello"},
       201,
       "201 Created",
       "hello"},
      {"ChunkedAcrossFramesBeyondTheBuffer", "GET", big_frames, 200, "200 OK", big},
      {"UntilEndOfStream",
       "GET",
       {"HTTP/1.1 200 OK\r\n\r\nuntil", " the end"},
       200,
       "200 OK",
       "until the end"},
      {"HeadHasNoBody",
       "HEAD",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
       200,
       "200 OK",
       ""},
      {"NoContent", "DELETE", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, "204 No Content", ""},
      {"NoReasonPhrase", "GET", {"HTTP/1.1 404\r\nContent-Length: 2\r\n\r\n{}"}, 404, "404", "{}"},
      {"InterimAnswerSkipped",
       "POST",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!"},
       200,
       "200 OK",
       "!"},
  };
}

asio::awaitable<void> expectResponse(Transport* t, ResponseCase c) {
  auto r = co_await t->rt_->RoundTrip(makeRequest(c.method, "http://p.invalid/x"));
  CO_REQUIRE_OK(r);
  EXPECT_EQ(r->status_code, c.status);
  // status holds the code and reason text, which is just "404" when the reason phrase is missing.
  EXPECT_EQ(r->status, c.status_text);
  EXPECT_EQ(co_await readBody(*r->body), c.body);
  EXPECT_TRUE(co_await r->body->close());
}

asio::awaitable<void> answerInFrames(FakeBroker* b, std::vector<std::string> frames) {
  auto [id, req] = co_await b->request();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The last frame carries FIN; in the UntilEndOfStream case that FIN is the only thing that
    // ends the body.
    co_await b->data(id, frames[i], i + 1 == frames.size() ? flag::fin : 0);
  }
  // The client closes its half once it is done with the body.
  auto fin = co_await b->nextStreamEvent();
  // A closed, fully read body ends with a plain FIN, not a reset.
  EXPECT_TRUE(fin.h.flags & flag::fin);
  EXPECT_FALSE(fin.h.flags & flag::rst);
}

TEST_F(Transport, ResponsesFramedEveryWay) {
  for (auto& c : responseCases()) {
    SCOPED_TRACE(c.name);
    run(expectResponse(this, c), answerInFrames(&broker_, c.frames));
  }
}

struct FailureCase {
  const char* name;
  std::vector<std::string> frames;  // FIN after the last; RST when empty
  std::string want;
};

asio::awaitable<void> expectFailure(Transport* t, std::string want) {
  auto r = co_await t->rt_->RoundTrip(makeRequest("GET", "http://p.invalid/x"));
  CO_REQUIRE_FAIL(r);
  EXPECT_EQ(r.error().message(), want);
  // These failures are of one stream; the session stays live, so they are not reported as a closed
  // session.
  EXPECT_FALSE(r.error().is(ErrSessionClosed));
}

asio::awaitable<void> answerOrReset(FakeBroker* b, std::vector<std::string> frames) {
  auto [id, req] = co_await b->request();
  if (frames.empty()) {
    // A window update with RST and no credit resets the stream instead of answering.
    co_await b->send({0, FrameType::windowUpdate, flag::rst, id, 0});
    co_return;
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    co_await b->data(id, frames[i], i + 1 == frames.size() ? flag::fin : 0);
  }
}

TEST_F(Transport, UnreadableAnswersFailTheRequest) {
  // An empty data frame with FIN ends the stream before any byte; the other cases cut the head
  // short, send a non-HTTP line that the error quotes, and reset.
  std::vector<FailureCase> cases = {
      {"EndsBeforeAnswer", {""}, "read response: connection closed before response"},
      {"EndsInsideHead", {"HTTP/1.1 200 OK\r\nContent-"}, "read response: unexpected EOF"},
      {"NotHttp", {"SSH-2.0-x\r\n\r\n"}, "read response: malformed HTTP response \"SSH-2.0-x\""},
      {"Reset", {}, "read response: stream reset"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(expectFailure(this, c.want), answerOrReset(&broker_, c.frames));
  }
}

// Ten bytes are promised but three arrive before FIN: readAll fails with "unexpected EOF" yet
// keeps "abc", and close still succeeds.
asio::awaitable<void> expectBodyCutShort(Transport* t) {
  auto r = co_await t->rt_->RoundTrip(makeRequest("GET", "http://p.invalid/x"));
  CO_REQUIRE_OK(r);
  std::string out;
  auto read = co_await http::readAll(*r->body, out);
  CO_REQUIRE_FAIL(read);
  EXPECT_EQ(read.error().message(), "unexpected EOF");
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(co_await r->body->close());
}

TEST_F(Transport, BodyCutShortIsAnErrorNotAnEnd) {
  run(expectBodyCutShort(this),
      answerOrReset(&broker_, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}));
}

// --- Body close and upgrade -----------------------------------------------------------------

struct DrainState {
  // Set by the broker just before it sends the last 50000 bytes.
  bool rest_sent = false;
  // Set by the client once its close of the unread body has returned.
  bool closed = false;
};

asio::awaitable<void> closeUnread(Transport* t, DrainState* st) {
  auto r = co_await t->rt_->RoundTrip(makeRequest("GET", "http://p.invalid/x"));
  CO_REQUIRE_OK(r);
  // The body is closed without a read: close first takes in the 50000 bytes still owed against the
  // 150000 declared, then returns.
  EXPECT_TRUE(co_await r->body->close());
  // Close could only return once the body's last byte had arrived.
  EXPECT_TRUE(st->rest_sent);
  st->closed = true;
  // A read after close fails.
  auto again = co_await r->body->read(asio::buffer(std::string(4, '\0').data(), 4));
  EXPECT_FALSE(again);
}

asio::awaitable<void> answerSlowly(Transport* t, DrainState* st) {
  auto [id, req] = co_await t->broker_.request();
  std::string part(100000, 'p');
  co_await t->broker_.data(id, "HTTP/1.1 200 OK\r\nContent-Length: 150000\r\n\r\n" + part);
  // Give the client every chance to close early; nothing may reach us but window credit.
  asio::steady_timer pause(t->io_, 50ms);
  co_await pause.async_wait(asio::use_awaitable);
  // Fifty milliseconds in, close has not returned, because the body is not yet all in.
  EXPECT_FALSE(st->closed);
  st->rest_sent = true;
  co_await t->broker_.data(id, std::string(50000, 'r'));
  // Window credit is skipped, so the next stream event must be the client's FIN for this stream.
  auto fin = co_await t->broker_.nextStreamEvent();
  EXPECT_EQ(fin.h.stream_id, id);
  EXPECT_TRUE(fin.h.flags & flag::fin);
  EXPECT_FALSE(fin.h.flags & flag::rst);
}

TEST_F(Transport, ClosingAnUnreadBodyDrainsItFirst) {
  DrainState st;
  run(closeUnread(this, &st), answerSlowly(this, &st));
  EXPECT_TRUE(st.closed);
}

asio::awaitable<void> upgradeClient(Transport* t) {
  auto r = co_await t->rt_->RoundTrip(makeRequest("GET", "http://p.invalid/ws"));
  CO_REQUIRE_OK(r);
  // With status 101 the body turns into a two-way byte stream on the same tunnel stream.
  EXPECT_EQ(r->status_code, 101);
  EXPECT_EQ(r->headers.get("Upgrade"), "echo");
  std::string buf(64, '\0');
  // The bytes that came with the head, and only those, come first.
  auto n = co_await r->body->read(asio::buffer(buf));
  // "early" came in the same frame as the head and is read before anything written afterwards.
  EXPECT_EQ(buf.substr(0, n.value()), "early");
  std::string ping = "ping";
  // write reports the 4 bytes it sent.
  EXPECT_EQ((co_await r->body->write(asio::buffer(ping))).value(), 4u);
  n = co_await r->body->read(asio::buffer(buf));
  EXPECT_EQ(buf.substr(0, n.value()), "pong");
  EXPECT_TRUE(co_await r->body->close());
}

asio::awaitable<void> upgradeBroker(FakeBroker* b) {
  auto [id, req] = co_await b->request();
  // No FIN here: the stream stays open both ways for the echo exchange.
  co_await b->data(id, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\nearly");
  auto f = co_await b->nextStreamEvent();
  EXPECT_EQ(f.payload, "ping");
  co_await b->data(id, "pong");
  // The client's close ends its half with FIN.
  auto fin = co_await b->nextStreamEvent();
  EXPECT_TRUE(fin.h.flags & flag::fin);
}

TEST_F(Transport, UpgradedBodyYieldsEarlyBytesFirstAndAcceptsWrites) {
  run(upgradeClient(this), upgradeBroker(&broker_));
}

// --- Context and session swap ---------------------------------------------------------------

asio::awaitable<void> requestWithContext(Transport* t, ContextPtr ctx) {
  auto req = makeRequest("GET", "http://p.invalid/slow");
  req.context = ctx;
  auto r = co_await t->rt_->RoundTrip(std::move(req));
  CO_REQUIRE_OK(r);
  // The request completes although its context was cancelled while it waited for the answer.
  EXPECT_TRUE(ctx->cancelled());
  EXPECT_EQ(co_await readBody(*r->body), "late");
  EXPECT_TRUE(co_await r->body->close());
}

asio::awaitable<void> cancelThenAnswer(FakeBroker* b, ContextPtr ctx) {
  auto [id, req] = co_await b->request();
  // Cancels once the request is on the wire but before any of the answer has been sent.
  ctx->cancel();
  co_await b->data(id, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate", flag::fin);
}

TEST_F(Transport, CancellingTheRequestContextDoesNotInterruptIt) {
  auto ctx = Context::make(io_.get_executor());
  run(requestWithContext(this, ctx), cancelThenAnswer(&broker_, ctx));
}

asio::awaitable<void> swapMidRequest(Transport* t) {
  auto r = co_await t->rt_->RoundTrip(makeRequest("GET", "http://p.invalid/a"));
  CO_REQUIRE_OK(r);
  EXPECT_EQ(co_await readBody(*r->body), "old");
  EXPECT_TRUE(co_await r->body->close());
  auto after = co_await t->rt_->RoundTrip(makeRequest("GET", "http://p.invalid/b"));
  CO_REQUIRE_FAIL(after);
  EXPECT_EQ(after.error().message(), "tunnel: session closed: no live session");
}

asio::awaitable<void> answerAfterSwap(Transport* t) {
  auto [id, req] = co_await t->broker_.request();
  // The reconnect loop replacing the session must not disturb a request already under way.
  t->rt_->SetSession(nullptr);
  co_await t->broker_.data(id, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nold", flag::fin);
}

TEST_F(Transport, ReplacingTheSessionLeavesRunningRequestsAlone) {
  run(swapMidRequest(this), answerAfterSwap(this));
}

}  // namespace
}  // namespace corvane::tunnel
