// JSON receipts and pools end to end: the service over TCP against two simulated registers in a
// pool, and a pool whose only register cannot be reached.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "FrdKit.h"
#include "Service.h"
#include "api/OpenApi.h"
#include "platform/TempDir.h"

namespace frd::test {
namespace {

// Sent by Call unless a test passes another token; the OpenAPI request below passes an empty one
// and still gets 200.
constexpr const char* kToken = "pool-token";

// One service per test with three registers: a and b are simulated, and "gone" points at a TCP
// port on localhost that nothing answers. Pool "shop" holds a and b, and pool "dead" holds only
// "gone".
class FrdJsonPool : public ::testing::Test {
protected:
    // Timings() is shared by the whole process, so SetUp saves it first and TearDown restores it;
    // without that, later tests would keep these short intervals.
    void SetUp() override {
        // Offline found and reconnections tried quickly.
        Saved = Timings();
        Timings().Probe = std::chrono::milliseconds(100);
        Timings().FirstRetry = std::chrono::milliseconds(20);
        Timings().LastRetry = std::chrono::milliseconds(100);
        std::vector<std::string> faults;
        // ParseConfig collects faults instead of throwing. Listening on port 0 lets Bind take a
        // free port and return it.
        TConfig config = ParseConfig(json{{"listen", "127.0.0.1:0"},
                                          {"token", kToken},
                                          {"journal", Data.Path() + "journal.sqlite3"},
                                          {"registers",
                                           {{"a", {{"settings", A.Settings}}},
                                            {"b", {{"settings", B.Settings}}},
                                            {"gone", {{"settings", {{"PortNumber", 9999}, {"IPAddress", "127.0.0.1"}, {"IPPort", 1}}}}}}},
                                          {"pools", {{"shop", {"a", "b"}}, {"dead", {"gone"}}}}}
                                         .dump(),
                                     faults);
        // faults.front() is only read when the assertion fails, that is, when faults is not empty.
        ASSERT_TRUE(faults.empty()) << faults.front();
        Service = std::make_unique<TService>(config);
        Port = Service->Bind();
        // Serve blocks, so it runs on its own thread until Stop in TearDown; join then waits for
        // it to return.
        Server = std::thread([this] { Service->Serve(); });
        // Only a and b are awaited: "gone" never becomes idle. Starting with both idle gives the
        // pool tests equal, empty queues.
        ASSERT_TRUE(Eventually([&] {
            return Call("GET", "/v1/registers/a").Body["state"] == "idle" && Call("GET", "/v1/registers/b").Body["state"] == "idle";
        }));
    }
    void TearDown() override {
        // Releases any answer a test left held by Hold before the service is stopped.
        A.Sim.EndDelay();
        B.Sim.EndDelay();
        Service->Stop();
        Server.join();
        Service.reset();
        Timings() = Saved;
    }
    TReply Call(const std::string& AMethod, const std::string& APath, const json& ABody = nullptr,
                const std::string& AToken = kToken) {
        // A fresh client per call. The 90 s read timeout is longer than the wait=60 the tests ask
        // for, so a long poll ends with the server's reply.
        httplib::Client c("127.0.0.1", Port);
        c.set_read_timeout(90, 0);
        // A null body sends no body at all, as for GET.
        return Send(c, AMethod, APath, AToken, ABody.is_null() ? std::string() : ABody.dump());
    }
    TReply Post(const std::string& APath, const std::string& AId, const std::string& AOperation, const json& AParams) {
        return Call("POST", APath, {{"id", AId}, {"operation", AOperation}, {"params", AParams}});
    }
    // A job on AReg whose answer the register holds until EndDelay.
    void Hold(TSimRegister& AReg, const std::string& ARid, const std::string& AId) {
        AReg.Sim.AddFault({fr::sim::TFaultKind::Delay, std::nullopt, 1, 0, 600000});
        // Without wait, 201 only means the job was created; its answer stays held, so the register
        // remains busy with it.
        ASSERT_EQ(Post("/v1/registers/" + ARid + "/jobs", AId, "GetDataKKT", json::object()).Status, 201);
    }

