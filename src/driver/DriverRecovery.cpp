// TDriver: the intents of document-making operations, kept in the journal of the register's fiscal
// storage (IntentStore.h); an intent left pending (the outcome could not be found out, or the
// host was killed) is settled from the register before anything else, and document-making
// operations are refused while it cannot be.

#include <cctype>

#include <fmt/format.h>

#include "driver/DocumentRecovery.h"
#include "driver/Driver.h"
#include "framework/ErrorCodes.h"
#include "framework/Log.h"
#include "platform/Errors.h"
#include "platform/System.h"
#include "transport/LinkTimings.h"

namespace fr {
namespace {

constexpr const char* kCaption = "TDriver";
constexpr int kConnectionTcp = 1;

}  // namespace

void TDriver::AddExtErrorDescr(const std::string& AText) {
    FExtErrorDescr = FExtErrorDescr.empty() ? AText : FExtErrorDescr + "; " + AText;
}

TIntentKeeper& TDriver::Intents() { return *FIntentStore; }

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
    try {
        return FIntentStore->Storage().empty() ? std::string() : FIntentStore->Path();
    } catch (const EFrError&) {
        return {};
    }
}

void TDriver::ReadStorageSerial() {
    std::string serial;
    const std::int32_t r = FDevice->GetFNSerialNumber(serial);
    if (r != 0 || serial.empty())
        TLog::Append(kCaption,
                     fmt::format("WARNING: the fiscal storage's serial number cannot be read [{}]; documents are refused "
                                 "until it can",
                                 r),
                     TLog::mtError);
    else if (serial != FIntentStore->Storage())
        TLog::Append(kCaption, fmt::format("fiscal storage {} on {}", serial, RegisterKey()), TLog::mtInfo);
    FIntentStore->SetStorage(r == 0 ? serial : std::string());
}

const std::optional<TIntent>& TDriver::LastIntent() {
    std::string error;
    if (FDevice && FIntentStore->Load(error)) {
        if (const TIntent* pending = FIntentStore->Pending()) {
            FLastIntent = *pending;
            return FLastIntent;
        }
    }
    FLastIntent = FIntentStore->Last();
    return FLastIntent;
}

void TDriver::SettleLeftIntent() {
    if (!FDevice || FIntentStore->Storage().empty()) return;
    std::string error;
    if (!FIntentStore->Load(error) || !FIntentStore->Pending()) return;
    // Never settled against another storage (a register swapped under an open connection).
    std::string serial;
    if (FDevice->GetFNSerialNumber(serial) != 0 || serial != FIntentStore->Storage()) {
        TLog::Append(kCaption,
                     fmt::format("the register holds fiscal storage {} now, not {}: its intents are not settled",
                                 serial.empty() ? "?" : serial, FIntentStore->Storage()),
                     TLog::mtError);
        FLeftIntentWhy.clear();
        return;
    }
    bool changed = false;
    FLeftIntentWhy.clear();
    {
        // However many documents follow, the settle ends within the budget of an unclear outcome.
        TScopedLinkDeadline settleBound;
        for (TIntent& intent : FIntentStore->Intents()) {
            if (intent.State != TIntent::TState::Pending) continue;
            std::int32_t failure = 0;
            TSettleScope scope;
            // Held throughout only when this driver recorded it and has held the register since.
            scope.Held = FIntentStore->HeldSinceRecorded(intent.Id);
            BoundTheRestOfTheCall();
            const TSettlement s = SettleFromRegister(*FDevice, intent, failure, scope);
            if (s == TSettlement::Unknown) {
                TLog::Append(kCaption,
                             fmt::format("{} {} (after document {}) cannot be settled yet [{}] {}", intent.Operation,
                                         intent.Id, intent.NumberBefore, failure, scope.Why),
                             TLog::mtError);
                FLeftIntentWhy = scope.Why;
                break;
            }
            changed = true;
            ++(s == TSettlement::Registered ? IntentCounts().Registered : IntentCounts().NotRegistered);
            if (s == TSettlement::Registered) {
                intent.State = TIntent::TState::Registered;
                TLog::Append(kCaption,
                             fmt::format("WARNING: {} {} of an earlier call was registered: ФД {}, ФП {}",
                                         intent.Operation, intent.Id, intent.Number, intent.FiscalSign),
                             TLog::mtInfo);
            } else {
                intent.State = TIntent::TState::NotRegistered;
                // Nobody waits to be told of a host's document that was not made; a service's job is.
                intent.Told = intent.Reference.empty();
                TLog::Append(kCaption,
                             fmt::format("{} {} of an earlier call was not registered", intent.Operation, intent.Id),
                             TLog::mtInfo);
            }
        }
    }
    // A register that did not answer: what is left of the call (a refused document's cancel) is
    // bounded too. One that answered but cannot tell serves the operations that make nothing.
    if (FIntentStore->Pending() && FLeftIntentWhy.empty()) BoundTheRestOfTheCall();
    if (changed && !FIntentStore->Save(error)) TLog::Append(kCaption, error, TLog::mtError);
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
    if (FIntentStore->Storage().empty()) ReadStorageSerial();
    ADraft.Reference = FIntentReference;
    const TIntent draft = ADraft;
    std::string error;
    if (!FIntentStore->Begin(std::move(ADraft), error)) {
        AddExtErrorDescr(std::string(kTextIntentNotKept) + ": " + error);
        TLog::Append(kCaption, "the document is refused before it starts: " + error, TLog::mtError);
        return errUnknown;
    }
    if (FIntentStore->Pending()) {
        AddExtErrorDescr(FLeftIntentWhy.empty() ? std::string(kTextUnknown) : kTextCannotTell + FLeftIntentWhy);
        return errNoResponse;
    }
    if (const TIntent* earlier = FIntentStore->Retried() ? nullptr : FIntentStore->PaidOtherwise(draft)) {
        // The same goods paid otherwise: the earlier call's receipt exists, a second must not be made.
        TLog::Append(kCaption,
                     fmt::format("WARNING: {} retried with other payments after document {} ({}) was registered; "
                                 "refused",
                                 draft.Operation, earlier->Number, earlier->Id),
                     TLog::mtError);
        AddExtErrorDescr(fmt::format("Этот чек уже зарегистрирован при прошлой попытке ({}). Новый чек не "
                                     "пробит: сначала оформите возврат зарегистрированного чека, затем пробейте "
                                     "продажу с другой оплатой",
                                     DocumentSummary(*earlier)));
        return errInvalidParameter;
    }
    // A register swapped in under an open connection shows another storage in the FN status the
    // final command reads first: the intent is refused then.
    FIntentStore->SetStorageSeen([this] { return FDevice ? FDevice->LastFNSerial() : std::string(); });
    FIntentStore->SetHoldSource([this] { return HoldEpoch(); });
    return 0;
}

