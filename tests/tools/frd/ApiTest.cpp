// The API end to end in process: the service over TCP against simulated registers on TCP and on a
// pseudo-terminal, and one register that cannot be reached (its jobs stay queued).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "FrdKit.h"
#include "Service.h"
#include "platform/TempDir.h"

namespace frd::test {
namespace {

// Every call sends this token unless a test passes another one.
constexpr const char* kToken = "s3cret-token";

class FrdApi : public ::testing::Test {
protected:
    // Created once for the whole suite and deleted in TearDownTestSuite; the data folder comes
    // first so the journal and pseudo-terminal are made inside it.
    static void SetUpTestSuite() {
        Data = new fr::test::TTempAppData;
        Tcp = new TSimRegister();
        Pty = new TSimRegister(7);
        std::vector<std::string> faults;
        // Listening on port 0 lets Bind pick a free port; queue_limit 2 is what
        // QueueLimitAndWaitOnAJobThatCannotRun fills, and the one allowed origin is what
        // CorsOnlyForAllowedOrigins checks.
        TConfig config = ParseConfig(json{{"listen", "127.0.0.1:0"},
                                          {"token", kToken},
                                          {"journal", Data->Path() + "journal.sqlite3"},
                                          {"queue_limit", 2},
                                          {"allowed_origins", {"https://shop.example"}},
                                          {"registers",
                                           {{"tcp", {{"settings", Tcp->Settings}}},
                                            {"pty", {{"settings", Pty->Settings}}},
                                            // Nothing listens on port 1: Open fails, jobs wait.
                                            {"gone", {{"settings", {{"PortNumber", 9999}, {"IPAddress", "127.0.0.1"}, {"IPPort", 1}}}}}}}}
                                         .dump(),
                                     faults);
        // faults.front() is only evaluated when the assertion fails, that is when faults is not
        // empty.
        ASSERT_TRUE(faults.empty()) << faults.front();
        Service = new TService(config);
        // Bind runs before the server thread starts, so Port is known to every test before the
        // first request.
        Port = Service->Bind();
        Server = new std::thread([] { Service->Serve(); });
    }
    static void TearDownTestSuite() {
        // Stop ends Serve so the thread can be joined; the rest is deleted in reverse order of
        // creation, the data folder last.
        Service->Stop();
        Server->join();
        delete Server;
        delete Service;
        delete Pty;
        delete Tcp;
        delete Data;
    }
    TReply Call(const std::string& AMethod, const std::string& APath, const std::string& ABody = {},
                const std::string& AToken = kToken) {
        // A new client per call; its 90-second read time-out is longer than the 60-second wait the
        // tests ask the service for.
        httplib::Client c("127.0.0.1", Port);
        c.set_read_timeout(90, 0);
        return Send(c, AMethod, APath, AToken, ABody);
    }

