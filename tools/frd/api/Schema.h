#pragma once
// A validator for the subset of JSON Schema 2020-12 that the API's schemas use: type (one name or a
// list), enum, required, properties, additionalProperties (false or a schema), items, minItems,
// maxItems, minLength, maxLength, pattern, minimum, maximum, exclusiveMinimum, oneOf, anyOf and
// $ref to "#/components/schemas/NAME". Annotations (description, examples, default, format, title)
// are ignored. CheckSchemaSubset throws std::logic_error for a keyword outside this subset: a schema
// must not promise what is not checked.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace frd::api {

// Throws std::logic_error naming the first keyword of ASchema (or of a schema inside it) that the
// validator does not know.
void CheckSchemaSubset(const nlohmann::json& ASchema);

// One fault of a document: where ("items[1].price"; "" is the document itself) and what.
struct TFault {
    std::string Path;
    std::string Message;
    bool operator==(const TFault&) const = default;
};
using TFaults = std::vector<TFault>;

// "a.b", "a[2]": the path of a member or an element under APath.
std::string MemberPath(const std::string& APath, const std::string& AName);
std::string ElementPath(const std::string& APath, std::size_t AIndex);

// Appends every fault of AValue against ASchema to AFaults, paths under APath. AComponents is the
// object that "#/components/schemas/NAME" refers into.
void ValidateSchema(const nlohmann::json& ASchema, const nlohmann::json& AValue, const nlohmann::json& AComponents,
                    const std::string& APath, TFaults& AFaults);

}  // namespace frd::api
