/*
 * Helpers shared by both journal engines, and the choice of engine. Engines build a new row with
 * QueuedJob and SubmittedContent, read each selected row back through JobFromColumns, and show
 * jobs through JobJson. ContentHash lets a resent id be matched after its params were cleared.
 * OpenJournal picks PostgreSQL for a postgres URI and SQLite for anything else.
 */
#include "journal/Journal.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "Operations.h"
#include "journal/postgres/PostgresJournal.h"
#include "journal/sqlite/SqliteJournal.h"

namespace frd {

using json = nlohmann::json;

std::string NowText() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // The milliseconds within the current second, e.g. 1234567 ms since the epoch gives 567.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // gmtime_r is the reentrant form, so calls from several threads do not share one result
    // buffer.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Only these two count as ended; queued, running and in_doubt do not.
bool IsEnded(const std::string& AState) { return AState == "done" || AState == "failed"; }

json JobJson(const TJob& AJob) {
    // Empty timestamps are shown as JSON null.
    auto orNull = [](const std::string& s) { return s.empty() ? json() : json(s); };
    // result is shown as null until the job has ended, whatever value is stored.
    json j{{"id", AJob.Id},
                {"register", AJob.Register},
                {"operation", AJob.Operation},
                {"state", AJob.State},
                {"created", orNull(AJob.Created)},
                {"started", orNull(AJob.Started)},
                {"finished", orNull(AJob.Finished)},
                {"result", IsEnded(AJob.State) ? AJob.Result : json()}};
    // The callback key appears only for jobs that have a delivery.
    if (!AJob.Callback.is_null()) j["callback"] = AJob.Callback;
    return j;
}

// The content a job's id stands for, as a hash: what a resend is compared with once the params
// are gone. Two FNV-1a runs with different bases, 128 bits.
std::string ContentHash(const std::string& ARegister, const std::string& AOperation, const std::string& AParams) {
    std::uint64_t a = 14695981039346656037ull, b = 0x6c62272e07bb0142ull;
    auto add = [&](const std::string& AText) {
        for (const char c : AText) {
            a = (a ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            b = (b ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
            // b uses the same multiplier as a (written in hex) but another base and an extra
            // shift-xor per byte, so the two halves differ.
            b ^= b >> 29;
        }
        // A 0xff byte closes each field, so ("ab","c") and ("a","bc") feed different byte
        // sequences.
        a = (a ^ 0xff) * 1099511628211ull;
        b = (b ^ 0xff) * 0x100000001b3ull;
    };
    add(ARegister);
    add(AOperation);
    add(AParams);
    // Two zero-padded 64-bit halves of 16 hex digits each: always 32 characters.
    return fmt::format("{:016x}{:016x}", a, b);
}

std::string NoDocumentList() {
    std::string list;
    for (const auto& op : Operations())
        if (!op.Document) list += fmt::format("{}'{}'", list.empty() ? "" : ",", op.Name);
    return list;
}

std::string SubmittedContent(const TJob& AJob) {
    const std::string params = AJob.Params.dump();
    // E.g. a job given to pool p1 is hashed with "pool/p1" as its register; with a callback,
    // "\ncallback " and the URL follow the params text.
    return ContentHash(AJob.Pool.empty() ? AJob.Register : "pool/" + AJob.Pool, AJob.Operation,
                       AJob.CallbackUrl.empty() ? params : params + "\ncallback " + AJob.CallbackUrl);
}

TJob QueuedJob(const TJob& AJob, const std::string& AContent) {
    // Everything a resubmitted or copied job could carry from an earlier run is reset; Epoch 0
    // means never marked running.
    TJob out = AJob;
    out.State = "queued";
    out.Created = NowText();
    out.Started.clear();
    out.Finished.clear();
    out.Result = json();
    out.Content = AContent;
    out.Intent.clear();
    out.Epoch = 0;
    return out;
}

TJob JobFromColumns(const std::function<std::string(int)>& AText, const std::function<std::int64_t(int)>& AInt) {
    auto parsed = [&](int ACol) {
        // Empty params once the retention time has passed; empty result until the job ended.
        const std::string text = AText(ACol);
        // Bad JSON text gives a discarded value instead of an exception.
        return text.empty() ? json() : json::parse(text, nullptr, false);
    };
    TJob j;
    j.Seq = AInt(0);
    j.Id = AText(1);
    j.Register = AText(2);
    j.Operation = AText(3);
    j.Params = parsed(4);
    j.State = AText(5);
    j.Created = AText(6);
    j.Started = AText(7);
    j.Finished = AText(8);
    j.Result = parsed(9);
    j.DriverMicros = AInt(10);
    j.OverheadMicros = AInt(11);
    j.Content = AText(12);
    j.Pool = AText(13);
    j.Callback = parsed(14);
    // A callback without a url key gives an empty CallbackUrl.
    if (j.Callback.is_object()) j.CallbackUrl = j.Callback.value("url", "");
    return j;
}

bool IsPostgresLocation(const std::string& ALocation) {
    // rfind at position 0 is a prefix test.
    return ALocation.rfind("postgresql://", 0) == 0 || ALocation.rfind("postgres://", 0) == 0;
}

std::unique_ptr<TJournal> OpenJournal(const std::string& ALocation, const std::string& ANode,
                                      std::chrono::milliseconds ALease) {
    if (IsPostgresLocation(ALocation)) return std::make_unique<TPostgresJournal>(ALocation, ANode, ALease);
    // Any other location is opened as a SQLite file path.
    return std::make_unique<TSqliteJournal>(ALocation);
}

}  // namespace frd
