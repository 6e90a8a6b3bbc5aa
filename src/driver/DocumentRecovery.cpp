/*
 * Records the outcome of a fiscal document's final command when the register gives no clear
 * answer. RunFinalCommand reads the storage's last document number, keeps the intent on disk, then
 * runs Close. On a clear answer it is done. A plain refusal means not registered. Anything else
 * bounds the rest of the call and settles it: through the intent (SettleIntentNow) when one is
 * kept, otherwise by comparing the number before with the number now (ResolveDocument,
 * ReadDocumentSign). A document proved not registered may be closed a second time, once.
 */
#include "driver/DocumentRecovery.h"

#include <fmt/format.h>

#include "framework/ErrorCodes.h"
#include "framework/Log.h"
#include "transport/LinkTimings.h"

namespace fr {
namespace {

constexpr std::int32_t kResultPrintingPrevious = 80;
constexpr const char* kLogCaption = "TDriver";
// A stored document is read TLV by TLV; a register that never ends it cannot hold the host.
constexpr int kMaxTlvReads = 1024;

// Assembles up to ACount bytes from AFrom, least significant first, and stops at the end of AData
// or after 8 bytes. Example: bytes {0x10, 0x04} give 0x0410 = 1040; an offset past the end gives
// 0.
std::uint64_t LittleEndian(const TBytes& AData, std::size_t AFrom, std::size_t ACount) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < ACount && AFrom + i < AData.size() && i < 8; ++i)
        v |= std::uint64_t{AData[AFrom + i]} << (8 * i);
    return v;
}

}  // namespace

// Unclear: the link failed (1007, 1014, the TCP link's 600..607), or the register was still
// printing (80) and gave no document number. Anything else is an answer that refused.
bool IsPlainRefusal(std::int32_t AResult) {
    // A result of 0 is never a refusal, so success and refusal are told apart by the caller.
    const bool unclear = AResult == errNoResponse || AResult == errProtocol || (AResult >= 600 && AResult <= 607) ||
                         AResult == kResultPrintingPrevious;
    return AResult != 0 && !unclear;
}

std::int32_t QueryOnFreshLinkAfterFailure(const std::function<std::int32_t()>& ASteps,
                                          const std::function<std::int32_t(std::int32_t)>& AReconnect) {
    // Success and plain refusals are final; only an unclear result earns a reconnect and one more
    // run of ASteps.
    std::int32_t r = ASteps();
    if (r == 0 || IsPlainRefusal(r)) return r;
    r = AReconnect(r);
    // If the reconnect itself fails, its own code is returned and ASteps is not run again.
    return r == 0 ? ASteps() : r;
}

std::int32_t ReadLastDocumentNumber(TDevice& ADevice, std::int64_t& ANumber) {
    std::uint8_t life = 0, current = 0, data = 0, session = 0, warnings = 0;
    // Only the last document number is used; the status bytes are read into locals and dropped.
    return ADevice.GetFNCurrentStatus(life, current, data, session, warnings, ANumber);
}

std::int32_t ReadDocumentSign(TDevice& ADevice, std::int64_t ANumber, std::string& AFiscalSign,
                              std::int64_t& ATotal) {
    // Outputs are reset first, so any failure leaves an empty sign and a total of -1.
    AFiscalSign.clear();
    ATotal = -1;
    std::int32_t type = 0, length = 0;
    std::int32_t r = ADevice.GetFNRequestFiscalDocumentTLV(static_cast<std::int32_t>(ANumber), type, length);
    if (r != 0) {
        // The request may already have put the register in data-output mode, so it is left even
        // when the request fails.
        ADevice.UnlockDataOutputMode();
        return r;
    }
    std::int64_t number = -1;
    for (int i = 0; i < kMaxTlvReads; ++i) {
        TBytes tlv;
        // A failed read or a record shorter than its 4-byte header (2 tag, 2 length) ends the
        // document.
        if (ADevice.GetFNReadFiscalDocumentTLV(tlv) != 0 || tlv.size() < 4) break;
        const auto tag = LittleEndian(tlv, 0, 2);
        // A length larger than the bytes received is cut to them. Example: a 10-byte record that
        // claims 12 is read as 6.
        const std::size_t len = std::min<std::size_t>(LittleEndian(tlv, 2, 2), tlv.size() - 4);
        // When several records carry a tag, the last one read wins.
        if (tag == 1040) number = static_cast<std::int64_t>(LittleEndian(tlv, 4, len));
        if (tag == 1020) ATotal = static_cast<std::int64_t>(LittleEndian(tlv, 4, len));
        if (tag == 1077 && len >= 4) {
            // Six bytes; the sign is the last four, most significant first.
            std::uint32_t sign = 0;
            // Example: len 6 takes bytes 2..5, so 00 00 01 02 03 04 gives 0x01020304.
            for (std::size_t k = len - 4; k < len; ++k) sign = sign << 8 | tlv[4 + k];
            AFiscalSign = std::to_string(sign);
        }
    }
    // Leave the data-output mode whatever happened.
    ADevice.UnlockDataOutputMode();
    // A document without a sign counts as unreadable. A number tag that disagrees rejects it. A
    // missing number tag (still -1) is not checked.
    if (AFiscalSign.empty() || (number >= 0 && number != ANumber)) return errProtocol;
    return 0;
}