void TDriver::FinishDocument(std::int32_t AResult) {
    if (FIntentStore->Draft() && !FIntentStore->RecordError().empty())
        AddExtErrorDescr(FIntentStore->RecordError());
    FIntentStore->Finish(AResult);
    FIntentReference.clear();
}

std::int32_t TDriver::SettleIntent(TIntentReport& AReport, const std::string& AReference) {
    AReport = TIntentReport{};
    std::optional<TIntent> chosen;
    const std::int32_t result = RunOperation("SettleIntent", [&]() -> std::int32_t {
        std::string error;
        // Without the storage's serial its journal cannot be read: that is not "no intent".
        if (FIntentStore->Storage().empty()) ReadStorageSerial();
        if (!FIntentStore->Load(error)) {
            AddExtErrorDescr(error);
            return errUnknown;
        }
        auto& intents = FIntentStore->Intents();
        for (const TIntent& i : intents)
            if (AReference.empty() ? FIntentStore->Last() && i.Id == FIntentStore->Last()->Id : i.Reference == AReference)
                chosen = i;
        if (!chosen && AReference.empty() && FIntentStore->Pending()) chosen = *FIntentStore->Pending();
        // Left by another process (a host killed before it was told): the latest still untold.
        if (!chosen && AReference.empty())
            for (auto it = intents.rbegin(); it != intents.rend() && !chosen; ++it)
                if (!it->Told) chosen = *it;
        if (!chosen && AReference.empty() && FIntentStore->Last()) chosen = FIntentStore->Last();
        if (!chosen) return 0;
        if (chosen->State == TIntent::TState::Pending) return errNoResponse;
        // The caller is told of the outcome now: a later operation with the same content is a new one.
        if (TIntent* kept = FIntentStore->Find(chosen->Id); kept && !kept->Told) {
            kept->Told = true;
            if (!FIntentStore->Save(error)) TLog::Append(kCaption, error, TLog::mtError);
        }
        return 0;
    });
    if (!chosen) return result;
    AReport.Reference = chosen->Reference;
    AReport.Operation = chosen->Operation;
    AReport.DocumentNumber = chosen->Number;
    AReport.FiscalSign = chosen->FiscalSign;
    switch (chosen->State) {
        case TIntent::TState::Registered: AReport.State = TIntentReport::TState::Registered; break;
        case TIntent::TState::NotRegistered: AReport.State = TIntentReport::TState::NotRegistered; break;
        default: AReport.State = TIntentReport::TState::Unknown; break;
    }
    return result;
}

}  // namespace fr

