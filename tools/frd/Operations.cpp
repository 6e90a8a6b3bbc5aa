/*
 * Describes each register operation the service accepts and converts between request JSON and the
 * driver's positional parameters using that table. A request's operation is looked up by
 * FindOperation, its params object is validated by CheckParams, MakeHostParams turns it into a
 * parameter array sized and indexed by the descriptor, and ReadOutputs turns the declared slots of
 * that array back into a JSON object after the driver has filled them. The table is built once and
 * only read afterwards.
 */
#include "Operations.h"

#include <cmath>

#include <fmt/format.h>

namespace frd {
namespace {

using K = TParamKind;
using json = nlohmann::json;

// Shared by the operations whose only JSON input is one text that goes into slot 1, after the
// device identifier in slot 0.
const TParamSpec kInput{"InputParameters", 1, K::Text};

// Indexes are positions in the driver's parameter array, whose length is the number after the
// name. ProcessCheck has 7 slots: slot 0 is the device identifier, its two inputs take 1 and 2,
// and outputs are read from 3 to 6. The correction outputs sit one slot lower because that method
// has one input fewer.
std::vector<TOperation> MakeOperations() {
    const std::vector<TOutputSpec> receiptOut{
        {"CheckNumber", 3}, {"SessionNumber", 4}, {"FiscalSign", 5}, {"AddressSiteInspections", 6}};
    const std::vector<TOutputSpec> correctionOut{
        {"CheckNumber", 2}, {"SessionNumber", 3}, {"FiscalSign", 4}, {"AddressSiteInspections", 5}};
    const std::vector<TOutputSpec> shiftOut{{"OutputParameters", 2}, {"SessionNumber", 3}, {"DocumentNumber", 4}};
    return {
        {"ProcessCheck", 7, true, true,
         {{"Electronically", 1, K::Bool, false}, {"CheckPackage", 2, K::Text}}, receiptOut},
        {"ProcessCorrectionCheck", 6, true, true, {{"CheckCorrectionPackage", 1, K::Text}}, correctionOut},
        {"OpenShift", 5, true, true, {kInput}, shiftOut},
        {"CloseShift", 5, true, true, {kInput}, shiftOut},
        {"CashInOutcome", 3, true, true, {kInput, {"Amount", 2, K::Number}}, {}},
        {"PrintXReport", 2, false, true, {kInput}, {}},
        {"ReportCurrentStatusOfSettlements", 3, true, true, {kInput}, {{"OutputParameters", 2}}},
        {"PrintTextDocument", 2, false, true, {{"DocumentPackage", 1, K::Text}}, {}},
        {"OperationFN", 3, true, true, {{"OperationType", 1, K::Int}, {"ParametersFiscal", 2, K::Text}}, {}},
        {"GetCurrentStatus", 5, false, false, {},
         {{"CheckNumber", 1}, {"SessionNumber", 2}, {"SessionState", 3}, {"StatusParameters", 4}}},
        {"GetDataKKT", 2, false, false, {}, {{"TableParametersKKT", 1}}},
        {"OpenCashDrawer", 1, false, false, {}, {}},
        {"GetLineLength", 2, false, false, {}, {{"LineLength", 1}}},
        // The test opens and closes the connection by itself: the worker opens it again after.
        {"DeviceTest", 2, false, false, {}, {{"Description", 0}, {"DemoModeIsActivated", 1}}},
    };
}

// Int refuses floats such as 2.5 and anything outside the 32-bit range. For example, 3000000000
// arrives as unsigned and fails the INT32_MAX test, while -5 arrives as signed and passes both
// bounds.
bool OfKind(const json& AValue, TParamKind AKind) {
    switch (AKind) {
        case K::Bool: return AValue.is_boolean();
        case K::Text: return AValue.is_string();
        case K::Number: return AValue.is_number();
        // The driver's integers are 32-bit: a wider one would be cut, not refused.
        case K::Int:
            return AValue.is_number_integer() &&
                   (AValue.is_number_unsigned() ? AValue.get<std::uint64_t>() <= INT32_MAX
                                                : AValue.get<std::int64_t>() >= INT32_MIN && AValue.get<std::int64_t>() <= INT32_MAX);
    }
    // Reached only for a value outside the enumerators.
    return false;
}

// Each phrase completes the message "\"X\" must be ..." built in CheckParams.
const char* KindName(TParamKind AKind) {
    switch (AKind) {
        case K::Bool: return "a Boolean";
        case K::Text: return "a string";
        case K::Number: return "a number";
        case K::Int: return "a 32-bit integer";
    }
    return "";
}

}  // namespace

// The static is initialised once and thread-safely on first call, so pointers returned by
// FindOperation stay valid for the rest of the run.
const std::vector<TOperation>& Operations() {
    static const std::vector<TOperation> kOperations = MakeOperations();
    return kOperations;
}

const TOperation* FindOperation(std::string_view AName) {
    for (const auto& op : Operations())
        if (AName == op.Name) return &op;
    return nullptr;
}

// Returns an empty string when the params are acceptable, otherwise the first fault found. The
// first pass checks the declared params in table order; the second pass refuses undeclared keys.
// For example, OpenShift with {"InputParameters":"x","Amount":5} passes the first loop and then
// fails with "OpenShift takes no parameter \"Amount\"".
std::string CheckParams(const TOperation& AOperation, const json& AParams) {
    if (!AParams.is_object()) return "\"params\" must be an object";
    for (const auto& p : AOperation.Params) {
        const auto it = AParams.find(p.Name);
        if (it == AParams.end()) {
            if (p.Required) return fmt::format("\"params\" lacks \"{}\"", p.Name);
            continue;
        }
        if (!OfKind(*it, p.Kind)) return fmt::format("\"{}\" must be {}", p.Name, KindName(p.Kind));
    }
    for (const auto& [name, value] : AParams.items()) {
        bool known = false;
        for (const auto& p : AOperation.Params) known = known || name == p.Name;
        if (!known) return fmt::format("{} takes no parameter \"{}\"", AOperation.Name, name);
    }
    return {};
}

// Expects params that CheckParams accepted, since get<> on a mismatched JSON type throws. Slots
// that are not filled here keep a default variant and are left for the driver's outputs.
fr::TParams MakeHostParams(const TOperation& AOperation, const json& AParams) {
    fr::TParams params(static_cast<std::size_t>(AOperation.ParamsCount));
    // The device identifier, never read.
    if (std::string_view(AOperation.Name) != "DeviceTest") params[0] = fr::TVariant("");
    for (const auto& p : AOperation.Params) {
        const auto it = AParams.find(p.Name);
        fr::TVariant& v = params[static_cast<std::size_t>(p.Index)];
        if (it == AParams.end()) {
            if (p.Kind == K::Bool) v = fr::TVariant(false);
            continue;
        }
        switch (p.Kind) {
            case K::Bool: v = fr::TVariant(it->get<bool>()); break;
            case K::Text: v = fr::TVariant(it->get<std::string>()); break;
            case K::Number: v = fr::TVariant(it->get<double>()); break;
            // OfKind has already bounded the value to 32 bits, so it converts to double exactly.
            case K::Int: v = fr::TVariant(static_cast<double>(it->get<std::int64_t>())); break;
        }
    }
    return params;
}

// Whole floating values become JSON integers: 17.0 gives 17, while 45.5 stays 45.5. The 9e15 bound
// stays under 2^53, where every integer is exact as a double. Types not listed give null.
json VariantJson(const fr::TVariant& AValue) {
    switch (AValue.VarType()) {
        case fr::varBoolean: return AValue.AsBool();
        case fr::varSmallint:
        case fr::varInteger:
        case fr::varByte: return AValue.AsInt();
        case fr::varSingle:
        case fr::varDouble:
        case fr::varCurrency: {
            const double d = AValue.AsDouble();
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
            return d;
        }
        case fr::varDate:
        case fr::varUString:
        case fr::varString: return AValue.AsString();
        default: return nullptr;
    }
}

// Every declared output appears as a key. An index beyond the array gives null instead of failing.
json ReadOutputs(const TOperation& AOperation, const fr::TParams& AHostParams) {
    json out = json::object();
    for (const auto& o : AOperation.Outputs) {
        const auto i = static_cast<std::size_t>(o.Index);
        out[o.Name] = i < AHostParams.size() ? VariantJson(AHostParams[i]) : json();
    }
    return out;
}

}  // namespace frd
