/*
 * Turns intents into text records and back, hashes their fields into fingerprints, and reads
 * documents kept in the fiscal storage so that a pending intent can be settled from the register.
 * IntentText writes the key=value record that IntentStore's journal concatenates, and ParseIntent
 * reads one back. ReadStoredDocument and ReadStoredBody pull a document TLV by TLV into a
 * TStoredDocument, and MatchIntent compares it with an intent. SettleFromRegister settles a cash
 * intent from the till and a document intent by scanning the documents made after its
 * NumberBefore. Every read-out path calls UnlockDataOutputMode before returning, because an
 * unfinished read-out makes the register refuse later reads.
 */
#include "driver/Intents.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device/Codec.h"
#include "driver/DocumentRecovery.h"
#include "framework/ErrorCodes.h"
#include "framework/Log.h"
#include "platform/Encoding.h"
#include "transport/LinkTimings.h"

namespace fr {
namespace {

// IntentStore splits its journal on this same text, set off by newlines, so the two must stay
// identical or saved journals stop parsing.
constexpr const char* kMagic = "fr-intent 1";
// A stored document is read TLV by TLV; a register that never ends it cannot hold the host.
constexpr int kMaxTlvReads = 1024;

// The whole text must be a number, so "12x", "" and "+5" all give ADefault.
std::int64_t ToInt(std::string_view AText, std::int64_t ADefault) {
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(AText.data(), AText.data() + AText.size(), v);
    return ec == std::errc() && p == AText.data() + AText.size() ? v : ADefault;
}

// Bytes past the end of AData count as zero, and at most 8 bytes are read; {0x34, 0x12} from 0
// with a count of 2 gives 0x1234.
std::uint64_t LittleEndian(const TBytes& AData, std::size_t AFrom, std::size_t ACount) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < ACount && AFrom + i < AData.size() && i < 8; ++i)
        v |= std::uint64_t{AData[AFrom + i]} << (8 * i);
    return v;
}

