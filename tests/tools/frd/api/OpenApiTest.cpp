// The API document: every example of every schema in it passes the validation the service runs
// (the receipts' ones are converted too), every reference resolves, every route of the contract is
// there.
#include <gtest/gtest.h>

#include "api/OpenApi.h"
#include "api/Receipts.h"

namespace frd::api {
namespace {

using json = nlohmann::json;

const json& Schemas() { return OpenApiDocument().at("components").at("schemas"); }

// The operation whose params a params schema describes.
std::string OperationOf(const std::string& ASchema) {
    static const std::map<std::string, std::string> kOperations{
        {"Check", "ProcessCheck"}, {"ProcessCheckParams", "ProcessCheck"},
        {"Correction", "ProcessCorrectionCheck"}, {"ProcessCorrectionCheckParams", "ProcessCorrectionCheck"},
        {"Cashier", "OpenShift"}, {"CashierParams", "OpenShift"}, {"CashInOutcomeParams", "CashInOutcome"}};
    const auto it = kOperations.find(ASchema);
    return it == kOperations.end() ? std::string() : it->second;
}

TEST(OpenApiDocument, EveryExampleOfEverySchemaPasses) {
    int examples = 0;
    for (const auto& [name, schema] : Schemas().items()) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(CheckSchemaSubset(schema));
        ASSERT_TRUE(schema.contains("examples") && !schema["examples"].empty());
        for (const json& example : schema["examples"]) {
            TFaults faults;
            ValidateSchema(schema, example, Schemas(), "", faults);
            for (const TFault& f : faults) ADD_FAILURE() << example << "\n" << f.Path << ": " << f.Message;
            ++examples;

            // What the service does with a job: the JSON forms are turned into the add-in's.
            std::string operation = OperationOf(name);
            json params = example;
            if (name == "JobRequest") {
                operation = example["operation"];
                params = example["params"];
            } else if (name == "Check" || name == "Correction" || name == "Cashier") {
                params = {{name, example}};
            }
            if (operation.empty()) continue;
            const TParamsConversion out = ConvertJsonParams(operation, params);
            for (const TFault& f : out.Faults) ADD_FAILURE() << example << "\n" << f.Path << ": " << f.Message;
            EXPECT_TRUE(out.Converted);
        }
    }
    EXPECT_GT(examples, 40);
}

void EachRef(const json& ANode, std::vector<std::string>& ARefs) {
    if (ANode.is_object()) {
        if (const auto ref = ANode.find("$ref"); ref != ANode.end()) ARefs.push_back(*ref);
        for (const auto& [_, v] : ANode.items()) EachRef(v, ARefs);
    } else if (ANode.is_array()) {
        for (const json& v : ANode) EachRef(v, ARefs);
    }
}

TEST(OpenApiDocument, DescribesTheWholeContract) {
    const json& doc = OpenApiDocument();
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_THROW(CheckSchemaSubset({{"type", "string"}, {"const", "x"}}), std::logic_error);
    std::vector<std::string> refs;
    EachRef(doc, refs);
    EXPECT_GT(refs.size(), 30u);
    for (const std::string& ref : refs) {
        ASSERT_EQ(ref.rfind("#/components/schemas/", 0), 0u) << ref;
        EXPECT_TRUE(Schemas().contains(ref.substr(21))) << ref;
    }
    const std::pair<const char*, const char*> routes[] = {
        {"/healthz", "get"}, {"/v1/openapi.json", "get"}, {"/v1/registers", "get"}, {"/v1/registers/{rid}", "get"},
        {"/v1/registers/{rid}/jobs", "post"}, {"/v1/pools/{pool}/jobs", "post"}, {"/v1/jobs/{id}", "get"},
        {"/v1/jobs", "get"}, {"/v1/nodes", "get"}, {"/metrics", "get"}, {"/", "get"}};
    for (const auto& [path, method] : routes) EXPECT_TRUE(doc["paths"][path].contains(method)) << path;
    EXPECT_EQ(doc["paths"].size(), std::size(routes));
    // Without a token: the liveness probe, the status page and this document.
    for (const char* open : {"/healthz", "/", "/v1/openapi.json"})
        EXPECT_EQ(doc["paths"][open]["get"]["security"], json::array()) << open;
    EXPECT_TRUE(doc["paths"]["/v1/pools/{pool}/jobs"]["post"]["responses"].contains("503"));
    EXPECT_TRUE(Schemas()["Register"]["properties"].contains("fn"));
    EXPECT_TRUE(Schemas()["JobRequest"]["properties"].contains("callback"));
    EXPECT_TRUE(Schemas()["Error"]["properties"]["error"]["properties"].contains("details"));
    // The receipt schemas are the validation's own data, not a copy.
    for (const auto& [name, schema] : ReceiptSchemas().items()) EXPECT_EQ(Schemas()[name], schema) << name;
}

}  // namespace
}  // namespace frd::api
