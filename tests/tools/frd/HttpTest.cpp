// The HTTP side under attack and under crowds, in process against a simulated register, over raw
// sockets so that each row sends exactly the bytes it reproduces: who may call (security), what a
// request may carry (bodies), and how many may wait (connections). The times are shortened.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>

#include <fmt/format.h>

#include "FrdKit.h"
#include "Service.h"
#include "platform/TempDir.h"

namespace frd::test {
namespace {

// The bearer token set on the guarded service only (index 1). The "a wrong token" row differs from
// it in its last letter alone.
constexpr const char* kToken = "s3cret-token";
// MaxConnections for both suite services. CrowdsOfConnections counts against it: 3 * 12 = 36 idle
// sockets, then 10 long polls plus one request, then 12 polls, which fill it.
constexpr unsigned kCap = 12;

// A client connection that sends raw bytes and reads one response.
class TRaw {
public:
    // Connects to the loopback address at APort and throws std::runtime_error if the connect
    // fails. Nothing is sent until Send is called.
    explicit TRaw(int APort) {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(APort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    }
    // Closing the socket here ends the connection for the peer as well, so a test scope that drops
    // a TRaw frees one of the service's connection slots.
    ~TRaw() { ::close(FFd); }
    // False once the peer has closed.
    bool Send(const std::string& ABytes) { return ::send(FFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ABytes.size()); }
    // The response (head and Content-Length body), or what came before the peer closed; empty on
    // the time limit.
    std::string Read(std::chrono::milliseconds ALimit = std::chrono::seconds(20)) {
        // The deadline is fixed once, so ALimit bounds the whole read across every poll and recv,
        // not each call.
        const auto deadline = std::chrono::steady_clock::now() + ALimit;
        std::string in;
        for (;;) {
            // A reply is complete once its head has ended and Content-Length bytes have followed.
            // With no length header the head alone is enough; for example, a head ending at offset
            // 40 with "Content-Length: 2" returns once 46 bytes are in.
            const auto head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                const auto cl = in.find("Content-Length: ");
                // The length counts only when "Content-Length: " appears before the head ends, so
                // that text inside a body is ignored. The offset 16 is the length of that exact
                // prefix. A header spelled in another case is not found and gives 0.
                const std::size_t len = cl != std::string::npos && cl < head ? std::stoul(in.substr(cl + 16)) : 0;
                if (in.size() >= head + 4 + len) return in;
            }
            // The time still left before the deadline becomes the poll timeout, so the total wait
            // never passes ALimit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{FFd, POLLIN, 0};
            // A poll timeout (0) or error (-1) gives an empty string, which Status maps to 0.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buf[4096];
            const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
            // The peer closing (0) or a failed recv gives "closed" if no byte came at all. The
            // slow-sender check relies on that word; otherwise the partial bytes are returned.
            if (n <= 0) return in.empty() ? "closed" : in;
            in.append(buf, static_cast<std::size_t>(n));
        }
    }
    // The three digits after "HTTP/1.x " start at offset 9: "HTTP/1.1 403 Forbidden" gives
    // atoi("403 Forbidden") = 403. An empty reply, "closed" or any other start gives 0.
    static int Status(const std::string& AResponse) {
        return AResponse.rfind("HTTP/1.", 0) == 0 ? std::atoi(AResponse.c_str() + 9) : 0;
    }

private:
    int FFd = -1;
};

// Builds an HTTP/1.1 request from the method, the path and header lines that each end in CRLF. A
// Content-Length header is added when there is a body or the method is POST, so an empty POST
// carries "Content-Length: 0". No Host is added; callers pass kLocal or their own.
std::string Request(const std::string& AMethod, const std::string& APath, const std::string& AHeaders,
                    const std::string& ABody = {}) {
    return fmt::format("{} {} HTTP/1.1\r\n{}{}\r\n{}", AMethod, APath, AHeaders,
                       ABody.empty() && AMethod != "POST" ? "" : fmt::format("Content-Length: {}\r\n", ABody.size()), ABody);
}

// Two services share one simulated register and one temporary folder for the whole suite. The
// tests reach them only through Ports.
class FrdHttp : public ::testing::Test {
protected:
    // Index 0 has no token and index 1 requires kToken. Each service gets its own journal file
    // (journal0, journal1) but the same registers and limits.
    static void SetUpTestSuite() {
        Data = new fr::test::TTempAppData;
        Reg = new TSimRegister();
        http::TLimits limits;
        limits.MaxConnections = kCap;
        limits.ReserveConnections = 8;
        // A read timeout of 300 ms lets the slow sender in CrowdsOfConnections be cut well within
        // Read's 20-second limit.
        limits.ReadTimeout = std::chrono::milliseconds(300);
        limits.IdleTimeout = std::chrono::seconds(20);
        // "gone" points at port 1 on loopback, so its jobs stay queued. That keeps a long poll on
        // one of them open.
        const json registers = {{"tcp", {{"settings", Reg->Settings}}},
                                {"gone", {{"settings", {{"PortNumber", 9999}, {"IPAddress", "127.0.0.1"}, {"IPPort", 1}}}}}};
        for (int guarded = 0; guarded < 2; ++guarded) {
            json c = {{"listen", "127.0.0.1:0"},
                      {"journal", Data->Path() + fmt::format("journal{}.sqlite3", guarded)},
                      {"allowed_origins", {"https://shop.example"}},
                      {"registers", registers}};
            if (guarded) c["token"] = kToken;
            std::vector<std::string> faults;
            const TConfig config = ParseConfig(c.dump(), faults);
            // The streamed message is evaluated only when the assertion fails, so front() is read
            // from a non-empty vector. On failure the setup returns before that service is built.
            ASSERT_TRUE(faults.empty()) << faults.front();
            Services[guarded] = new TService(config, limits);
            // Binding to port 0 before the server thread starts makes the chosen port known before
            // any test connects.
            Ports[guarded] = Services[guarded]->Bind();
            // The lambda captures guarded by value. Capturing the loop variable by reference would
            // let both threads see its later value.
            Servers[guarded] = new std::thread([guarded] { Services[guarded]->Serve(); });
        }
    }
    // Stop must come before join, or join would wait on a Serve that never returns. The register
    // and folder outlive the services that use them.
    static void TearDownTestSuite() {
        for (int i = 0; i < 2; ++i) {
            Services[i]->Stop();
            Servers[i]->join();
            delete Servers[i];
            delete Services[i];
        }
        delete Reg;
        delete Data;
    }
    // One request on a connection of its own to the open (0) or the guarded (1) service.
    static std::string Exchange(const std::string& ARequest, int AService = 0) {
        // A fresh connection per call means no keep-alive state passes from one row to the next.
        // It is closed when c leaves scope.
        TRaw c(Ports[AService]);
        c.Send(ARequest);
        return c.Read();
    }

