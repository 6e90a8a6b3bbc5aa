/*
 * Checks the request parts that arrive as text: the Host, Content-Type and Authorization headers,
 * and the body as JSON. The helpers handle only ASCII case and only spaces or tabs as blanks.
 * ParseStrict counts brackets before handing the text to nlohmann::json with a callback that
 * tracks the keys of each object.
 */
#include "Guard.h"

#include <algorithm>
#include <set>

#include "Config.h"

namespace frd::http {
namespace {

std::string Lower(std::string AText) {
    for (char& c : AText) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return AText;
}

std::string Trim(const std::string& AText) {
    const auto b = AText.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return AText.substr(b, AText.find_last_not_of(" \t") - b + 1);
}

// Accepts one to five digits, the size of a port; "" fails, so "localhost:" is rejected.
bool AllDigits(const std::string& AText) {
    return !AText.empty() && AText.size() <= 5 && std::all_of(AText.begin(), AText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Lowercasing first means "LOCALHOST" reaches IsLoopback as "localhost".
bool IsLoopbackHost(const std::string& AHostHeader) {
    std::string host = Lower(AHostHeader);
    // In the bracketed form, "[::1]:8080" passes and "[::1]x" fails; the only address accepted
    // inside brackets is ::1.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return false;
        return host.substr(1, close - 1) == "::1";
    }
    if (const auto colon = host.find(':'); colon != std::string::npos) {
        if (!AllDigits(host.substr(colon + 1))) return false;
        host.resize(colon);
    }
    return host != "::1" && IsLoopback(host);
}

bool IsJsonType(const std::string& AContentType) {
    // The media type is the text before the first ";", trimmed and lowercased: "Application/JSON;
    // charset=utf-8" passes, and an empty header does not.
    return Lower(Trim(AContentType.substr(0, AContentType.find(';')))) == "application/json";
}

bool BearerMatches(const std::string& AAuthorization, const std::string& AToken) {
    const std::string header = Trim(AAuthorization);
    const auto space = header.find_first_of(" \t");
    if (space == std::string::npos || Lower(header.substr(0, space)) != "bearer") return false;
    const std::string given = Trim(header.substr(space));
    // Starting at 1 on unequal lengths matters because the shorter side is padded with zero bytes:
    // "ab" against a token "ab\0" would otherwise XOR to zero. The loop never exits early, so its
    // time does not reveal where the first difference is.
    unsigned char diff = given.size() == AToken.size() ? 0 : 1;
    const std::size_t n = std::max(given.size(), AToken.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < AToken.size() ? static_cast<unsigned char>(AToken[i]) : 0;
        diff |= static_cast<unsigned char>(a ^ b);
    }
    // An empty configured token never matches.
    return diff == 0 && !AToken.empty();
}

bool ParseStrict(const std::string& AText, nlohmann::json& AOut, std::string& AFault, int AMaxDepth) {
    using json = nlohmann::json;
    // Counts brackets outside strings only. A backslash makes the next character literal, so \"
    // does not end a string. With AMaxDepth 32, the 33rd nested opening bracket is refused.
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : AText) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > AMaxDepth) {
                AFault = "вложенность JSON глубже " + std::to_string(AMaxDepth) + " уровней";
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    // Keeps one key set per open object: object_start pushes a set and object_end pops it. A key
    // already in the innermost set is a duplicate, and only the first duplicate found is kept.
    // Returning true keeps every element in the result.
    const json::parser_callback_t seen = [&](int, json::parse_event_t AEvent, json& AParsed) {
        if (AEvent == json::parse_event_t::object_start) keys.emplace_back();
        else if (AEvent == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        else if (AEvent == json::parse_event_t::key && !keys.empty() && AParsed.is_string() &&
                 !keys.back().insert(AParsed.get<std::string>()).second && duplicate.empty())
            duplicate = AParsed.get<std::string>();
        return true;
    };
    // With exceptions off, a syntax error yields a discarded value instead of a throw.
    AOut = json::parse(AText, seen, false);
    if (AOut.is_discarded()) {
        AFault = "это не JSON";
        return false;
    }
    if (!duplicate.empty()) {
        AFault = "ключ повторён: " + duplicate.substr(0, 64);
        return false;
    }
    return true;
}

}  // namespace frd::http