// Names and other text fields stay on one line.
std::string Escaped(std::string_view AText) {
    // The backslash is doubled before newlines are escaped, so a literal backslash followed by n
    // cannot be read back as a newline.
    std::string out;
    for (char c : AText) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// Any escaped character other than n or r stands for itself, so a doubled backslash gives one
// backslash; a lone trailing backslash is kept as it is.
std::string Unescaped(std::string_view AText) {
    std::string out;
    for (std::size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] != '\\' || i + 1 == AText.size()) {
            out += AText[i];
            continue;
        }
        const char c = AText[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

// A quantity in millionths from the fiscal data format's floating VLN: decimal places, mantissa.
std::uint64_t FvlnMillionths(const TBytes& AValue) {
    // The first byte holds the decimal places and the rest is the mantissa, scaled to six places;
    // {3, 0xE8, 0x03} gives 1000 × 1000 = 1000000, that is 1.0. More than six places divides,
    // dropping digits.
    if (AValue.empty()) return 0;
    std::uint64_t mantissa = LittleEndian(AValue, 1, AValue.size() - 1);
    for (int places = AValue[0]; places < 6; ++places) mantissa *= 10;
    for (int places = AValue[0]; places > 6; --places) mantissa /= 10;
    return mantissa;
}

// Text fields the driver sends in the storage's code page (cashier, correction base).
TBytes OemText(std::string_view AUtf8) { return ToOemText(Utf8ToSingleByte(AUtf8, CodePage::Cp1251)); }

// The stored text as it was read: the read-out decoded it from CP866, which gives the same bytes back.
TBytes StoredForm(std::string_view AUtf8) { return Utf8ToSingleByte(AUtf8, CodePage::Cp866); }

// A tag's index here is its index in Payments, both when ReadStoredBody fills a stored document
// and when MatchIntent compares it with an intent, so the order must not change.
constexpr std::uint16_t kPaymentTags[] = {1031, 1081, 1215, 1216, 1217};

}  // namespace

TBytes StoredName(std::string_view AUtf8) { return OemText(AUtf8); }

// This is a function-local static: one set of counts per process, shared by every store.
TIntentCounts& IntentCounts() {
    static TIntentCounts counts;
    return counts;
}

// These are the only state words ParseIntent accepts, so renaming one makes old journals
// unreadable.
const char* IntentStateName(TIntent::TState AState) {
    switch (AState) {
        case TIntent::TState::Registered: return "registered";
        case TIntent::TState::NotRegistered: return "not-registered";
        default: return "pending";
    }
}

// Free text is Escaped so each key stays on one line. Keys after told= are written only when set,
// and ParseIntent leaves the TIntent defaults when they are absent.
std::string IntentText(const TIntent& I) {
    std::string t = fmt::format("{}\nid={}\noperation={}\nregister={}\nreference={}\ntime={}\nstate={}\nbefore={}\n"
                                "type={}\nsign={}\ntotal={}\n",
                                kMagic, I.Id, Escaped(I.Operation), Escaped(I.Register), Escaped(I.Reference), I.Time,
                                IntentStateName(I.State), I.NumberBefore, I.DocumentType, I.SettlementSign, I.Total);
    // The name comes last because the parser splits only at the first two semicolons, so
    // semicolons inside a name survive.
    for (const TIntentPosition& p : I.Positions) t += fmt::format("position={};{};{}\n", p.Quantity, p.Sum, Escaped(p.Name));
    t += fmt::format("fingerprint={}\ncash-before={}\ncash-change={}\nnumber={}\nfiscal-sign={}\ntold={}\n", I.Fingerprint,
                     I.CashBefore, I.CashChange, I.Number, I.FiscalSign, I.Told ? 1 : 0);
    if (!I.GoodsFingerprint.empty()) t += fmt::format("goods={}\n", I.GoodsFingerprint);
    if (!I.Payments.empty()) t += fmt::format("payments={}\n", fmt::join(I.Payments, ";"));
    if (I.Shift >= 0) t += fmt::format("shift={}\n", I.Shift);
    if (I.CorrectionType >= 0)
        t += fmt::format("base={};{}\nbase-number={}\nbase-name={}\n", I.CorrectionType, I.BaseTime,
                         Escaped(I.BaseNumber), Escaped(I.BaseName));
    return t;
}

// Lines without '=' and unknown keys are skipped, and a key that repeats overwrites the earlier
// value; only a bad state, position or base value, or missing required fields, reject the record.
std::optional<TIntent> ParseIntent(std::string_view AText) {
    TIntent I;
    bool magic = false, state = false;
    while (!AText.empty()) {
        const std::size_t eol = AText.find('\n');
        std::string_view line = AText.substr(0, eol);
        AText = eol == std::string_view::npos ? std::string_view{} : AText.substr(eol + 1);
        // This tolerates a journal that was saved with CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == kMagic) {
            magic = true;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "id") I.Id = value;
        else if (key == "operation") I.Operation = Unescaped(value);
        else if (key == "register") I.Register = Unescaped(value);
        else if (key == "reference") I.Reference = Unescaped(value);
        else if (key == "time") I.Time = ToInt(value, 0);
        else if (key == "state") {
            // State is required, and an unknown word rejects the whole record rather than
            // defaulting to pending.
            state = true;
            if (value == "registered") I.State = TIntent::TState::Registered;
            else if (value == "not-registered") I.State = TIntent::TState::NotRegistered;
            else if (value == "pending") I.State = TIntent::TState::Pending;
            else return std::nullopt;
        } else if (key == "before") I.NumberBefore = ToInt(value, -1);
        else if (key == "type") I.DocumentType = static_cast<int>(ToInt(value, 0));
        else if (key == "sign") I.SettlementSign = static_cast<int>(ToInt(value, 0));
        else if (key == "total") I.Total = ToInt(value, -1);
        else if (key == "position") {
            const std::size_t a = value.find(';');
            const std::size_t b = a == std::string_view::npos ? a : value.find(';', a + 1);
            // A value such as "5;10" has no second semicolon and rejects the record.
            if (b == std::string_view::npos) return std::nullopt;
            const std::int64_t q = ToInt(value.substr(0, a), -1), s = ToInt(value.substr(a + 1, b - a - 1), -1);
            // A missing or negative quantity or sum rejects the record, because the values are
            // stored unsigned.
            if (q < 0 || s < 0) return std::nullopt;
            I.Positions.push_back({Unescaped(value.substr(b + 1)), static_cast<std::uint64_t>(q),
                                   static_cast<std::uint64_t>(s)});
        } else if (key == "fingerprint") I.Fingerprint = value;
        else if (key == "cash-before") I.CashBefore = ToInt(value, -1);
        else if (key == "cash-change") I.CashChange = ToInt(value, 0);
        else if (key == "number") I.Number = ToInt(value, 0);
        else if (key == "fiscal-sign") I.FiscalSign = value;
        else if (key == "told") I.Told = value == "1";
        else if (key == "goods") I.GoodsFingerprint = value;
        else if (key == "payments") {
            // An empty entry, as in "1;;2", gives -1 at its index, which MatchIntent treats as not
            // known.
            I.Payments.clear();
            for (std::string_view rest = value; !rest.empty();) {
                const std::size_t semi = rest.find(';');
                I.Payments.push_back(ToInt(rest.substr(0, semi), -1));
                rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            }
        } else if (key == "shift") I.Shift = ToInt(value, -1);
        else if (key == "base") {
            // Without its semicolon the base value is rejected, not read as a type alone.
            const std::size_t semi = value.find(';');
            if (semi == std::string_view::npos) return std::nullopt;
            I.CorrectionType = static_cast<int>(ToInt(value.substr(0, semi), -1));
            I.BaseTime = ToInt(value.substr(semi + 1), -1);
        } else if (key == "base-number") I.BaseNumber = Unescaped(value);
        else if (key == "base-name") I.BaseName = Unescaped(value);
    }
    // A document intent without its number before cannot be settled: not an intent.
    if (!magic || !state || I.Operation.empty() || (I.DocumentType != 0 && I.NumberBefore < 0) ||
        (I.DocumentType == 0 && I.CashBefore < 0))
        return std::nullopt;
    // A cash intent (DocumentType 0) needs CashBefore instead, because SettleCash measures the
    // till against it.
    return I;
}

