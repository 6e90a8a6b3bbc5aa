// Callbacks end to end: frd in process against a simulated register, posting to a receiver on
// loopback that fails, holds its answer or accepts; the signature checked here with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "journal/sqlite/SqliteJournal.h"
#include "FrdKit.h"
#include "Service.h"
#include "Timings.h"
#include "platform/TempDir.h"

namespace frd::test {
namespace {

// Shared key used twice: frd gets it as callback_secret through TFrd::Parse, and Hmac uses it to
// recompute the signature, so a post's X-Frd-Signature only matches when both sides use this
// value.
constexpr const char* kSecret = "receiver-shared-secret";

// POST /fail/N/...: the first N posts to that path answer 500, the rest 204. POST /hold: held
// until Release, then 503.
class TReceiver {
public:
    // One post as received: the request path, the X-Frd-Job and X-Frd-Signature headers, and the
    // raw body that the signature covers.
    struct TPost {
        std::string Path, Job, Signature, Body;
    };
    TReceiver() {
        // The post is recorded and announced before the status is chosen, so Count already
        // includes the current post. For /fail/2/a the counts 1 and 2 are at most 2 and answer
        // 500, and count 3 answers 204. The sender therefore needs 3 attempts.
        FServer.Post(R"(/.*)", [this](const httplib::Request& AReq, httplib::Response& ARes) {
            std::unique_lock<std::mutex> l(FLock);
            FPosts.push_back({AReq.path, AReq.get_header_value("X-Frd-Job"), AReq.get_header_value("X-Frd-Signature"),
                              AReq.body});
            FChanged.notify_all();
            int fails = 0;
            if (AReq.path == "/hold") {
                // wait_for drops FLock while it waits, so other posts and WaitFor callers go on
                // while /hold is held. The handler answers 503 once Release is called or after 60
                // s.
                FChanged.wait_for(l, std::chrono::seconds(60), [&] { return FReleased; });
                ARes.status = 503;
            } else {
                // A path that does not begin with /fail/<number> leaves sscanf below 1 and answers
                // 204. For /fail/99/c every count up to 99 answers 500.
                ARes.status = std::sscanf(AReq.path.c_str(), "/fail/%d", &fails) == 1 && Count(AReq.path) <= fails ? 500 : 204;
            }
        });
        // Binds to an ephemeral loopback port before the listening thread starts, so Port and Url
        // are usable as soon as the constructor returns.
        Port = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
    }
    ~TReceiver() {
        // Release comes first so a handler held on /hold wakes before the server is stopped and
        // its thread joined.
        Release();
        FServer.stop();
        FThread.join();
    }
    void Release() {
        std::lock_guard<std::mutex> g(FLock);
        FReleased = true;
        FChanged.notify_all();
    }
    // Counts every post to APath since construction, not only new ones. Returns false if ACount is
    // not reached within 30 s.
    bool WaitFor(const std::string& APath, int ACount) {
        std::unique_lock<std::mutex> l(FLock);
        return FChanged.wait_for(l, std::chrono::seconds(30), [&] { return Count(APath) >= ACount; });
    }
    std::vector<TPost> Posts() {
        std::lock_guard<std::mutex> g(FLock);
        return FPosts;
    }
    std::string Url(const std::string& APath) const { return fmt::format("http://127.0.0.1:{}{}", Port, APath); }
    int Port = 0;

private:
    // Reads FPosts without locking, so callers must hold FLock. The handler and WaitFor both do.
    int Count(const std::string& APath) const {
        return static_cast<int>(std::count_if(FPosts.begin(), FPosts.end(), [&](const TPost& p) { return p.Path == APath; }));
    }
    httplib::Server FServer;
    std::thread FThread;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TPost> FPosts;
    bool FReleased = false;
};

// frd serving one register, with or without callback prefixes.
class TFrd {
public:
    TFrd(const std::string& AJournal, const json& ASettings, const json& APrefixes)
        : FService(Parse(AJournal, ASettings, APrefixes)) {
        Port = FService.Bind();
        FThread = std::thread([this] { FService.Serve(); });
    }
    ~TFrd() {
        FService.Stop();
        FThread.join();
    }
    // The 60 s read timeout outlasts the ?wait=30 long polls the tests use. A null ABody sends an
    // empty body.
    TReply Call(const std::string& AMethod, const std::string& APath, const json& ABody = nullptr) {
        httplib::Client c("127.0.0.1", Port);
        c.set_read_timeout(60, 0);
        return Send(c, AMethod, APath, {}, ABody.is_null() ? std::string() : ABody.dump());
    }
    // Returns the job's callback object, or a null json when the job has none.
    json Callback(const std::string& AId) { return Call("GET", "/v1/jobs/" + AId).Body.value("callback", json()); }
    int Port = 0;

private:
    // One register named kassa. Callback keys are added only for a non-empty prefix list, so
    // json::array() gives a config that refuses every callback. The first parse fault is thrown,
    // so a bad config fails at construction.
    static TConfig Parse(const std::string& AJournal, const json& ASettings, const json& APrefixes) {
        json c{{"listen", "127.0.0.1:0"}, {"journal", AJournal}, {"registers", {{"kassa", {{"settings", ASettings}}}}}};
        if (!APrefixes.empty()) c["callback_prefixes"] = APrefixes, c["callback_secret"] = kSecret;
        std::vector<std::string> faults;
        TConfig config = ParseConfig(c.dump(), faults);
        if (!faults.empty()) throw std::runtime_error(faults.front());
        return config;
    }
    TService FService;
    std::thread FThread;
};

// HMAC-SHA256 over the exact body bytes, as lowercase hex with a "sha256=" prefix. A 32-byte
// digest gives 64 hex characters.
std::string Hmac(const std::string& ABody) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), kSecret, static_cast<int>(std::strlen(kSecret)), reinterpret_cast<const unsigned char*>(ABody.data()),
         ABody.size(), mac, &size);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", mac[i]);
    return "sha256=" + hex;
}