    TTimings Saved;
    fr::test::TTempAppData Data;
    TSimRegister A, B;
    std::unique_ptr<TService> Service;
    std::thread Server;
    int Port = 0;
};

// Two items: Milk 2 × 45.50 = 9100 kopecks and Bread 0.5 × 30 = 1500, total 10600. This equals the
// payments, cash 50 + card 56. Amounts are given both as strings and as numbers, so both forms are
// parsed.
json SaleCheck(const std::string& AType) {
    return {{"type", AType},
            {"cashier", {{"name", "Петрова А.С."}, {"vatin", "500100732259"}}},
            {"items",
             {{{"name", "Milk"}, {"quantity", 2}, {"price", "45.50"}, {"tax", "20"}, {"object", 1}, {"method", 4}},
              {{"name", "Bread"}, {"quantity", "0.5"}, {"price", 30}, {"tax", "none"}}}},
            {"payments", {{"cash", 50}, {"card", "56"}}}};
}

TEST_F(FrdJsonPool, JsonFormsReachTheRegistersCommands) {
    struct TRow {
        const char* Type;
        const char* Title;
        std::int64_t CashDelta;
    };
    int n = 0;
    // The sale adds its 50.00 cash payment to the register's cash (5000 kopecks); the return takes
    // the same amount out.
    for (const TRow& row : {TRow{"sale", "ПРИХОД", 5000}, TRow{"sale_return", "ВОЗВРАТ ПРИХОДА", -5000}}) {
        SCOPED_TRACE(row.Type);
        const std::string id = fmt::format("json-{}", ++n);
        const std::int64_t cash = A.Sim.Status().CashKopecks;
        // Clearing the tape leaves only this receipt's print in TapeText below.
        A.Sim.ClearTape();
        const TReply r = Post("/v1/registers/a/jobs?wait=60", id, "ProcessCheck", {{"Check", SaleCheck(row.Type)}});
        ASSERT_EQ(r.Status, 201) << r.Text;
        ASSERT_EQ(r.Body["state"], "done") << r.Text;
        // back() is the document this job just made; a sale and a sale return both give type 3
        // here.
        const fr::sim::TSimDocument doc = A.Sim.Documents().back();
        EXPECT_EQ(doc.Type, 3);
        EXPECT_EQ(doc.Total, 10600);
        ASSERT_EQ(doc.Positions.size(), 2u);
        EXPECT_EQ(doc.Positions[0].Name, fr::TBytes({'M', 'i', 'l', 'k'}));
        EXPECT_EQ(doc.Positions[0].Sum, 9100u);
        EXPECT_EQ(doc.Positions[1].Sum, 1500u);
        EXPECT_EQ(r.Body["result"]["outputs"]["CheckNumber"], doc.Number);
        EXPECT_EQ(A.Sim.Status().CashKopecks - cash, row.CashDelta);
        const std::string tape = A.Sim.TapeText();
        for (const std::string& line : {std::string(row.Title) + "\n", std::string("НАЛИЧНЫМИ =50.00"),
                                       std::string("БЕЗНАЛИЧНЫМИ =56.00")})
            EXPECT_NE(tape.find(line), std::string::npos) << line << " in\n" << tape;
        // The same JSON again is the same job; other content under the id is refused.
        const std::size_t docs = A.Documents();
        // Without wait the repeat still returns the finished job, with 200 instead of 201 because
        // the id already existed.
        const TReply again = Post("/v1/registers/a/jobs", id, "ProcessCheck", {{"Check", SaleCheck(row.Type)}});
        EXPECT_EQ(again.Status, 200);
        EXPECT_EQ(again.Body, r.Body);
        json other = SaleCheck(row.Type);
        // Any change to the content under an existing id is answered with 409, and nothing is
        // printed.
        other["items"][0]["quantity"] = 3;
        other["payments"]["cash"] = 100;
        EXPECT_EQ(Post("/v1/registers/a/jobs", id, "ProcessCheck", {{"Check", other}}).Status, 409);
        EXPECT_EQ(A.Documents(), docs);
    }
    // The cashier's JSON form for the shift.
    for (const char* op : {"CloseShift", "OpenShift"}) {
        // Closing and then opening leaves the shift open for the check after the loop; the
        // register records type 5 for a close and 2 for an open.
        const TReply r = Post("/v1/registers/a/jobs?wait=60", std::string("shift-") + op, op,
                              {{"Cashier", {{"name", "Петрова А.С."}}}});
        EXPECT_EQ(r.Body["state"], "done") << r.Text;
        EXPECT_EQ(A.Sim.Documents().back().Type, std::string(op) == "OpenShift" ? 2 : 5);
    }
    EXPECT_TRUE(A.Sim.Status().ShiftOpen);
}

// One check with five faults: every fault is reported by its path in a single 400 reply. The id is
// never journaled, so a later GET finds nothing.
TEST_F(FrdJsonPool, InvalidDocumentGivesEveryFaultAndQueuesNothing) {
    const json check = {{"type", "gift"},
                        {"colour", "red"},
                        {"items", {{{"name", "Milk"}, {"quantity", 0}, {"price", "1.234"}, {"tax", "18"}}}},
                        {"payments", {{"cash", 1}}}};
    const std::size_t docs = A.Documents();
    // The pool route validates the document too, before any register is chosen.
    for (const char* path : {"/v1/registers/a/jobs", "/v1/pools/shop/jobs"}) {
        const TReply r = Post(path, "bad-doc", "ProcessCheck", {{"Check", check}});
        ASSERT_EQ(r.Status, 400) << r.Text;
        EXPECT_EQ(r.Body["error"]["code"], "invalid_document");
        std::set<std::string> paths;
        for (const json& d : r.Body["error"]["details"]) paths.insert(d["path"].get<std::string>());
        for (const char* p : {"type", "colour", "items[0].quantity", "items[0].price", "items[0].tax"})
            EXPECT_TRUE(paths.count(p)) << p << " in " << r.Text;
    }
    EXPECT_EQ(Call("GET", "/v1/jobs/bad-doc").Status, 404);
    // Giving the JSON Cashier form together with raw InputParameters is also refused as
    // invalid_document.
    EXPECT_EQ(Post("/v1/registers/a/jobs", "both-forms", "OpenShift",
                   {{"Cashier", {{"name", "X"}}}, {"InputParameters", "<InputParameters/>"}})
                  .Body["error"]["code"],
              "invalid_document");
    EXPECT_EQ(Call("GET", "/v1/jobs?register=a&state=queued").Body["jobs"].size(), 0u);
    EXPECT_EQ(A.Documents(), docs);
}

TEST_F(FrdJsonPool, EveryExampleOfTheServedDocumentIsAccepted) {
    // An empty token still gets the document. Comparing it with OpenApiDocument ties the examples
    // tested below to exactly what is served.
    const TReply doc = Call("GET", "/v1/openapi.json", nullptr, "");
    ASSERT_EQ(doc.Status, 200);
    EXPECT_EQ(doc.Body, api::OpenApiDocument());
    const std::vector<std::pair<const char*, const char*>> forms{
        {"Check", "ProcessCheck"}, {"Correction", "ProcessCorrectionCheck"}, {"Cashier", "PrintXReport"}};
    int n = 0;
    for (const auto& [schema, op] : forms) {
        // Each example goes to b under its schema's name as the params key, for example {"Check":
        // example}, with the operation paired in forms.
        const json& examples = doc.Body["components"]["schemas"][schema]["examples"];
        ASSERT_FALSE(examples.empty()) << schema;
        for (const json& e : examples) {
            const std::string id = fmt::format("example-{}", ++n);
            const TReply r = Post("/v1/registers/b/jobs?wait=60", id, op, {{schema, e}});
            EXPECT_EQ(r.Status, 201) << schema << " " << e.dump() << ": " << r.Text;
            EXPECT_EQ(r.Body["result"]["success"], true) << schema << " " << e.dump() << ": " << r.Text;
        }
    }
}

// The pool sends each job to the register with the shorter queue. While a is busy with hold-a, p1
// goes to b; once a is free and b holds hold-b, p2 goes to a.
TEST_F(FrdJsonPool, PoolTakesTheShortestQueueAndAnswersAnIdAgain) {
    // a holds a job: the pool's job goes to b; then b holds one and the next goes to a.
    Hold(A, "a", "hold-a");
    const TReply first = Post("/v1/pools/shop/jobs?wait=60", "p1", "ProcessCheck", {{"Check", SaleCheck("sale")}});
    EXPECT_EQ(first.Status, 201) << first.Text;
    EXPECT_EQ(first.Body["register"], "b");
    EXPECT_EQ(first.Body["state"], "done");
    A.Sim.EndDelay();
    // Waiting for hold-a to finish empties a's queue before b is given its held job.
    ASSERT_EQ(Call("GET", "/v1/jobs/hold-a?wait=60").Body["state"], "done");
    Hold(B, "b", "hold-b");
    const TReply second = Post("/v1/pools/shop/jobs?wait=60", "p2", "ProcessCheck", {{"Check", SaleCheck("sale")}});
    EXPECT_EQ(second.Body["register"], "a") << second.Text;
    B.Sim.EndDelay();
    // The same id to the pool answers the job where it ran; other content or a register's own
    // route conflicts.
    const TReply again = Post("/v1/pools/shop/jobs", "p1", "ProcessCheck", {{"Check", SaleCheck("sale")}});
    EXPECT_EQ(again.Status, 200);
    EXPECT_EQ(again.Body, first.Body);
    EXPECT_EQ(Post("/v1/pools/shop/jobs", "p1", "ProcessCheck", {{"Check", SaleCheck("sale_return")}}).Status, 409);
    // Ids are journal-wide, so submitting p1 on a register's own route conflicts even though p1
    // ran on b.
    EXPECT_EQ(Post("/v1/registers/b/jobs", "p1", "ProcessCheck", {{"Check", SaleCheck("sale")}}).Status, 409);
    struct TRow {
        std::string Path;
        int Status;
        const char* Code;
    };
    // The "dead" pool exists but its only register cannot be reached, giving 503; an unknown pool
    // gives 404. Neither reply journals p3.
    for (const TRow& row : {TRow{"/v1/pools/dead/jobs", 503, "no_register"}, TRow{"/v1/pools/nope/jobs", 404, "no_such_pool"}}) {
        const TReply r = Post(row.Path, "p3", "GetDataKKT", json::object());
        EXPECT_EQ(r.Status, row.Status) << row.Path;
        EXPECT_EQ(r.Body["error"]["code"], row.Code) << row.Path;
    }
    EXPECT_EQ(Call("GET", "/v1/jobs/p3").Status, 404);
}

// With both registers busy and equal queues, the pool queues the job on a, as asserted. Once a
// goes offline the queued job moves to b and runs there, while hold-a stays recorded on a.
TEST_F(FrdJsonPool, QueuedJobMovesWhenItsRegisterGoesOffline) {
    Hold(A, "a", "hold-a");
    Hold(B, "b", "hold-b");
    const TReply queued = Post("/v1/pools/shop/jobs", "moving", "ProcessCheck", {{"Check", SaleCheck("sale")}});
    ASSERT_EQ(queued.Status, 201) << queued.Text;
    ASSERT_EQ(queued.Body["register"], "a");
    ASSERT_EQ(queued.Body["state"], "queued");
    const std::size_t docsB = B.Documents();
    A.Sim.Stop();
    ASSERT_TRUE(Eventually([&] { return Call("GET", "/v1/jobs/moving").Body["register"] == "b"; }));
    B.Sim.EndDelay();
    const TReply done = Call("GET", "/v1/jobs/moving?wait=60");
    EXPECT_EQ(done.Body["state"], "done") << done.Text;
    EXPECT_EQ(B.Documents(), docsB + 1);
    EXPECT_EQ(Call("GET", "/v1/jobs/hold-a").Body["register"], "a");
    // Resubmitting to the pool under the same id returns the job as it ended on b.
    EXPECT_EQ(Post("/v1/pools/shop/jobs", "moving", "ProcessCheck", {{"Check", SaleCheck("sale")}}).Body, done.Body);
}

// Each row gives a pools object and a text expected somewhere in the joined faults; nullptr means
// no fault at all.
TEST(FrdConfig, PoolFaultsAreNamed) {
    const json regs = {{"k1", json::object()}, {"k2", json::object()}};
    const std::vector<std::pair<json, const char*>> rows{
        {{{"shop", {"k1", "k2"}}, {"k2only", {"k2"}}}, nullptr},
        {{{"shop", {"k1", "k3"}}}, "pool shop: no register \"k3\""},
        {{{"shop", {"k1", "k1"}}}, "given twice"},
        {{{"shop", json::array()}}, "pool shop: must be a list"},
        {{{"bad pool", {"k1"}}}, "pool id \"bad pool\""},
        {json::array(), "pools must be an object"},
    };
    for (const auto& [pools, fault] : rows) {
        std::vector<std::string> faults;
        ParseConfig(json{{"registers", regs}, {"pools", pools}}.dump(), faults);
        std::string all;
        for (const auto& f : faults) all += f + "\n";
        if (!fault) EXPECT_TRUE(faults.empty()) << all;
        else EXPECT_NE(all.find(fault), std::string::npos) << pools.dump() << ": " << all;
    }
}

}  // namespace
}  // namespace frd::test