    static inline fr::test::TTempAppData* Data;
    static inline TSimRegister* Reg;
    static inline TService* Services[2];
    static inline std::thread* Servers[2];
    static inline int Ports[2];
};

// A Host naming the IPv4 loopback, which the open service accepts.
const std::string kLocal = "Host: 127.0.0.1\r\n";
const std::string kJson = "Content-Type: application/json\r\n";

// A minimal job body; only its id changes between rows.
std::string Job(const std::string& AId) { return json{{"id", AId}, {"operation", "GetLineLength"}}.dump(); }

TEST_F(FrdHttp, SecurityWhoMayCall) {
    const std::string auth = fmt::format("Authorization: Bearer {}\r\n", kToken);
    // A null MustContain means only the status is checked for that row.
    struct TRow {
        const char* What;
        int Service;
        std::string Request;
        int Status;
        const char* MustContain;
    };
    // Host and Origin rules are probed on the open service, bearer parsing on the guarded one. The
    // "no Host at all" row is written by hand because Request always sends HTTP/1.1.
    const std::vector<TRow> rows{
        {"a name that begins like loopback", 0, Request("GET", "/v1/registers", "Host: 127.evil.com\r\n"), 403, "forbidden"},
        {"a foreign name (DNS rebinding)", 0, Request("GET", "/v1/registers", "Host: shop.example:8780\r\n"), 403, nullptr},
        {"no Host at all", 0, "GET /v1/registers HTTP/1.0\r\n\r\n", 403, nullptr},
        {"localhost with a port", 0, Request("GET", "/v1/registers", "Host: localhost:8780\r\n"), 200, nullptr},
        {"IPv6 loopback", 0, Request("GET", "/v1/registers", "Host: [::1]:8780\r\n"), 200, nullptr},
        {"127/8 literal", 0, Request("GET", "/v1/registers", "Host: 127.1.2.3\r\n"), 200, nullptr},
        {"a page of another site", 0, Request("POST", "/v1/registers/tcp/jobs", kLocal + kJson + "Origin: https://evil.example\r\n", Job("s1")), 403, nullptr},
        {"an allowed origin", 0, Request("GET", "/v1/registers", kLocal + "Origin: https://shop.example\r\n"), 200, "Access-Control-Allow-Origin: https://shop.example"},
        {"a cross-site text/plain POST", 0, Request("POST", "/v1/registers/tcp/jobs", kLocal + "Content-Type: text/plain\r\n", Job("s2")), 415, "unsupported_media_type"},
        {"a form POST", 0, Request("POST", "/v1/registers/tcp/jobs", kLocal + "Content-Type: application/x-www-form-urlencoded\r\n", Job("s3")), 415, nullptr},
        {"JSON with a charset", 0, Request("POST", "/v1/registers/tcp/jobs", kLocal + "Content-Type: application/json; charset=utf-8\r\n", Job("s4")), 201, nullptr},
        {"bearer in lower case", 1, Request("GET", "/v1/registers", fmt::format("{}Authorization: bearer {}\r\n", kLocal, kToken)), 200, nullptr},
        {"BEARER and two spaces", 1, Request("GET", "/v1/registers", fmt::format("{}Authorization: BEARER  {}\r\n", kLocal, kToken)), 200, nullptr},
        {"another scheme", 1, Request("GET", "/v1/registers", fmt::format("{}Authorization: Basic {}\r\n", kLocal, kToken)), 401, "unauthorized"},
        {"a wrong token", 1, Request("GET", "/v1/registers", kLocal + "Authorization: Bearer s3cret-tokeN\r\n"), 401, nullptr},
        {"with a token any Host", 1, Request("GET", "/v1/registers", "Host: kassa.shop.lan\r\n" + auth), 200, nullptr},
        {"id .", 0, Request("POST", "/v1/registers/tcp/jobs", kLocal + kJson, Job(".")), 400, "bad_request"},
        {"id ..", 0, Request("POST", "/v1/registers/tcp/jobs", kLocal + kJson, Job("..")), 400, "bad_request"},
        {"id ...", 0, Request("POST", "/v1/registers/tcp/jobs", kLocal + kJson, Job("...")), 201, nullptr},
        {"the status page cannot be framed", 0, Request("GET", "/", kLocal), 200, "X-Frame-Options: DENY"},
        {"nor framed by CSP", 0, Request("GET", "/", kLocal), 200, "frame-ancestors 'none'"},
        {"OperationType beyond 32 bits", 0,
         Request("POST", "/v1/registers/tcp/jobs", kLocal + kJson,
                 R"({"id":"s5","operation":"OperationFN","params":{"OperationType":4294967298,"ParametersFiscal":"<x/>"}})"),
         400, "OperationType"},
    };
    // MustContain is searched over the whole reply, headers included, which lets rows check
    // security headers. Afterwards, the refused ids s1, s2, s3 and s5 must be unknown (404), while
    // s4 was accepted.
    for (const auto& row : rows) {
        const std::string r = Exchange(row.Request, row.Service);
        EXPECT_EQ(TRaw::Status(r), row.Status) << row.What << "\n" << r.substr(0, 400);
        if (row.MustContain) {
            EXPECT_NE(r.find(row.MustContain), std::string::npos) << row.What << "\n" << r.substr(0, 600);
        }
    }
    // Nothing refused was queued.
    for (const char* id : {"s1", "s2", "s3", "s5"})
        EXPECT_EQ(TRaw::Status(Exchange(Request("GET", fmt::format("/v1/jobs/{}", id), kLocal))), 404) << id;
}

// Each row must be refused with its status, and the service must still answer afterwards.
TEST_F(FrdHttp, BodiesAreBounded) {
    // The value of params.x holds 100,000 opening brackets followed by as many closing ones.
    const std::string deep = R"({"id":"b1","operation":"GetLineLength","params":{"x":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}}";
    // 40 chunks of 64 KiB each (size written in hex as "10000") give 2,621,440 bytes, i.e. 2.5
    // MiB, before the final zero chunk.
    std::string chunked = "POST /v1/registers/tcp/jobs HTTP/1.1\r\n" + kLocal + kJson + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string piece(64 * 1024, ' ');
    for (int i = 0; i < 40; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    chunked += "0\r\n\r\n";
    std::string headers;
    // The headers X-H0 to X-H99 are sent on top of Host.
    for (int i = 0; i < 100; ++i) headers += fmt::format("X-H{}: v\r\n", i);
    struct TRow {
        const char* What;
        std::string Request;
        int Status;
    };
    // The 64 MiB row sends only the head, so its 413 must come before any body. Otherwise Read
    // would wait out its 20 seconds. The last row is 1 << 20 = 1,048,576 letters with no line end.
    const std::vector<TRow> rows{
        {"an array nested 100,000 deep", Request("POST", "/v1/registers/tcp/jobs", kLocal + kJson, deep), 400},
        {"a key given twice", Request("POST", "/v1/registers/tcp/jobs", kLocal + kJson, R"({"id":"b2","id":"b3","operation":"GetLineLength"})"), 400},
        {"a body announced past 1 MiB", "POST /v1/registers/tcp/jobs HTTP/1.1\r\n" + kLocal + kJson + "Content-Length: 67108864\r\n\r\n", 413},
        {"2.5 MiB chunked", chunked, 413},
        {"a gzip body", Request("POST", "/v1/registers/tcp/jobs", kLocal + kJson + "Content-Encoding: gzip\r\n", "\x1f\x8b"), 415},
        {"100 headers", Request("GET", "/v1/registers", kLocal + headers), 431},
        {"one header of 40 KB", Request("GET", "/v1/registers", kLocal + "X-Big: " + std::string(40000, 'a') + "\r\n"), 431},
        {"a line of 1 MB without a newline", "GET /" + std::string(1 << 20, 'a'), 414},
    };
    for (const auto& row : rows) {
        TRaw c(Ports[0]);
        c.Send(row.Request);
        const std::string r = c.Read();
        EXPECT_EQ(TRaw::Status(r), row.Status) << row.What << "\n" << r.substr(0, 300);
    }
    // The service must survive every row above.
    EXPECT_EQ(TRaw::Status(Exchange(Request("GET", "/healthz", kLocal))), 200);
    // The deeply nested job was never queued.
    EXPECT_EQ(TRaw::Status(Exchange(Request("GET", "/v1/jobs/b1", kLocal))), 404);
}

TEST_F(FrdHttp, CrowdsOfConnections) {
    const std::string healthz = Request("GET", "/healthz", kLocal), list = Request("GET", "/v1/registers", kLocal);
    // Idle crowd three times the cap: the longest idle ones make room, so callers still get in.
    {
        // Thirty-six connections are opened and never sent anything. The two exchanges that follow
        // must still be answered while all of them stay open.
        std::vector<std::unique_ptr<TRaw>> idle;
        for (unsigned i = 0; i < 3 * kCap; ++i) idle.push_back(std::make_unique<TRaw>(Ports[0]));
        EXPECT_EQ(TRaw::Status(Exchange(healthz)), 200);
        EXPECT_EQ(TRaw::Status(Exchange(list)), 200);
    }
    // A slow sender is cut by the read time-out, whatever it trickles.
    {
        // The head is left unfinished, so only the read timeout can end it. The service must close
        // without sending a byte, which Read reports as "closed".
        TRaw slow(Ports[0]);
        slow.Send("GET /v1/registers HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        EXPECT_EQ(slow.Read(std::chrono::seconds(20)), "closed");
    }
    // Long polls beyond the handler threads hold none of them: other requests are answered.
    EXPECT_EQ(TRaw::Status(Exchange(Request("POST", "/v1/registers/gone/jobs", kLocal + kJson, Job("poll")))), 201);
    // The vector keeps every poll's connection open until the end of the test.
    std::vector<std::unique_ptr<TRaw>> polls;
    // Each poll waits on the job "poll", which sits queued on the unreachable register. The
    // request therefore stays in progress and holds a connection.
    const auto poll = [&] {
        polls.push_back(std::make_unique<TRaw>(Ports[0]));
        polls.back()->Send(Request("GET", "/v1/jobs/poll?wait=60", kLocal));
    };
    // Ten polls plus the exchange's own connection make 11, which is under the cap of 12.
    for (unsigned i = 0; i < kCap - 2; ++i) poll();
    EXPECT_EQ(TRaw::Status(Exchange(list)), 200);
    // The cap filled with requests in progress: 503 for more, /healthz still answers.
    poll();
    poll();
    // The two extra polls make 12 requests in progress, equal to kCap.
    EXPECT_EQ(TRaw::Status(Exchange(list)), 503);
    EXPECT_EQ(TRaw::Status(Exchange(healthz)), 200);
    // The polls are answered with the job as it stands when the service stops.
}

// The journal locked by another process, full, deleted or replaced: a job's POST answers 503
// journal_unavailable at once in the contract's shape, and so does every call while the file is
// gone (a locked or full journal is still read as committed); /healthz says unhealthy while it
// lasts and healthy again when the fault goes.
TEST(FrdHttpJournal, FaultsAnswer503AtOnce) {
    // Timings() is shared mutable state, so its values are saved and restored at the end. The
    // probe and retry intervals are cut to 20 ms so the Eventually checks below settle quickly.
    const TTimings saved = Timings();
    Timings().JournalProbe = std::chrono::milliseconds(20);
    Timings().StoreRetry = std::chrono::milliseconds(20);
    // A handle shared by the lock row's fault and its undo, both capturing it by reference.
    sqlite3* other = nullptr;
    struct TRow {
        const char* Name;
        // Does it to the journal's path while frd serves it; returns what undoes it (or nothing).
        std::function<std::function<void()>(const std::string&)> Fault;
        int Get;  // what a GET answers meanwhile
    };
    const std::vector<TRow> rows{
        {"locked by another process",
         [&](const std::string& APath) -> std::function<void()> {
             sqlite3_open(APath.c_str(), &other);
             // BEGIN IMMEDIATE takes SQLite's write lock, so the service's writes find it busy
             // while reads still work. That is why the GET row expects 200.
             EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
             // Closing the handle rolls back the open transaction and releases the lock.
             return [&] {
                 sqlite3_close(other);
                 other = nullptr;
             };
         },
         200},
        {"full",
         FillTheDisk,
         200},
        {"deleted", [](const std::string& APath) -> std::function<void()> {
             ::unlink(APath.c_str());
             // An empty function makes the test skip the recovery checks for this row.
             return {};
         }, 503},
        {"replaced", [](const std::string& APath) -> std::function<void()> {
             // The rename puts an empty file at the journal's path in place of the one the service
             // opened.
             WriteFile(APath + ".new", "");
             ::rename((APath + ".new").c_str(), APath.c_str());
             return {};
         }, 503},
    };
    // A register that never answers: nothing but the requests writes to the journal.
    const json registers = {{"gone", {{"settings", {{"PortNumber", 9999}, {"IPAddress", "127.0.0.1"}, {"IPPort", 1}}}}}};
    const std::string post = "/v1/registers/gone/jobs";
    // Each row gets a new folder and service, so no fault carries over to the next.
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        fr::test::TTempAppData data;
        const std::string path = data.Path() + "journal.sqlite3";
        std::vector<std::string> faults;
        TService service(ParseConfig(json{{"listen", "127.0.0.1:0"}, {"journal", path}, {"registers", registers}}.dump(), faults));
        const int port = service.Bind();
        // The thread captures service by reference and is joined before service leaves scope.
        std::thread server([&] { service.Serve(); });
        // Every call uses its own connection and sends the JSON content type, even on GET.
        const auto call = [&](const std::string& AMethod, const std::string& APath, const std::string& ABody = {}) {
            TRaw c(port);
            c.Send(Request(AMethod, APath, kLocal + kJson, ABody));
            return c.Read();
        };
        // The job "before" stays queued on the unreachable register, so its later GET shows
        // "queued" whenever the journal can be read.
        EXPECT_EQ(TRaw::Status(call("POST", post, Job("before"))), 201);
        EXPECT_EQ(TRaw::Status(call("GET", "/healthz")), 200);
        // The fault is applied while the service is running.
        const auto undo = row.Fault(path);
        const auto t0 = std::chrono::steady_clock::now();
        // A full journal takes jobs until its last page.
        std::string refused;
        // Up to 400 jobs with a 2000-byte payload are sent until one is refused. Under
        // FillTheDisk, any file the process writes may grow only to the WAL's size plus 3 * 4096
        // bytes, so a few jobs get in first. An empty reply reads as status 0, which starts the
        // loop.
        for (int i = 0; i < 400 && TRaw::Status(refused) != 503; ++i)
            refused = call("POST", post, json{{"id", fmt::format("j{}", i)}, {"operation", "PrintTextDocument"},
                                              {"params", {{"DocumentPackage", std::string(2000, 'x')}}}}.dump());
        EXPECT_EQ(TRaw::Status(refused), 503) << refused.substr(0, 400);
        // No wait for the lock's holder (it was ten seconds, then a 500 with SQLite's text).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        // Health is probed in the background, so the test waits for it to turn 503.
        EXPECT_TRUE(Eventually([&] { return TRaw::Status(call("GET", "/healthz")) == 503; }));
        // A locked or full journal is still read and answers 200. A deleted or replaced one
        // answers 503.
        const std::string get = call("GET", "/v1/jobs/before");
        EXPECT_EQ(TRaw::Status(get), row.Get) << get.substr(0, 400);
        if (row.Get == 200) {
            EXPECT_NE(get.find("\"queued\""), std::string::npos) << get;
        }
        EXPECT_EQ(TRaw::Status(call("GET", "/v1/registers")), row.Get);
        // The checks cover the refused POST, a new POST during the fault, and the 503 GET where
        // one occurred (the refused POST again otherwise). Each must carry Retry-After: 1, the
        // error shape and no database wording.
        for (const std::string& r : {refused, call("POST", post, Job("during")), row.Get == 503 ? get : refused}) {
            EXPECT_EQ(TRaw::Status(r), 503) << r.substr(0, 400);
            EXPECT_NE(r.find("Retry-After: 1"), std::string::npos) << r.substr(0, 400);
            const json body = json::parse(r.substr(r.find("\r\n\r\n") + 4), nullptr, false);
            // The message is copied from the reply itself, so only the keys and the code are
            // pinned.
            EXPECT_EQ(body, (json{{"error", {{"code", "journal_unavailable"}, {"message", body["error"]["message"]}}}}));
            EXPECT_EQ(r.find("SQL"), std::string::npos) << r;
            EXPECT_EQ(r.find("database"), std::string::npos) << r;
        }
        // Only the locked and full rows can be undone.
        if (undo) {
            undo();
            EXPECT_TRUE(Eventually([&] { return TRaw::Status(call("GET", "/healthz")) == 200; }));
            EXPECT_EQ(TRaw::Status(call("POST", post, Job("after"))), 201);
            // The job queued before the fault must survive it.
            EXPECT_NE(call("GET", "/v1/jobs/before").find("\"queued\""), std::string::npos);
        }
        // The service is stopped and its thread joined before the folder and service leave scope.
        service.Stop();
        server.join();
    }
    // The saved timings are put back so later tests see the defaults.
    Timings() = saved;
}

// A register taken out of the config: its jobs still answer, by GET and by a resend of the same id.
TEST(FrdHttpLifecycle, RemovedRegisterKeepsItsJobs) {
    // Both runs of serve open the same journal file, so jobs from the first run are seen by the
    // second.
    fr::test::TTempAppData data;
    TSimRegister reg;
    const json unreachable = {{"PortNumber", 9999}, {"IPAddress", "127.0.0.1"}, {"IPPort", 1}};
    // Each run builds, binds and serves a service, hands its port to ABody, then stops it and
    // joins the thread before returning.
    const auto serve = [&](const json& ARegisters, const std::function<void(int)>& ABody) {
        std::vector<std::string> faults;
        TService service(ParseConfig(json{{"listen", "127.0.0.1:0"}, {"journal", data.Path() + "journal.sqlite3"},
                                          {"registers", ARegisters}}.dump(),
                                     faults));
        const int port = service.Bind();
        std::thread t([&] { service.Serve(); });
        ABody(port);
        service.Stop();
        t.join();
    };
    const std::string job = Job("kept-1");
    // The first run queues kept-1 on "old", which cannot be reached, so the job stays queued.
    serve({{"tcp", {{"settings", reg.Settings}}}, {"old", {{"settings", unreachable}}}}, [&](int APort) {
        TRaw c(APort);
        c.Send(Request("POST", "/v1/registers/old/jobs", kLocal + kJson, job));
        EXPECT_EQ(TRaw::Status(c.Read()), 201);
    });
    // In the second run "old" is missing from the config.
    serve({{"tcp", {{"settings", reg.Settings}}}}, [&](int APort) {
        const auto call = [&](const std::string& ARequest) {
            TRaw c(APort);
            c.Send(ARequest);
            return c.Read();
        };
        struct TRow {
            const char* What;
            std::string Request;
            int Status;
            const char* MustContain;
        };
        // An identical resend answers 200, not 201. "GetLineLength" is 13 characters, so the
        // replace swaps only the operation name; the same id with that other content gives 409.
        const std::vector<TRow> rows{
            {"the job by GET", Request("GET", "/v1/jobs/kept-1", kLocal), 200, "\"queued\""},
            {"a resend of the same job", Request("POST", "/v1/registers/old/jobs", kLocal + kJson, job), 200, "\"kept-1\""},
            {"the same id, other content", Request("POST", "/v1/registers/old/jobs", kLocal + kJson, Job("kept-1").replace(Job("kept-1").find("GetLineLength"), 13, "GetDataKKT")), 409, "id_conflict"},
            {"a new job for it", Request("POST", "/v1/registers/old/jobs", kLocal + kJson, Job("kept-2")), 404, "no_such_register"},
            {"the register", Request("GET", "/v1/registers/old", kLocal), 200, "\"removed\""},
            {"in the list", Request("GET", "/v1/registers", kLocal), 200, "\"removed\""},
        };
        // Every row has a MustContain, so find is never handed null here.
        for (const auto& row : rows) {
            const std::string r = call(row.Request);
            EXPECT_EQ(TRaw::Status(r), row.Status) << row.What << "\n" << r.substr(0, 400);
            EXPECT_NE(r.find(row.MustContain), std::string::npos) << row.What << "\n" << r.substr(0, 600);
        }
    });
}

}  // namespace
}  // namespace frd::test
