#include "mcp/protocol/jsonrpc.hpp"

#include <fmt/format.h>

#include <boost/json/error.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "json/error.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "text/utf8.hpp"

namespace corvane::mcp::jsonrpc {

namespace bj = boost::json;

namespace {

// The first byte that is not well-formed UTF-8, or npos.
std::size_t firstInvalidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decodeRune(s, i);
    if (!r.valid) return i;
    i += static_cast<std::size_t>(r.size);
  }
  return std::string_view::npos;
}

Incoming invalid(std::int64_t code, std::string error, bj::value id = nullptr) {
  Incoming m;
  m.kind = Incoming::Kind::invalid;
  m.code = code;
  m.error = std::move(error);
  m.id = std::move(id);
  return m;
}

bool validId(const bj::value& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

}  // namespace

Incoming parseMessage(std::string_view line) {
  // The message's values share one growing block instead of an allocation per key, string
  // and container; the block goes when the last value built in it does (a call keeps its
  // arguments and id). Every value moved on from here is move-constructed, never assigned,
  // since assigning a value to one held elsewhere would copy it.
  json::RawParse parsed = json::parseRaw(line, /*allow_invalid_utf8=*/false,
                                         bj::make_shared_resource<bj::monotonic_resource>());
  if (parsed.ec && parsed.ec != bj::error::too_deep && parsed.ec != json::Errc::too_many_values) {
    // Half an emoji, as a JavaScript client's JSON.stringify writes it: read as the platform's
    // answers are, the half as U+FFFD, so the call is answered rather than dropped.
    if (const std::string fixed = json::replaceLoneSurrogates(line); !fixed.empty()) {
      parsed = json::parseRaw(fixed, /*allow_invalid_utf8=*/false,
                              bj::make_shared_resource<bj::monotonic_resource>());
    }
  }
  if (const auto& ec = parsed.ec) {
    if (ec == bj::error::too_deep) {
      return invalid(parse_error, fmt::format("nesting deeper than {} levels", json::kMaxDepth));
    }
    if (ec == json::Errc::too_many_values) {
      // Well-formed as far as it went, but more than a message may cost once parsed.
      return invalid(invalid_request,
                     fmt::format("message holds more than {} JSON values", json::kMaxValues));
    }
    if (auto bad = firstInvalidUtf8(line); bad != std::string_view::npos) {
      return invalid(parse_error, fmt::format("invalid UTF-8 at byte {}", bad));
    }
    return invalid(parse_error, fmt::format("{} at byte {}", ec.message(), parsed.used));
  }
  bj::value v = std::move(parsed.value);

  if (v.is_array()) {
    // Batches left the protocol in 2025-06-18, and no client we serve sends them.
    return invalid(invalid_request, "batches are not supported: send one message per line");
  }
  if (!v.is_object()) return invalid(invalid_request, "a message must be a JSON object");
  auto& obj = v.get_object();

  bj::value id = nullptr;
  const bool has_id = obj.contains("id");
  if (has_id) id = obj.at("id");
  const bj::value readable_id = has_id && validId(id) ? id : bj::value(nullptr);

  auto* version = obj.if_contains("jsonrpc");
  if (!version || !version->is_string() || version->get_string() != "2.0") {
    return invalid(invalid_request, R"("jsonrpc" must be "2.0")", readable_id);
  }

  auto* method = obj.if_contains("method");
  if (!method) {
    if (has_id && (obj.contains("result") || obj.contains("error"))) {
      Incoming m;
      m.kind = Incoming::Kind::response;
      m.id = std::move(id);
      return m;
    }
    return invalid(invalid_request, R"(a request needs a "method")", readable_id);
  }
  if (!method->is_string()) {
    return invalid(invalid_request, R"("method" must be a string)", readable_id);
  }
  if (has_id && !validId(id)) {
    return invalid(invalid_request, R"("id" must be a string or an integer)");
  }

  auto* params = obj.if_contains("params");
  const bool params_invalid = params && !params->is_null() && !params->is_object();
  return Incoming{
      .kind = has_id ? Incoming::Kind::request : Incoming::Kind::notification,
      .id = std::move(id),
      .method = std::string(method->get_string()),
      .params = params && params->is_object() ? bj::object(std::move(params->get_object()))
                                              : bj::object(),
      .params_invalid = params_invalid,
      .code = 0,
      .error = {},
      .values = parsed.values,
  };
}

std::string idKey(const bj::value& id) { return json::marshal(id); }

namespace {

// {"jsonrpc":"2.0","id":...,<rest>}\n, assembled in one buffer.
std::string frame(const bj::value& id, std::string_view key, const bj::value& body) {
  std::string out;
  out.reserve(64);
  out += R"({"jsonrpc":"2.0","id":)";
  json::appendCompact(out, id);
  out += ",\"";
  out += key;
  out += "\":";
  json::appendCompact(out, body);
  out += "}\n";
  return out;
}

}  // namespace

std::string encodeResult(const bj::value& id, const bj::value& result) {
  return frame(id, "result", result);
}

std::string encodeError(const bj::value& id, std::int64_t code, std::string_view message,
                        const bj::value* data) {
  bj::object err;
  err["code"] = code;
  err["message"] = message;
  if (data) err["data"] = *data;
  return frame(id, "error", err);
}

std::string encodeNotification(std::string_view method, const bj::object& params) {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  json::appendString(out, method);
  out += R"(,"params":)";
  json::appendCompact(out, params);
  out += "}\n";
  return out;
}

}  // namespace corvane::mcp::jsonrpc