TFiscalOutcome ResolveDocument(TDevice& ADevice, const std::function<std::int32_t()>& AReconnect,
                               std::int64_t ABefore, std::int64_t AExpectedTotal) {
    TScopedSingleWrite once;
    TFiscalOutcome out;
    // An empty AReconnect means the current link is used as it is.
    std::int32_t r = AReconnect ? AReconnect() : 0;
    std::int64_t last = 0;
    if (r == 0) r = ReadLastDocumentNumber(ADevice, last);
    if (r != 0) {
        out.Result = r;
        return out;
    }
    // Example: ABefore 41 and last 41 means nothing was registered. Result stays 0 and the state
    // is NotRegistered, not Unknown.
    if (last <= ABefore) {
        out.State = TFiscalOutcome::TState::NotRegistered;
        return out;
    }
    // The first document after ABefore is the one in question; later ones may be others'.
    out.Number = ABefore + 1;
    // With ABefore 41 and last 43, document 42 is read. Document 43 is never considered.
    r = ReadDocumentSign(ADevice, out.Number, out.FiscalSign, out.Total);
    if (r != 0 || (AExpectedTotal >= 0 && out.Total != AExpectedTotal)) {
        TLog::Append(kLogCaption,
                     fmt::format("document {} cannot be matched: read [{}], total {} against {}", out.Number, r, out.Total,
                                 AExpectedTotal),
                     TLog::mtError);
        // A total mismatch with a good read still fails, as errProtocol, and State stays Unknown.
        out.Result = r != 0 ? r : errProtocol;
        return out;
    }
    out.State = TFiscalOutcome::TState::Registered;
    TLog::Append(kLogCaption,
                 fmt::format("WARNING: the answer was lost; document recovered from the fiscal storage: ФД {}, ФП {}",
                             out.Number, out.FiscalSign),
                 TLog::mtInfo);
    return out;
}

void BoundTheRestOfTheCall() {
    // Arms a shared link deadline; LinkDeadlinePassed in SettleIntentNow reports it. The rest of
    // the call ends within OutcomeBudgetMs from now.
    ArmLinkDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(LinkTimings().OutcomeBudgetMs));
}

TFiscalOutcome SettleIntentNow(TDevice& ADevice, const std::function<std::int32_t()>& AReconnect, TIntent& AIntent,
                               bool AHeld, std::string& AText) {
    TScopedSingleWrite once;
    TFiscalOutcome out;
    TSettleScope scope;
    scope.Held = AHeld;
    std::int32_t r = AReconnect ? AReconnect() : 0;
    // A failed reconnect skips the register entirely and the outcome is Unknown. out.Result then
    // carries the reconnect's code.
    const TSettlement s = r == 0 ? SettleFromRegister(ADevice, AIntent, r, scope) : TSettlement::Unknown;
    out.Result = r;
    if (s == TSettlement::Unknown) {
        // The reason the register gave wins. Next comes the expired deadline, then the plain
        // unknown text.
        AText = !scope.Why.empty() ? kTextCannotTell + scope.Why
                : LinkDeadlinePassed() ? std::string(kTextUnknown) + " (время ожидания ответа ККТ истекло)"
                                       : kTextUnknown;
    }
    if (s == TSettlement::NotRegistered) {
        out.State = TFiscalOutcome::TState::NotRegistered;
        // The intent's state is set alongside the outcome so the caller can persist it.
        AIntent.State = TIntent::TState::NotRegistered;
    }
    if (s == TSettlement::Registered) {
        AIntent.State = TIntent::TState::Registered;
        out.State = TFiscalOutcome::TState::Registered;
        out.Number = AIntent.Number;
        out.FiscalSign = AIntent.FiscalSign;
        TLog::Append(kLogCaption,
                     fmt::format("WARNING: the answer was lost; document recovered from the fiscal storage: ФД {}, ФП {}",
                                 out.Number, out.FiscalSign),
                     TLog::mtInfo);
    }
    return out;
}

