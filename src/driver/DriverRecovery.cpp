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
        return;
    }
    bool changed = false;
    for (TIntent& intent : FIntentStore->Intents()) {
        if (intent.State != TIntent::TState::Pending) continue;
        std::int32_t failure = 0;
        const TSettlement s = SettleFromRegister(*FDevice, intent, failure);
        if (s == TSettlement::Unknown) {
            TLog::Append(kCaption,
                         fmt::format("{} {} (after document {}) cannot be settled yet [{}]", intent.Operation, intent.Id,
                                     intent.NumberBefore, failure),
                         TLog::mtError);
            break;
        }
        changed = true;
        ++(s == TSettlement::Registered ? IntentCounts().Registered : IntentCounts().NotRegistered);
        if (s == TSettlement::Registered) {
            intent.State = TIntent::TState::Registered;
            TLog::Append(kCaption,
                         fmt::format("WARNING: {} {} of an earlier call was registered: ФД {}, ФП {}", intent.Operation,
                                     intent.Id, intent.Number, intent.FiscalSign),
                         TLog::mtInfo);
        } else {
            intent.State = TIntent::TState::NotRegistered;
            // Nobody waits to be told of a host's document that was not made; a service's job is.
            intent.Told = intent.Reference.empty();
            TLog::Append(kCaption, fmt::format("{} {} of an earlier call was not registered", intent.Operation, intent.Id),
                         TLog::mtInfo);
        }
    }
    if (changed && !FIntentStore->Save(error)) TLog::Append(kCaption, error, TLog::mtError);
}

std::int32_t TDriver::StartDocument(TIntent ADraft) {
    if (FIntentStore->Storage().empty()) ReadStorageSerial();
    ADraft.Reference = FIntentReference;
    std::string error;
    if (!FIntentStore->Begin(std::move(ADraft), error)) {
        AddExtErrorDescr(std::string(kTextIntentNotKept) + ": " + error);
        TLog::Append(kCaption, "the document is refused before it starts: " + error, TLog::mtError);
        return errUnknown;
    }
    if (FIntentStore->Pending()) {
        AddExtErrorDescr(kTextUnknown);
        return errNoResponse;
    }
    // A register swapped in under an open connection shows another storage in the FN status the
    // final command reads first: the intent is refused then.
    FIntentStore->SetStorageSeen([this] { return FDevice ? FDevice->LastFNSerial() : std::string(); });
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
        if (!FIntentStore->Load(error)) {
            if (FIntentStore->Storage().empty()) return 0;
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
        if (ARegistered) {
            if (I->DocumentType == 0) return refuse("внесение и выплата не оставляют фискального документа");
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
                    if (MatchesIntent(*I, d)) return refuse(fmt::format("ФД {} совпадает с этим документом", n));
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
