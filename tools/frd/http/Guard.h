#pragma once
// What a request must be before anything acts on it: a loopback Host and an allowed Origin when
// no token guards the service, the Bearer scheme in any case, JSON without traps.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace frd::http {

// A Host header naming the machine itself literally: 127.0.0.0/8 as a dotted quad, [::1] or
// localhost, with or without a port. Never a name that merely begins like one (127.evil.com).
bool IsLoopbackHost(const std::string& AHostHeader);
// The media type of a Content-Type header is application/json (parameters allowed).
bool IsJsonType(const std::string& AContentType);
// "Bearer TOKEN", the scheme in any case; compared in time that depends only on the lengths.
bool BearerMatches(const std::string& AAuthorization, const std::string& AToken);

constexpr int kMaxJsonDepth = 32;
// Parses AText as JSON refusing what a lenient parser takes silently: nesting deeper than
// AMaxDepth (checked before parsing, so no depth reaches the parser's or the destructor's
// recursion) and a key given twice in one object. False with AFault set when refused.
bool ParseStrict(const std::string& AText, nlohmann::json& AOut, std::string& AFault, int AMaxDepth = kMaxJsonDepth);

}  // namespace frd::http
