// TDriver: the intents of document-making operations. Each register's last intent is kept in a
// file of the OS user's own; an intent left pending (the outcome could not be found out, or the
// host was killed) is settled from the register before anything else, and document-making
// operations are refused while it cannot be.

#include <ctime>
#include <random>

#include <fmt/format.h>

#include "driver/DocumentRecovery.h"
#include "driver/Driver.h"
#include "framework/ErrorCodes.h"
#include "framework/Log.h"
#include "platform/StateFile.h"
#include "platform/System.h"
#include "transport/LinkTimings.h"

namespace fr {
namespace {

constexpr const char* kCaption = "TDriver";
constexpr int kConnectionTcp = 1;

std::string RandomId() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

class TDriver::TDriverIntents : public TIntentKeeper {
public:
    explicit TDriverIntents(TDriver& ADriver) : FDriver(ADriver) {}
    TIntent* Draft() override { return FDriver.FDraft ? &*FDriver.FDraft : nullptr; }
    void Record() override {
        if (!FDriver.FDraft) return;
        TIntent& d = *FDriver.FDraft;
        d.Id = RandomId();
        d.Time = static_cast<std::int64_t>(std::time(nullptr));
        FDriver.FIntent = d;
        FDriver.FDraftRecorded = true;
        FDriver.FHeldIntentId = FDriver.HoldsRegister() ? d.Id : std::string();
        ++IntentCounts().Written;
        FDriver.SaveIntent();
    }
    std::optional<std::int64_t> Retried() const override {
        if (!FDriver.FAnsweringFromIntent || !FDriver.FIntent) return std::nullopt;
        return FDriver.FIntent->Number;
    }
    bool Held() const override {
        return FDriver.FDraft && FDriver.FDraftRecorded && FDriver.FHeldIntentId == FDriver.FDraft->Id &&
               FDriver.HoldsRegister();
    }

private:
    TDriver& FDriver;
};

void TDriver::AddExtErrorDescr(const std::string& AText) {
    FExtErrorDescr = FExtErrorDescr.empty() ? AText : FExtErrorDescr + "; " + AText;
}

TIntentKeeper& TDriver::Intents() {
    if (!FIntentKeeper) FIntentKeeper = std::make_unique<TDriverIntents>(*this);
    return *FIntentKeeper;
}

std::string TDriver::RegisterKey() const {
    std::string key = "unknown";
    if (FDevice) {
        key = FDevice->GetConnectionType() == kConnectionTcp
                  ? fmt::format("tcp_{}_{}", FDevice->GetIPAddress(), FDevice->GetTCPPort())
                  : fmt::format("COM{}", FDevice->GetPortNumber());
    }
    for (char& c : key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_')) c = '_';
    return key;
}

std::string TDriver::IntentPath() {
    if (!FIntentPath.empty()) return FIntentPath;
    try {
        const std::string shared = CommonAppDataDir() + kModuleBaseName + "/";
        ForceDirectories(shared);
        // Never a bare "COM<n>.txt": Windows opens that name as the serial port itself.
        FIntentPath = PrivateDirectory(shared, "intents") + "register-" + RegisterKey() + ".txt";
        return FIntentPath;
    } catch (const std::exception& e) {
        ReportIntentFailure(e.what());
        return {};
    }
}

void TDriver::ReportIntentFailure(const std::string& AReason) {
    if (FIntentFailureReported) return;
    FIntentFailureReported = true;
    const std::string text =
        "Намерения фискальных документов не сохраняются на диск, они хранятся только в памяти: " + AReason;
    TLog::Append(kCaption, text, TLog::mtError);
    FLog.Warn(text);
}

const std::optional<TIntent>& TDriver::LastIntent() {
    if (!FIntentLoaded && FDevice) {
        FIntentLoaded = true;
        const std::string path = IntentPath();
        if (!path.empty()) {
            if (const auto text = ReadStateFile(path)) {
                FIntent = ParseIntent(*text);
                if (!FIntent) TLog::Append(kCaption, "the intent file cannot be read and is ignored: " + path, TLog::mtError);
            }
        }
    }
    return FIntent;
}

bool TDriver::IntentPending() {
    const auto& intent = LastIntent();
    return intent && intent->State == TIntent::TState::Pending;
}

void TDriver::SaveIntent() {
    if (!FIntent) return;
    const std::string path = IntentPath();
    if (path.empty()) return;
    if (!WriteStateFile(path, IntentText(*FIntent))) ReportIntentFailure("cannot write " + path);
}

void TDriver::SettleLeftIntent() {
    if (!FDevice || !IntentPending()) return;
    TIntent& intent = *FIntent;
    std::int32_t failure = 0;
    TSettleScope scope;
    // Held throughout only when this driver recorded it and has held the register since.
    scope.Held = !FHeldIntentId.empty() && FHeldIntentId == intent.Id && HoldsRegister();
    TSettlement s = TSettlement::Unknown;
    {
        // However many documents follow, the settle ends within the budget of an unclear outcome.
        TScopedLinkDeadline settleBound;
        BoundTheRestOfTheCall();
        s = SettleFromRegister(*FDevice, intent, failure, scope);
    }
    if (s == TSettlement::Unknown) {
        // A register that did not answer: what is left of the call (a refused document's cancel) is
        // bounded too. One that answered but cannot tell serves the operations that make nothing.
        if (scope.Why.empty()) BoundTheRestOfTheCall();
        TLog::Append(kCaption,
                     fmt::format("{} {} (after document {}) cannot be settled yet [{}] {}", intent.Operation, intent.Id,
                                 intent.NumberBefore, failure, scope.Why),
                     TLog::mtError);
        FLeftIntentWhy = scope.Why;
        return;
    }
    FLeftIntentWhy.clear();
    ++(s == TSettlement::Registered ? IntentCounts().Registered : IntentCounts().NotRegistered);
    if (s == TSettlement::Registered) {
        intent.State = TIntent::TState::Registered;
        TLog::Append(kCaption,
                     fmt::format("WARNING: {} {} of an earlier call was registered: ФД {}, ФП {}", intent.Operation,
                                 intent.Id, intent.Number, intent.FiscalSign),
                     TLog::mtInfo);
    } else {
        intent.State = TIntent::TState::NotRegistered;
        TLog::Append(kCaption, fmt::format("{} {} of an earlier call was not registered", intent.Operation, intent.Id),
                     TLog::mtInfo);
    }
    SaveIntent();
}

namespace {

std::string Rubles(std::int64_t AKopecks) { return fmt::format("{}.{:02}", AKopecks / 100, AKopecks % 100); }

// A registered document as the cashier finds it on the tape: number, total, payments.
std::string DocumentSummary(const TIntent& AIntent) {
    static const char* const kPayments[] = {"наличными", "безналичными", "предоплатой", "постоплатой",
                                            "встречным предоставлением"};
    std::string text = fmt::format("ФД {}", AIntent.Number);
    if (AIntent.Total >= 0) text += ", сумма " + Rubles(AIntent.Total);
    std::string paid;
    for (std::size_t k = 0; k < AIntent.Payments.size() && k < std::size(kPayments); ++k)
        if (AIntent.Payments[k] > 0) paid += fmt::format("{}{} {}", paid.empty() ? "" : ", ", kPayments[k], Rubles(AIntent.Payments[k]));
    if (!paid.empty()) text += ", оплата: " + paid;
    return text;
}

}  // namespace

std::int32_t TDriver::StartDocument(TIntent ADraft) {
    if (IntentPending()) {
        AddExtErrorDescr(FLeftIntentWhy.empty() ? std::string(kTextUnknown) : kTextCannotTell + FLeftIntentWhy);
        return errNoResponse;
    }
    const auto& last = FIntent;
    const bool untold = last && last->State == TIntent::TState::Registered && !last->Told &&
                        last->Operation == ADraft.Operation;
    if (untold && last->Fingerprint != ADraft.Fingerprint && !last->GoodsFingerprint.empty() &&
        last->GoodsFingerprint == ADraft.GoodsFingerprint) {
        // The same goods paid otherwise: the earlier call's receipt exists, a second must not be made.
        TLog::Append(kCaption,
                     fmt::format("WARNING: {} retried with other payments after document {} ({}) was registered; "
                                 "refused",
                                 ADraft.Operation, last->Number, last->Id),
                     TLog::mtError);
        AddExtErrorDescr(fmt::format("Этот чек уже зарегистрирован при прошлой попытке ({}). Новый чек не "
                                     "пробит: сначала оформите возврат зарегистрированного чека, затем пробейте "
                                     "продажу с другой оплатой",
                                     DocumentSummary(*last)));
        return errInvalidParameter;
    }
    if (untold && last->Fingerprint == ADraft.Fingerprint) {
        FAnsweringFromIntent = true;
        TLog::Append(kCaption,
                     fmt::format("WARNING: {} retried: answered with document ФД {} registered by the earlier call ({})",
                                 ADraft.Operation, last->Number, last->Id),
                     TLog::mtInfo);
        return 0;
    }
    ADraft.Register = RegisterKey();
    ADraft.Reference = FIntentReference;
    FDraft = std::move(ADraft);
    return 0;
}

void TDriver::FinishDocument(std::int32_t AResult) {
    if (FAnsweringFromIntent && FIntent && AResult == 0) {
        FIntent->Told = true;
        SaveIntent();
    } else if (FDraft && FDraftRecorded) {
        FIntent = *FDraft;
        if (FIntent->State != TIntent::TState::Pending)
            ++(FIntent->State == TIntent::TState::Registered ? IntentCounts().Registered : IntentCounts().NotRegistered);
        if (AResult == 0 && FIntent->State == TIntent::TState::Registered) FIntent->Told = true;
        if (FIntent->State != TIntent::TState::Pending) SaveIntent();
    }
    FAnsweringFromIntent = false;
    FDraft.reset();
    FDraftRecorded = false;
    FIntentReference.clear();
}

std::int32_t TDriver::SettleIntent(TIntentReport& AReport) {
    AReport = TIntentReport{};
    const std::int32_t result = RunOperation("SettleIntent", [&]() -> std::int32_t {
        if (!LastIntent()) return 0;
        return IntentPending() ? errNoResponse : 0;
    });
    auto& intent = FIntent;
    if (!intent) return result;
    // The caller is told of the document now: a later operation with the same content is a new one.
    if (intent->State == TIntent::TState::Registered && !intent->Told) {
        intent->Told = true;
        SaveIntent();
    }
    AReport.Reference = intent->Reference;
    AReport.Operation = intent->Operation;
    AReport.DocumentNumber = intent->Number;
    AReport.FiscalSign = intent->FiscalSign;
    switch (intent->State) {
        case TIntent::TState::Registered: AReport.State = TIntentReport::TState::Registered; break;
        case TIntent::TState::NotRegistered: AReport.State = TIntentReport::TState::NotRegistered; break;
        default: AReport.State = TIntentReport::TState::Unknown; break;
    }
    return result;
}

}  // namespace fr