// Each byte is XORed into the 64-bit hash and multiplied by the constant, wrapping modulo 2^64; a
// closing separator byte then ends the field.
TFingerprint& TFingerprint::Add(std::string_view AField) {
    for (const char c : AField) {
        FHash ^= static_cast<std::uint8_t>(c);
        FHash *= 1099511628211ull;
    }
    FHash ^= 0x1F;  // the separator keeps "ab","c" apart from "a","bc"
    FHash *= 1099511628211ull;
    return *this;
}

// The value is hashed as its decimal text, so Add(12) and Add("12") give the same hash.
TFingerprint& TFingerprint::Add(std::int64_t AValue) { return Add(std::to_string(AValue)); }

// The hash is written as 16 zero-padded hex digits, which is what the journal's fingerprint and
// goods keys hold.
std::string TFingerprint::Text() const { return fmt::format("{:016x}", FHash); }

namespace {

// The read-out of a document whose header (0xFF 0x3A) was taken: TLV by TLV to its end. Leaves the
// data-output mode whatever happens.
std::int32_t ReadStoredBody(TDevice& ADevice, std::int64_t ANumber, TStoredDocument& D) {
    // The end of a document is recognised only by a failed or too-short read; running out of
    // kMaxTlvReads leaves ended false and fails the read-out.
    bool ended = false;
    for (int i = 0; i < kMaxTlvReads; ++i) {
        TBytes tlv;
        if (ADevice.GetFNReadFiscalDocumentTLV(tlv) != 0 || tlv.size() < 4) {
            ended = true;
            break;
        }
        const auto tag = LittleEndian(tlv, 0, 2);
        // The two-byte tag and two-byte length head each TLV, and the length is clipped to the
        // bytes that actually arrived.
        const std::size_t len = std::min<std::size_t>(LittleEndian(tlv, 2, 2), tlv.size() - 4);
        const TBytes value(tlv.begin() + 4, tlv.begin() + static_cast<std::ptrdiff_t>(4 + len));
        // Every value is also taken as an integer of up to 8 bytes, but only the numeric tags
        // below use it.
        const auto number = static_cast<std::int64_t>(LittleEndian(value, 0, len));
        if (tag == 1040) D.Number = number;
        if (tag == 1020) D.Total = number;
        if (tag == 1054) D.SettlementSign = static_cast<int>(number);
        if (tag == 1038) D.Shift = number;
        if (tag == 1173) D.CorrectionType = static_cast<int>(number);
        if (tag == 1178) D.BaseTime = number;
        if (tag == 1179) D.BaseNumber = SingleByteToUtf8(value, CodePage::Cp866);
        if (tag == 1177) D.BaseName = SingleByteToUtf8(value, CodePage::Cp866);
        for (std::size_t k = 0; k < std::size(kPaymentTags); ++k)
            if (tag == kPaymentTags[k]) D.Payments[k] = number;
        if (tag == 1077 && len >= 4) {
            // Six bytes; the sign is the last four, most significant first.
            std::uint32_t sign = 0;
            for (std::size_t k = len - 4; k < len; ++k) sign = sign << 8 | value[k];
            D.FiscalSign = std::to_string(sign);
        }
        // Tag 1059 nests TLVs in the same tag-length layout; each one adds one position in read
        // order, which MatchIntent compares index by index.
        if (tag == 1059) {
            TIntentPosition p;
            for (std::size_t at = 0; at + 4 <= value.size();) {
                const auto inner = LittleEndian(value, at, 2);
                const std::size_t n = std::min<std::size_t>(LittleEndian(value, at + 2, 2), value.size() - at - 4);
                const TBytes v(value.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               value.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
                if (inner == 1030) p.Name = SingleByteToUtf8(v, CodePage::Cp866);
                if (inner == 1023) p.Quantity = FvlnMillionths(v);
                if (inner == 1043) p.Sum = LittleEndian(v, 0, n);
                at += 4 + n;
            }
            D.Positions.push_back(std::move(p));
        }
    }
    // Leave the data-output mode whatever happened (a read-out cut in the middle included).
    ADevice.UnlockDataOutputMode();
    // The read fails if the end was never seen, if the document has no fiscal sign, or if it
    // carries a number other than the one requested.
    if (!ended || D.FiscalSign.empty() || (D.Number >= 0 && D.Number != ANumber)) return errProtocol;
    // The number is set to ANumber so that callers have it even when the read-out had no number
    // tag.
    D.Number = ANumber;
    return 0;
}

// A name as stored against the intent's: whole, or as far as the storage's limit where it cut it.
bool SameName(const std::string& AIntentName, const std::string& AStoredName) {
    // Both names are compared as bytes in the storage's form. A stored name exactly
    // kStoredNameLimit bytes long also matches a longer intent name that starts with those bytes.
    const TBytes want = StoredName(AIntentName), got = StoredForm(AStoredName);
    if (want == got) return true;
    return got.size() == kStoredNameLimit && want.size() > kStoredNameLimit &&
           std::equal(got.begin(), got.end(), want.begin());
}

}  // namespace

std::int32_t ReadStoredDocument(TDevice& ADevice, std::int64_t ANumber, TStoredDocument& D) {
    // D is reset first so no field from an earlier read-out is left over.
    D = TStoredDocument{};
    std::int32_t type = 0, length = 0;
    const std::int32_t r = ADevice.GetFNRequestFiscalDocumentTLV(static_cast<std::int32_t>(ANumber), type, length);
    if (r != 0) {
        // The register is unlocked even on failure, in case the request left data-output mode
        // entered.
        ADevice.UnlockDataOutputMode();
        return r;
    }
    D.Type = type;
    return ReadStoredBody(ADevice, ANumber, D);
}

// A field is compared only when both sides know it (not negative, or a sign that is not zero); any
// disagreement makes the document NotOurs.
TMatch MatchIntent(const TIntent& I, const TStoredDocument& D) {
    if (D.Type != I.DocumentType) return TMatch::NotOurs;
    if (I.SettlementSign != 0 && D.SettlementSign != 0 && D.SettlementSign != I.SettlementSign) return TMatch::NotOurs;
    if (I.Total >= 0 && D.Total >= 0 && D.Total != I.Total) return TMatch::NotOurs;
    if (I.Shift >= 0 && D.Shift >= 0 && D.Shift != I.Shift) return TMatch::NotOurs;
    for (std::size_t k = 0; k < I.Payments.size() && k < D.Payments.size(); ++k)
        if (I.Payments[k] >= 0 && D.Payments[k] >= 0 && I.Payments[k] != D.Payments[k]) return TMatch::NotOurs;
    if (I.CorrectionType >= 0) {
        if (D.CorrectionType >= 0 && D.CorrectionType != I.CorrectionType) return TMatch::NotOurs;
        if (I.BaseTime >= 0 && D.BaseTime >= 0 && D.BaseTime != I.BaseTime) return TMatch::NotOurs;
        // A blank base text is not sent, so the stored document has none.
        const auto sameText = [](const std::string& want, const std::optional<std::string>& got) {
            // A base text the read-out lacks agrees, because a blank one is never sent.
            return got ? OemText(want) == StoredForm(*got) : true;
        };
        if (!sameText(I.BaseNumber, D.BaseNumber) || !sameText(I.BaseName, D.BaseName)) return TMatch::NotOurs;
    }
    if (!I.Positions.empty() && !D.Positions.empty()) {
        // Positions must agree in count and then in order, each by quantity, sum and name.
        if (D.Positions.size() != I.Positions.size()) return TMatch::NotOurs;
        for (std::size_t i = 0; i < I.Positions.size(); ++i) {
            const TIntentPosition &want = I.Positions[i], &got = D.Positions[i];
            if (want.Quantity != got.Quantity || want.Sum != got.Sum || !SameName(want.Name, got.Name))
                return TMatch::NotOurs;
        }
    }
    // Everything the read-out holds agrees; it tells this intent apart only when it holds what the
    // intent is known by.
    if (!I.Positions.empty() && D.Positions.empty()) return TMatch::CannotTell;
    if (I.Total >= 0 && D.Total < 0) return TMatch::CannotTell;
    if (I.Shift >= 0 && D.Shift < 0) return TMatch::CannotTell;
    if (I.CorrectionType >= 0 && (D.CorrectionType < 0 || D.BaseTime < 0)) return TMatch::CannotTell;
    return TMatch::Ours;
}

namespace {

// Cash in or out, known only by the till: a held register's till moved by exactly this change is
// done, unmoved is not done; anything else cannot be told.
TSettlement SettleCash(TDevice& ADevice, const TIntent& I, std::int32_t& AFailure, TSettleScope& AScope) {
    // For example, with CashBefore 10000 and CashChange -3000, a till of 7000 is Registered, 10000
    // is NotRegistered and 8000 is Unknown, moved by -2000.
    std::int64_t cash = 0;
    AFailure = ADevice.GetMoneyReg(kCashInTillRegister, cash);
    if (AFailure != 0) return TSettlement::Unknown;
    // The till is read before the hold is checked, so a device failure is reported in AFailure
    // even when the register is not held.
    if (!AScope.Held) {
        AScope.Why = "касса могла использоваться другим рабочим местом, наличность в ней не говорит, чья это операция";
        return TSettlement::Unknown;
    }
    if (cash == I.CashBefore + I.CashChange) return TSettlement::Registered;
    if (cash == I.CashBefore) return TSettlement::NotRegistered;
    AScope.Why = fmt::format("наличность в кассе изменилась на {} коп. вместо {} коп. или нуля", cash - I.CashBefore,
                             I.CashChange);
    TLog::Append("TDriver",
                 fmt::format("WARNING: {}: the cash in the till moved by {} instead of {} or nothing; outcome unknown",
                             I.Operation, cash - I.CashBefore, I.CashChange),
                 TLog::mtError);
    return TSettlement::Unknown;
}

}  // namespace

// The scan runs from NumberBefore+1 to whichever is less, the last document or NumberBefore +
// kIntentSearchWindow; with NumberBefore 100 and last 103 it reads 101 to 103. Documents past the
// window are never looked at.
TSettlement SettleFromRegister(TDevice& ADevice, TIntent& I, std::int32_t& AFailure, TSettleScope& AScope) {
    AFailure = 0;
    AScope.Why.clear();
    // A read-out left unfinished (by a cut link) would refuse every read below.
    ADevice.UnlockDataOutputMode();
    if (I.DocumentType == 0) return SettleCash(ADevice, I, AFailure, AScope);
    std::int64_t last = 0;
    AFailure = ReadLastDocumentNumber(ADevice, last);
    if (AFailure != 0) return TSettlement::Unknown;
    const std::int64_t end = std::min(last, I.NumberBefore + kIntentSearchWindow);
    std::int64_t untold = 0;  // the first document that agrees but cannot be told from another's
    for (std::int64_t n = I.NumberBefore + 1; n <= end; ++n) {
        // The deadline is checked before each document, and running out yields Unknown with
        // errNoResponse.
        if (std::chrono::steady_clock::now() >= AScope.Deadline || LinkDeadlinePassed()) {
            AScope.Why = fmt::format("документы ФН после № {} не прочитаны в отведённое время", n - 1);
            AFailure = errNoResponse;
            return TSettlement::Unknown;
        }
        TStoredDocument d;
        std::int32_t type = 0, length = 0;
        AFailure = ADevice.GetFNRequestFiscalDocumentTLV(static_cast<std::int32_t>(n), type, length);
        // A document of another type is skipped on its header alone, and the register is unlocked
        // before the next request.
        if (AFailure == 0 && type != I.DocumentType) {
            // Another kind of document: its header says enough, its body is not looked at.
            ADevice.UnlockDataOutputMode();
            continue;
        }
        d.Type = type;
        if (AFailure == 0) AFailure = ReadStoredBody(ADevice, n, d);
        else ADevice.UnlockDataOutputMode();
        // Any failed read stops the scan as Unknown, with the device's code left in AFailure.
        if (AFailure != 0) return TSettlement::Unknown;
        const TMatch m = MatchIntent(I, d);
        if (m == TMatch::NotOurs) {
            TLog::Append("TDriver", fmt::format("{}: document {} (type {}) is not ours", I.Operation, n, d.Type),
                         TLog::mtInfo);
            continue;
        }
        // A held register made no one else's document: what agrees is ours.
        if (m == TMatch::CannotTell && !AScope.Held) {
            if (untold == 0) untold = n;
            continue;
        }
        // A match found after an ambiguous document still ends as Unknown: with 101 CannotTell and
        // 102 Ours the result names 101.
        if (untold != 0) break;  // two candidates: which is ours cannot be told
        // The number and sign are written into I; recording them in the journal is left to the
        // caller.
        I.Number = n;
        I.FiscalSign = d.FiscalSign;
        return TSettlement::Registered;
    }
    if (untold != 0) {
        AScope.Why = fmt::format("документ ФН № {} совпадает с операцией во всём, что в нём прочитано, но не "
                                 "отличим от документа другого рабочего места",
                                 untold);
        AFailure = errProtocol;
        return TSettlement::Unknown;
    }
    // No document in the range agreed, so the intent made none.
    return TSettlement::NotRegistered;
}

}  // namespace fr
