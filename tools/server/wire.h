// HTTP/1.1 on the wire, as the service reads and writes it: the one parser
// set-up with the head and body limits, what a head is refused for before
// its body is read, and the one form of an answer's head.
#pragma once

#include <memory>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "tools/server/http.h"

namespace velmorine::server::wire {

using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Bounds a fresh parser by the options' head and body limits.
void Limit(Parser& parser, const HttpOptions& o);

// The status that answers a read of a head or body that failed with ec
// (431, 413, 400 for what was no request we take); 0 when the connection
// just ends (the client left, a time limit passed).
int Refusal(const boost::beast::error_code& ec);

// The status a request whose head the parser holds is refused with before
// its body is read; 0 when it is taken. Too many header lines or too long a
// body, a transfer coding other than chunked alone, a Host missing from an
// HTTP/1.1 request or given twice.
int CheckHead(const Parser& parser, const HttpOptions& o);

// The request the parser holds, whole; null when its target is not a path.
std::shared_ptr<Request> TakeRequest(Parser& parser, const std::string& remoteAddr);

// An answer's head, then its body when in memory and the request was not
// HEAD: the handler's headers and Content-Length, with Keep-Alive or
// Connection: close, in name order as the service has always sent them.
std::string Serialise(const Response& res, bool keepAlive, bool head, const HttpOptions& o);

}  // namespace velmorine::server::wire