    static inline fr::test::TTempAppData* Data;
    static inline TSimRegister *Tcp, *Pty;
    static inline TService* Service;
    static inline std::thread* Server;
    static inline int Port = 0;
};

TEST_F(FrdApi, EveryOperationOverTcpAndPty) {
    const json cashier = {{"InputParameters", kCashier}};
    const std::string text = "<Document><Positions><TextString Text=\"Строка\"/></Positions></Document>";
    struct TRow {
        const char* Operation;
        json Params;
        int Success;  // 1 true, 0 false, -1 either (the job must still end)
        const char* Output;
    };
    const std::vector<TRow> rows{
        {"GetCurrentStatus", json::object(), 1, "SessionNumber"},
        {"GetDataKKT", json::object(), 1, "TableParametersKKT"},
        {"GetLineLength", json::object(), 1, "LineLength"},
        {"ProcessCheck", {{"Electronically", false}, {"CheckPackage", Sale()}}, 1, "FiscalSign"},
        {"ProcessCheck", {{"CheckPackage", "<not xml"}}, 0, nullptr},
        {"ProcessCorrectionCheck", {{"CheckCorrectionPackage", "<CheckCorrectionPackage/>"}}, -1, nullptr},
        {"PrintTextDocument", {{"DocumentPackage", text}}, 1, nullptr},
        {"CashInOutcome", {{"InputParameters", kCashier}, {"Amount", 150.5}}, 1, nullptr},
        {"PrintXReport", cashier, 1, nullptr},
        {"ReportCurrentStatusOfSettlements", cashier, 1, "OutputParameters"},
        {"OpenCashDrawer", json::object(), 1, nullptr},
        {"DeviceTest", json::object(), 1, "Description"},
        {"CloseShift", cashier, 1, "DocumentNumber"},
        {"OpenShift", cashier, 1, "SessionNumber"},
        {"OperationFN", {{"OperationType", 2}, {"ParametersFiscal", "<Parameters/>"}}, -1, nullptr},
    };
    int n = 0;
    // The same rows run first on "tcp" then on "pty", each under an id of its own.
    for (const char* rid : {"tcp", "pty"})
        for (const TRow& row : rows) {
            // n keeps counting across both registers: the tcp jobs are op-tcp-1 to op-tcp-15, the
            // pty jobs op-pty-16 to op-pty-30.
            const std::string id = fmt::format("op-{}-{}", rid, ++n);
            SCOPED_TRACE(id + " " + row.Operation);
            const TReply r = Call("POST", fmt::format("/v1/registers/{}/jobs?wait=60", rid),
                                  json{{"id", id}, {"operation", row.Operation}, {"params", row.Params}}.dump());
            // 201 for a new job; with wait=60 the reply already carries its final state.
            ASSERT_EQ(r.Status, 201) << r.Text;
            EXPECT_TRUE(r.Body["state"] == "done" || r.Body["state"] == "failed") << r.Text;
            EXPECT_EQ(r.Body["register"], rid);
            if (row.Success >= 0) {
                EXPECT_EQ(r.Body["result"]["success"], row.Success == 1) << r.Text;
            }
            if (row.Output) {
                EXPECT_FALSE(r.Body["result"]["outputs"][row.Output].is_null()) << r.Text;
            }
            // A job is "done" exactly when its result reports success, and "failed" otherwise.
            EXPECT_EQ(r.Body["state"] == "done", r.Body["result"]["success"] == true);
            // Fetching the job afterwards must give the very body the POST returned.
            const TReply again = Call("GET", "/v1/jobs/" + id);
            EXPECT_EQ(again.Body, r.Body);
        }
    // The rows close the shift and open the next one, so the pty register ends with shift 2 open.
    EXPECT_EQ(Call("GET", "/v1/registers/pty").Body["shift"], (json{{"number", 2}, {"state", "open"}}));
    const TReply list = Call("GET", "/v1/jobs?register=pty&limit=3");
    ASSERT_EQ(list.Body["jobs"].size(), 3u);
    // The list comes newest first: with limit 3 its first entry is the last pty job, op-pty-30.
    EXPECT_EQ(list.Body["jobs"][0]["id"], fmt::format("op-pty-{}", n));
}

TEST_F(FrdApi, StatusCodesAndErrors) {
    // One byte over 1 MiB, so the service refuses the body with 413.
    const std::string big(1024 * 1024 + 1, ' ');
    struct TRow {
        const char* Method;
        std::string Path, Body, Token;
        int Status;
        const char* Code;  // the error's code, nullptr for none
    };
    const std::string t = kToken;
    // The token must match exactly: one changed character or extra characters give 401. /healthz
    // and / need no token, /metrics does. Register ids of 33 characters, job ids with a space or
    // of 65 characters, unknown operations, unknown params or fields, wait=61 and limit=501 are
    // refused, while limit=500 is accepted.
    const std::vector<TRow> rows{
        {"GET", "/healthz", "", "", 200, nullptr},
        {"GET", "/", "", "", 200, nullptr},
        {"GET", "/v1/registers", "", "", 401, "unauthorized"},
        {"GET", "/v1/registers", "", "s3cret-tokem", 401, "unauthorized"},
        {"GET", "/v1/registers", "", "s3cret-token-and-more", 401, "unauthorized"},
        {"GET", "/metrics", "", "", 401, "unauthorized"},
        {"GET", "/v1/registers", "", t, 200, nullptr},
        {"GET", "/v1/registers/tcp", "", t, 200, nullptr},
        {"GET", "/v1/registers/nope", "", t, 404, "no_such_register"},
        {"GET", "/v1/registers/" + std::string(33, 'a'), "", t, 404, "no_such_register"},
        {"POST", "/v1/registers/nope/jobs", SaleJob("x1").dump(), t, 404, "no_such_register"},
        {"POST", "/v1/registers/tcp/jobs", "{not json", t, 400, "bad_request"},
        {"POST", "/v1/registers/tcp/jobs", SaleJob("bad id").dump(), t, 400, "bad_request"},
        {"POST", "/v1/registers/tcp/jobs", SaleJob(std::string(65, 'a')).dump(), t, 400, "bad_request"},
        {"POST", "/v1/registers/tcp/jobs", R"({"id":"x2","operation":"Format"})", t, 400, "bad_request"},
        {"POST", "/v1/registers/tcp/jobs", R"({"id":"x3","operation":"ProcessCheck","params":{"CheckPackage":5}})", t,
         400, "bad_request"},
        {"POST", "/v1/registers/tcp/jobs", R"({"id":"x4","operation":"GetDataKKT","params":{"Extra":1}})", t, 400,
         "bad_request"},
        {"POST", "/v1/registers/tcp/jobs", R"({"id":"x5","operation":"GetDataKKT","more":1})", t, 400, "bad_request"},
        {"POST", "/v1/registers/tcp/jobs?wait=61", SaleJob("x6").dump(), t, 400, "bad_request"},
        {"POST", "/v1/registers/tcp/jobs", big, t, 413, "too_large"},
        {"GET", "/v1/jobs/none", "", t, 404, "no_such_job"},
        {"GET", "/v1/jobs/none?wait=abc", "", t, 400, "bad_request"},
        {"GET", "/v1/jobs?limit=501", "", t, 400, "bad_request"},
        {"GET", "/v1/jobs?state=lost", "", t, 400, "bad_request"},
        {"GET", "/v1/jobs?state=done&limit=500", "", t, 200, nullptr},
        {"GET", "/nowhere", "", t, 404, "not_found"},
        {"GET", "/metrics", "", t, 200, nullptr},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(std::string(row.Method) + " " + row.Path.substr(0, 60) + " token " + row.Token);
        const TReply r = Call(row.Method, row.Path, row.Body, row.Token);
        EXPECT_EQ(r.Status, row.Status) << r.Text.substr(0, 300);
        // The error code and message are only checked on rows that expect an error.
        if (row.Code) {
                EXPECT_EQ(r.Body["error"]["code"], row.Code) << r.Text.substr(0, 300);
            }
        if (row.Code) {
                EXPECT_TRUE(r.Body["error"]["message"].is_string());
            }
    }
    // After the jobs of the other tests, the metrics report the tcp register as up.
    EXPECT_NE(Call("GET", "/metrics").Text.find("frd_register_up{register=\"tcp\"} 1"), std::string::npos);
}

TEST_F(FrdApi, SameIdIsOneDocumentOtherContentConflicts) {
    const std::size_t before = Tcp->Documents();
    // A new id: 201 and one new document on the register.
    const TReply first = Call("POST", "/v1/registers/tcp/jobs?wait=60", SaleJob("idem-1").dump());
    ASSERT_EQ(first.Status, 201) << first.Text;
    ASSERT_EQ(first.Body["state"], "done") << first.Text;
    // The same id with the same content answers 200 with the stored job, and no second document is
    // printed.
    const TReply second = Call("POST", "/v1/registers/tcp/jobs?wait=60", SaleJob("idem-1").dump());
    EXPECT_EQ(second.Status, 200);
    EXPECT_EQ(second.Body, first.Body);
    EXPECT_EQ(Tcp->Documents(), before + 1);
    // The receipt number in the job's result is the number of the document the simulator last
    // recorded.
    EXPECT_EQ(first.Body["result"]["outputs"]["CheckNumber"], Tcp->Sim.Documents().back().Number);
    // The same id with another content, or another operation, is refused with 409 "id_conflict".
    for (const json& other : {SaleJob("idem-1", 100), json{{"id", "idem-1"}, {"operation", "GetDataKKT"}}}) {
        const TReply r = Call("POST", "/v1/registers/tcp/jobs", other.dump());
        EXPECT_EQ(r.Status, 409);
        EXPECT_EQ(r.Body["error"]["code"], "id_conflict");
    }
    // Ids are shared across registers: the same id sent to pty also conflicts.
    EXPECT_EQ(Call("POST", "/v1/registers/pty/jobs", SaleJob("idem-1").dump()).Status, 409);
    EXPECT_EQ(Tcp->Documents(), before + 1);
}

TEST_F(FrdApi, QueueLimitAndWaitOnAJobThatCannotRun) {
    // "gone" cannot open, so jobs stay queued: two fill queue_limit 2 and the third gets 429
    // "queue_full".
    EXPECT_EQ(Call("POST", "/v1/registers/gone/jobs", SaleJob("q1").dump()).Status, 201);
    EXPECT_EQ(Call("POST", "/v1/registers/gone/jobs", SaleJob("q2").dump()).Status, 201);
    const TReply full = Call("POST", "/v1/registers/gone/jobs", SaleJob("q3").dump());
    EXPECT_EQ(full.Status, 429);
    EXPECT_EQ(full.Body["error"]["code"], "queue_full");
    // The queued job is not refused as full: the same id answers with the job.
    EXPECT_EQ(Call("POST", "/v1/registers/gone/jobs", SaleJob("q1").dump()).Status, 200);
    // wait=0.2 returns after that wait with the job still queued and no result.
    const TReply waited = Call("GET", "/v1/jobs/q1?wait=0.2");
    EXPECT_EQ(waited.Body["state"], "queued");
    EXPECT_TRUE(waited.Body["result"].is_null());
    const TReply reg = Call("GET", "/v1/registers/gone");
    // The register reports both jobs queued, state "offline" and the error of its failed Open, and
    // the metrics agree on the queue length.
    EXPECT_EQ(reg.Body["queued"], 2);
    EXPECT_EQ(reg.Body["state"], "offline");
    EXPECT_FALSE(reg.Body["last_error"].is_null());
    EXPECT_NE(Call("GET", "/metrics").Text.find("frd_queue_length{register=\"gone\"} 2"), std::string::npos);
}

TEST_F(FrdApi, CorsOnlyForAllowedOrigins) {
    for (const auto& [origin, allowed] : std::vector<std::pair<std::string, bool>>{
             {"https://shop.example", true}, {"https://evil.example", false}}) {
        httplib::Client c("127.0.0.1", Port);
        const auto r = c.Get("/healthz", {{"Origin", origin}});
        ASSERT_TRUE(r);
        // Only an allowed origin is echoed back in Access-Control-Allow-Origin; any other origin
        // gets no header.
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), allowed ? origin : "") << origin;
    }
}

