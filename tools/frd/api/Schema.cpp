/*
 * Checks a JSON value against a schema that uses only the supported keywords, and collects every
 * fault with the path where it sits instead of stopping at the first one. ValidateSchema walks the
 * schema recursively. It follows a $ref into the components object, then checks the type and, only
 * when the type fits, the keywords for objects, arrays, strings and numbers, and finally anyOf and
 * oneOf. Branches are tried on throwaway fault lists, and NoBranch reports the faults of a single
 * fitting branch when no branch accepts. CheckSchemaSubset is a separate pass over the schema
 * itself that throws on any keyword it does not know, and compiled patterns are cached for the
 * whole process behind a mutex.
 */
#include "api/Schema.h"

#include <cmath>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

namespace frd::api {
namespace {

using json = nlohmann::json;

// Maps the value's JSON type to a schema type name: signed and unsigned integers both read
// "integer", and the default turns floats into "number".
const char* KindOf(const json& AValue) {
    switch (AValue.type()) {
        case json::value_t::object: return "object";
        case json::value_t::array: return "array";
        case json::value_t::string: return "string";
        case json::value_t::boolean: return "boolean";
        case json::value_t::null: return "null";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        default: return "number";
    }
}

// A float with no fraction counts as an integer, so 3.0 passes "integer" while 3.5 and infinity do
// not.
bool IsIntegral(const json& AValue) {
    if (AValue.is_number_integer()) return true;
    if (!AValue.is_number_float()) return false;
    const double d = AValue.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
}

// "number" accepts integers as well as floats, and "integer" goes through IsIntegral; any other
// name must equal KindOf exactly.
bool OfType(const json& AValue, const std::string& AType) {
    if (AType == "integer") return IsIntegral(AValue);
    if (AType == "number") return AValue.is_number();
    return AType == KindOf(AValue) || (AType == "string" && AValue.is_string());
}

// The type keyword is either one name or an array of names, and the value fits if any one of them
// fits.
bool OfAnyType(const json& AValue, const json& ATypes) {
    if (ATypes.is_string()) return OfType(AValue, ATypes.get<std::string>());
    for (const json& t : ATypes)
        if (OfType(AValue, t.get<std::string>())) return true;
    return false;
}

// Joins a list of names for messages: ["string", "null"] gives "string or null".
std::string TypeText(const json& ATypes) {
    if (ATypes.is_string()) return ATypes.get<std::string>();
    std::string text;
    for (const json& t : ATypes) text += (text.empty() ? "" : " or ") + t.get<std::string>();
    return text;
}

// Code points of UTF-8 text: continuation bytes are not counted.
std::size_t Utf8Length(const std::string& AText) {
    // Counts every byte whose top two bits are not 10, that is ASCII and lead bytes: "é" is the
    // two bytes C3 A9, and only C3 is counted, giving 1.
    std::size_t n = 0;
    for (unsigned char c : AText)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Compiles each distinct pattern once and keeps it for the life of the process. std::map nodes do
// not move when later entries are inserted, so the pointer taken under the lock stays valid after
// the lock is released. regex_search accepts a match anywhere in the text, so a pattern needs its
// own anchors to constrain the whole string. A pattern that std::regex cannot compile throws
// std::regex_error out of the emplace.
bool Matches(const std::string& APattern, const std::string& AText) {
    static std::mutex lock;
    static std::map<std::string, std::regex> cache;
    const std::regex* re = nullptr;
    {
        std::lock_guard guard(lock);
        auto it = cache.find(APattern);
        if (it == cache.end()) it = cache.emplace(APattern, std::regex(APattern, std::regex::ECMAScript)).first;
        re = &it->second;
    }
    // A compiled std::regex is safe to use from several threads at once.
    return std::regex_search(AText, *re);
}

// Only local references work: "#/components/schemas/Price" looks up member "Price" of AComponents,
// and any other prefix or an absent name throws std::logic_error.
const json& Resolve(const std::string& ARef, const json& AComponents) {
    static const std::string prefix = "#/components/schemas/";
    if (ARef.rfind(prefix, 0) != 0) throw std::logic_error("unsupported $ref " + ARef);
    const auto it = AComponents.find(ARef.substr(prefix.size()));
    if (it == AComponents.end()) throw std::logic_error("unknown $ref " + ARef);
    return *it;
}

// Besides the listed keywords, any name starting with "x-" is accepted as an extension.
bool Known(const std::string& AKeyword) {
    static const char* const kKeywords[] = {
        "type", "enum", "required", "properties", "additionalProperties", "items", "minItems", "maxItems",
        "minLength", "maxLength", "pattern", "minimum", "maximum", "exclusiveMinimum", "oneOf", "anyOf", "$ref",
        "description", "examples", "default", "format", "title", "$comment", "readOnly", "deprecated"};
    for (const char* k : kKeywords)
        if (AKeyword == k) return true;
    return AKeyword.rfind("x-", 0) == 0;
}

// The faults of one branch of anyOf/oneOf, or empty when it accepts the value.
TFaults Branch(const json& ASchema, const json& AValue, const json& AComponents, const std::string& APath) {
    // Runs the branch against a fresh list, so a rejected branch adds nothing to the caller's
    // faults.
    TFaults faults;
    ValidateSchema(ASchema, AValue, AComponents, APath, faults);
    return faults;
}

// Follows a chain of $ref until it reaches a schema without one, so NoBranch can read the type of
// a referenced branch.
const json& Dereferenced(const json& ASchema, const json& AComponents) {
    const auto ref = ASchema.find("$ref");
    return ref == ASchema.end() ? ASchema : Dereferenced(Resolve(ref->get<std::string>(), AComponents), AComponents);
}

// No branch took the value: the faults of the one branch of the value's kind, when there is exactly
// one such, say most; otherwise one fault lists the kinds expected.
void NoBranch(const json& ABranches, const json& AValue, const json& AComponents, const std::string& APath,
              TFaults& AFaults) {
    const json* ofKind = nullptr;
    int count = 0;
    std::string kinds;
    // A branch without a type keyword counts as being of the value's kind. With branches {type
    // string, minLength 3} and {type integer}, the value "ab" fits only the first, so count is 1
    // and that branch's "at least 3 character(s) expected" is reported. The value 5.5 fits
    // neither, and the single fault reads "expected string or integer, got number".
    for (const json& b : ABranches) {
        const json& s = Dereferenced(b, AComponents);
        const auto type = s.find("type");
        if (type != s.end()) kinds += (kinds.empty() ? "" : " or ") + TypeText(*type);
        if (type == s.end() || OfAnyType(AValue, *type)) {
            ofKind = &b;
            ++count;
        }
    }
    // The stored branch, which may still be a $ref, is validated into the caller's list; with zero
    // or several fitting branches no branch's own faults are shown.
    if (count == 1) {
        ValidateSchema(*ofKind, AValue, AComponents, APath, AFaults);
        return;
    }
    // kinds stays empty only when no branch declares a type, which gives the generic message.
    AFaults.push_back({APath, kinds.empty() ? std::string("matches none of the allowed forms")
                                            : fmt::format("expected {}, got {}", kinds, KindOf(AValue))});
}

}  // namespace

// Descends only into places that hold schemas: the members of properties, items,
// additionalProperties and the anyOf and oneOf arrays. enum values are data and are not inspected,
// and schemas reached through $ref are not visited, so components need their own call.
void CheckSchemaSubset(const json& ASchema) {
    if (ASchema.is_array()) {
        for (const json& s : ASchema) CheckSchemaSubset(s);
        return;
    }
    if (!ASchema.is_object()) return;
    for (const auto& [keyword, value] : ASchema.items()) {
        if (!Known(keyword)) throw std::logic_error("schema keyword outside the validated subset: " + keyword);
        if (keyword == "properties") {
            for (const auto& [_, member] : value.items()) CheckSchemaSubset(member);
        } else if (keyword == "items" || keyword == "additionalProperties" || keyword == "anyOf" || keyword == "oneOf") {
            CheckSchemaSubset(value);
        }
    }
}

// An empty path is the document root, so a top-level member gets no leading dot: ("", "price")
// gives "price", and ("items[1]", "price") gives "items[1].price".
std::string MemberPath(const std::string& APath, const std::string& AName) {
    return APath.empty() ? AName : APath + "." + AName;
}

// ("items", 1) gives "items[1]"; at the root it gives "[1]".
std::string ElementPath(const std::string& APath, std::size_t AIndex) { return fmt::format("{}[{}]", APath, AIndex); }

void ValidateSchema(const json& ASchema, const json& AValue, const json& AComponents, const std::string& APath,
                    TFaults& AFaults) {
    // For a boolean schema, true accepts anything and false rejects with "not allowed".
    if (ASchema.is_boolean()) {
        if (!ASchema.get<bool>()) AFaults.push_back({APath, "not allowed"});
        return;
    }
    // The referenced schema's faults are added first, and the keywords beside $ref in this schema
    // are then checked as well.
    if (const auto ref = ASchema.find("$ref"); ref != ASchema.end())
        ValidateSchema(Resolve(ref->get<std::string>(), AComponents), AValue, AComponents, APath, AFaults);

    // Faults already added through $ref stay in the list when this returns.
    if (const auto type = ASchema.find("type"); type != ASchema.end() && !OfAnyType(AValue, *type)) {
        AFaults.push_back({APath, fmt::format("expected {}, got {}", TypeText(*type), KindOf(AValue))});
        return;  // nothing else says anything useful about a value of the wrong kind
    }
    // Compared with json equality. The message lists every allowed value in JSON form: ["a", "b"]
    // gives: must be one of "a", "b".
    if (const auto values = ASchema.find("enum"); values != ASchema.end()) {
        bool found = false;
        for (const json& v : *values) found = found || v == AValue;
        if (!found) {
            std::string list;
            for (const json& v : *values) list += (list.empty() ? "" : ", ") + v.dump();
            AFaults.push_back({APath, "must be one of " + list});
        }
    }

    // Each member is checked against its entry in properties, else against additionalProperties;
    // with neither keyword, an unlisted member is accepted unchecked. additionalProperties true
    // reaches the boolean-schema case and accepts.
    if (AValue.is_object()) {
        const auto props = ASchema.find("properties");
        // A missing required member is reported at its own path, for example "items[1].price".
        if (const auto required = ASchema.find("required"); required != ASchema.end())
            for (const json& name : *required)
                if (!AValue.contains(name.get<std::string>()))
                    AFaults.push_back({MemberPath(APath, name.get<std::string>()), "required field is missing"});
        const auto additional = ASchema.find("additionalProperties");
        for (const auto& [name, member] : AValue.items()) {
            const std::string path = MemberPath(APath, name);
            if (props != ASchema.end() && props->contains(name)) {
                ValidateSchema(props->at(name), member, AComponents, path, AFaults);
            } else if (additional != ASchema.end()) {
                if (additional->is_boolean() && !additional->get<bool>())
                    AFaults.push_back({path, "unknown field"});
                else
                    ValidateSchema(*additional, member, AComponents, path, AFaults);
            }
        }
    }
    // items applies one schema to every element, and each element's path carries its index.
    if (AValue.is_array()) {
        const std::size_t n = AValue.size();
        if (const auto min = ASchema.find("minItems"); min != ASchema.end() && n < min->get<std::size_t>())
            AFaults.push_back({APath, fmt::format("at least {} element(s) expected", min->get<std::size_t>())});
        if (const auto max = ASchema.find("maxItems"); max != ASchema.end() && n > max->get<std::size_t>())
            AFaults.push_back({APath, fmt::format("at most {} elements allowed", max->get<std::size_t>())});
        if (const auto items = ASchema.find("items"); items != ASchema.end())
            for (std::size_t i = 0; i < n; ++i)
                ValidateSchema(*items, AValue[i], AComponents, ElementPath(APath, i), AFaults);
    }
    // Both length bounds count code points (see Utf8Length), not bytes.
    if (AValue.is_string()) {
        const std::string& text = AValue.get_ref<const std::string&>();
        const std::size_t length = Utf8Length(text);
        if (const auto min = ASchema.find("minLength"); min != ASchema.end() && length < min->get<std::size_t>())
            AFaults.push_back({APath, fmt::format("at least {} character(s) expected", min->get<std::size_t>())});
        if (const auto max = ASchema.find("maxLength"); max != ASchema.end() && length > max->get<std::size_t>())
            AFaults.push_back({APath, fmt::format("at most {} characters allowed", max->get<std::size_t>())});
        if (const auto pattern = ASchema.find("pattern");
            pattern != ASchema.end() && !Matches(pattern->get<std::string>(), text))
            AFaults.push_back({APath, "does not match the pattern " + pattern->get<std::string>()});
    }
    // Every number is compared as a double. minimum and maximum are inclusive and exclusiveMinimum
    // is strict: with exclusiveMinimum 0, the value 0 fails and 0.1 passes. The bound is echoed in
    // JSON form.
    if (AValue.is_number()) {
        const double v = AValue.get<double>();
        const auto bound = [&](const char* AName) { return ASchema.find(AName); };
        if (const auto min = bound("minimum"); min != ASchema.end() && v < min->get<double>())
            AFaults.push_back({APath, "must be at least " + min->dump()});
        if (const auto min = bound("exclusiveMinimum"); min != ASchema.end() && v <= min->get<double>())
            AFaults.push_back({APath, "must be greater than " + min->dump()});
        if (const auto max = bound("maximum"); max != ASchema.end() && v > max->get<double>())
            AFaults.push_back({APath, "must be at most " + max->dump()});
    }

    // The || stops calling Branch once one branch accepts, so later branches are skipped; only
    // when none accepts does NoBranch add faults.
    if (const auto any = ASchema.find("anyOf"); any != ASchema.end()) {
        bool taken = false;
        for (const json& b : *any) taken = taken || Branch(b, AValue, AComponents, APath).empty();
        if (!taken) NoBranch(*any, AValue, AComponents, APath, AFaults);
    }
    // Every branch is run to count acceptances: none gives NoBranch's faults, two or more give one
    // fault, and exactly one gives none.
    if (const auto one = ASchema.find("oneOf"); one != ASchema.end()) {
        int taken = 0;
        for (const json& b : *one) taken += Branch(b, AValue, AComponents, APath).empty() ? 1 : 0;
        if (taken == 0) NoBranch(*one, AValue, AComponents, APath, AFaults);
        if (taken > 1) AFaults.push_back({APath, "matches more than one of the allowed forms"});
    }
}

}  // namespace frd::api
