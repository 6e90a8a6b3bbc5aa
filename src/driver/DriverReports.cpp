// TDriver's shift, cash, report, registration, FN and device-test operations: each runs its body
// (ReportOperations.h) in the operation frame.

#include <charconv>

#include <fmt/format.h>

#include "driver/Driver.h"
#include "device/Codec.h"
#include "driver/ReportOperations.h"
#include "framework/ErrorCodes.h"
#include "platform/Encoding.h"

namespace fr {
namespace {

// The driver's device and print helpers as the operation bodies see them.
class TDriverContext : public TOperationContext {
public:
    // Holds the driver by reference, and Device() dereferences the driver's device pointer without
    // a check, so each context is built inside a RunOperation body and must not outlive it.
    explicit TDriverContext(TDriver& ADriver) : FDriver(ADriver) {}
    TDevice& Device() override { return *FDriver.Device(); }
    std::int32_t CheckPrintState() override { return FDriver.CheckPrintState(); }
    std::int32_t WaitPrintCompletion() override { return FDriver.WaitPrintCompletion(); }
    void CutAfterDocument(bool ANoCut, bool ARespectAutoCut, std::int32_t ALineCount) override {
        FDriver.CutAfterDocument(ANoCut, ARespectAutoCut, ALineCount);
    }
    // The time comes from the host's local clock, not from the register.
    TDateTime Now() const override { return LocalNow(); }
    std::int32_t Reconnect() override { return FDriver.ConnectForOperation(); }
    // A note goes into the driver's extended error description, joined with "; " after any text
    // already there.
    void Note(const std::string& AText) override { FDriver.AddExtErrorDescr(AText); }
    TIntentKeeper* Intents() override { return &FDriver.Intents(); }

private:
    TDriver& FDriver;
};

// A report or cash operation: its fiscal document type (0: cash) and what tells a retry apart.
TIntent Draft(const char* AOperation, int ADocumentType, std::int64_t AContent = 0) {
    // Two drafts with the same operation, type and content get the same fingerprint. For example,
    // every OpenShift draft matches every other, while a cash in of 100 and a cash out of -100
    // differ through AContent.
    TIntent d;
    d.Operation = AOperation;
    d.DocumentType = ADocumentType;
    d.Fingerprint = TFingerprint().Add(AOperation).Add(ADocumentType).Add(AContent).Text();
    return d;
}

}  // namespace

std::int32_t TDriver::OpenShift(const std::string& ACashierName, const std::string& ACashierVATIN,
                                std::int64_t& ASessionNumber, std::int64_t& ADocumentNumber,
                                pugi::xml_document& AOutputParameters) {
    return RunOperation("OpenShift", [&] {
        // The intent of a shift opening (document type 2) is recorded before any command is sent.
        // A nonzero code from StartDocument (a pending intent, a journal that cannot be kept, the
        // same goods paid otherwise) returns at once, and no context is built.
        if (const std::int32_t r = StartDocument(Draft("OpenShift", 2))) return r;
        TDriverContext c(*this);
        return OpenShiftBody(c, ACashierName, ACashierVATIN, ASessionNumber, ADocumentNumber, AOutputParameters);
    });
}

std::int32_t TDriver::CloseShift(const std::string& ACashierName, const std::string& ACashierVATIN,
                                 std::int64_t& ASessionNumber, std::int64_t& ADocumentNumber,
                                 pugi::xml_document& AOutputParameters) {
    return RunOperation("CloseShift", [&] {
        if (const std::int32_t r = StartDocument(Draft("CloseShift", 5))) return r;
        TDriverContext c(*this);
        return CloseShiftBody(c, ACashierName, ACashierVATIN, ASessionNumber, ADocumentNumber, AOutputParameters);
    });
}

std::int32_t TDriver::CashInOutcome(TCurrency AAmount, const std::string&, const std::string&) {
    return RunOperation("CashInOutcome", [&] {
        // The fingerprint takes the signed amount, so a deposit and a withdrawal of the same size
        // are told apart.
        TIntent draft = Draft("CashInOutcome", 0, AAmount.Value);
        const auto kopecks = CurrencyToKopecks(AAmount.Value < 0 ? -AAmount.Value : AAmount.Value);
        // The magnitude goes through CurrencyToKopecks and the sign is put back afterwards, so a
        // withdrawal gives a negative CashChange. An amount that does not convert leaves
        // CashChange at 0.
        draft.CashChange = kopecks ? (AAmount.Value < 0 ? -1 : 1) * static_cast<std::int64_t>(*kopecks) : 0;
        if (const std::int32_t r = StartDocument(draft)) return r;
        TDriverContext c(*this);
        return CashInOutcomeBody(c, AAmount.Value);
    });
}

std::int32_t TDriver::PrintXReport(const std::string&, const std::string&) {
    // No StartDocument here, so the X report records no intent and is not refused while an earlier
    // intent is pending; the same holds for the drawer, status, health, KKT data and device test.
    return RunOperation("PrintXReport", [&] {
        TDriverContext c(*this);
        return PrintXReportBody(c);
    });
}

std::int32_t TDriver::ReportCurrentStatusOfSettlements(const std::string& ACashierName,
                                                       const std::string& ACashierVATIN,
                                                       pugi::xml_document& AOutputParameters) {
    return RunOperation("ReportCurrentStatusOfSettlements", [&] {
        if (const std::int32_t r = StartDocument(Draft("ReportCurrentStatusOfSettlements", 21))) return r;
        TDriverContext c(*this);
        return ReportCurrentStatusOfSettlementsBody(c, ACashierName, ACashierVATIN, AOutputParameters);
    });
}

std::int32_t TDriver::OpenCashDrawer() {
    return RunOperation("OpenCashDrawer", [&] {
        TDriverContext c(*this);
        return OpenCashDrawerBody(c);
    });
}

std::int32_t TDriver::GetCurrentStatus(std::int64_t& ACheckNumber, std::int64_t& ASessionNumber,
                                       std::uint8_t& ASessionState, pugi::xml_document& AStatusParameters) {
    return RunOperation("GetCurrentStatus", [&] {
        TDriverContext c(*this);
        return GetCurrentStatusBody(c, ACheckNumber, ASessionNumber, ASessionState, AStatusParameters);
    });
}

std::int32_t TDriver::ReadFNHealth(TFNHealth& AHealth) {
    // Reset first, so a failing read leaves default values rather than those of an earlier call.
    AHealth = {};
    return RunOperation("ReadFNHealth", [&] {
        TDevice& D = *Device();
        // The first failing read returns its code and skips the rest, leaving the serial empty.
        if (const std::int32_t r = D.GetFNInfoExchangeStatus(AHealth.Backlog, AHealth.FirstNumber, AHealth.FirstDateTime))
            return r;
        // Only Warnings is kept from the current status; the other values read here are discarded.
        std::uint8_t life = 0, current = 0, data = 0, session = 0;
        std::int64_t last = 0;
        if (const std::int32_t r = D.GetFNCurrentStatus(life, current, data, session, AHealth.Warnings, last)) return r;
        // Table 18, field 4; a register without it leaves the serial empty rather than failing.
        TBytes serial;
        if (D.GetFieldAsStr(18, 1, 4, serial) == 0) AHealth.Serial = SingleByteToUtf8(TrimBytes(serial));
        return 0;
    });
}

std::int32_t TDriver::GetDataKKT(pugi::xml_document& ATableParametersKKT) {
    // The completion empties FDocElementList whatever the result, so the list the body fills is
    // not carried into a later operation.
    return RunOperation(
        "GetDataKKT",
        [&] {
            TDriverContext c(*this);
            return GetDataKKTBody(c, ATableParametersKKT, FDocElementList);
        },
        [this](std::int32_t) { FDocElementList.clear(); });
}

std::int32_t TDriver::OperationFN(std::uint8_t AOperationType, const pugi::xml_document& AParametersFiscal) {
    return RunOperation("OperationFN", [&] {
        // Registration, change of parameters, closing of the fiscal storage.
        static constexpr int kTypes[] = {0, 1, 11, 6};
        if (AOperationType >= 1 && AOperationType <= 3)
            if (const std::int32_t r = StartDocument(Draft("OperationFN", kTypes[AOperationType], AOperationType)))
                return r;
        TDriverContext c(*this);
        return OperationFNBody(c, AOperationType, AParametersFiscal);
    });
}

std::int32_t TDriver::DeviceTest(std::string& ADescription) {
    ADescription.clear();
    return RunOperation("DeviceTest", [&] {
        TDriverContext c(*this);
        return DeviceTestBody(c, ADescription);
    });
}

// While an intent of the register's storage cannot be settled from it, the device menu offers the
// operator's resolutions: "not registered", and "registered as ФД N" for the numbers that can follow.
std::string TDriver::GetAdditionalActions() {
    std::string error;
    // The ordinary action list is returned when there is no device, the storage serial is unknown,
    // the journal cannot be loaded, or no intent is pending.
    if (!FDevice || FIntentStore->Storage().empty() || !FIntentStore->Load(error) || !FIntentStore->Pending())
        return AdditionalActionsText();
    const TIntent& I = *FIntentStore->Pending();
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Actions>\n";
    const std::string subject = fmt::format("{} после ФД {}", I.Operation, I.NumberBefore);
    xml += fmt::format("<Action Name=\"{}\" Caption=\"{}: НЕ зарегистрирован (по ленте)\"/>\n",
                       kActionIntentNotRegistered, subject);
    // A cash operation (type 0) gets only the "not registered" entry. Any other type gets one
    // entry per number after NumberBefore, up to kIntentSearchWindow of them. ResolveIntent still
    // checks each chosen number against the last document and its type and total.
    if (I.DocumentType != 0)
        for (std::int64_t n = I.NumberBefore + 1; n <= I.NumberBefore + kIntentSearchWindow; ++n)
            xml += fmt::format("<Action Name=\"{}{}\" Caption=\"{}: зарегистрирован как ФД {} (по ленте)\"/>\n",
                               kActionIntentRegisteredAs, n, subject, n);
    return xml + "</Actions>\n";
}

std::int32_t TDriver::DoAdditionalAction(const std::string& AActionName) {
    // An empty id makes ResolveIntent act on the pending intent, which is the one the menu showed.
    if (AActionName == kActionIntentNotRegistered) return ResolveIntent({}, false, 0);
    // rfind at position 0 tests for the prefix. The rest must parse fully as a positive number:
    // prefix plus "41" resolves as registered ФД 41, while "41x" or "0" falls through to the
    // ordinary actions.
    if (AActionName.rfind(kActionIntentRegisteredAs, 0) == 0) {
        const std::string digits = AActionName.substr(std::string_view(kActionIntentRegisteredAs).size());
        std::int64_t n = 0;
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && p == digits.data() + digits.size() && n > 0) return ResolveIntent({}, true, n);
    }
    return DoAdditionalActionResult(AActionName);
}

}  // namespace fr