namespace fr {
namespace {

// "Not registered" is judged from at most this many documents after the number before.
constexpr std::int64_t kMaxResolveScan = 256;

}  // namespace

void TDriver::SetSendGate(std::function<bool()> AGate) {
    FSendGate = std::move(AGate);
    if (FDevice) FDevice->SetSendGate(FSendGate);
}

void TDriver::SetIntentMirror(std::function<bool(const TIntent&, std::string& AError)> AMirror) {
    FIntentStore->SetMirror(std::move(AMirror));
}

std::int32_t TDriver::AdoptIntent(const std::string& AText) {
    return RunOperation("AdoptIntent", [&]() -> std::int32_t {
        const std::optional<TIntent> intent = ParseIntent(AText);
        if (!intent || intent->Id.empty()) {
            AddExtErrorDescr("не намерение документа");
            return errInvalidParameter;
        }
        if (FIntentStore->Storage().empty()) ReadStorageSerial();
        if (intent->Register != FIntentStore->Storage()) {
            AddExtErrorDescr(fmt::format("намерение ФН {}, а в ККТ ФН {}", intent->Register,
                                         FIntentStore->Storage().empty() ? "?" : FIntentStore->Storage()));
            return errInvalidParameter;
        }
        std::string error;
        if (!FIntentStore->Adopt(*intent, error)) {
            AddExtErrorDescr(error);
            return errUnknown;
        }
        TLog::Append(kCaption,
                     fmt::format("{} {} (after document {}) taken over from another machine", intent->Operation,
                                 intent->Id, intent->NumberBefore),
                     TLog::mtInfo);
        return 0;
    });
}

std::int32_t TDriver::ResolveIntent(const std::string& AIntentId, bool ARegistered, std::int64_t ANumber) {
    const std::string claim = ARegistered ? fmt::format("registered as ФД {}", ANumber) : "not registered";
    return RunOperation("ResolveIntent", [&]() -> std::int32_t {
        std::string error;
        if (!FIntentStore->Load(error)) {
            AddExtErrorDescr(error);
            return errUnknown;
        }
        TIntent* I = AIntentId.empty() ? FIntentStore->Pending() : FIntentStore->Find(AIntentId);
        const std::string what = I ? fmt::format("{} {} (after ФД {})", I->Operation, I->Id, I->NumberBefore)
                                   : "intent " + (AIntentId.empty() ? std::string("(none pending)") : AIntentId);
        const auto refuse = [&](const std::string& AWhy) {
            TLog::Append(kCaption, fmt::format("WARNING: the operator's \"{}\" for {} is refused: {}", claim, what, AWhy),
                         TLog::mtError);
            AddExtErrorDescr("Решение не принято: " + AWhy);
            return errInvalidParameter;
        };
        if (!I) return refuse("нет неурегулированного документа");
        if (I->State != TIntent::TState::Pending)
            return refuse(fmt::format("документ уже урегулирован ({})", IntentStateName(I->State)));
        std::int64_t last = 0;
        if (const std::int32_t r = ReadLastDocumentNumber(*FDevice, last)) return r;
        if (ARegistered && I->DocumentType == 0) {
            // A cash in or out leaves no fiscal document: its slip on the tape is the evidence.
            if (ANumber != 0) return refuse("внесение и выплата не оставляют фискального документа: укажите номер 0");
            I->State = TIntent::TState::Registered;
            I->Number = 0;
        } else if (ARegistered) {
            if (ANumber <= I->NumberBefore || ANumber > last)
                return refuse(fmt::format("ФД {} не следует за ФД {} (последний ФД {})", ANumber, I->NumberBefore, last));
            for (const TIntent& other : FIntentStore->Intents())
                if (&other != I && other.State == TIntent::TState::Registered && other.Number == ANumber)
                    return refuse(fmt::format("ФД {} уже сообщён вызову {} {}", ANumber, other.Operation, other.Id));
            TStoredDocument d;
            if (const std::int32_t r = ReadStoredDocument(*FDevice, ANumber, d)) return r;
            if (d.Type != I->DocumentType) return refuse(fmt::format("ФД {} другого типа ({})", ANumber, d.Type));
            if (I->Total >= 0 && d.Total != I->Total)
                return refuse(fmt::format("сумма ФД {} {} коп., а не {}", ANumber, d.Total, I->Total));
            I->State = TIntent::TState::Registered;
            I->Number = ANumber;
            I->FiscalSign = d.FiscalSign;
        } else {
            if (I->DocumentType != 0) {
                if (last - I->NumberBefore > kMaxResolveScan)
                    return refuse(fmt::format("после ФД {} слишком много документов для проверки", I->NumberBefore));
                for (std::int64_t n = I->NumberBefore + 1; n <= last; ++n) {
                    TStoredDocument d;
                    if (const std::int32_t r = ReadStoredDocument(*FDevice, n, d)) return r;
                    // One that may be ours (it agrees in all it holds) is as good as a match here.
                    if (MatchIntent(*I, d) != TMatch::NotOurs)
                        return refuse(fmt::format("ФД {} совпадает с этим документом", n));
                }
            }
            I->State = TIntent::TState::NotRegistered;
        }
        // A registered one is told to the retry (or the service); one not made only to a service.
        I->Told = !ARegistered && I->Reference.empty();
        if (!FIntentStore->Save(error)) {
            AddExtErrorDescr(error);
            return errUnknown;
        }
        ++(ARegistered ? IntentCounts().Registered : IntentCounts().NotRegistered);
        TLog::Append(kCaption, fmt::format("WARNING: the operator resolved {} as {}", what, claim), TLog::mtInfo);
        return 0;
    });
}

}  // namespace fr
