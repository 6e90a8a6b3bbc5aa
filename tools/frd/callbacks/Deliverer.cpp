/*
 * Delivers job callbacks from the journal's outbox on a background thread. Each pass takes up to
 * kBatch due deliveries, loads each job, posts its JSON with an HMAC signature, and records the
 * outcome as delivered, pending with a later due time, or abandoned. Between passes the thread
 * sleeps until the next due time, the poll interval, a Wake or a Stop, and after a journal error
 * it sleeps at least the store retry time. Start launches the thread, and the destructor calls
 * Stop, which joins it.
 */
#include "callbacks/Deliverer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <httplib.h>

#include "Timings.h"

namespace frd {
namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock milliseconds since the epoch, the unit of the due times kept in the journal.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How many deliveries one look at the outbox takes.
constexpr int kBatch = 32;

}  // namespace

// The signature covers the exact bytes sent, so a receiver must recompute it over the raw body.
// SHA-256 gives 32 bytes, which are 64 lowercase hex digits after "sha256=".
std::string CallbackSignature(const std::string& ASecret, const std::string& ABody) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), ASecret.data(), static_cast<int>(ASecret.size()),
         reinterpret_cast<const unsigned char*>(ABody.data()), ABody.size(), mac, &size);
    std::string hex = "sha256=";
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", mac[i]);
    return hex;
}

// Doubling stops once the pause reaches the last one, so large attempt counts cannot overflow.
// With a first pause of 1000 ms and a last of 60000 ms, attempts 1, 2 and 3 give 1000, 2000 and
// 4000, and attempt 7 reaches 64000, which is clipped to 60000.
std::int64_t CallbackPauseMs(int AAttempts) {
    const std::int64_t last = Timings().CallbackLast.count();
    std::int64_t pause = Timings().CallbackFirst.count();
    for (int i = 1; i < AAttempts && pause < last; ++i) pause *= 2;
    return std::min(pause, last);
}

TDeliverer::TDeliverer(TJournal& AJournal, std::string ASecret) : FJournal(AJournal), FSecret(std::move(ASecret)) {}

TDeliverer::~TDeliverer() { Stop(); }

void TDeliverer::Start() {
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
}

void TDeliverer::Stop() {
    {
        // Setting the flag under the lock stops the notification from slipping in between Run's
        // predicate check and its wait.
        std::lock_guard<std::mutex> g(FLock);
        FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

void TDeliverer::Wake() {
    {
        std::lock_guard<std::mutex> g(FLock);
        // The wait's predicate reads this flag and Run clears it afterwards, so a Wake that
        // arrives during a pass makes the next wait return at once.
        FWoken = true;
    }
    FWake.notify_all();
}

std::string TDeliverer::Post(const TCallbackDue& AD, const std::string& ABody) {
    // "scheme://host[:port]" for the client, the rest is the path.
    const auto scheme = AD.Url.find("://");
    // The origin is everything before the first slash after "://", and the rest, query included,
    // is the path. Without "://" or without a later slash, the whole URL is the origin and the
    // path is "/".
    const auto slash = scheme == std::string::npos ? std::string::npos : AD.Url.find('/', scheme + 3);
    const std::string origin = slash == std::string::npos ? AD.Url : AD.Url.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : AD.Url.substr(slash);
    httplib::Client client(origin);
    if (!client.is_valid()) return "not a URL the client takes";
    const auto connect = Timings().CallbackConnect, read = Timings().CallbackRead;
    client.set_connection_timeout(std::chrono::duration_cast<std::chrono::microseconds>(connect));
    client.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(read));
    client.set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(read));
    // A redirect is not followed, so a 3xx answer counts as a failure ("HTTP 302").
    client.set_follow_location(false);
    const httplib::Headers headers{{"X-Frd-Job", AD.JobId}, {"X-Frd-Signature", CallbackSignature(FSecret, ABody)}};
    const httplib::Result r = client.Post(path, headers, ABody, "application/json");
    if (!r) return "no answer: " + httplib::to_string(r.error());
    if (r->status >= 200 && r->status < 300) return {};
    return fmt::format("HTTP {}", r->status);
}

void TDeliverer::Run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> l(FLock);
            // Checked here and again before each delivery, so Stop waits for at most one post in
            // flight.
            if (FStop) return;
        }
        std::vector<TCallbackDue> due;
        bool failed = false;
        try {
            due = FJournal.DueCallbacks(NowMs(), kBatch);
        } catch (const EJournalError&) {
            failed = true;
        }
        for (TCallbackDue& d : due) {
            {
                std::lock_guard<std::mutex> g(FLock);
                if (FStop) return;
            }
            try {
                const std::optional<TJob> job = FJournal.Get(d.JobId);
                // A job the journal no longer returns is skipped, and nothing is recorded for that
                // delivery.
                if (!job) continue;
                // Compact output, and the replace handler puts U+FFFD in place of invalid UTF-8
                // instead of throwing.
                const std::string body = JobJson(*job).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                const std::string error = Post(d, body);
                // Counted before the pause is chosen, so the first failure gets the first pause.
                ++d.Attempts;
                if (error.empty()) {
                    FJournal.RecordCallback(d, "delivered", NowMs(), {});
                    continue;
                }
                // Abandoned once the pauses would add up to more than the window: a count kept in
                // the journal, so no clock change cuts the window short.
                const std::int64_t pause = CallbackPauseMs(d.Attempts);
                // With a window of 10000 ms, WaitedMs 7000 plus a pause of 4000 makes 11000, so
                // the delivery is abandoned. With a pause of 2000 it is kept: WaitedMs becomes
                // 9000 and it falls due 2000 ms from now.
                if (d.WaitedMs + pause > Timings().CallbackWindow.count()) {
                    FJournal.RecordCallback(d, "abandoned", NowMs(), error);
                } else {
                    d.WaitedMs += pause;
                    FJournal.RecordCallback(d, "pending", NowMs() + pause, error);
                }
            } catch (const EJournalError&) {
                // Not recorded: the attempt is made again (delivery is at least once).
                failed = true;
            }
        }
        // A full batch means more may be due, so the loop goes round at once unless the journal
        // failed.
        if (!failed && due.size() == static_cast<std::size_t>(kBatch)) continue;
        // Until the next delivery falls due, a job ends, or the poll interval passed.
        auto wait = std::chrono::milliseconds(Timings().CallbackPoll);
        try {
            // A due time already past gives a wait of zero, and one further off than the poll
            // interval is cut to that interval.
            if (const auto next = FJournal.NextCallbackDue())
                wait = std::clamp(std::chrono::milliseconds(*next - NowMs()), std::chrono::milliseconds(0), wait);
        } catch (const EJournalError&) {
            failed = true;
        }
        if (failed) wait = std::max(wait, std::chrono::milliseconds(Timings().StoreRetry));
        std::unique_lock<std::mutex> l(FLock);
        // Returns early on Stop or Wake, and FWoken is cleared however the wait ended.
        FWake.wait_for(l, wait, [&] { return FStop || FWoken; });
        FWoken = false;
    }
}

}  // namespace frd
