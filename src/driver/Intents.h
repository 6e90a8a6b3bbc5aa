#pragma once
// Intents: what a document-making operation is about to make, written to disk before its final
// command goes out and settled from the fiscal storage once the outcome can be known. A host killed
// in between leaves the intent behind, and the next driver on that register settles it before
// anything else, so no document is lost, reported twice or taken for another's.
//
// An intent is a record of "key=value" lines, kept in its fiscal storage's journal (IntentStore.h):
//   fr-intent 1
//   id=<16 hex digits>          random, told apart in the log
//   operation=ProcessCheck      the host method
//   register=<serial>           the fiscal storage it was made on
//   reference=<text>            the caller's own reference (the service's job id), may be empty
//   time=<seconds since 1970>
//   state=pending|registered|not-registered
//   before=<n>                  the fiscal storage's last document number before the final command
//   type=<n>                    the fiscal document type; 0 for cash in or out
//   sign=<n> total=<kopecks>    1054 and 1020 of a receipt or correction (0 and -1: not checked)
//   position=<qty>;<sum>;<name> each position as the document holds it (millionths, kopecks, UTF-8)
//   fingerprint=<16 hex digits> the content that makes the sale, for recognising a retry
//   cash-before=<kopecks> cash-change=<kopecks>   cash in or out
//   number=<n> fiscal-sign=<n>  once registered
//   told=0|1                    a call has answered success with this document
//   goods=<16 hex digits>       the fingerprint without the payments, to refuse a retry paid otherwise
//   payments=<cash>;<electronic>;<advance>;<credit>;<provision>  kopecks as the storage keeps them
//                               (1031 cash net of change, 1081, 1215, 1216, 1217)
//   shift=<n>                   1038 of a shift report (-1: not known)
//   base=<1173>;<1178> base-number=<1179> base-name=<1177>  a correction's type, base date (seconds),
//                               base number and name (UTF-8)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/Device.h"

namespace fr {

struct TIntentPosition {
    std::string Name;            // UTF-8
    std::uint64_t Quantity = 0;  // millionths
    std::uint64_t Sum = 0;       // kopecks
    bool operator==(const TIntentPosition&) const = default;
};

struct TIntent {
    enum class TState { Pending, Registered, NotRegistered };
    std::string Id;
    std::string Operation;
    std::string Register;
    std::string Reference;
    std::int64_t Time = 0;
    TState State = TState::Pending;
    std::int64_t NumberBefore = -1;
    int DocumentType = 0;
    int SettlementSign = 0;
    std::int64_t Total = -1;
    std::vector<TIntentPosition> Positions;
    std::string Fingerprint;
    std::int64_t CashBefore = -1;
    std::int64_t CashChange = 0;
    std::int64_t Number = 0;
    std::string FiscalSign;
    bool Told = false;
    std::string GoodsFingerprint;
    std::vector<std::int64_t> Payments;  // empty: not known
    std::int64_t Shift = -1;
    int CorrectionType = -1;             // -1: no correction base kept
    std::int64_t BaseTime = -1;
    std::string BaseNumber, BaseName;
};

std::string IntentText(const TIntent& AIntent);
// nullopt for a text that is not an intent (a damaged or foreign file).
std::optional<TIntent> ParseIntent(std::string_view AText);
const char* IntentStateName(TIntent::TState AState);

// A 64-bit FNV-1a hash of the fields added, each ended by a separator: stable across processes
// and builds, unlike std::hash.
class TFingerprint {
public:
    TFingerprint& Add(std::string_view AField);
    TFingerprint& Add(std::int64_t AValue);
    std::string Text() const;

private:
    std::uint64_t FHash = 14695981039346656037ull;
};

// A fiscal document as the fiscal storage gives it back.
struct TStoredDocument {
    int Type = 0;
    std::int64_t Number = -1;  // 1040
    std::string FiscalSign;    // 1077 as decimal text
    std::int64_t Total = -1;   // 1020
    int SettlementSign = 0;    // 1054
    std::vector<TIntentPosition> Positions;  // names decoded from the storage's CP866
    std::vector<std::int64_t> Payments = std::vector<std::int64_t>(5, -1);  // as TIntent::Payments; -1: absent
    std::int64_t Shift = -1;                                                 // 1038
    int CorrectionType = -1;                                                 // 1173
    std::int64_t BaseTime = -1;                                              // 1178
    std::optional<std::string> BaseNumber, BaseName;                         // 1179, 1177 (UTF-8)
};

// The longest name (1030) the fiscal storage keeps, in bytes: a longer one is cut there.
inline constexpr std::size_t kStoredNameLimit = 128;

// A name as the fiscal storage keeps it: the text as the register is sent it (CP1251), converted as
// the register converts it (CP866); characters either cannot hold become '?'.
TBytes StoredName(std::string_view AUtf8);

// Reads document ANumber TLV by TLV (leaving the data-output mode afterwards).
std::int32_t ReadStoredDocument(TDevice& ADevice, std::int64_t ANumber, TStoredDocument& ADocument);

// Whether ADocument is the one AIntent was about. Only the fields the stored document holds are
// compared, each whole and in the storage's own form (a name only as far as the storage's limit
// when it was cut there): the type, the settlement sign, the total, each position's name, quantity
// and sum, the payments, a shift report's shift, a correction's type and base. NotOurs when a held
// field differs; CannotTell when everything held agrees but the read-out lacks what this intent is
// told apart by (a receipt read out without its positions, a report without its shift).
enum class TMatch { Ours, NotOurs, CannotTell };
TMatch MatchIntent(const TIntent& AIntent, const TStoredDocument& ADocument);
inline bool MatchesIntent(const TIntent& AIntent, const TStoredDocument& ADocument) {
    return MatchIntent(AIntent, ADocument) == TMatch::Ours;
}

// Documents after the number read before a final command that are looked at: ours is among the
// first few, for only the documents other hosts made during one operation can precede it.
inline constexpr int kIntentSearchWindow = 16;

enum class TSettlement { Registered, NotRegistered, Unknown };
// How a settle may conclude.
struct TSettleScope {
    // The register was this owner's alone from the read before the final command until now: no
    // other host can have made a document or moved the till in between.
    bool Held = false;
    // Past it no further document is read and the outcome stays unknown.
    std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
    // Out: why the outcome stayed unknown when the register answered (for the caller's text).
    std::string Why;
};
// Finds out from the register what became of a pending intent: the fiscal storage's documents after
// its number (a document of another type is passed over from its read-out's header), or, for cash
// in or out, the cash in the till, which only a held register can tell. Fills Number and
// FiscalSign when registered; AFailure is the result that left it unknown.
TSettlement SettleFromRegister(TDevice& ADevice, TIntent& AIntent, std::int32_t& AFailure, TSettleScope& AScope);
inline TSettlement SettleFromRegister(TDevice& ADevice, TIntent& AIntent, std::int32_t& AFailure) {
    TSettleScope scope;
    return SettleFromRegister(ADevice, AIntent, AFailure, scope);
}

// Intents written and settled in this process, for the soak and the service's figures.
struct TIntentCounts {
    std::atomic<long> Written{0}, Registered{0}, NotRegistered{0};
};
TIntentCounts& IntentCounts();

// The cash in the till (money register 241) in kopecks.
inline constexpr std::uint8_t kCashInTillRegister = 241;

}  // namespace fr
