/*
 * Carries out frcli's commands on an IHostSession. Each command opens the session with Init, calls
 * the driver's methods by number or name, prints the outcome and closes with Done before returning
 * its exit status. Settings from --set go through SetParameter right after Init, before the
 * command's own call. ArgToVariant turns the text of arguments and setting values into variants,
 * and Show prints variants back as compact JSON.
 */
#include "Commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ScriptRunner.h"
#include "driver/Driver.h"
#include "framework/BaseDriver.h"
#include "platform/Encoding.h"

namespace frcli {
namespace {

// "@path" becomes the JSON object {"file": path} for JsonToVariant. Otherwise the text is parsed
// without exceptions: a JSON scalar such as 42, true, null or "\"x\"" converts as that value,
// while invalid JSON, objects and arrays stay raw text, so abc and [1] arrive as strings.
fr::TVariant ArgToVariant(const std::string& AArg) {
    if (!AArg.empty() && AArg.front() == '@') return JsonToVariant(nlohmann::json{{"file", AArg.substr(1)}});
    const nlohmann::json value = nlohmann::json::parse(AArg, nullptr, false);
    if (!value.is_discarded() && !value.is_object() && !value.is_array()) return JsonToVariant(value);
    return fr::TVariant(AArg);
}

std::string Show(const fr::TVariant& AValue) {
    // Compact one-line JSON; bytes that are not valid UTF-8 are replaced instead of throwing.
    return VariantToJson(AValue).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

int Describe(IHostSession& ASession, std::ostream& AOut) {
    ASession.Init();
    // Seven empty parameters for GetDescription to fill; kNames labels them in the same order.
    fr::TParams params(7);
    fr::TVariant ret;
    ASession.CallAsFunc(ASession.FindMethod(u"GetDescription"), ret, params);
    static const char* const kNames[] = {"Name",           "Description",         "EquipmentType", "InterfaceRevision",
                                         "IntegrationLibrary", "MainDriverInstalled", "DownloadURL"};
    for (std::size_t i = 0; i < params.size(); ++i) AOut << kNames[i] << ": " << params[i].AsString() << '\n';
    AOut << "Version: " << fr::GetModuleVersionText() << '\n';
    AOut << "Methods: " << ASession.MethodCount() << '\n';
    ASession.Done();
    // Exit 0 only when the driver returned a boolean true.
    return ret.VarType() == fr::varBoolean && ret.AsBool() ? 0 : 1;
}

int ListMethods(IHostSession& ASession, std::ostream& AOut) {
    ASession.Init();
    const std::int32_t count = ASession.MethodCount();
    for (std::int32_t i = 0; i < count; ++i) {
        const TMethodInfo m = ASession.MethodInfo(i);
        // Index right-aligned to two columns; an empty alias prints as "-".
        AOut << fmt::format("{:>2}  {}  {}  {}\n", i, m.Name, m.Alias.empty() ? "-" : m.Alias, m.ParamsCount);
    }
    ASession.Done();
    return 0;
}

bool ParseSettings(const std::vector<std::string>& ASets, std::vector<std::pair<std::string, fr::TVariant>>& AOut,
                   std::string& AError) {
    for (const auto& s : ASets) {
        // Split at the first '=', so the value may itself contain '='; "=x" is refused for its
        // empty name, while "A=" gives A the empty text.
        const auto eq = s.find('=');
        if (eq == std::string::npos || eq == 0) {
            AError = "--set takes NAME=VALUE, not " + s;
            return false;
        }
        // Appends to AOut without clearing it.
        AOut.emplace_back(s.substr(0, eq), ArgToVariant(s.substr(eq + 1)));
    }
    return true;
}

bool ApplySettings(IHostSession& ASession, const std::vector<std::pair<std::string, fr::TVariant>>& ASettings,
                   std::ostream& AErr) {
    const std::int32_t num = ASession.FindMethod(u"SetParameter");
    for (const auto& [name, value] : ASettings) {
        fr::TParams params{fr::TVariant(name), value};
        fr::TVariant ret;
        // A setting fails when the HRESULT is not S_OK or the return is not a boolean true.
        if (ASession.CallAsFunc(num, ret, params) != fr::S_OK || ret.VarType() != fr::varBoolean || !ret.AsBool()) {
            AErr << "frcli: SetParameter " << name << ": " << ASession.LastResultDescription() << '\n';
            return false;
        }
    }
    return true;
}

int CallMethod(IHostSession& ASession, const std::string& AMethod, const std::vector<std::string>& AArgs,
               std::ostream& AOut, std::ostream& AErr,
               const std::vector<std::pair<std::string, fr::TVariant>>& ASettings) {
    fr::TParams params;
    // Arguments are converted before Init, so any failure in conversion happens before the session
    // opens.
    for (const auto& a : AArgs) params.push_back(ArgToVariant(a));
    ASession.Init();
    if (!ApplySettings(ASession, ASettings, AErr)) {
        ASession.Done();
        return 1;
    }
    const std::int32_t num = ASession.FindMethod(fr::Utf8ToUtf16(AMethod));
    if (num < 0) {
        AErr << "frcli: the driver has no method " << AMethod << '\n';
        ASession.Done();
        return 1;
    }
    const TMethodInfo info = ASession.MethodInfo(num);
    // Missing trailing parameters are filled with empty values up to the method's count; extra
    // arguments are kept.
    if (params.size() < static_cast<std::size_t>(info.ParamsCount)) params.resize(static_cast<std::size_t>(info.ParamsCount));
    fr::TVariant ret;
    const fr::HRESULT hr = ASession.CallAsFunc(num, ret, params);
    AOut << info.Name << ": return " << Show(ret) << ", hresult " << hr << '\n';
    // Printed after the call, so out-parameters show what the driver wrote.
    for (std::size_t i = 0; i < params.size(); ++i) AOut << fmt::format("  [{}] {}\n", i, Show(params[i]));
    AOut << "code " << ASession.LastResultCode() << ": " << ASession.LastResultDescription() << '\n';
    ASession.Done();
    // The exit status follows the HRESULT only; LastResultCode is printed but not checked.
    return hr == fr::S_OK ? 0 : 1;
}

namespace {

// One call by name with AParams (padded to the method's count); false when the method is missing.
bool CallByName(IHostSession& ASession, const char* AName, fr::TParams& AParams) {
    const std::int32_t num = ASession.FindMethod(fr::Utf8ToUtf16(AName));
    if (num < 0) return false;
    const TMethodInfo info = ASession.MethodInfo(num);
    if (AParams.size() < static_cast<std::size_t>(info.ParamsCount)) AParams.resize(static_cast<std::size_t>(info.ParamsCount));
    fr::TVariant ret;
    // The return and HRESULT are discarded; callers read LastResultCode.
    ASession.CallAsFunc(num, ret, AParams);
    return true;
}

}  // namespace

int ResolveIntent(IHostSession& ASession, const std::string& AClaim, std::ostream& AOut, std::ostream& AErr,
                  const std::vector<std::pair<std::string, fr::TVariant>>& ASettings) {
    std::string action;
    if (AClaim == "not-registered") {
        action = fr::kActionIntentNotRegistered;
    } else if (!AClaim.empty() && AClaim.find_first_not_of("0123456789") == std::string::npos && AClaim.size() < 10) {
        action = fr::kActionIntentRegisteredAs + AClaim;
    } else {
        AErr << "frcli resolve: give not-registered or the document number N\n";
        return 2;
    }
    ASession.Init();
    if (!ApplySettings(ASession, ASettings, AErr)) {
        ASession.Done();
        return 1;
    }
    int status = 1;
    fr::TParams open(1);
    if (!CallByName(ASession, "Open", open) || ASession.LastResultCode() != 0) {
        AErr << "frcli resolve: Open: " << ASession.LastResultDescription() << '\n';
    } else {
        fr::TParams actions(1);
        CallByName(ASession, "GetAdditionalActions", actions);
        // The action runs only when the listed actions include the not-registered intent;
        // otherwise status stays 1.
        if (actions[0].AsString().find(fr::kActionIntentNotRegistered) == std::string::npos) {
            AOut << "nothing to resolve: no document of this register is unsettled\n";
        } else {
            fr::TParams p{fr::TVariant(action)};
            CallByName(ASession, "DoAdditionalAction", p);
            AOut << "code " << ASession.LastResultCode() << ": " << ASession.LastResultDescription() << '\n';
            status = ASession.LastResultCode() == 0 ? 0 : 1;
        }
        fr::TParams close(1);
        // Close receives the value Open left in its single parameter.
        close[0] = open[0];
        CallByName(ASession, "Close", close);
    }
    ASession.Done();
    return status;
}

}  // namespace frcli