// A journal of schema 2 takes callbacks once opened; a delivery falls due only when its job ends.
TEST(FrdCallbackOutbox, FromSchema2DueAtTheJobsEnd) {
    fr::test::TTempDir dir;
    const std::string path = dir.Path() + "journal.sqlite3";
    { TSqliteJournal made(path); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Removes the callback table and trigger and sets user_version to 2, leaving a file of schema
    // 2. Opening it again must add the callback outbox.
    EXPECT_EQ(sqlite3_exec(db, "DROP TRIGGER callbacks_on_end; DROP TABLE callbacks; PRAGMA user_version = 2", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    TSqliteJournal j(path);
    TJob job, stored;
    job.Id = "j1";
    job.Register = "kassa";
    job.Operation = "GetCurrentStatus";
    job.CallbackUrl = "http://127.0.0.1:1/x";
    ASSERT_EQ(j.Submit(job, 10, stored), TJournal::TSubmit::Created);
    // A "now" at the int64 maximum makes every scheduled delivery due, so only the job's state
    // decides what DueCallbacks returns.
    const auto far = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(j.DueCallbacks(far, 10).empty());
    j.MarkRunning("j1", 1);
    j.Finish("j1", 1, "in_doubt", nullptr, 0, 0);
    // in_doubt is not an end, so nothing is due yet. The later done finish is what queues the
    // delivery.
    EXPECT_TRUE(j.DueCallbacks(far, 10).empty());
    j.Finish("j1", 1, "done", json{{"success", true}}, 0, 0);
    ASSERT_EQ(j.DueCallbacks(far, 10).size(), 1u);
    EXPECT_EQ(j.CallbacksPending(), 1);
    TCallbackDue d = j.DueCallbacks(far, 10).front();
    // RecordCallback takes the attempt count from the passed due entry, which is why Attempts is
    // set first.
    d.Attempts = 1;
    j.RecordCallback(d, "delivered", 0, {});
    EXPECT_EQ(j.Get("j1")->Callback, json({{"url", job.CallbackUrl}, {"state", "delivered"}, {"attempts", 1}}));
    EXPECT_EQ(j.CallbacksPending(), 0);
}

class FrdCallbacks : public ::testing::Test {
protected:
    // Timings() is shared and mutable. The copy taken when the fixture was built is restored, so
    // shortened pauses do not reach other tests.
    void TearDown() override { Timings() = FSaved; }
    fr::test::TTempAppData FData;
    TSimRegister FSim;
    TReceiver FReceiver;
    TTimings FSaved = Timings();
};

TEST_F(FrdCallbacks, DeliveredAfterFailuresAcrossARestartOrAbandoned) {
    struct TRow {
        const char* Path;
        bool Restart;       // frd restarted after the first failure, its pause passed meanwhile
        int WindowMs;       // the shortened 24 hours
        const char* State;
        int Attempts;       // pauses 5, 10, 20, 20...: 7 failures fill a window of 100 ms
    };
    // Abandoned row traced: attempts at 0, 5, 15, 35, 55, 75 and 95 ms. The next one would fall at
    // 115 ms, past the 100 ms window, so the count stops at 7.
    const std::vector<TRow> rows{{"/fail/2/a", false, 100, "delivered", 3},
                                 {"/fail/2/b", true, 100, "delivered", 3},
                                 {"/fail/99/c", false, 100, "abandoned", 7}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Path);
        const std::string journal = FData.Path() + std::string(row.Path + 1, 1) + std::to_string(row.Restart) + ".sqlite3";
        // Restart rows use hour-long pauses, so only the first attempt happens before frd is shut
        // down.
        Timings().CallbackFirst = std::chrono::milliseconds(row.Restart ? 3600000 : 5);
        Timings().CallbackLast = std::chrono::milliseconds(row.Restart ? 3600000 : 20);
        Timings().CallbackWindow = std::chrono::milliseconds(row.Restart ? 86400000 : row.WindowMs);
        const json prefixes{FReceiver.Url("/")};
        // Turns "/fail/2/a" into the id "cb-fail-2-a".
        std::string id = std::string("cb-") + (row.Path + 1);
        std::replace(id.begin(), id.end(), '/', '-');
        json job = SaleJob(id);
        job["callback"] = FReceiver.Url(row.Path);
        auto frd = std::make_unique<TFrd>(journal, FSim.Settings, prefixes);
        // ?wait=30 holds the reply until the job ends, so its state is already done.
        const TReply posted = frd->Call("POST", "/v1/registers/kassa/jobs?wait=30", job);
        ASSERT_EQ(posted.Status, 201) << posted.Text;
        EXPECT_EQ(posted.Body["state"], "done");
        if (row.Restart) {
            // frd is destroyed only after the first failed attempt has been recorded in the
            // journal.
            ASSERT_TRUE(Eventually([&] { return frd->Callback(id).value("attempts", 0) == 1; }));
            frd.reset();
            // An hour later: the first pause has passed while frd was down.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(journal.c_str(), &db), SQLITE_OK);
            // due_ms = 0 makes the pending retry due as soon as the restarted frd looks at the
            // outbox.
            EXPECT_EQ(sqlite3_exec(db, "UPDATE callbacks SET due_ms = 0", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
            // Short pauses are set before the new TFrd is built. With the window still 24 hours,
            // the restart row goes: attempt 1 fails before the restart, attempt 2 fails after it,
            // and attempt 3 is delivered.
            Timings().CallbackFirst = std::chrono::milliseconds(5);
            Timings().CallbackLast = std::chrono::milliseconds(20);
            frd = std::make_unique<TFrd>(journal, FSim.Settings, prefixes);
        }
        ASSERT_TRUE(Eventually([&] { return frd->Callback(id).value("state", "") != "pending"; }));
        EXPECT_EQ(frd->Callback(id), json({{"url", FReceiver.Url(row.Path)}, {"state", row.State}, {"attempts", row.Attempts}}));
        int seen = 0;
        for (const auto& post : FReceiver.Posts()) {
            if (post.Path != row.Path) continue;
            ++seen;
            EXPECT_EQ(post.Job, id);
            // Every attempt is signed over its exact body, and each one carries the finished job.
            EXPECT_EQ(post.Signature, Hmac(post.Body));
            const json body = json::parse(post.Body, nullptr, false);
            EXPECT_EQ(body["id"], id);
            EXPECT_EQ(body["state"], "done");
            EXPECT_FALSE(body["result"]["outputs"]["FiscalSign"].is_null());
        }
        EXPECT_EQ(seen, row.Attempts);
        // Once delivered or abandoned, nothing stays pending in the metrics.
        EXPECT_NE(frd->Call("GET", "/metrics").Text.find("frd_callbacks_pending 0\n"), std::string::npos);
    }
}

TEST_F(FrdCallbacks, RefusedUnlessUnderAConfiguredPrefix) {
    TFrd with(FData.Path() + "with.sqlite3", FSim.Settings, json{FReceiver.Url("/shop/")});
    TFrd without(FData.Path() + "without.sqlite3", FSim.Settings, json::array());
    struct TRow {
        TFrd& Frd;
        const char* Id;
        json Callback;  // null: none given
        int Status;
        const char* Code;
    };
    // The rows run in order and share ids. The first "a" creates the job and the identical repeat
    // answers 200. A different or missing callback then conflicts with the stored job.
    const std::vector<TRow> rows{
        {with, "a", FReceiver.Url("/shop/1"), 201, nullptr},
        {with, "a", FReceiver.Url("/shop/1"), 200, nullptr},
        {with, "a", FReceiver.Url("/shop/2"), 409, "id_conflict"},  // the URL is part of the job's content
        {with, "a", nullptr, 409, "id_conflict"},
        {with, "b", FReceiver.Url("/other/1"), 400, "bad_callback"},
        {with, "b", fmt::format("http://127.0.0.2:{}/shop/1", FReceiver.Port), 400, "bad_callback"},
        {with, "b", FReceiver.Url("/shop/1 HTTP/1.1"), 400, "bad_callback"},
        {with, "b", 42, 400, "bad_callback"},
        {without, "c", FReceiver.Url("/shop/1"), 400, "bad_callback"},
        {without, "c", nullptr, 201, nullptr},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", row.Id, row.Callback.dump()));
        json job{{"id", row.Id}, {"operation", "GetCurrentStatus"}};
        if (!row.Callback.is_null()) job["callback"] = row.Callback;
        const TReply r = row.Frd.Call("POST", "/v1/registers/kassa/jobs", job);
        EXPECT_EQ(r.Status, row.Status) << r.Text;
        if (row.Code) {
            EXPECT_EQ(r.Body["error"]["code"], row.Code);
        }
    }
    // The config: prefixes need a secret, and a prefix must end its host with a path.
    for (const json& bad : {json{{"callback_prefixes", {"http://127.0.0.1/"}}},
                            json{{"callback_prefixes", {"http://127.0.0.1"}}, {"callback_secret", kSecret}}}) {
        std::vector<std::string> faults;
        json c = bad;
        c["registers"] = {{"kassa", {{"settings", FSim.Settings}}}};
        ParseConfig(c.dump(), faults);
        EXPECT_EQ(faults.size(), 1u) << bad.dump();
    }
}

TEST_F(FrdCallbacks, AReceiverThatHoldsItsAnswerDelaysNoRegister) {
    // The 60 s read timeout keeps the deliverer inside the held post for the rest of the test.
    Timings().CallbackRead = std::chrono::seconds(60);
    TFrd frd(FData.Path() + "hold.sqlite3", FSim.Settings, json{FReceiver.Url("/")});
    json first = SaleJob("held-1");
    first["callback"] = FReceiver.Url("/hold");
    const TReply a = frd.Call("POST", "/v1/registers/kassa/jobs?wait=30", first);
    ASSERT_EQ(a.Status, 201) << a.Text;
    // Delivery has not been attempted when the reply is sent, so the callback shows pending with 0
    // attempts.
    EXPECT_EQ(a.Body["callback"], json({{"url", FReceiver.Url("/hold")}, {"state", "pending"}, {"attempts", 0}}));
    ASSERT_TRUE(FReceiver.WaitFor("/hold", 1));
    // The deliverer is inside its post now; the register goes on.
    const TReply b = frd.Call("POST", "/v1/registers/kassa/jobs?wait=30", SaleJob("held-2"));
    EXPECT_EQ(b.Body["state"], "done") << b.Text;
    // A job posted without a callback has no callback field at all.
    EXPECT_FALSE(b.Body.contains("callback"));
    EXPECT_NE(frd.Call("GET", "/metrics").Text.find("frd_callbacks_pending 1\n"), std::string::npos);
    FReceiver.Release();
    // After Release the receiver answers 503, which is recorded as the first attempt.
    EXPECT_TRUE(Eventually([&] { return frd.Callback("held-1").value("attempts", 0) == 1; }));
}

}  // namespace
}  // namespace frd::test