namespace {

// A close answered with a number on a register that was not held: the document is read back, and one
// that is plainly another's (its receipt closed by ours) is not this operation's success.
bool ClosedAnotherDocument(TDevice& ADevice, const TIntent& AIntent, std::int64_t ANumber) {
    TStoredDocument d;
    // A document that cannot be read is not held against the close, so the answer stands.
    if (ReadStoredDocument(ADevice, ANumber, d) != 0) return false;
    return MatchIntent(AIntent, d) == TMatch::NotOurs;
}

}  // namespace

std::int32_t RunFinalCommand(TDevice& ADevice, TFinalCommand& C) {
    std::int64_t before = 0;
    // The number before is read before anything is sent. Every later decision compares against it.
    std::int32_t r = ReadLastDocumentNumber(ADevice, before);
    if (r != 0) return r;
    C.NumberBefore = before;
    TIntent* intent = C.Intents ? C.Intents->Draft() : nullptr;
    if (intent) {
        // On the disk before the command leaves: a host killed now still finds out later.
        intent->NumberBefore = before;
        intent->State = TIntent::TState::Pending;
        // If the intent cannot be recorded, Close is never called, so the register is untouched.
        if (!C.Intents->Record()) {
            C.Text = kTextIntentNotKept;
            return errUnknown;
        }
    }
    const std::string notRegistered = C.DocumentName + " НЕ зарегистрирован";
    // At most two runs of Close; the second only after the first is proved not registered.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string sign;
        std::int64_t number = 0;
        r = C.Close(sign, number);
        // With numbers in the answer, the number must exceed the one before and the sign must be
        // non-empty and not "0". Example: before 100, answer 100 fails. r is still 0, so
        // IsPlainRefusal is false and recovery runs.
        if (r == 0 && (!C.AnswerHasNumbers || (number > before && !sign.empty() && sign != "0"))) {
            // Without numbers in the answer, before + 1 is a provisional guess that the settle
            // below can replace.
            C.Number = C.AnswerHasNumbers ? number : before + 1;
            C.FiscalSign = sign;
            const bool held = C.Intents && C.Intents->Held();
            // Only when the register was not held can another host's receipt have been closed by
            // this command.
            if (intent && !held && C.AnswerHasNumbers && ClosedAnotherDocument(ADevice, *intent, number)) {
                TLog::Append(kLogCaption,
                             fmt::format("WARNING: the close answered with document {}, which is not this operation's",
                                         number),
                             TLog::mtError);
                intent->State = TIntent::TState::NotRegistered;
                C.Text = fmt::format(kTextAnotherReceipt, number);
                return errProtocol;
            }
            if (intent && !held && !C.AnswerHasNumbers) {
                // A report's answer has no number: the fiscal storage says which document is ours.
                std::string text;
                const TFiscalOutcome found = SettleIntentNow(ADevice, {}, *intent, false, text);
                if (found.State == TFiscalOutcome::TState::Registered) {
                    C.Number = found.Number;
                    C.FiscalSign = found.FiscalSign;
                    return 0;
                }
                // The intent is put back to Pending so a later operation settles it.
                intent->State = TIntent::TState::Pending;
                C.Text = text.empty() ? kTextUnknown : text;
                return errProtocol;
            }
            if (intent) {
                intent->State = TIntent::TState::Registered;
                intent->Number = C.Number;
                intent->FiscalSign = sign;
            }
            return 0;
        }
        if (IsPlainRefusal(r)) {
            if (intent) intent->State = TIntent::TState::NotRegistered;
            return r;
        }
        // The deadline is armed before recovery, so reconnects and reads share one budget.
        BoundTheRestOfTheCall();
        std::string unknownText = kTextUnknown;
        const TFiscalOutcome outcome =
            intent ? SettleIntentNow(ADevice, C.Reconnect, *intent, C.Intents->Held(), unknownText)
                   : ResolveDocument(ADevice, C.Reconnect, before, C.ExpectedTotal);
        if (outcome.State == TFiscalOutcome::TState::Registered) {
            C.Number = outcome.Number;
            C.FiscalSign = outcome.FiscalSign;
            C.Recovered = true;
            return 0;
        }
        // An answer with r == 0 but bad numbers reaches here; it is reported as errProtocol.
        const std::int32_t failure = r != 0 ? r : errProtocol;
        if (outcome.State == TFiscalOutcome::TState::Unknown) {
            C.Text = unknownText;
            return failure;
        }
        if (intent) intent->State = TIntent::TState::NotRegistered;
        // Provably not carried out: running it again is safe, once.
        if (attempt == 0 && C.StillOpen && C.StillOpen()) continue;
        C.Text = notRegistered;
        return failure;
    }
    C.Text = notRegistered;
    return r != 0 ? r : errProtocol;
}

}  // namespace fr
