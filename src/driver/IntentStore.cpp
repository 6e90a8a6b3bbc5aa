#include "driver/IntentStore.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "framework/Log.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/System.h"

namespace fr {
namespace {

constexpr const char* kCaption = "TDriver";
constexpr std::string_view kJournalMagic = "fr-intents 1";
constexpr std::string_view kIntentMagic = "fr-intent 1";
constexpr std::size_t kMaxJournalText = 4 * 1024 * 1024;

std::string RandomId() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}

// A serial number as a file name: what the storage reports is digits, but it is the register's text.
std::string FileKey(const std::string& ASerial) {
    std::string key = ASerial.substr(0, 32);
    for (char& c : key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) c = '_';
    return key;
}

// Settled, and its call was told: the journal need not keep it.
bool Done(const TIntent& I) { return I.State != TIntent::TState::Pending && I.Told; }

}  // namespace

std::string JournalText(const std::string& AStorage, const std::vector<TIntent>& AIntents) {
    std::string t = fmt::format("{}\nstorage={}\n", kJournalMagic, AStorage);
    for (const TIntent& i : AIntents) t += IntentText(i);
    return t;
}

std::optional<std::vector<TIntent>> ParseJournal(std::string_view AText) {
    std::vector<TIntent> out;
    if (AText.substr(0, kJournalMagic.size()) != kJournalMagic) return std::nullopt;
    // Each record runs from its magic line to the next one.
    const std::string marker = "\n" + std::string(kIntentMagic) + "\n";
    std::size_t at = AText.find(marker);
    while (at != std::string_view::npos) {
        const std::size_t next = AText.find(marker, at + 1);
        const std::string_view record =
            AText.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at);
        auto intent = ParseIntent(record);
        if (!intent) return std::nullopt;
        out.push_back(std::move(*intent));
        at = next;
    }
    return out;
}

TIntentStore::TIntentStore(std::string ADataFolder) : FDataFolder(std::move(ADataFolder)) {}

void TIntentStore::SetStorage(const std::string& ASerial) {
    if (ASerial != FStorage) FIntents.clear();
    FStorage = ASerial;
    // The data folder is found once per connection, as the log's is: the environment it comes
    // from is the host's and does not change under an open device.
    FFoundFolder = ASerial.empty() || !FDataFolder.empty() ? std::string() : CommonAppDataDir() + kModuleBaseName + "/";
}

std::string TIntentStore::Folder() const {
    const std::string shared = !FDataFolder.empty() ? FDataFolder
                               : !FFoundFolder.empty() ? FFoundFolder
                                                       : CommonAppDataDir() + kModuleBaseName + "/";
    ForceDirectories(shared);
    return PrivateDirectory(shared, "intents");
}

std::string TIntentStore::Path() const { return Folder() + "fn-" + FileKey(FStorage) + ".txt"; }

bool TIntentStore::Load(std::string& AError) {
    FIntents.clear();
    if (FStorage.empty()) {
        AError = "не удалось прочитать заводской номер ФН";
        return false;
    }
    std::string path;
    try {
        path = Path();
        std::string text;
        if (!ReadWholeFile(path, text)) return true;  // none yet
        if (text.size() > kMaxJournalText) {
            AError = fmt::format("журнал намерений {} слишком велик", path);
            return false;
        }
        auto intents = ParseJournal(text);
        if (!intents) {
            AError = fmt::format("журнал намерений {} повреждён", path);
            return false;
        }
        FIntents = std::move(*intents);
        // Outcomes this process knows but could not write: what it knows wins, and goes to the disk.
        if (!FUnsaved.empty()) {
            for (const TIntent& known : FUnsaved)
                if (TIntent* kept = Find(known.Id)) *kept = known;
            std::string error;
            if (Save(error)) FUnsaved.clear();
        }
        return true;
    } catch (const EFrError& e) {
        AError = fmt::format("журнал намерений {}недоступен: {}", path.empty() ? std::string() : path + " ", e.what());
        return false;
    }
}

bool TIntentStore::Save(std::string& AError) {
    if (FStorage.empty()) {
        AError = "не удалось прочитать заводской номер ФН";
        return false;
    }
    Trim();
    std::string path;
    try {
        path = Path();
        ReplaceFileContents(path, JournalText(FStorage, FIntents));
        return true;
    } catch (const EFrError& e) {
        std::string folder = FDataFolder.empty() ? CommonAppDataDir() + kModuleBaseName + "/" : FDataFolder;
        try {
            folder = Folder();
        } catch (const EFrError&) {
        }
        AError = fmt::format("намерение не записано в папку {}: {}", folder, e.what());
        return false;
    }
}

void TIntentStore::Trim() {
    // A told intent of a caller's reference (a service's job) stays a while: the service may have
    // been killed before it stored what it was told, and asks again by that reference.
    const auto kept = [](const TIntent& I) { return Done(I) && !I.Reference.empty(); };
    FIntents.erase(std::remove_if(FIntents.begin(), FIntents.end(), [&](const TIntent& I) { return Done(I) && !kept(I); }),
                   FIntents.end());
    for (auto n = std::count_if(FIntents.begin(), FIntents.end(), kept); n > kKeptToldIntents; --n)
        FIntents.erase(std::find_if(FIntents.begin(), FIntents.end(), kept));
    // Bounded: the oldest settled ones go first; a pending one is never dropped.
    while (FIntents.size() > kMaxJournalIntents) {
        auto it = std::find_if(FIntents.begin(), FIntents.end(),
                               [](const TIntent& I) { return I.State != TIntent::TState::Pending; });
        if (it == FIntents.end()) break;
        TLog::Append(kCaption,
                     fmt::format("WARNING: the intent journal is full; {} {} ({}, ФД {}) is dropped", it->Operation,
                                 it->Id, IntentStateName(it->State), it->Number),
                     TLog::mtError);
        FIntents.erase(it);
    }
}

