/*
 * Turns each incoming JSON-RPC line into actions gathered in an Actions: lines to send, tool calls
 * to start and call keys to cancel, which the caller then carries out. A request whose _meta names
 * a stateless-era version is answered on its own; any other request belongs to the session opened
 * by `initialize`, which must come before tools/list, tools/call and logging/setLevel. An accepted
 * tools/call is recorded in calls_ under its id key and counted against the in-flight limits until
 * the caller reports its outcome through completeCall. That call writes the answer line, or drops
 * it if a cancel notification marked the call; progressBeat and endSession work on the same map.
 */
#include "mcp/protocol/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "json/json.hpp"
#include "mcp/protocol/framing.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/protocol/schema.hpp"

namespace corvane::mcp {

namespace bj = boost::json;

namespace {

// The stateless era's reserved _meta keys.
constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

// The levels logging/setLevel accepts, found by linear search, so a level outside this list is
// refused.
constexpr std::array<std::string_view, 8> kLogLevels = {"debug", "info",     "notice", "warning",
                                                        "error", "critical", "alert",  "emergency"};

// Takes a built-in array by reference, so the version lists it is used with must be arrays of a
// size known at compile time.
template <std::size_t N>
bool oneOf(std::string_view v, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// The most of a client's own text (a method, a tool name, a protocol version) that an error
// reply repeats. Repeated whole, a 16 MiB name came back as a line of up to six times that
// (each "<" escaped); a name past this is no name any client means, and the rest is counted.
constexpr std::size_t kMaxEchoBytes = 1024;

// Example: a 3000-byte name keeps its first 1024 bytes and gets " [1976 more bytes cut]". If byte
// 1024 continues a rune that began at byte 1023, the loop stops at 1023, so no rune is split, and
// the note says 1977.
std::string echoed(std::string_view text) {
  if (text.size() <= kMaxEchoBytes) return std::string(text);
  std::size_t cut = kMaxEchoBytes;
  // Between runes: the text came through a reader that let in only UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{} [{} more bytes cut]", text.substr(0, cut), text.size() - cut);
}

// Only these two codes get a name of their own; any other code a parse reports reads as "Error:
// ...".
std::string_view codeName(std::int64_t code) {
  switch (code) {
    case jsonrpc::parse_error:
      return "Parse error";
    case jsonrpc::invalid_request:
      return "Invalid Request";
    default:
      return "Error";
  }
}

// The wire shape of a result, taking what it can from it rather than copying.
bj::object toJson(CallToolResult&& r) {
  // Moves the strings out of each content item and out of the structured content, so `r` must not
  // be read afterwards.
  bj::array content;
  content.reserve(r.content.size());
  for (auto& c : r.content) {
    bj::object item;
    if (c.kind == Content::Kind::image) {
      item["type"] = "image";
      item["data"] = std::move(c.data);
      item["mimeType"] = std::move(c.mime_type);
    } else {
      item["type"] = "text";
      item["text"] = std::move(c.text);
    }
    content.push_back(std::move(item));
  }
  bj::object out;
  out["content"] = std::move(content);
  if (r.structured_content) out["structuredContent"] = std::move(*r.structured_content);
  if (r.is_error) out["isError"] = true;
  return out;
}

// A tool call's answer line, written straight from the result: the same bytes as its
// toJson() shape put through respond(), without building that tree first.
// Structured content is written with its keys in byte order when `sort_structured` is set.
std::string encodeCallResult(const bj::value& id, const std::string& version,
                             const Implementation& impl, const CallToolResult& r,
                             bool sort_structured) {
  // The reservation is 160 bytes of framing plus each item's strings and 40 for its keys: one
  // 1000-byte text item reserves 1200. Escaping can exceed the guess, and the string then grows as
  // usual.
  std::string out;
  std::size_t guess = 160;
  for (const auto& c : r.content) guess += c.text.size() + c.data.size() + c.mime_type.size() + 40;
  out.reserve(guess);
  out += R"({"jsonrpc":"2.0","id":)";
  // The id goes back as the client sent it, whether number, string or null.
  json::appendCompact(out, id);
  out += R"(,"result":{"content":[)";
  for (std::size_t i = 0; i < r.content.size(); ++i) {
    const Content& c = r.content[i];
    if (i > 0) out += ',';
    if (c.kind == Content::Kind::image) {
      out += R"({"type":"image","data":)";
      json::appendString(out, std::string_view(c.data.data(), c.data.size()));
      out += R"(,"mimeType":)";
      json::appendString(out, c.mime_type);
    } else {
      out += R"({"type":"text","text":)";
      json::appendString(out, c.text);
    }
    out += '}';
  }
  out += ']';
  if (r.structured_content) {
    out += R"(,"structuredContent":)";
    json::appendCompact(out, *r.structured_content, {.sortKeys = sort_structured});
  }
  if (r.is_error) out += R"(,"isError":true)";
  // An empty version means the session era, whose answer carries no resultType or _meta; unlike
  // respond(), no ttlMs or cacheScope is written, since the result is not cacheable.
  if (!version.empty()) {
    // As respond() stamps a stateless-era result (a tool call's is never cacheable).
    out += R"(,"resultType":"complete","_meta":{)";
    json::appendString(out, kServerInfoKey);
    out += R"(:{"name":)";
    json::appendString(out, impl.name);
    out += R"(,"version":)";
    json::appendString(out, impl.version);
    out += "}}";
  }
  out += "}}\n";
  return out;
}

// A tool-level failure: one text item, isError set and no structured content. The client gets a
// result, not a JSON-RPC error.
CallToolResult errorResult(std::string message) {
  return CallToolResult{{textContent(std::move(message))}, true, std::nullopt};
}

// A number as a client reads it best: whole ones without a fraction (5, not 5.0).
bj::value jsonNumber(double v) {
  // 12.0 becomes the integer 12 while 12.5 stays a double. The 9e15 bound keeps the cast inside
  // int64 and below the point where doubles stop holding every whole number. NaN and infinities
  // fail the test and stay doubles.
  if (std::trunc(v) == v && std::abs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  return v;
}

// The budget a call gives itself, from the argument the tool names: a positive number of
// seconds, or none.
std::optional<double> callBudget(const ProgressBeat& beat, const bj::value& arguments) {
  // With total_argument "timeout", {"timeout": 30} gives 30. Zero, negatives, NaN, a string such
  // as "30", a missing key or non-object arguments all give no total.
  if (beat.total_argument.empty() || !arguments.is_object()) return std::nullopt;
  const bj::value* v = arguments.get_object().if_contains(beat.total_argument);
  if (!v) return std::nullopt;
  double seconds = 0;
  if (v->is_int64()) {
    seconds = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    seconds = static_cast<double>(v->get_uint64());
  } else if (v->is_double()) {
    seconds = v->get_double();
  }
  if (!(seconds > 0)) return std::nullopt;
  return seconds;
}

// Stateless versions first, then legacy ones, each list in its declared order; both discover
// results and version errors use this.
bj::array supportedVersions() {
  bj::array out;
  for (auto v : kStatelessVersions) out.emplace_back(v);
  for (auto v : kLegacyVersions) out.emplace_back(v);
  return out;
}

}  // namespace

Dispatcher::Dispatcher(Implementation impl, std::string instructions, const ToolRegistry& registry)
    : impl_(std::move(impl)), instructions_(std::move(instructions)), registry_(registry) {}

// Invalid lines are answered with the id and code the parser recovered. Notifications with bad
// params are dropped silently, since a notification gets no reply. A request carries its line
// length and value count as its Cost, the units of the in-flight limits.
void Dispatcher::handleLine(std::string_view line, Actions& out) {
  auto msg = jsonrpc::parseMessage(line);
  switch (msg.kind) {
    case jsonrpc::Incoming::Kind::invalid:
      out.send.push_back(jsonrpc::encodeError(
          msg.id, msg.code, fmt::format("{}: {}", codeName(msg.code), msg.error)));
      return;
    case jsonrpc::Incoming::Kind::response:
      return;  // we send no requests, so there is nothing to match it with
    case jsonrpc::Incoming::Kind::notification:
      if (!msg.params_invalid) handleNotification(msg.method, msg.params, out);
      return;
    case jsonrpc::Incoming::Kind::request:
      handleRequest(std::move(msg.id), std::move(msg.method), std::move(msg.params),
                    msg.params_invalid, Cost{line.size(), msg.values}, out);
      return;
  }
}

// The message was never read, so its id is unknown and the error goes out with a null id.
void Dispatcher::handleOversized(Actions& out) {
  out.send.push_back(jsonrpc::encodeError(
      nullptr, jsonrpc::invalid_request,
      fmt::format("Invalid Request: message longer than {} bytes", kMaxMessageBytes)));
}

void Dispatcher::handleRequest(bj::value id, std::string method, bj::object params,
                               bool params_invalid, Cost cost, Actions& out) {
  // Returns void, so `return fail(...)` answers and ends the handler in one statement.
  auto fail = [&](std::int64_t code, std::string_view message, const bj::value* data = nullptr) {
    out.send.push_back(jsonrpc::encodeError(id, code, message, data));
  };
  if (params_invalid) return fail(jsonrpc::invalid_params, "params must be an object");

  // A request that names a stateless-era version in its _meta stands on its own; anything
  // else belongs to the session opened by `initialize`.
  std::string version;
  // `initialize` is left out because it takes its version from "protocolVersion", never from
  // _meta.
  if (method != "initialize") {
    const bj::object* meta = nullptr;
    if (auto* m = params.if_contains("_meta"); m && m->is_object()) meta = &m->get_object();
    // A legacy version named in _meta leaves `version` empty, so the request is handled by the
    // session rules below. A stateless version also needs a clientCapabilities object. An unknown
    // version fails with the supported list and the requested text, cut by echoed().
    if (auto* pv = meta ? meta->if_contains(kProtocolVersionKey) : nullptr) {
      if (!pv->is_string()) {
        return fail(
            jsonrpc::invalid_params,
            fmt::format("Invalid _meta envelope: {} must be a string", kProtocolVersionKey));
      }
      const std::string_view requested = pv->get_string();
      if (oneOf(requested, kStatelessVersions)) {
        auto* caps = meta->if_contains(kClientCapabilitiesKey);
        if (!caps || !caps->is_object()) {
          return fail(jsonrpc::invalid_params,
                      fmt::format("Request is missing the required _meta envelope for protocol "
                                  "revision {}: {} must be an object",
                                  requested, kClientCapabilitiesKey));
        }
        version = requested;
      } else if (!oneOf(requested, kLegacyVersions)) {
        bj::value data =
            bj::object{{"supported", supportedVersions()}, {"requested", echoed(requested)}};
        return fail(jsonrpc::unsupported_protocol_version,
                    fmt::format("Unsupported protocol version: {}", echoed(requested)), &data);
      }
    }
  }

  // Checked before both the stateless branch and the initialize check, and stamped with the newest
  // stateless version as a cacheable result.
  if (method == "server/discover") {
    // Answered in either era and at any time: it is how a client finds out which to speak.
    out.send.push_back(respond(id, std::string(kStatelessVersions[0]), discoverResult(), true));
    return;
  }
  // The stateless era offers only tools/list and tools/call, with no `initialize` needed; ping and
  // logging/setLevel are unknown here.
  if (!version.empty()) {
    if (method == "tools/list") {
      out.send.push_back(respond(id, version, bj::object{{"tools", toolList()}}, true));
    } else if (method == "tools/call") {
      callTool(std::move(id), version, std::move(params), cost, out);
    } else {
      fail(jsonrpc::method_not_found, fmt::format("Method not found: {}", echoed(method)));
    }
    return;
  }

  // A missing or non-object clientInfo leaves client_ as it was, and a missing name or version
  // becomes an empty string. initializeResult settles on the requested version if it is a known
  // legacy one, else on the first legacy one; legacy_version_ keeps that choice for later calls. A
  // second initialize overwrites both.
  if (method == "initialize") {
    auto* requested = params.if_contains("protocolVersion");
    if (!requested || !requested->is_string()) {
      return fail(jsonrpc::invalid_params, R"(initialize needs a "protocolVersion" string)");
    }
    if (auto* info = params.if_contains("clientInfo"); info && info->is_object()) {
      const auto text = [&](std::string_view k) {
        auto* v = info->get_object().if_contains(k);
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
      };
      client_ = Implementation{text("name"), text("version")};
    }
    auto result = initializeResult(requested->get_string());
    legacy_version_ = std::string(result.at("protocolVersion").get_string());
    initialized_ = true;
    out.send.push_back(jsonrpc::encodeResult(id, result));
    return;
  }
  // Answered even before `initialize`.
  if (method == "ping") {
    out.send.push_back(jsonrpc::encodeResult(id, bj::object()));
    return;
  }
  // Unknown methods are reported before the initialize check, so a client hears "Method not found"
  // rather than "server not initialized". The name in that later message is one of these three, so
  // it is not cut.
  const bool known =
      method == "tools/list" || method == "tools/call" || method == "logging/setLevel";
  if (!known) {
    return fail(jsonrpc::method_not_found, fmt::format("Method not found: {}", echoed(method)));
  }
  if (!initialized_) {
    return fail(jsonrpc::invalid_request,
                fmt::format(R"(server not initialized: "{}" sent before "initialize")", method));
  }
  if (method == "tools/list") {
    out.send.push_back(jsonrpc::encodeResult(id, bj::object{{"tools", toolList()}}));
  } else if (method == "tools/call") {
    callTool(std::move(id), std::string(), std::move(params), cost, out);
  } else {
    auto* level = params.if_contains("level");
    if (!level || !level->is_string() ||
        std::find(kLogLevels.begin(), kLogLevels.end(), level->get_string()) == kLogLevels.end()) {
      return fail(jsonrpc::invalid_params,
                  R"(logging/setLevel needs a "level": one of debug, info, notice, warning, )"
                  R"(error, critical, alert, emergency)");
    }
    // Stored only once the level passed the check above.
    log_level_ = level->get_string();
    out.send.push_back(jsonrpc::encodeResult(id, bj::object()));
  }
}

void Dispatcher::handleNotification(std::string_view method, const bj::object& params,
                                    Actions& out) {
  // The requestId is keyed with the same idKey as callTool. The entry stays in calls_ until
  // completeCall, so its bytes and values stay counted until then; a repeated cancel finds the
  // flag set and pushes nothing.
  if (method != "notifications/cancelled") return;  // initialized, progress...: nothing to do
  auto* request_id = params.if_contains("requestId");
  if (!request_id) return;
  auto it = calls_.find(jsonrpc::idKey(*request_id));
  if (it == calls_.end() || it->second.cancelled) return;  // finished already, or never ran
  it->second.cancelled = true;
  out.cancel.push_back(it->first);
}

void Dispatcher::callTool(bj::value id, const std::string& version, bj::object params, Cost cost,
                          Actions& out) {
  // The checks run in this order: name, registered tool, free id, in-flight limits, then argument
  // validation. Rejections before the argument check are not reported to the observer.
  auto* name = params.if_contains("name");
  if (!name || !name->is_string()) {
    out.send.push_back(
        jsonrpc::encodeError(id, jsonrpc::invalid_params, R"(tools/call needs a tool "name")"));
    return;
  }
  const Tool* tool = registry_.find(name->get_string());
  if (!tool) {
    out.send.push_back(
        jsonrpc::encodeError(id, jsonrpc::invalid_params,
                             fmt::format("unknown tool \"{}\"", echoed(name->get_string()))));
    return;
  }
  std::string key = jsonrpc::idKey(id);
  // An id still in calls_, including one cancelled but not yet completed, cannot be reused.
  if (calls_.contains(key)) {
    out.send.push_back(jsonrpc::encodeError(
        id, jsonrpc::invalid_request, fmt::format("request id {} is already in use", echoed(key))));
    return;
  }
  // The new call's own cost is counted in the sum, so it is refused when it would push bytes or
  // values past their limits, or when the number of calls is already at its limit.
  if (calls_.size() >= kMaxCallsInFlight || in_flight_.bytes + cost.bytes > kMaxCallBytesInFlight ||
      in_flight_.values + cost.values > kMaxCallValuesInFlight) {
    out.send.push_back(jsonrpc::encodeError(
        id, jsonrpc::server_busy,
        fmt::format("server busy: {} calls in flight; retry when some have finished",
                    calls_.size())));
    return;
  }

  // Move-constructed where the message left them (see jsonrpc::parseMessage); no arguments at
  // all reads as none given.
  auto arguments = [&]() -> bj::value {
    // A missing or null "arguments" becomes an empty object, which validation then sees as no
    // arguments given.
    if (auto* args = params.if_contains("arguments"); args && !args->is_null()) {
      return std::move(*args);
    }
    return bj::object();
  };
  // The id is kept out of the request for now because error replies below still need it; it moves
  // in once the call is accepted.
  CallToolRequest request{.id = nullptr,
                          .name = tool->name,
                          .arguments = arguments(),
                          .progress_token = std::nullopt,
                          .protocol_version = version.empty() ? legacy_version_ : version};
  if (auto* meta = params.if_contains("_meta"); meta && meta->is_object()) {
    if (auto* token = meta->get_object().if_contains("progressToken")) {
      request.progress_token = *token;
    }
  }

  if (observer_)
    observer_->started(CallStart{key, tool->name, request.arguments, client_, cost.bytes});
  // A validation failure is answered as a tool result with isError set, not as a JSON-RPC error,
  // and the call never enters calls_.
  if (auto valid = tool->input_check.validate(request.arguments); !valid) {
    const std::string message =
        fmt::format("validating \"arguments\": {}", valid.error().message());
    out.send.push_back(respond(id, version, toJson(errorResult(message))));
    if (observer_) {
      observer_->ended(CallEnd{key, CallOutcome::error, message, nullptr, out.send.back().size()});
    }
    return;
  }

  PendingCall pending{id, version, tool, cost};
  // Beats are sent only when the tool declares them and the client gave a progressToken; the total
  // comes from the tool's named budget argument.
  const bool beat = tool->beat && request.progress_token;
  if (beat) {
    pending.progress_token = request.progress_token;
    pending.total = callBudget(*tool->beat, request.arguments);
  }
  request.id = std::move(id);
  calls_.emplace(key, std::move(pending));
  in_flight_.bytes += cost.bytes;
  in_flight_.values += cost.values;
  out.start.push_back(StartCall{std::move(key), tool, std::move(request), beat});
}

// An unknown key, from a call never recorded or already completed, is ignored, so a repeated
// completion sends nothing. The entry is erased first, which frees its id and budget in every
// branch.
void Dispatcher::completeCall(const std::string& key, ErasedOutcome outcome, Actions& out) {
  auto it = calls_.find(key);
  if (it == calls_.end()) return;
  PendingCall call = std::move(it->second);
  calls_.erase(it);
  in_flight_.bytes -= call.cost.bytes;
  in_flight_.values -= call.cost.values;
  if (call.cancelled) {
    // The client gave up on it and expects no answer.
    if (observer_) observer_->ended(CallEnd{key, CallOutcome::cancelled, {}, nullptr, 0});
    return;
  }

  CallToolResult result;
  bool sort_structured = false;
  // Output that fails the tool's output check becomes a JSON-RPC internal_error, not a tool error
  // result.
  if (outcome.error) {
    result = errorResult(outcome.error->message());
  } else {
    if (outcome.result) result = std::move(*outcome.result);
    if (outcome.output) {
      if (call.tool->output_check) {
        if (auto valid = call.tool->output_check->validate(*outcome.output); !valid) {
          const std::string message = fmt::format("tool \"{}\": validating tool output: {}",
                                                  call.tool->name, valid.error().message());
          out.send.push_back(jsonrpc::encodeError(call.id, jsonrpc::internal_error, message));
          if (observer_) {
            observer_->ended(
                CallEnd{key, CallOutcome::error, message, nullptr, out.send.back().size()});
          }
          return;
        }
      }
      // Structured output goes out with its keys sorted, whatever order its record declares:
      // the writer sorts them as it goes, so the value is not built a second time.
      if (result.content.empty()) {
        result.content.push_back(textContent(json::marshal(*outcome.output, {.sortKeys = true})));
      }
      result.structured_content = std::move(*outcome.output);
      sort_structured = true;
    }
  }
  std::string line = encodeCallResult(call.id, call.version, impl_, result, sort_structured);
  // The replacement is a short error built with respond(), so it always fits under the limit that
  // the original exceeded.
  if (line.size() > kMaxAnswerBytes) {
    // Past what a client with our own input bound could read: a clear tool error instead.
    line = respond(call.id, call.version,
                   toJson(errorResult(fmt::format(
                       "tool \"{}\": result of {} bytes is larger than the {} bytes one message "
                       "may carry",
                       call.tool->name, line.size(), kMaxAnswerBytes))));
  }
  // The error text is the outcome's own message, or else the first content item's text for a
  // result marked as an error.
  if (observer_) {
    const bool failed = outcome.error || result.is_error;
    std::string_view error;
    if (outcome.error) {
      error = outcome.error->message();
    } else if (result.is_error && !result.content.empty()) {
      error = result.content.front().text;
    }
    const boost::json::value* output =
        result.structured_content ? &*result.structured_content : nullptr;
    observer_->ended(
        CallEnd{key, failed ? CallOutcome::error : CallOutcome::ok, error, output, line.size()});
  }
  out.send.push_back(std::move(line));
}

// Returns false when the call is gone, cancelled or has no token, which tells the caller to stop
// beating for it. Example: elapsed 12.7 s with a total of 30 sends progress 12.7, total 30 and
// "<tool> still running after 12 s".
bool Dispatcher::progressBeat(const std::string& key, std::chrono::steady_clock::duration elapsed,
                              Actions& out) {
  auto it = calls_.find(key);
  if (it == calls_.end() || it->second.cancelled || !it->second.progress_token) return false;
  const PendingCall& call = it->second;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  bj::object params{{"progressToken", *call.progress_token}, {"progress", jsonNumber(seconds)}};
  if (call.total) params["total"] = jsonNumber(*call.total);
  params["message"] = fmt::format("{} still running after {} s", call.tool->name,
                                  static_cast<std::int64_t>(seconds));
  out.send.push_back(jsonrpc::encodeNotification("notifications/progress", params));
  return true;
}

// Asks the caller to cancel every call not yet cancelled, and leaves calls_ itself unchanged.
void Dispatcher::endSession(Actions& out) {
  for (auto& [key, call] : calls_) {
    if (!call.cancelled) out.cancel.push_back(key);
  }
}

// The same capabilities for both eras: logging, and tools with listChanged.
bj::object Dispatcher::capabilities() const {
  return bj::object{{"logging", bj::object()}, {"tools", bj::object{{"listChanged", true}}}};
}

bj::object Dispatcher::initializeResult(std::string_view requested) const {
  bj::object result;
  result["protocolVersion"] = oneOf(requested, kLegacyVersions) ? requested : kLegacyVersions[0];
  result["capabilities"] = capabilities();
  result["serverInfo"] = bj::object{{"name", impl_.name}, {"version", impl_.version}};
  if (!instructions_.empty()) result["instructions"] = instructions_;
  return result;
}

bj::object Dispatcher::discoverResult() const {
  bj::object result;
  result["supportedVersions"] = supportedVersions();
  result["capabilities"] = capabilities();
  if (!instructions_.empty()) result["instructions"] = instructions_;
  return result;
}

// Built from the registry on first use and cached after that, so tools registered later do not
// appear in the list. Tools come in the registry's iteration order.
const bj::array& Dispatcher::toolList() const {
  if (tool_list_built_) return tool_list_;
  for (const auto& [name, tool] : registry_.tools()) {
    bj::object t;
    t["name"] = tool.name;
    t["description"] = tool.description;
    t["inputSchema"] = tool.input_schema;
    if (tool.output_schema) t["outputSchema"] = *tool.output_schema;
    tool_list_.push_back(std::move(t));
  }
  tool_list_built_ = true;
  return tool_list_;
}

// An empty version means the session era, which gets a plain result. Only cacheable results, the
// tool list and discover, get ttlMs and a private cacheScope.
std::string Dispatcher::respond(const bj::value& id, const std::string& version, bj::object result,
                                bool cacheable) const {
  if (!version.empty()) {
    // The stateless era's client refuses a result without these.
    result["resultType"] = "complete";
    if (cacheable) {
      result["ttlMs"] = kListTtlMs;
      result["cacheScope"] = "private";
    }
    result["_meta"] =
        bj::object{{kServerInfoKey, bj::object{{"name", impl_.name}, {"version", impl_.version}}}};
  }
  // Moved into a value, not converted: a conversion would copy the whole result.
  return jsonrpc::encodeResult(id, bj::value(std::move(result)));
}

}  // namespace corvane::mcp
