#pragma once
// JSON receipts: the schemas of the JSON forms of documents (a receipt "Check", a correction
// "Correction", a cashier "Cashier") and their turning into the XML documents the add-in takes.
//
// The schemas are data (JSON Schema 2020-12, the subset of Schema.h) and are the one source of the
// structural checks and of the API document (OpenApi.h). What a schema cannot say is checked in
// code and written in the schema's descriptions: money has at most 2 decimals and quantities at
// most 6, for numbers as for decimal strings (the count is the schema's "x-decimals"); decimal
// strings keep the bounds of the number form; an item's sum defaults to price × quantity rounded
// half to even to kopecks; the payments cover the total and only cash goes above it; a marking
// code carries the part its stamp type needs; an EAN-13 barcode has 12 or 13 digits; a
// correction's base date is a calendar date.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/Schema.h"

namespace frd::api {

// The schemas by name, as the API document's "components/schemas" holds them: Money, SignedMoney,
// Quantity, Cashier, Customer, Payments, Agent, Purveyor, Marking, Barcode, Item, Check,
// CorrectionBase, CorrectionVat, Correction. Each has "examples" that pass ConvertJsonParams.
const nlohmann::json& ReceiptSchemas();

// The outcome of ConvertJsonParams.
struct TParamsConversion {
    // The params in the add-in's form; meaningful only when Faults is empty.
    nlohmann::json Params;
    // Every fault of the JSON form. Paths are relative to the JSON document ("items[1].price");
    // a fault of the document as a whole, or of another param beside it, carries the param's name
    // ("Check", "CheckPackage", "Amount").
    TFaults Faults;
    // The JSON form was given (Params was built from it).
    bool Converted = false;
    bool Ok() const { return Faults.empty(); }
};

// The params of a job of AOperation (the host method's name) in the add-in's form:
// - "ProcessCheck" with "Check" gives "Electronically" (from "electronically") and "CheckPackage";
// - "ProcessCorrectionCheck" with "Correction" gives "CheckCorrectionPackage";
// - "OpenShift", "CloseShift", "CashInOutcome", "PrintXReport" and
//   "ReportCurrentStatusOfSettlements" with "Cashier" give "InputParameters" ("CashInOutcome" keeps
//   "Amount", a number: it may be given as a decimal string too).
// Params without the JSON form, of another operation, or that are not an object come back unchanged
// (the operation's own parameter check judges them). The JSON form together with the XML form, or
// with any param the JSON form does not take, is a fault.
TParamsConversion ConvertJsonParams(const std::string& AOperation, const nlohmann::json& AParams);

// The body of a 400 answer for AFaults: {"error": {"code": "invalid_document", "message",
// "details": [{"path", "message"}, ...]}}.
nlohmann::json InvalidDocumentError(const TFaults& AFaults);

}  // namespace frd::api
