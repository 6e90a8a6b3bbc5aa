#pragma once
// Where the intents of document-making operations live: a small journal per fiscal storage and OS
// user, in the user's private folder under the data folder:
//   <data folder>/intents-<uid>/fn-<storage serial>.txt      (Windows: intents-<user>\)
// The storage, not the port, is the register's identity: a register moved to another port keeps
// its intents, one swapped in never settles another's. The journal keeps every intent until a call
// was told its outcome, so processes of one user on one register never overwrite each other's.
//
// Journal text: a header line and then the intents one after another, each in its own key=value
// form (IntentText), each beginning with its "fr-intent 1" line:
//   fr-intents 1
//   storage=<serial>
//   fr-intent 1
//   id=...
//   ...
// It is read afresh at the start of every operation (another process of the user may have written
// it meanwhile; the register's lock or port keeps two from doing so at once) and replaced whole,
// flushed, before the final command of a document: no document without its intent on the disk.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/DocumentRecovery.h"
#include "driver/Intents.h"

namespace fr {

// Intents kept in one journal; beyond it the oldest ones already settled are dropped first.
inline constexpr std::size_t kMaxJournalIntents = 256;
// Told intents of a caller's reference kept for a service that asks after a restart.
inline constexpr std::ptrdiff_t kKeptToldIntents = 32;

std::string JournalText(const std::string& AStorage, const std::vector<TIntent>& AIntents);
// nullopt for a damaged journal (any record that is not an intent).
std::optional<std::vector<TIntent>> ParseJournal(std::string_view AText);

class TIntentStore : public TIntentKeeper {
public:
    // ADataFolder: the shared data folder (with its trailing separator) the private folder goes in;
    // empty: the driver's data folder, found at each use.
    explicit TIntentStore(std::string ADataFolder = {});

    // The fiscal storage the register holds, read when the device is enabled; empty: not known.
    void SetStorage(const std::string& ASerial);
    const std::string& Storage() const { return FStorage; }
    // The journal file; throws EOSError when the private folder cannot be had.
    std::string Path() const;
    std::string Folder() const;

    // Reads the journal afresh. False with AError (naming the file and the reason) when it cannot
    // be read; the intents in memory then are none.
    bool Load(std::string& AError);
    // Writes the journal and flushes it. False with AError naming the folder and the reason.
    bool Save(std::string& AError);
    std::vector<TIntent>& Intents() { return FIntents; }
    TIntent* Find(const std::string& AId);
    // The oldest intent still pending; nullptr when none.
    TIntent* Pending();

    // ---- the running operation ----
    // Takes ADraft as the running operation's intent, or, when it repeats an intent that was
    // registered without its call being told (same operation, content and caller's reference),
    // answers from that one (Retried()). Refuses (false, AError) while the storage is unknown or
    // the journal cannot be read and written back: nothing has been sent then.
    bool Begin(TIntent ADraft, std::string& AError);
    // Ends the running operation with its result: its intent's outcome to the journal.
    void Finish(std::int32_t AResult);
    // The intent the last operation of this object made or was answered from.
    const std::optional<TIntent>& Last() const { return FLast; }

    // TIntentKeeper
    TIntent* Draft() override { return FDraft ? &*FDraft : nullptr; }
    bool Record() override;
    std::optional<std::int64_t> Retried() const override;
    // The serial number the register's last FN status answer carried (empty: none), asked at
    // Record: a register swapped in under an open connection is refused.
    void SetStorageSeen(std::function<std::string()> ASource) { FStorageSeen = std::move(ASource); }
    // Told of each recorded intent after it is on the disk; false (AError) refuses the record.
    void SetMirror(std::function<bool(const TIntent&, std::string& AError)> AMirror) { FMirror = std::move(AMirror); }
    // Adds AIntent unless one with its id is kept; false with AError when the journal cannot be
    // read or written back.
    bool Adopt(const TIntent& AIntent, std::string& AError);
    // Why the last Record refused.
    const std::string& RecordError() const { return FRecordError; }
    // The register's hold: a number that changes whenever it is taken anew, none while not held.
    void SetHoldSource(std::function<std::optional<std::uint64_t>()> ASource) { FHoldSource = std::move(ASource); }
    // Whether intent AId was recorded by this object while it held the register, and the register
    // has been held without a break since: only then is nobody else's operation in between.
    bool HeldSinceRecorded(const std::string& AId) const;
    bool Held() const override { return FDraft && FDraftRecorded && HeldSinceRecorded(FDraft->Id); }
    // A registered intent no call was told of, with the same goods as ADraft but other payments (the
    // customer now pays otherwise): a second document must not be made. nullptr when none.
    const TIntent* PaidOtherwise(const TIntent& ADraft) const;

private:
    void Put(const TIntent& AIntent);
    void Trim();

    std::string FDataFolder;
    std::string FFoundFolder;  // the driver's data folder as found when the storage became known
    std::string FStorage;
    std::function<std::string()> FStorageSeen;
    std::vector<TIntent> FIntents;
    std::optional<TIntent> FDraft;
    bool FDraftRecorded = false;
    std::optional<TIntent> FAnsweredFrom;
    std::optional<TIntent> FLast;
    std::string FRecordError;
    std::function<std::optional<std::uint64_t>()> FHoldSource;
    std::function<bool(const TIntent&, std::string&)> FMirror;
    std::string FHeldId;
    std::optional<std::uint64_t> FHeldEpoch;
    // Outcomes whose write failed, laid over the journal at each read until one succeeds.
    std::vector<TIntent> FUnsaved;
};

}  // namespace fr