TIntent* TIntentStore::Find(const std::string& AId) {
    for (TIntent& i : FIntents)
        if (i.Id == AId) return &i;
    return nullptr;
}

TIntent* TIntentStore::Pending() {
    for (TIntent& i : FIntents)
        if (i.State == TIntent::TState::Pending) return &i;
    return nullptr;
}

void TIntentStore::Put(const TIntent& AIntent) {
    if (TIntent* i = Find(AIntent.Id)) *i = AIntent;
    else FIntents.push_back(AIntent);
}

bool TIntentStore::Begin(TIntent ADraft, std::string& AError) {
    FDraft.reset();
    FDraftRecorded = false;
    FAnsweredFrom.reset();
    FRecordError.clear();
    // Read and written back before anything is sent: a folder that cannot keep the intent refuses
    // the document now, not after the register has made it.
    if (!Load(AError) || !Save(AError)) return false;
    for (TIntent& i : FIntents) {
        if (i.State == TIntent::TState::Registered && !i.Told && i.Operation == ADraft.Operation &&
            i.Fingerprint == ADraft.Fingerprint && i.Reference == ADraft.Reference) {
            FAnsweredFrom = i;
            FLast = i;
            TLog::Append(kCaption,
                         fmt::format("WARNING: {} retried: answered with document ФД {} registered by the earlier "
                                     "call ({})",
                                     ADraft.Operation, i.Number, i.Id),
                         TLog::mtInfo);
            return true;
        }
    }
    FDraft = std::move(ADraft);
    return true;
}

bool TIntentStore::Record() {
    FRecordError.clear();
    if (!FDraft) return true;
    if (const std::string seen = FStorageSeen ? FStorageSeen() : std::string(); !seen.empty() && seen != FStorage) {
        FRecordError = fmt::format("в ККТ другой ФН ({} вместо {}): подключите ККТ заново", seen, FStorage);
        return false;
    }
    TIntent& d = *FDraft;
    d.Id = RandomId();
    d.Time = static_cast<std::int64_t>(std::time(nullptr));
    d.Register = FStorage;
    // Read again: another process of the user may have added its own since Begin.
    std::string error;
    if (!Load(error)) {
        FRecordError = error;
        return false;
    }
    Put(d);
    if (!Save(FRecordError)) return false;
    if (FMirror && !FMirror(d, FRecordError)) {
        // No final command follows: the intent is known not to have made a document.
        d.State = TIntent::TState::NotRegistered;
        d.Told = true;
        Put(d);
        std::string ignored;
        Save(ignored);
        return false;
    }
    FDraftRecorded = true;
    FLast = d;
    FHeldId = d.Id;
    FHeldEpoch = FHoldSource ? FHoldSource() : std::nullopt;
    ++IntentCounts().Written;
    return true;
}

bool TIntentStore::Adopt(const TIntent& AIntent, std::string& AError) {
    if (!Load(AError)) return false;
    if (Find(AIntent.Id)) return true;
    Put(AIntent);
    return Save(AError);
}

bool TIntentStore::HeldSinceRecorded(const std::string& AId) const {
    if (!FHoldSource || !FHeldEpoch || AId.empty() || AId != FHeldId) return false;
    return FHoldSource() == FHeldEpoch;
}

const TIntent* TIntentStore::PaidOtherwise(const TIntent& ADraft) const {
    if (ADraft.GoodsFingerprint.empty()) return nullptr;
    for (const TIntent& i : FIntents)
        if (i.State == TIntent::TState::Registered && !i.Told && i.Operation == ADraft.Operation &&
            i.Reference == ADraft.Reference && i.GoodsFingerprint == ADraft.GoodsFingerprint &&
            i.Fingerprint != ADraft.Fingerprint)
            return &i;
    return nullptr;
}

std::optional<std::int64_t> TIntentStore::Retried() const {
    if (!FAnsweredFrom) return std::nullopt;
    return FAnsweredFrom->Number;
}

void TIntentStore::Finish(std::int32_t AResult) {
    std::string error;
    if (FAnsweredFrom && AResult == 0) {
        FAnsweredFrom->Told = true;
        if (!Load(error) || (Put(*FAnsweredFrom), !Save(error))) {
            FUnsaved.push_back(*FAnsweredFrom);
            TLog::Append(kCaption, error, TLog::mtError);
        }
    } else if (FDraft && FDraftRecorded) {
        TIntent& d = *FDraft;
        if (d.State != TIntent::TState::Pending) {
            ++(d.State == TIntent::TState::Registered ? IntentCounts().Registered : IntentCounts().NotRegistered);
            // This call answers now: success for a registered document, failure for one that was not.
            d.Told = (AResult == 0) == (d.State == TIntent::TState::Registered);
        }
        FLast = d;
        if (!Load(error) || (Put(d), !Save(error))) {
            // Kept to be written at the next read: the disk must not stay behind what was told.
            FUnsaved.push_back(d);
            TLog::Append(kCaption, error, TLog::mtError);
        }
    }
    FAnsweredFrom.reset();
    FDraft.reset();
    FDraftRecorded = false;
}

}  // namespace fr
