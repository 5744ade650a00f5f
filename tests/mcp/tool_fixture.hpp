#pragma once
// The tools behind a real dispatcher, over a platform API client whose transport is scripted:
// a test sends tools/call lines as an AI client would, and checks both the requests that
// reached the "platform" and the result lines that came back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "mcp/protocol/dispatcher.hpp"
#include "mcp/tools.hpp"
#include "platform/client.hpp"

namespace corvane::mcp::testing {

namespace asio = boost::asio;
namespace bj = boost::json;

inline constexpr std::string_view kProvisioner = "http://provisioner.corvane.invalid";
inline constexpr std::string_view kSandbox = "http://sb-1.sandboxes.example:8080";

// How the fake platform answers one request.
struct Answer {
  int status = 200;
  std::string body = "{}";
  std::optional<Error> send_error;  // the exchange itself fails
  std::optional<Error> read_error;  // the body breaks off after its text
};

inline Answer ok(std::string body) {
  return Answer{200, std::move(body), std::nullopt, std::nullopt};
}
inline Answer status(int code, std::string body) {
  return Answer{code, std::move(body), std::nullopt, std::nullopt};
}
inline Answer unreachable(std::string why) {
  return Answer{0, "", Error(std::move(why)), std::nullopt};
}
inline Answer brokenOff(std::string body, std::string why) {
  return Answer{200, std::move(body), std::nullopt, Error(std::move(why))};
}

class StringBody final : public http::Body {
 public:
  StringBody(std::string text, std::optional<Error> read_error)
      : text_(std::move(text)), read_error_(std::move(read_error)) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buf) override {
    if (offset_ == text_.size() && read_error_) co_return *read_error_;
    const std::size_t n = std::min(buf.size(), text_.size() - offset_);
    std::memcpy(buf.data(), text_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer) override {
    co_return Error("not writable");
  }
  asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }

 private:
  std::string text_;
  std::optional<Error> read_error_;
  std::size_t offset_ = 0;
};

// Records every request; answers from the script in order, "{}" once it runs out.
class ScriptedTransport final : public http::Transport {
 public:
  std::vector<http::OutgoingRequest> requests;
  std::deque<Answer> answers;

  asio::awaitable<Result<http::Response>> roundTrip(http::OutgoingRequest req) override {
    // The context belongs to the call's own io_context, which is gone before the test looks.
    req.context.reset();
    requests.push_back(std::move(req));
    Answer a = answers.empty() ? Answer{} : std::move(answers.front());
    if (!answers.empty()) answers.pop_front();
    if (a.send_error) co_return *a.send_error;
    http::Response resp;
    resp.status_code = a.status;
    resp.status = std::to_string(a.status);
    resp.body = std::make_unique<StringBody>(std::move(a.body), std::move(a.read_error));
    co_return resp;
  }
};

// A request as the tests compare it: "METHOD url body", the body left out when there is none,
// and " [json]" when it went with the JSON content type.
inline std::string describe(const http::OutgoingRequest& r) {
  std::string s = r.head.method + " " + http::urlString(r.head.url);
  if (!r.body.empty()) s += " " + r.body;
  if (r.head.headers.has("Content-Type"))
    s += " [" + std::string(r.head.headers.get("Content-Type")) + "]";
  return s;
}

class ToolsFixture : public ::testing::Test {
 protected:
  ToolsFixture() { build(); }

  // (Re)builds the client, with `hook` as its post-create hook, the tools and the session.
  void build(platform::PostCreateHookFn hook = {}) {
    transport_ = std::make_shared<ScriptedTransport>();
    client_ = platform::NewClient(std::string(kProvisioner), "",
                                  std::make_shared<http::Client>(transport_), std::move(hook));
    registry_ = std::make_unique<ToolRegistry>();
    Register(*registry_, client_);
    dispatcher_ =
        std::make_unique<Dispatcher>(Implementation{"qo-sandbox", "test"}, "", *registry_);
    auto init = send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    ASSERT_EQ(init.size(), 1u);
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // Sends one line and runs the calls it starts to their end; returns every line written.
  std::vector<bj::value> send(std::string_view line) {
    Actions actions;
    dispatcher_->handleLine(line, actions);
    return settle(actions);
  }

  std::vector<bj::value> settle(Actions& actions) {
    std::vector<bj::value> out;
    for (const auto& l : actions.send) out.push_back(bj::parse(l));
    for (auto& call : actions.start) {
      asio::io_context io;
      auto ctx = Context::make(io.get_executor());
      std::optional<ErasedOutcome> outcome;
      asio::co_spawn(io, call.tool->invoke(ctx, call.request),
                     [&](std::exception_ptr e, ErasedOutcome o) {
                       if (e) std::rethrow_exception(e);
                       outcome = std::move(o);
                     });
      io.run_for(std::chrono::seconds(10));
      if (!outcome) {
        ADD_FAILURE() << "tool call " << call.request.name << " did not finish";
        continue;
      }
      Actions done;
      dispatcher_->completeCall(call.key, std::move(*outcome), done);
      for (auto& v : settle(done)) out.push_back(std::move(v));
    }
    return out;
  }

  // Calls a tool with `arguments` (a JSON object's text); returns the call's result object,
  // or the whole line when the answer is a protocol error.
  bj::value call(std::string_view tool, std::string_view arguments) {
    auto lines = send(fmt::format(
        R"({{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
        tool, arguments));
    if (lines.size() != 1) {
      ADD_FAILURE() << tool << ": " << lines.size() << " lines";
      return bj::value();
    }
    const auto& line = lines.front().as_object();
    if (const auto* result = line.if_contains("result")) return *result;
    return lines.front();
  }

  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : transport_->requests) out.push_back(describe(r));
    return out;
  }

  std::shared_ptr<ScriptedTransport> transport_;
  std::shared_ptr<platform::Client> client_;
  std::unique_ptr<ToolRegistry> registry_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The parts of a result the tests compare.
struct Seen {
  std::string text;  // the first content item's text
  bool is_error = false;
  std::string structured;  // compact JSON, "-" when absent
  std::size_t items = 0;   // content items
};

inline Seen seen(const bj::value& result) {
  Seen s;
  const auto* obj = result.if_object();
  if (obj == nullptr) {
    s.text = "not a result: " + bj::serialize(result);
    return s;
  }
  if (const auto* content = obj->if_contains("content"); content && content->is_array()) {
    s.items = content->as_array().size();
    if (s.items > 0) {
      if (const auto* text = content->as_array()[0].as_object().if_contains("text")) {
        s.text = std::string(text->as_string());
      }
    }
  }
  if (const auto* e = obj->if_contains("isError")) s.is_error = e->as_bool();
  const auto* sc = obj->if_contains("structuredContent");
  s.structured = sc ? bj::serialize(*sc) : "-";
  return s;
}

}  // namespace corvane::mcp::testing
