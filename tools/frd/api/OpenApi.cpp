/*
 * Builds the service's OpenAPI 3.1 document once as a JSON value. The receipt schemas from
 * ReceiptSchemas are extended with the params schemas of the jobs and with the contract's response
 * schemas, then combined with the paths and a bearer security scheme. Many examples are copied
 * from schemas added earlier, so the order of the Add calls and of the statements inside them
 * matters. Small helpers build the shapes that repeat: references, nullable schemas, objects,
 * answers and parameters.
 */
#include "api/OpenApi.h"

#include "api/Receipts.h"

namespace frd::api {
namespace {

using json = nlohmann::json;

// Points into components/schemas, so every name passed must be a key that Build puts into the
// schemas object.
json Ref(const char* AName) { return {{"$ref", std::string("#/components/schemas/") + AName}}; }

// Nullability is expressed as anyOf with a null type, the way OpenAPI 3.1 does it through JSON
// Schema.
json NullOr(json ASchema) { return {{"anyOf", json::array({std::move(ASchema), {{"type", "null"}}})}}; }

const json kTime = {{"type", "string"}, {"format", "date-time"}, {"description", "RFC 3339, UTC"}};

// Closed objects get additionalProperties false, so an unknown key fails validation. The request
// shapes pass true; the response shapes pass false and leave extra keys allowed.
json Object(json AProperties, json ARequired, bool AClosed, const std::string& ADescription = {}) {
    json s = {{"type", "object"}, {"properties", std::move(AProperties)}, {"required", std::move(ARequired)}};
    if (AClosed) s["additionalProperties"] = false;
    if (!ADescription.empty()) s["description"] = ADescription;
    return s;
}

// The params of the jobs: the add-in's form (XML documents as strings) and, where it has one, the
// JSON form; either, not both.
void AddParamsSchemas(json& ASchemas) {
    // These copies are taken before any key is added, and they rely on ReceiptSchemas having put
    // examples on Check, Correction and Cashier.
    const json xmlText = {{"type", "string"}, {"description", "the XML document the add-in takes, as text"}};
    const json checkExamples = ASchemas["Check"]["examples"];
    const json correctionExamples = ASchemas["Correction"]["examples"];
    const json cashierExample = ASchemas["Cashier"]["examples"][0];

    // Each alternative is closed and requires its own key, so an object holding both CheckPackage
    // and Check matches neither alternative and is rejected.
    json check = {{"description", "ProcessCheck: \"CheckPackage\" (and \"Electronically\") or \"Check\"."},
                  {"oneOf", {Object({{"Electronically", {{"type", "boolean"}}}, {"CheckPackage", xmlText}},
                                    {"CheckPackage"}, true),
                             Object({{"Check", Ref("Check")}}, {"Check"}, true)}}};
    check["examples"] = json::array();
    // Each Check example is wrapped as {"Check": example}, so only the JSON form is shown.
    for (const json& e : checkExamples) check["examples"].push_back({{"Check", e}});
    ASchemas["ProcessCheckParams"] = check;

    json correction = {{"description", "ProcessCorrectionCheck: \"CheckCorrectionPackage\" or \"Correction\"."},
                       {"oneOf", {Object({{"CheckCorrectionPackage", xmlText}}, {"CheckCorrectionPackage"}, true),
                                  Object({{"Correction", Ref("Correction")}}, {"Correction"}, true)}}};
    correction["examples"] = json::array();
    for (const json& e : correctionExamples) correction["examples"].push_back({{"Correction", e}});
    ASchemas["ProcessCorrectionCheckParams"] = correction;

    // One schema serves the four shift and report operations. Their table entries all take the
    // same single InputParameters text.
    ASchemas["CashierParams"] = {
        {"description",
         "OpenShift, CloseShift, PrintXReport, ReportCurrentStatusOfSettlements: \"InputParameters\" or \"Cashier\"."},
        {"oneOf", {Object({{"InputParameters", xmlText}}, {"InputParameters"}, true),
                   Object({{"Cashier", Ref("Cashier")}}, {"Cashier"}, true)}},
        {"examples", {{{"Cashier", cashierExample}}}}};
    // Amount is a plain number in the XML form and a SignedMoney reference in the JSON form. Both
    // alternatives require Amount.
    ASchemas["CashInOutcomeParams"] = {
        {"description", "CashInOutcome: \"Amount\" (a deposit, or a withdrawal when negative) with "
                        "\"InputParameters\" or \"Cashier\"."},
        {"oneOf", {Object({{"InputParameters", xmlText}, {"Amount", {{"type", "number"}}}},
                          {"InputParameters", "Amount"}, true),
                   Object({{"Cashier", Ref("Cashier")}, {"Amount", Ref("SignedMoney")}}, {"Cashier", "Amount"}, true)}},
        {"examples",
         {{{"Cashier", cashierExample}, {"Amount", 1500}}, {{"Cashier", cashierExample}, {"Amount", "-250.50"}}}}};
    ASchemas["PrintTextDocumentParams"] = Object({{"DocumentPackage", xmlText}}, {"DocumentPackage"}, true,
                                                 "PrintTextDocument");
    ASchemas["PrintTextDocumentParams"]["examples"] = {
        {{"DocumentPackage", "<Document><Positions><TextString Text=\"Hello\"/></Positions></Document>"}}};
    ASchemas["OperationFNParams"] = Object({{"OperationType", {{"type", "integer"}}}, {"ParametersFiscal", xmlText}},
                                           {"OperationType", "ParametersFiscal"}, true, "OperationFN");
    ASchemas["OperationFNParams"]["examples"] = {
        {{"OperationType", 2}, {"ParametersFiscal", "<ParametersFiscal CashierName=\"Петрова А.С.\"/>"}}};
    // An empty closed object: any key at all fails, and an empty object is the only example.
    ASchemas["NoParams"] = Object(json::object(), json::array(), true,
                                  "GetCurrentStatus, GetDataKKT, OpenCashDrawer, GetLineLength, DeviceTest");
    ASchemas["NoParams"]["examples"] = {json::object()};

    // Only id and operation are required. The enum lists the same fourteen names as the operation
    // table in Operations.cpp, so an operation added there needs adding here too. The params
    // schema does not tie a shape to the chosen operation: any listed shape validates.
    json request = Object(
        {{"id", {{"type", "string"}, {"pattern", "^[A-Za-z0-9._:-]{1,64}$"},
                 {"description", "the client's id: one per intended document, the same on every retry"}}},
         {"operation", {{"enum", {"ProcessCheck", "ProcessCorrectionCheck", "OpenShift", "CloseShift", "CashInOutcome",
                                  "PrintXReport", "ReportCurrentStatusOfSettlements", "PrintTextDocument",
                                  "OperationFN", "GetCurrentStatus", "GetDataKKT", "OpenCashDrawer",
                                  "GetLineLength", "DeviceTest"}}}},
         {"params", {{"description", "the params of the operation (the schema named after it)"},
                     {"anyOf", {Ref("ProcessCheckParams"), Ref("ProcessCorrectionCheckParams"), Ref("CashierParams"),
                                Ref("CashInOutcomeParams"), Ref("PrintTextDocumentParams"),
                                Ref("OperationFNParams"), Ref("NoParams")}}}},
         {"callback", {{"type", "string"}, {"maxLength", 2048}, {"format", "uri"},
                       {"description", "POSTed the JOB when it ends; must begin with one of the configured "
                                       "callback_prefixes"}}}},
        {"id", "operation"}, true, "A job.");
    // The examples index Check examples 0 and 1, so ReceiptSchemas must supply at least two.
    request["examples"] = {
        {{"id", "order-10045"}, {"operation", "ProcessCheck"}, {"params", {{"Check", checkExamples[0]}}}},
        {{"id", "return-10045"}, {"operation", "ProcessCheck"}, {"params", {{"Check", checkExamples[1]}}},
         {"callback", "https://shop.example.com/frd/callback"}},
        {{"id", "correction-1"},
         {"operation", "ProcessCorrectionCheck"},
         {"params", {{"Correction", correctionExamples[0]}}}},
        {{"id", "shift-2026-12-09"}, {"operation", "OpenShift"}, {"params", {{"Cashier", cashierExample}}}}};
    ASchemas["JobRequest"] = request;
}

void AddContractSchemas(json& ASchemas) {
    // The error object is left open (AClosed false), while each details item is closed and needs
    // both path and message. The second example is built with InvalidDocumentError from the
    // receipt code.
    ASchemas["Error"] = {
        {"type", "object"}, {"required", {"error"}},
        {"properties",
         {{"error",
           Object({{"code", {{"type", "string"},
                             {"description", "unauthorized, too_large, not_found, bad_request, invalid_document, "
                                             "bad_callback, no_such_register, no_such_pool, no_such_job, id_conflict, "
                                             "queue_full, no_register, journal_unavailable, internal"}}},
                   {"message", {{"type", "string"}}},
                   {"details", {{"type", "array"},
                                {"description", "invalid_document: every fault of the JSON document"},
                                {"items", Object({{"path", {{"type", "string"}}}, {"message", {{"type", "string"}}}},
                                                 {"path", "message"}, true)}}}},
                  {"code", "message"}, false)}}},
        {"examples",
         {{{"error", {{"code", "no_such_register"}, {"message", "Нет такой ККТ: kassa9"}}}},
          InvalidDocumentError({{"items[1].price", "at most 2 decimals allowed"},
                                {"payments", "the payments (10.00) are below the total (45.50)"}})}}};
    // All five keys are required, but backlog_since and checked may be null.
    ASchemas["FnHealth"] = Object(
        {{"serial", {{"type", "string"}}},
         {"backlog", {{"type", "integer"}, {"minimum", 0},
                      {"description", "documents not yet sent to the fiscal data operator"}}},
         {"backlog_since", NullOr(kTime)},
         {"warnings", {{"type", "array"},
                       {"items", {{"enum", {"urgent_replacement", "resources_exhausted", "memory_overflow",
                                            "ofd_timeout"}}}}}},
         {"checked", NullOr(kTime)}},
        {"serial", "backlog", "backlog_since", "warnings", "checked"}, false, "The fiscal storage's health.");
    ASchemas["FnHealth"]["examples"] = {{{"serial", "9999078900001234"}, {"backlog", 3},
                                         {"backlog_since", "2026-12-09T10:15:02Z"}, {"warnings", {"ofd_timeout"}},
                                         {"checked", "2026-12-09T10:16:00Z"}}};
    // Only id, state, queued and last_error are required; last_error must be present even when it
    // is null, as in the example below.
    ASchemas["Register"] = Object(
        {{"id", {{"type", "string"}}},
         {"state", {{"enum", {"idle", "busy", "offline", "in_doubt", "removed"}}}},
         {"queued", {{"type", "integer"}, {"minimum", 0}}},
         {"node", NullOr({{"type", "string"}, {"description", "several nodes: the one serving it; null: none now"}})},
         {"shift", NullOr(Object({{"number", {{"type", "integer"}}},
                                  {"state", {{"enum", {"open", "closed", "expired", "unknown"}}}}},
                                 json::array(), false, "the shift as last seen; null before any was"))},
         {"last_error", NullOr(Object({{"code", {{"type", "integer"}}}, {"description", {{"type", "string"}}}},
                                      {"code", "description"}, false))},
         {"fn", Ref("FnHealth")}},
        {"id", "state", "queued", "last_error"}, false, "REGISTER");
    // Reuses the FnHealth example set just above; reading it before it is set would yield null
    // through operator[].
    ASchemas["Register"]["examples"] = {{{"id", "kassa1"}, {"state", "idle"}, {"queued", 0},
                                         {"shift", {{"number", 5}, {"state", "open"}}}, {"last_error", nullptr},
                                         {"fn", ASchemas["FnHealth"]["examples"][0]}}};
    ASchemas["Registers"] = Object({{"registers", {{"type", "array"}, {"items", Ref("Register")}}}}, {"registers"}, false);
    ASchemas["Registers"]["examples"] = {{{"registers", ASchemas["Register"]["examples"]}}};
    // All four fields are required.
    ASchemas["JobResult"] = Object({{"success", {{"type", "boolean"}}},
                                    {"code", {{"type", "integer"}}},
                                    {"description", {{"type", "string"}}},
                                    {"outputs", {{"type", "object"}, {"description", "the method's output params"}}}},
                                   {"success", "code", "description", "outputs"}, false);
    ASchemas["JobResult"]["examples"] = {
        {{"success", true}, {"code", 0}, {"description", "Ошибок нет"},
         {"outputs", {{"CheckNumber", 17}, {"SessionNumber", 5}, {"FiscalSign", "2915034671"},
                      {"AddressSiteInspections", "www.nalog.gov.ru"}}}}};
    ASchemas["CallbackState"] = Object({{"url", {{"type", "string"}}},
                                        {"state", {{"enum", {"pending", "delivered", "abandoned"}}}},
                                        {"attempts", {{"type", "integer"}, {"minimum", 0}}}},
                                       {"url", "state", "attempts"}, false);
    ASchemas["CallbackState"]["examples"] = {
        {{"url", "https://shop.example.com/frd/callback"}, {"state", "delivered"}, {"attempts", 1}}};
    // callback is the only property not listed as required, and started, finished and result may
    // be null.
    ASchemas["Job"] = Object(
        {{"id", {{"type", "string"}}},
         {"register", {{"type", "string"}}},
         {"operation", {{"type", "string"}}},
         {"state", {{"enum", {"queued", "running", "done", "failed", "in_doubt"}}}},
         {"created", kTime},
         {"started", NullOr(kTime)},
         {"finished", NullOr(kTime)},
         {"result", NullOr(Ref("JobResult"))},
         {"callback", Ref("CallbackState")}},
        {"id", "register", "operation", "state", "created", "started", "finished", "result"}, false, "JOB");
    // Built from the JobResult and CallbackState examples, so those must be assigned first.
    ASchemas["Job"]["examples"] = {{{"id", "order-10045"}, {"register", "kassa1"}, {"operation", "ProcessCheck"},
                                    {"state", "done"}, {"created", "2026-12-09T10:15:02.114Z"},
                                    {"started", "2026-12-09T10:15:02.120Z"}, {"finished", "2026-12-09T10:15:02.391Z"},
                                    {"result", ASchemas["JobResult"]["examples"][0]},
                                    {"callback", ASchemas["CallbackState"]["examples"][0]}}};
    ASchemas["Jobs"] = Object({{"jobs", {{"type", "array"}, {"items", Ref("Job")}}}}, {"jobs"}, false);
    ASchemas["Jobs"]["examples"] = {{{"jobs", ASchemas["Job"]["examples"]}}};
    ASchemas["Node"] = Object({{"name", {{"type", "string"}}},
                               {"up", {{"type", "boolean"}}},
                               {"registers", {{"type", "array"}, {"items", {{"type", "string"}}}}}},
                              {"name", "up", "registers"}, false);
    ASchemas["Node"]["examples"] = {{{"name", "node-a"}, {"up", true}, {"registers", {"kassa1", "kassa2"}}}};
    ASchemas["Nodes"] = Object({{"nodes", {{"type", "array"}, {"items", Ref("Node")}}}}, {"nodes"}, false);
    ASchemas["Nodes"]["examples"] = {{{"nodes", ASchemas["Node"]["examples"]}}};
    // The only status value allowed is "ok".
    ASchemas["Health"] = Object({{"status", {{"enum", {"ok"}}}}}, {"status"}, false);
    ASchemas["Health"]["examples"] = {{{"status", "ok"}}};
}

json JsonContent(const char* ASchema) { return {{"application/json", {{"schema", Ref(ASchema)}}}}; }

// Every answer built here has a JSON body described by a reference to a named schema.
json Answer(const std::string& ADescription, const char* ASchema) {
    return {{"description", ADescription}, {"content", JsonContent(ASchema)}};
}

// The codes text ends up in the description after "error: ", and the body is the shared Error
// schema.
json ErrorAnswer(const std::string& ACodes) { return Answer("error: " + ACodes, "Error"); }

// Path parameters are always required, and the pattern bounds their length, for example 1 to 32
// characters for rid.
json PathParam(const char* AName, const char* APattern) {
    return {{"name", AName}, {"in", "path"}, {"required", true},
            {"schema", {{"type", "string"}, {"pattern", APattern}}}};
}

json QueryParam(const char* AName, json ASchema, const char* ADescription) {
    return {{"name", AName}, {"in", "query"}, {"required", false}, {"schema", std::move(ASchema)},
            {"description", ADescription}};
}

// The wait is 0 to 60 seconds and defaults to 0, so a request without it does not wait.
const json kWait = QueryParam("wait", {{"type", "integer"}, {"minimum", 0}, {"maximum", 60}, {"default", 0}},
                              "seconds to wait for the job's end");

// Produces the POST entry for both submit paths. 201 means a new job and 200 means the same id
// with the same content was found and not run again. A pool path names its parameter "pool" and
// also gets a 503, while a register path uses "rid" and has no 503.
json PostJob(const char* AWhere, const char* ANotFound, bool APool) {
    json responses = {
        {"201", {{"description", "a new job; Location: /v1/jobs/{id}"}, {"content", JsonContent("Job")}}},
        {"200", Answer("a job with this id and the same content already exists: it is not run again", "Job")},
        {"400", ErrorAnswer("bad_request, invalid_document (with details), bad_callback")},
        {"401", ErrorAnswer("unauthorized")},
        {"404", ErrorAnswer(ANotFound)},
        {"409", ErrorAnswer("id_conflict")},
        {"413", ErrorAnswer("too_large")},
        {"429", ErrorAnswer("queue_full")}};
    if (APool) responses["503"] = ErrorAnswer("no_register: none of the pool is online");
    return {{"post",
             {{"summary", std::string("Submit a job to ") + AWhere},
              {"parameters", {PathParam(APool ? "pool" : "rid", "^[A-Za-z0-9_-]{1,32}$"), kWait}},
              {"requestBody", {{"required", true}, {"content", JsonContent("JobRequest")}}},
              {"responses", responses}}}};
}

json Paths() {
    // An empty security list overrides the top-level bearer requirement. Only /healthz, the
    // document itself and the status page use it; every other path inherits the token requirement.
    const json open = json::array();  // no token needed
    const json text = {{"text/plain", {{"schema", {{"type", "string"}}}}}};
    return {
        {"/healthz", {{"get", {{"summary", "Liveness"}, {"security", open},
                               {"responses", {{"200", Answer("alive", "Health")}}}}}}},
        {"/v1/openapi.json", {{"get", {{"summary", "This document"}, {"security", open},
                                       {"responses", {{"200", {{"description", "OpenAPI 3.1"},
                                                               {"content", {{"application/json", json::object()}}}}}}}}}}},
        {"/v1/registers", {{"get", {{"summary", "The registers"},
                                    {"responses", {{"200", Answer("the registers", "Registers")},
                                                   {"401", ErrorAnswer("unauthorized")}}}}}}},
        {"/v1/registers/{rid}", {{"get", {{"summary", "One register"},
                                          {"parameters", {PathParam("rid", "^[A-Za-z0-9_-]{1,32}$")}},
                                          {"responses", {{"200", Answer("the register", "Register")},
                                                         {"401", ErrorAnswer("unauthorized")},
                                                         {"404", ErrorAnswer("no_such_register")}}}}}}},
        {"/v1/registers/{rid}/jobs", PostJob("a register", "no_such_register", false)},
        {"/v1/pools/{pool}/jobs", PostJob("the online register of a pool with the shortest queue", "no_such_pool", true)},
        {"/v1/jobs/{id}", {{"get", {{"summary", "One job"},
                                    {"parameters", {PathParam("id", "^[A-Za-z0-9._:-]{1,64}$"), kWait}},
                                    {"responses", {{"200", Answer("the job", "Job")},
                                                   {"401", ErrorAnswer("unauthorized")},
                                                   {"404", ErrorAnswer("no_such_job")}}}}}}},
        {"/v1/jobs", {{"get", {{"summary", "Jobs, newest first"},
                               {"parameters",
                                {QueryParam("register", {{"type", "string"}}, "only this register's"),
                                 QueryParam("state", {{"enum", {"queued", "running", "done", "failed", "in_doubt"}}},
                                            "only jobs in this state"),
                                 QueryParam("limit",
                                            {{"type", "integer"}, {"minimum", 1}, {"maximum", 500}, {"default", 50}},
                                            "at most this many")}},
                               {"responses", {{"200", Answer("the jobs", "Jobs")},
                                              {"400", ErrorAnswer("bad_request")},
                                              {"401", ErrorAnswer("unauthorized")}}}}}}},
        {"/v1/nodes", {{"get", {{"summary", "The nodes sharing the journal (one with SQLite)"},
                                {"responses", {{"200", Answer("the nodes", "Nodes")},
                                               {"401", ErrorAnswer("unauthorized")}}}}}}},
        {"/metrics", {{"get", {{"summary", "Prometheus metrics"},
                               {"responses", {{"200", {{"description", "text format"}, {"content", text}}},
                                              {"401", ErrorAnswer("unauthorized")}}}}}}},
        {"/", {{"get", {{"summary", "The status page"}, {"security", open},
                        {"responses", {{"200", {{"description", "HTML"},
                                                {"content", {{"text/html", {{"schema", {{"type", "string"}}}}}}}}}}}}}}},
    };
}

// ReceiptSchemas must come first because AddParamsSchemas copies its examples, and
// AddContractSchemas relies on both earlier steps for its references. The top-level security entry
// applies bearer to every operation that does not override it.
json Build() {
    json schemas = ReceiptSchemas();
    AddParamsSchemas(schemas);
    AddContractSchemas(schemas);
    return {{"openapi", "3.1.0"},
            {"info", {{"title", "frd: the registers as an HTTP/JSON service"}, {"version", "1.1"}}},
            {"security", {{{"bearer", json::array()}}}},
            {"paths", Paths()},
            {"components",
             {{"securitySchemes", {{"bearer", {{"type", "http"}, {"scheme", "bearer"},
                                               {"description", "the token of the config; none configured: no header"}}}}},
              {"schemas", schemas}}}};
}

}  // namespace

const json& OpenApiDocument() {
    // Built on the first call under the language's thread-safe static initialisation; every caller
    // gets a reference to the same value.
    static const json kDocument = Build();
    return kDocument;
}

}  // namespace frd::api
