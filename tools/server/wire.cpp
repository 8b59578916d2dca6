/*
 * Steps of one request through the Boost.Beast parser: Limit bounds it before any read, CheckHead
 * screens the parsed head before the body is read, and TakeRequest moves the finished message into
 * a Request. Refusal turns a failed read into a status, and Serialise writes the answer's head,
 * plus its body only when that body is in memory.
 */
#include "tools/server/wire.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

namespace velmorine::server::wire {

namespace beast = boost::beast;
namespace http = beast::http;

void Limit(Parser& parser, const HttpOptions& o) {
  parser.header_limit(static_cast<uint32_t>(o.headLimit));
  parser.body_limit(o.bodyLimit);
}

int Refusal(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  // Any other error in Beast's HTTP category, such as a bad target or bad chunk, gets 400. Errors
  // from other categories, like end of stream or a timeout, give 0.
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

int CheckHead(const Parser& parser, const HttpOptions& o) {
  const auto& head = parser.get();
  if (static_cast<size_t>(std::distance(head.begin(), head.end())) > o.headerLines) return 431;
  // Only a declared length is checked here. A chunked body has none, so it is bounded by the
  // parser's body_limit as it is read.
  if (parser.content_length() && *parser.content_length() > o.bodyLimit) return 413;
  // A body in any coding but chunked alone has a length no one can tell
  // (RFC 9112, 6.3): read as no body, its bytes would be taken for the
  // next request. The parser already refuses a coding beside a length.
  int codings = 0, hosts = 0;
  // This starts true so a head with no Transfer-Encoding passes. For example, "gzip" sets it false
  // and gets 400, and two such lines make codings 2, which also gets 400.
  bool chunked = true;
  for (const auto& f : head) {
    if (f.name() == http::field::transfer_encoding) {
      ++codings;
      chunked = chunked && beast::iequals(f.value(), "chunked");
    } else if (f.name() == http::field::host) {
      ++hosts;
    }
  }
  if (codings > 1 || !chunked) return 400;
  // HTTP/1.1 asks for one Host (RFC 9112, 3.2).
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return 400;
  return 0;
}

std::shared_ptr<Request> TakeRequest(Parser& parser, const std::string& remoteAddr) {
  auto msg = parser.release();
  // Absolute-form or "*" targets fail this and give null. The query is not part of path().
  auto target = boost::urls::parse_origin_form(msg.target());
  if (!target) return nullptr;
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->path = target->path();
  for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req->body = std::move(msg.body());
  req->remoteAddr = remoteAddr;
  return req;
}

std::string Serialise(const Response& res, bool keepAlive, bool head, const HttpOptions& o) {
  const int64_t length = res.file ? res.file->length : static_cast<int64_t>(res.body.size());
  auto h = res.headers;
  h.emplace_back("Content-Length", std::to_string(length));
  if (keepAlive) {
    // The timeout is rounded up: 1500 ms is sent as timeout=2.
    h.emplace_back("Keep-Alive", "timeout=" + std::to_string(std::chrono::ceil<std::chrono::seconds>(o.idleTimeout).count()) +
                                     ", max=" + std::to_string(o.maxRequests));
  } else {
    h.emplace_back("Connection", "close");
  }
  // Names compare case-sensitively, and stable_sort keeps repeated names in the handler's order.
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " ";
  out += http::obsolete_reason(http::int_to_status(static_cast<unsigned>(res.status)));
  out += "\r\n";
  for (const auto& [k, v] : h) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  // A HEAD answer still carries the Content-Length of the body it omits.
  if (!head) out += res.body;
  return out;
}

}  // namespace velmorine::server::wire
