#pragma once
// The API document served at GET /v1/openapi.json: every route of the service in OpenAPI 3.1,
// with the contract's types (REGISTER, JOB, errors, nodes) and the JSON receipt schemas of
// Receipts.h, which are the very data the receipts are validated against.

#include <nlohmann/json.hpp>

namespace frd::api {

// Built once; safe to read from any thread.
const nlohmann::json& OpenApiDocument();

}  // namespace frd::api