TEST(FrdConfig, FaultsAreNamed) {
    fr::test::TTempDir dir;
    // Same content, different modes: 0644 lets others read the token file, 0600 does not.
    const std::string open = WriteFile(dir.Path() + "open.token", "abc\n");
    const std::string closed = WriteFile(dir.Path() + "closed.token", "abc\n");
    ::chmod(open.c_str(), 0644);
    ::chmod(closed.c_str(), 0600);
    // "k" with no fields is the smallest register the config accepts.
    const json reg = {{"k", json::object()}};
    struct TRow {
        json Config;
        const char* Fault;  // nullptr: valid
    };
    const std::vector<TRow> rows{
        {{{"registers", reg}}, nullptr},
        {{{"listen", "0.0.0.0:8780"}, {"registers", reg}}, "token is required"},
        {{{"listen", "0.0.0.0:8780"}, {"token_file", open}, {"registers", reg}}, "others may read it"},
        {{{"listen", "0.0.0.0:8780"}, {"token_file", closed}, {"registers", reg}}, nullptr},
        {{{"listen", "[::1]:8780"}, {"registers", reg}}, nullptr},
        {{{"listen", "nowhere"}, {"registers", reg}}, "listen must be"},
        {{{"registers", {{"bad id", json::object()}}}}, "register id"},
        {{{"registers", {{"k", {{"settings", {{"NoSuchThing", 1}}}}}}}}, "no such setting \"NoSuchThing\""},
        {{{"registers", {{"k", {{"settings", {{"IPPort", "many"}}}}}}}}, "setting \"IPPort\" does not take"},
        {{{"registers", {{"k", {{"settings", {{"Порт", 3}, {"ConnectPwd", 30}}}}}}}}, nullptr},
        {{{"registers", {{"k", {{"auto_shift", true}, {"close_at", "23:55"}}}}}}, nullptr},
        {{{"registers", {{"k", {{"auto_shift", "yes"}}}}}}, "auto_shift must be"},
        {{{"registers", {{"k", {{"close_at", "24:00"}}}}}}, "close_at must be"},
        {{{"registers", {{"k", {{"close_at", "7:5"}}}}}}, "close_at must be"},
        {{{"registers", {{"k", {{"shifts", true}}}}}}, "unknown field \"shifts\""},
        {{{"registers", reg}, {"queue_limit", 0}}, "queue_limit"},
        {{{"registers", reg}, {"colour", "red"}}, "unknown key \"colour\""},
        {{{"registers", json::object()}}, "at least one register"},
        {{{"registers", reg}, {"journal", "postgresql://frd@db/frd"}, {"node", "a"}, {"lease_seconds", 5}}, nullptr},
        {{{"registers", reg}, {"journal", "postgresql://frd@db/frd"}}, "node is required"},
        {{{"registers", reg}, {"journal", "postgres://frd:secret@db/frd"}, {"node", "a"}}, "holds a password"},
        {{{"registers", reg}, {"journal", "postgresql://frd@db/frd"}, {"node", "a b"}}, "node must be"},
        {{{"registers", reg}, {"journal", "postgresql://frd@db/frd"}, {"node", "a"}, {"lease_seconds", 1}}, "lease_seconds"},
        {{{"registers", reg}, {"node", "a"}}, "with a PostgreSQL journal only"},
    };
    for (const TRow& row : rows) {
        std::vector<std::string> faults;
        const TConfig parsed = ParseConfig(row.Config.dump(), faults);
        if (!row.Fault) {
            // Settings are kept under the driver's own names.
            for (const auto& [name, value] : parsed.Registers.begin()->second.Settings)
                EXPECT_TRUE(name == "PortNumber" || name == "ConnectPassword") << name;
            EXPECT_TRUE(faults.empty()) << row.Config.dump() << ": " << (faults.empty() ? "" : faults.front());
            continue;
        }
        std::string all;
        // All faults are joined so the row's text may match any one of them.
        for (const auto& f : faults) all += f + "\n";
        EXPECT_NE(all.find(row.Fault), std::string::npos) << row.Config.dump() << ": " << all;
    }
    // A token written into the config file is kept as a token file is.
    for (const int mode : {0644, 0640, 0600}) {
        const std::string file = WriteFile(dir.Path() + "inline.json", json{{"token", "abc"}, {"registers", reg}}.dump());
        ::chmod(file.c_str(), mode);
        std::vector<std::string> faults;
        LoadConfig(file, faults);
        EXPECT_EQ(faults.size(), mode == 0600 ? 0u : 1u) << std::oct << mode;
        for (const auto& f : faults) EXPECT_NE(f.find("others may read it"), std::string::npos) << f;
    }
}

}  // namespace
}  // namespace frd::test
