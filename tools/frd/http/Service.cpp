/*
 * Builds the job service on top of the journal, register leases, one worker per register, an
 * optional callback deliverer and the HTTP server. Each request first passes Screen on the server
 * thread, which answers health checks, refusals, preflights and journal outages at once; the rest
 * reach Route on a pool thread, and every reply passes through Reply to get its CORS headers. Long
 * polls are parked in FWaiters by AnswerWhenEnded and released by JobEnded, by "ended" notices, or
 * by PollEnds when the journal is shared. Serve starts leases, workers and the server, blocks
 * until Stop, then shuts them down in order.
 */
#include "Service.h"

#include <algorithm>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "Operations.h"
#include "Guard.h"
#include "api/OpenApi.h"
#include "api/Receipts.h"

namespace frd {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using http::TRequest;
using http::TResponse;

// Days handed to the journal's recovery when the service is constructed.
constexpr int kKeepDays = 30;
// Upper bound in seconds for ?wait, on both job submission and job reads.
constexpr double kMaxWait = 60;
// Upper bounds in seconds of the job duration histogram. Each bucket counts every job at or below
// its bound, so the buckets are cumulative: a 0.3 s job adds one to the 0.5, 1, 2.5, 5, 10, 30 and
// 60 buckets.
const std::vector<double> kBounds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

// Compact dump; with error_handler_t::replace, invalid UTF-8 inside a string is replaced instead
// of throwing. The content type stays TResponse's JSON default.
TResponse Json(int AStatus, const json& ABody) {
    TResponse r;
    r.Status = AStatus;
    r.Body = ABody.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

// Every error body has the shape {"error":{"code":..,"message":..}}; the server also gets this
// function to shape its own refusals.
TResponse Error(int AStatus, const std::string& ACode, const std::string& AMessage) {
    return Json(AStatus, json{{"error", {{"code", ACode}, {"message", AMessage}}}});
}

// Retry-After of one second tells clients the outage is expected to be brief and the request may
// be sent again unchanged.
TResponse JournalUnavailable() {
    TResponse r = Error(503, "journal_unavailable", "Журнал заданий сейчас недоступен; повторите запрос позже");
    r.Headers.emplace_back("Retry-After", "1");
    return r;
}

// ?wait=S: 0 to 60 seconds; -1 when malformed.
double WaitParam(const TRequest& AReq) {
    // An absent parameter means answer at once. Traced: "2.5" gives 2.5; "" gives -1; "1x" leaves
    // end on 'x' and gives -1; "nan" is not finite and gives -1; "61" is over kMaxWait and gives
    // -1.
    if (!AReq.HasParam("wait")) return 0;
    const std::string text = AReq.Param("wait");
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(v) || v < 0 || v > kMaxWait) return -1;
    return v;
}

// Prepares a label value for the metrics text: a backslash or double quote gets a backslash in
// front, and a newline is written as the letter n, so each metric stays on one line; a"b becomes
// a\"b.
std::string Label(const std::string& AText) {
    std::string out;
    for (char c : AText) {
        if (c == '\\' || c == '"') out += '\\';
        out += c == '\n' ? 'n' : c;
    }
    return out;
}

}  // namespace

// FJournal is initialised from *FJournalOwner, so the journal must be opened before it; the node
// name and lease length come from the config.
TService::TService(TConfig AConfig, http::TLimits ALimits) : FConfig(std::move(AConfig)),
      FJournalOwner(OpenJournal(FConfig.Journal, FConfig.Node, std::chrono::seconds(FConfig.LeaseSeconds))),
      FJournal(*FJournalOwner) {
    // Recovery runs before any lease, worker or server exists, so nothing touches jobs until the
    // journal is recovered.
    FJournal.RecoverAtStart(kKeepDays);
    std::vector<std::string> ids;
    for (const auto& [id, reg] : FConfig.Registers) ids.push_back(id);
    // Leases cover exactly the configured register ids.
    FLeases = std::make_unique<TLeases>(FJournal, ids);
    for (const auto& [id, reg] : FConfig.Registers)
        FWorkers.emplace(id, std::make_unique<TRegisterWorker>(id, reg, FJournal, *FLeases, *this));
    // Journal notices are routed to Notice, which wakes workers, waiters and the deliverer.
    FJournal.SetNoticeHandler([this](const std::string& AChannel, const std::string& APayload) { Notice(AChannel, APayload); });
    // The deliverer exists only with a callback secret; every later use checks FDeliverer for
    // null.
    if (!FConfig.CallbackSecret.empty()) FDeliverer = std::make_unique<TDeliverer>(FJournal, FConfig.CallbackSecret);
    // The server is built last: Screen is its quick path on the server thread, Handle runs on pool
    // threads, and Error shapes its own refusals.
    FServer = std::make_unique<http::TServer>(
        ALimits, [this](const TRequest& r, TResponse& a) { return Screen(r, a); },
        [this](const http::TExchangePtr& e) { Handle(e); },
        [](int AStatus, const std::string& ACode, const std::string& AMessage) { return Error(AStatus, ACode, AMessage); });
}

// Shutdown in order: the stop flag also releases Serve and PollEnds, waiters are answered before
// the server goes, the server is destroyed before workers are stopped and joined, and leases and
// deliverer stop last.
TService::~TService() {
    Stop();
    FWaiters.StopAll();
    FServer.reset();
    for (auto& [id, w] : FWorkers) w->Stop();
    for (auto& [id, w] : FWorkers) w->Join();
    if (FEndPoller.joinable()) FEndPoller.join();
    FLeases->Stop();
    if (FDeliverer) FDeliverer->Stop();
}

// A "queued" payload is a register id and wakes only that register's worker; ids not configured on
// this node are ignored. An "ended" payload is a job id and releases its waiters and the
// deliverer.
void TService::Notice(const std::string& AChannel, const std::string& APayload) {
    if (AChannel == "queued") {
        if (const auto w = FWorkers.find(APayload); w != FWorkers.end()) w->second->Wake();
    } else if (AChannel == "ended") {
        FWaiters.Ended(APayload);
        if (FDeliverer) FDeliverer->Wake();
    }
}

// With a shared journal, every NoticePoll interval each waited job id is looked up and ended ones
// release their waiters. wait_for returns early once FStopping is set. A journal error stops the
// current sweep; the remaining ids are retried next round.
void TService::PollEnds() {
    while (!FStopping) {
        {
            std::unique_lock<std::mutex> l(FStopLock);
            FStopped.wait_for(l, Timings().NoticePoll, [&] { return FStopping.load(); });
        }
        if (FStopping) return;
        for (const std::string& id : FWaiters.Waited()) {
            try {
                if (const auto job = FJournal.Get(id); job && IsEnded(job->State)) FWaiters.Ended(id);
            } catch (const EJournalError&) {
                break;
            }
        }
    }
}

// Empty when the journal is not shared. Owners takes only live leases, so a register whose lease
// has lapsed has no owner.
TService::TSharedView TService::SharedView() {
    TSharedView v;
    if (!FJournal.Shared()) return v;
    v.Statuses = FJournal.RegisterStatuses();
    for (const TLeaseInfo& l : FJournal.Leases())
        if (l.Live) v.Owners[l.Register] = l.Node;
    return v;
}

// A worker's own status is used when the journal is not shared or this node holds the register's
// lease (nonzero epoch). Otherwise the status published by the owner is read, and a default status
// is returned when there is no live owner, no published object, or it was written by another node:
// owner B with a stored "node":"A" gives the default.
TRegisterStatus TService::StatusOf(const TRegisterWorker& AWorker, const TSharedView& AView) const {
    if (!FJournal.Shared() || FLeases->Epoch(AWorker.Id()) != 0) return AWorker.Status();
    TRegisterStatus s;
    const auto st = AView.Statuses.find(AWorker.Id());
    const auto owner = AView.Owners.find(AWorker.Id());
    // Only the owner's own view: a former owner's last word is no longer true.
    if (owner == AView.Owners.end() || st == AView.Statuses.end() || !st->second.is_object() ||
        st->second.value("node", "") != owner->second)
        return s;
    const json& j = st->second;
    // Missing fields fall back to "offline" and not up, so a half-written status never reads as a
    // healthy register.
    s.State = j.value("state", "offline");
    s.Up = j.value("up", false);
    s.LastError = j.value("last_error", json());
    s.Shift = j.value("shift", json());
    s.Fn = j.value("fn", FnUnread());
    s.FnOldest = j.value("fn_oldest", std::int64_t{0});
    return s;
}

// In a non-shared journal this node lists itself as up with every configured register, ahead of
// whatever the journal reports.
json TService::NodesJson() {
    json nodes = json::array();
    if (!FJournal.Shared()) {
        json regs = json::array();
        for (const auto& [id, w] : FWorkers) regs.push_back(id);
        nodes.push_back({{"name", FJournal.Node()}, {"up", true}, {"registers", regs}});
    }
    for (const TNodeInfo& n : FJournal.Nodes()) nodes.push_back({{"name", n.Name}, {"up", n.Up}, {"registers", n.Registers}});
    return {{"nodes", nodes}};
}

// The port actually bound is written back into FConfig.Port so later uses see it. On failure
// FConfig.Port is unchanged, so the message names the requested host and port.
int TService::Bind() {
    try {
        FConfig.Port = FServer->Bind(FConfig.Host, FConfig.Port);
    } catch (const std::exception&) {
        throw EServiceError(fmt::format("cannot listen on {}:{}", FConfig.Host, FConfig.Port));
    }
    return FConfig.Port;
}

// The second callback renders a worker's status with the same keys StatusOf reads back on other
// nodes: state, up, last_error, shift, fn and fn_oldest.
void TService::Serve() {
    FLeases->Start([this](const std::string& ARegister) { FWorkers.at(ARegister)->Wake(); },
                   [this](const std::string& ARegister) {
                       const TRegisterStatus s = FWorkers.at(ARegister)->Status();
                       return json{{"state", s.State}, {"up", s.Up},     {"last_error", s.LastError},
                                   {"shift", s.Shift}, {"fn", s.Fn},     {"fn_oldest", s.FnOldest}};
                   });
    // Only a shared journal needs the polling thread for job ends.
    if (FJournal.Shared()) FEndPoller = std::thread([this] { PollEnds(); });
    for (auto& [id, w] : FWorkers) w->Start();
    if (FDeliverer) FDeliverer->Start();
    // If Stop came before this point, the server is never started and shutdown follows at once.
    if (!FStopping) {
        FServer->Start();
        std::unique_lock<std::mutex> l(FStopLock);
        FStopped.wait(l, [&] { return FStopping.load(); });
    }
    // Waiting requests get their job as it stands, then the server closes.
    FWaiters.StopAll();
    FServer->Stop();
    // A document is never cut: each register ends the job it is running.
    for (auto& [id, w] : FWorkers) w->Stop();
    for (auto& [id, w] : FWorkers) w->Join();
    // Nothing runs here any more: the other nodes may take the registers at once.
    FLeases->Stop();
}

// The flag is set under FStopLock so a thread inside wait or wait_for cannot check the predicate,
// miss the change and then sleep past the notification.
void TService::Stop() {
    {
        std::lock_guard<std::mutex> g(FStopLock);
        FStopping = true;
    }
    FStopped.notify_all();
}

// Every call counts one (register, operation, state). Only ended jobs with a positive run time
// enter the histogram: 0.3 s adds one to seven buckets, 0.3 to Sum and one to Count, while 90 s
// adds to no bucket and shows only in +Inf through Count.
void TService::JobEnded(const TJob& AJob, double ARunSeconds) {
    {
        std::lock_guard<std::mutex> g(FMetricsLock);
        ++FJobsTotal[{AJob.Register, AJob.Operation, AJob.State}];
        if (IsEnded(AJob.State) && ARunSeconds > 0) {
            THistogram& h = FJobSeconds[{AJob.Register, AJob.Operation}];
            // The resize keeps existing counts and sizes a new histogram to one zero per bound.
            h.Buckets.resize(kBounds.size());
            for (std::size_t i = 0; i < kBounds.size(); ++i)
                if (ARunSeconds <= kBounds[i]) ++h.Buckets[i];
            h.Sum += ARunSeconds;
            ++h.Count;
        }
    }
    // Only this job's waiters wake, and only at its end.
    if (IsEnded(AJob.State)) FWaiters.Ended(AJob.Id);
    if (IsEnded(AJob.State) && FDeliverer) FDeliverer->Wake();
}

// Returns the commit latency PostJob stored when it created the job, and removes it so each value
// is taken once; 0 when none was stored.
std::int64_t TService::TakeSubmitMicros(const std::string& AId) {
    std::lock_guard<std::mutex> g(FSubmitLock);
    const auto it = FSubmitMicros.find(AId);
    if (it == FSubmitMicros.end()) return 0;
    const std::int64_t v = it->second;
    FSubmitMicros.erase(it);
    return v;
}

// Only an origin exactly equal to an AllowedOrigins entry gets CORS headers; any other gets none.
// Vary: Origin keeps caches from handing one origin's headers to another.
void TService::AddCors(const TRequest& AReq, TResponse& ARes) const {
    const std::string origin = AReq.Header("origin");
    if (origin.empty()) return;
    for (const auto& allowed : FConfig.AllowedOrigins)
        if (allowed == origin) {
            ARes.Headers.emplace_back("Access-Control-Allow-Origin", origin);
            ARes.Headers.emplace_back("Vary", "Origin");
            ARes.Headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type");
            ARes.Headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
            ARes.Headers.emplace_back("Access-Control-Expose-Headers", "Location");
            return;
        }
}

// Checks run in this order: health check, connection cap, loopback host and origin when there is
// no token, preflight, bearer token, JSON body type when there is no token, journal state for
// /v1/. Returning true means ARes is the answer; false passes the request to the pool.
bool TService::Screen(const TRequest& AReq, TResponse& ARes) {
    const bool healthz = AReq.Path == "/healthz" && AReq.Method == "GET";
    if (healthz) {
        // Answered here, on the server's own thread: no crowd of other requests delays it.
        ARes = FJournal.Healthy() ? Json(200, {{"status", "ok"}}) : Json(503, {{"status", "unhealthy"}});
        AddCors(AReq, ARes);
        return true;
    }
    // Past the connection cap only /healthz is served; everything else gets 503 with Retry-After.
    if (AReq.OverCap) {
        ARes = Error(503, "overloaded", "Слишком много соединений; повторите позже");
        ARes.Headers.emplace_back("Retry-After", "1");
        return true;
    }
    const std::string origin = AReq.Header("origin");
    if (FConfig.Token.empty()) {
        // Nothing but the machine itself may call: no page of another site, no DNS rebinding.
        const std::string host = AReq.Header("host");
        if (!http::IsLoopbackHost(host)) {
            ARes = Error(403, "forbidden", "Без ключа доступа принимаются только запросы к localhost или 127.0.0.1");
            return true;
        }
        const bool allowed = origin.empty() || origin == "http://" + host ||
                             std::find(FConfig.AllowedOrigins.begin(), FConfig.AllowedOrigins.end(), origin) !=
                                 FConfig.AllowedOrigins.end();
        if (!allowed) {
            ARes = Error(403, "forbidden", "Источник запроса не входит в allowed_origins");
            return true;
        }
    }
    // A preflight is answered before the token check, as browsers send it without Authorization.
    if (AReq.Method == "OPTIONS") {
        ARes = TResponse{};
        ARes.Status = 204;
        ARes.ContentType = "text/plain";
        AddCors(AReq, ARes);
        return true;
    }
    // The status page and the OpenAPI document are readable without a token; everything else needs
    // it once one is configured.
    const bool open = AReq.Method == "GET" && (AReq.Path == "/" || AReq.Path == "/v1/openapi.json");
    if (!FConfig.Token.empty() && !open && !http::BearerMatches(AReq.Header("authorization"), FConfig.Token)) {
        ARes = Error(401, "unauthorized", "Нужен заголовок Authorization: Bearer с верным ключом");
        ARes.Headers.emplace_back("WWW-Authenticate", "Bearer");
        AddCors(AReq, ARes);
        return true;
    }
    // Applied only when no token is configured; with a token, POST bodies are not refused here for
    // their content type.
    if (FConfig.Token.empty() && AReq.Method == "POST" && !http::IsJsonType(AReq.Header("content-type"))) {
        // A browser sends text/plain or a form across sites without asking first: only JSON here.
        ARes = Error(415, "unsupported_media_type", "Тело запроса: только Content-Type: application/json");
        return true;
    }
    // A node cut off from the shared database knows nothing the others may have changed: it serves
    // nothing until the database is back.
    const bool unhealthy = !FJournal.Healthy() && (AReq.Method == "POST" || FJournal.Shared());
    // Only /v1/ paths are refused; /, /healthz and /metrics still answer. A journal file not ours
    // refuses every /v1/ request regardless of health.
    if (AReq.Path.rfind("/v1/", 0) == 0 && (!FJournal.FileIsOurs() || unhealthy)) {
        // Said at once instead of a stall: no write while the journal is locked or full (what is
        // committed is still read as it stands), nothing at all from a file deleted or replaced.
        ARes = JournalUnavailable();
        AddCors(AReq, ARes);
        return true;
    }
    return false;
}

// Every handler reply passes through here, so each one carries the CORS headers its origin allows.
void TService::Reply(const http::TExchangePtr& AEx, TResponse ARes) {
    AddCors(AEx->Request(), ARes);
    AEx->Respond(std::move(ARes));
}

// A journal error becomes the retryable 503; any other exception becomes a 500 with a fixed
// message, so the exception text is not sent to the client.
void TService::Handle(const http::TExchangePtr& AEx) {
    try {
        Route(AEx);
    } catch (const EJournalError&) {
        Reply(AEx, JournalUnavailable());
    } catch (const std::exception&) {
        Reply(AEx, Error(500, "internal", "Внутренняя ошибка службы"));
    }
}

// The answer lambda holds the exchange by shared pointer, so it stays alive until answered, and it
// rereads the job when it runs, replying 503 if the journal fails then. With no wait, or during
// shutdown, it replies at once.
void TService::AnswerWhenEnded(const http::TExchangePtr& AEx, const std::string& AId, double ASeconds,
                               std::function<TResponse(const std::optional<TJob>&)> ARender) {
    auto answer = [this, AEx, AId, ARender] {
        try {
            Reply(AEx, ARender(FJournal.Get(AId)));
        } catch (const EJournalError&) {
            Reply(AEx, JournalUnavailable());
        }
    };
    if (ASeconds <= 0 || FStopping) return answer();
    // Fractional seconds are converted to clock ticks: 2.5 becomes 2.5 s from now.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ASeconds));
    // Registered before the look, so that an end between the two is not missed.
    const std::uint64_t handle = FWaiters.Add(AId, deadline, answer);
    std::optional<TJob> now;
    try {
        now = FJournal.Get(AId);
    } catch (const EJournalError&) {
    }
    // A job that is absent or already ended fires the waiter at once; a failed read also leaves
    // now empty, so answer runs and reports the journal state itself.
    if (!now || IsEnded(now->State)) FWaiters.Fire(handle);
}

// Queued counts come from one map the caller builds, so listing every register costs one count
// query. The "node" field appears only with a shared journal and is null when no live lease names
// an owner.
json TService::RegisterJson(const TRegisterWorker& AWorker, const std::map<std::string, int>& AQueued,
                           const TSharedView& AView) {
    const TRegisterStatus s = StatusOf(AWorker, AView);
    const auto q = AQueued.find(AWorker.Id());
    json j{{"id", AWorker.Id()},
           {"state", s.State},
           {"queued", q == AQueued.end() ? 0 : q->second},
           {"shift", s.Shift},
           {"fn", s.Fn},
           {"last_error", s.LastError}};
    if (FJournal.Shared()) {
        const auto owner = AView.Owners.find(AWorker.Id());
        j["node"] = owner == AView.Owners.end() ? json() : json(owner->second);
    }
    return j;
}

// An unconfigured register still answers as "removed" while the journal holds any of its jobs (a
// one-row List is enough to tell); otherwise 404, with the id cut to 64 characters.
void TService::GetRegister(const http::TExchangePtr& AEx, const std::string& ARid) {
    const auto w = FWorkers.find(ARid);
    if (w != FWorkers.end())
        return Reply(AEx, Json(200, RegisterJson(*w->second, FJournal.CountByRegister("queued"), SharedView())));
    // No longer configured: shown while the journal still holds its jobs.
    if (IsValidRegisterId(ARid) && !FJournal.List(ARid, "", 1).empty()) {
        const auto queued = FJournal.CountByRegister("queued");
        const auto q = queued.find(ARid);
        return Reply(AEx, Json(200, {{"id", ARid},
                                     {"state", "removed"},
                                     {"queued", q == queued.end() ? 0 : q->second},
                                     {"shift", nullptr},
                                     {"fn", FnUnread()},
                                     {"last_error", nullptr}}));
    }
    Reply(AEx, Error(404, "no_such_register", "Нет такой ККТ: " + ARid.substr(0, 64)));
}

// Each check replies and returns before anything is written; t0 starts the commit latency kept for
// a created job.
void TService::PostJob(const http::TExchangePtr& AEx, const std::string& ARid, const std::string& APool) {
    const auto t0 = Clock::now();
    const TRequest& req = AEx->Request();
    const auto worker = FWorkers.find(ARid);
    // A valid id without a worker on this node takes the resend-only path below instead of Submit.
    const bool configured = IsValidRegisterId(ARid) && worker != FWorkers.end();
    if (!IsValidRegisterId(ARid)) return Reply(AEx, Error(404, "no_such_register", "Нет такой ККТ: " + ARid.substr(0, 64)));
    const double wait = WaitParam(req);
    if (wait < 0) return Reply(AEx, Error(400, "bad_request", "wait: от 0 до 60 секунд"));
    json body;
    std::string fault;
    if (!http::ParseStrict(req.Body, body, fault)) return Reply(AEx, Error(400, "bad_request", "Тело запроса: " + fault));
    if (!body.is_object()) return Reply(AEx, Error(400, "bad_request", "Тело запроса должно быть объектом JSON"));
    // Any top-level field other than id, operation, params and callback is refused, so a misspelt
    // field is not silently dropped.
    for (const auto& [key, value] : body.items())
        if (key != "id" && key != "operation" && key != "params" && key != "callback")
            return Reply(AEx, Error(400, "bad_request", "Неизвестное поле: " + key.substr(0, 64)));
    if (!body.contains("id") || !body["id"].is_string() || !IsValidJobId(body["id"].get<std::string>()))
        return Reply(AEx, Error(400, "bad_request", "id: от 1 до 64 символов A-Z a-z 0-9 . _ : -, но не . и .."));
    const TOperation* op = body.contains("operation") && body["operation"].is_string()
                               ? FindOperation(body["operation"].get<std::string>())
                               : nullptr;
    if (!op) return Reply(AEx, Error(400, "bad_request", "operation: неизвестная операция"));
    TJob job;
    job.Id = body["id"].get<std::string>();
    job.Register = ARid;
    job.Operation = op->Name;
    job.Pool = APool;
    // Params default to an empty object when absent.
    job.Params = body.contains("params") ? body["params"] : json::object();
    // ConvertJsonForm has already replied when it fails.
    if (!ConvertJsonForm(AEx, job)) return;
    if (const std::string f = CheckParams(*op, job.Params); !f.empty())
        return Reply(AEx, Error(400, "bad_request", "params: " + f));
    if (body.contains("callback")) {
        if (const std::string f = CheckCallback(body["callback"]); !f.empty())
            return Reply(AEx, Error(400, "bad_callback", f));
        job.CallbackUrl = body["callback"].get<std::string>();
    }
    // For an unconfigured register, a resend matching the stored job stays Existing and is
    // answered with the job as it stands.
    TJournal::TSubmit r = TJournal::TSubmit::Existing;
    if (configured) {
        TJob stored;
        r = FJournal.Submit(job, FConfig.QueueLimit, stored);
    } else {
        // A register taken out of the config: a resend of one of its jobs still answers that job.
        const std::optional<TJob> known = FJournal.Get(job.Id);
        if (!known) return Reply(AEx, Error(404, "no_such_register", "Нет такой ККТ: " + ARid));
        // Any difference in register, operation, params or callback makes the resend a 409.
        if (known->Register != job.Register || known->Operation != job.Operation || known->Params != job.Params ||
            known->CallbackUrl != job.CallbackUrl)
            r = TJournal::TSubmit::Conflict;
    }
    switch (r) {
        case TJournal::TSubmit::Conflict:
            return Reply(AEx, Error(409, "id_conflict", "Задание с этим id уже есть, с другим содержимым"));
        case TJournal::TSubmit::QueueFull: {
            TResponse full = Error(429, "queue_full", "Очередь ККТ заполнена");
            full.Headers.emplace_back("Retry-After", "1");
            return Reply(AEx, std::move(full));
        }
        case TJournal::TSubmit::Created: {
            {
                std::lock_guard<std::mutex> g(FSubmitLock);
                // Microseconds from the start of this request to the commit, read once later
                // through TakeSubmitMicros.
                FSubmitMicros[job.Id] = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
            }
            // Created only comes from Submit on the configured path, so worker points at a real
            // entry here.
            worker->second->Wake();
            break;
        }
        case TJournal::TSubmit::Existing: break;
    }
    // Only the request that created the job gets 201 and a Location; a resend gets 200. The
    // response is rendered after the wait, so with wait=5 a 201 carries the job as it ended or as
    // it stood at the deadline.
    const bool created = r == TJournal::TSubmit::Created;
    AnswerWhenEnded(AEx, job.Id, wait, [created, id = job.Id](const std::optional<TJob>& AJob) {
        if (!AJob) return Error(404, "no_such_job", "Нет такого задания");
        TResponse res = Json(created ? 201 : 200, JobJson(*AJob));
        if (created) res.Headers.emplace_back("Location", "/v1/jobs/" + id);
        return res;
    });
}

// Picks the member with the fewest queued plus running jobs, skipping AExcept, registers with no
// worker here, registers down and registers in doubt. Ties go to an open shift, as false sorts
// before true, then to the earlier member, since only a strictly smaller key replaces. A
// {2,closed}, B {2,open}, C {1,closed}: C wins; without C, B. Empty when none qualifies.
std::string TService::PickRegister(const std::vector<std::string>& AMembers, const std::string& AExcept) {
    const auto queued = FJournal.CountByRegister("queued"), running = FJournal.CountByRegister("running");
    auto count = [](const std::map<std::string, int>& AMap, const std::string& AId) {
        const auto it = AMap.find(AId);
        return it == AMap.end() ? 0 : it->second;
    };
    std::string best;
    std::pair<int, bool> bestKey;
    const TSharedView view = SharedView();
    for (const std::string& id : AMembers) {
        const auto w = FWorkers.find(id);
        if (id == AExcept || w == FWorkers.end()) continue;
        const TRegisterStatus s = StatusOf(*w->second, view);
        // In doubt, a register takes no document until settled: not a place to send one.
        if (!s.Up || s.State == "in_doubt") continue;
        const bool open = s.Shift.is_object() && s.Shift.value("state", "") == "open";
        const std::pair<int, bool> key{count(queued, id) + count(running, id), !open};
        if (best.empty() || key < bestKey) best = id, bestKey = key;
    }
    return best;
}

void TService::PostPoolJob(const http::TExchangePtr& AEx, const std::string& APool) {
    const auto pool = FConfig.Pools.find(APool);
    if (pool == FConfig.Pools.end())
        return Reply(AEx, Error(404, "no_such_pool", "Нет такого пула ККТ: " + APool.substr(0, 64)));
    json body;
    std::string fault;
    // A malformed body goes to the pool's first member, where PostJob returns its 400.
    std::string target = pool->second.front();
    // A known id answers where its job is (or conflicts there); a malformed body gets its 400 from
    // the register route.
    if (http::ParseStrict(AEx->Request().Body, body, fault) && body.is_object() && body.contains("id") &&
        body["id"].is_string() && IsValidJobId(body["id"].get<std::string>())) {
        // A known id is sent to the register that holds it, so a resend through the pool finds its
        // own job instead of being placed again.
        if (const std::optional<TJob> known = FJournal.Get(body["id"].get<std::string>()))
            target = known->Register;
        else if ((target = PickRegister(pool->second)).empty())
            return Reply(AEx, Error(503, "no_register", "Ни одна ККТ пула не на связи"));
    }
    PostJob(AEx, target, APool);
}

// Each queued pool job of a register going offline is moved to the least-loaded other member; jobs
// of a pool no longer configured stay put, and the target is woken only when MoveQueued succeeds.
void TService::RegisterOffline(const std::string& ARegister) {
    for (const TJob& job : FJournal.QueuedPoolJobs(ARegister)) {
        const auto pool = FConfig.Pools.find(job.Pool);
        if (pool == FConfig.Pools.end()) continue;
        const std::string to = PickRegister(pool->second, ARegister);
        if (!to.empty() && FJournal.MoveQueued(job.Id, ARegister, to)) FWorkers.at(to)->Wake();
    }
}

bool TService::ConvertJsonForm(const http::TExchangePtr& AEx, TJob& AJob) {
    // The journal keeps the add-in's form: what runs is what was checked, and a resend of the
    // same JSON converts to the same params, so the content compare of the id holds.
    api::TParamsConversion c = api::ConvertJsonParams(AJob.Operation, AJob.Params);
    if (!c.Ok()) {
        // The body lists the conversion's faults for the document.
        Reply(AEx, Json(400, api::InvalidDocumentError(c.Faults)));
        return false;
    }
    AJob.Params = std::move(c.Params);
    return true;
}

std::string TService::CheckCallback(const json& AUrl) const {
    if (FConfig.CallbackPrefixes.empty()) return "Обратные вызовы не настроены: в конфигурации нет callback_prefixes";
    if (!AUrl.is_string()) return "callback: строка с URL";
    const std::string url = AUrl.get<std::string>();
    // No control characters or spaces: the URL goes into a request line.
    const bool clean = url.size() <= 2048 &&
                       std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
    for (const auto& prefix : FConfig.CallbackPrefixes)
        if (clean && url.rfind(prefix, 0) == 0) return {};
    return "callback: URL не начинается ни с одного из callback_prefixes";
}

// Builds the metrics text. The queued and in-doubt counts are read before FMetricsLock is taken;
// the lock then stays held to the end of the function.
std::string TService::Metrics() {
    std::string out;
    const auto queued = FJournal.CountByRegister("queued");
    const auto doubt = FJournal.CountByRegister("in_doubt");
    out += "# HELP frd_jobs_total Jobs that reached a state since the service started.\n"
           "# TYPE frd_jobs_total counter\n";
    std::lock_guard<std::mutex> g(FMetricsLock);
    for (const auto& [k, n] : FJobsTotal)
        out += fmt::format("frd_jobs_total{{register=\"{}\",operation=\"{}\",state=\"{}\"}} {}\n", Label(std::get<0>(k)),
                           Label(std::get<1>(k)), Label(std::get<2>(k)), n);
    out += "# HELP frd_job_seconds Time from a job's start to its end.\n# TYPE frd_job_seconds histogram\n";
    for (const auto& [k, h] : FJobSeconds) {
        const std::string labels = fmt::format("register=\"{}\",operation=\"{}\"", Label(k.first), Label(k.second));
        // The buckets are already cumulative from JobEnded, and +Inf equals Count.
        for (std::size_t i = 0; i < kBounds.size(); ++i)
            out += fmt::format("frd_job_seconds_bucket{{{},le=\"{}\"}} {}\n", labels, kBounds[i], h.Buckets[i]);
        out += fmt::format("frd_job_seconds_bucket{{{},le=\"+Inf\"}} {}\n", labels, h.Count);
        out += fmt::format("frd_job_seconds_sum{{{}}} {}\nfrd_job_seconds_count{{{}}} {}\n", labels, h.Sum, labels, h.Count);
    }
    out += "# HELP frd_queue_length Jobs waiting for a register.\n# TYPE frd_queue_length gauge\n";
    for (const auto& [id, w] : FWorkers) {
        const auto q = queued.find(id);
        out += fmt::format("frd_queue_length{{register=\"{}\"}} {}\n", id, q == queued.end() ? 0 : q->second);
    }
    out += "# HELP frd_register_up Whether the register could be connected.\n# TYPE frd_register_up gauge\n";
    const TSharedView view = SharedView();
    for (const auto& [id, w] : FWorkers)
        out += fmt::format("frd_register_up{{register=\"{}\"}} {}\n", id, StatusOf(*w, view).Up ? 1 : 0);
    out += "# HELP frd_lease_owner The node that serves the register (1 per live lease).\n"
           "# TYPE frd_lease_owner gauge\n";
    for (const auto& [id, w] : FWorkers) {
        const auto owner = view.Owners.find(id);
        // Without a shared journal this node owns every register; with one, only registers with a
        // live lease get a line.
        if (!FJournal.Shared()) out += fmt::format("frd_lease_owner{{register=\"{}\",node=\"{}\"}} 1\n", id, Label(FJournal.Node()));
        else if (owner != view.Owners.end())
            out += fmt::format("frd_lease_owner{{register=\"{}\",node=\"{}\"}} 1\n", id, Label(owner->second));
    }
    // One unlabelled gauge for the whole journal.
    out += fmt::format("# HELP frd_callbacks_pending Callbacks of ended jobs not yet delivered or abandoned.\n"
                       "# TYPE frd_callbacks_pending gauge\nfrd_callbacks_pending {}\n",
                       FJournal.CallbacksPending());
    out += "# HELP frd_in_doubt_jobs Jobs whose outcome the register has not told yet.\n"
           "# TYPE frd_in_doubt_jobs gauge\n";
    for (const auto& [id, w] : FWorkers) {
        const auto d = doubt.find(id);
        out += fmt::format("frd_in_doubt_jobs{{register=\"{}\"}} {}\n", id, d == doubt.end() ? 0 : d->second);
    }
    out += "# HELP frd_fn_backlog_documents Documents the fiscal storage has not sent to the operator yet.\n"
           "# TYPE frd_fn_backlog_documents gauge\n";
    // Kept in separate strings so each family's lines follow its own HELP and TYPE, then appended
    // after the backlog lines.
    std::string oldest = "# HELP frd_fn_backlog_oldest_seconds Age of the oldest document not sent to the operator.\n"
                         "# TYPE frd_fn_backlog_oldest_seconds gauge\n";
    std::string warnings = "# HELP frd_fn_warning The fiscal storage's warning flags.\n# TYPE frd_fn_warning gauge\n";
    const std::time_t now = std::time(nullptr);
    for (const auto& [id, w] : FWorkers) {
        const TRegisterStatus s = StatusOf(*w, view);
        // A register whose storage was never checked gets no backlog, age or warning lines at all.
        if (s.Fn["checked"].is_null()) continue;
        out += fmt::format("frd_fn_backlog_documents{{register=\"{}\"}} {}\n", id, s.Fn.value("backlog", 0));
        oldest += fmt::format("frd_fn_backlog_oldest_seconds{{register=\"{}\"}} {}\n", id,
                              s.FnOldest ? std::max<std::int64_t>(0, now - s.FnOldest) : 0);
        // Every known flag gets a line, 1 when listed in the warnings and 0 otherwise, so a
        // cleared flag shows as 0 instead of vanishing.
        for (const char* flag : kFnWarningNames)
            warnings += fmt::format("frd_fn_warning{{register=\"{}\",flag=\"{}\"}} {}\n", id, flag,
                                    std::find(s.Fn["warnings"].begin(), s.Fn["warnings"].end(), flag) != s.Fn["warnings"].end() ? 1 : 0);
    }
    out += oldest + warnings;
    return out;
}

// Exact paths are matched first, then prefixes. "/v1/registers/k1/jobs" gives rest "k1/jobs", the
// slash at 2 and "/jobs" after it, so a POST goes to PostJob("k1"); a GET of "/v1/registers/k1"
// has no slash and reads the register.
void TService::Route(const http::TExchangePtr& AEx) {
    const TRequest& req = AEx->Request();
    const std::string& path = req.Path;
    const bool get = req.Method == "GET";
    const std::string registers = "/v1/registers/", jobs = "/v1/jobs/";
    if (get && path == "/") {
        TResponse res;
        res.ContentType = "text/html; charset=utf-8";
        res.Body = StatusPageHtml();
        // The status page is never cached or framed, and its CSP allows only inline script and
        // style and fetches to this origin.
        res.Headers = {{"Cache-Control", "no-store"},
                       {"X-Content-Type-Options", "nosniff"},
                       {"X-Frame-Options", "DENY"},
                       {"Content-Security-Policy", "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                                   "connect-src 'self'; frame-ancestors 'none'"}};
        return Reply(AEx, std::move(res));
    }
    if (get && path == "/v1/openapi.json") {
        TResponse res = Json(200, api::OpenApiDocument());
        res.Headers = {{"Cache-Control", "no-cache"}};
        return Reply(AEx, std::move(res));
    }
    if (get && path == "/metrics") {
        TResponse res;
        res.ContentType = "text/plain; version=0.0.4; charset=utf-8";
        res.Body = Metrics();
        return Reply(AEx, std::move(res));
    }
    if (get && path == "/v1/nodes") return Reply(AEx, Json(200, NodesJson()));
    if (get && path == "/v1/registers") {
        const auto queued = FJournal.CountByRegister("queued");
        json list = json::array();
        const TSharedView view = SharedView();
        for (const auto& [id, w] : FWorkers) list.push_back(RegisterJson(*w, queued, view));
        // Registers taken out of the config whose jobs have not ended yet.
        std::map<std::string, int> removed;
        // Ids with queued or in-doubt jobs are gathered through operator[], which inserts each key
        // once; those with no worker here are listed as removed.
        for (const auto& [id, n] : queued) removed[id];
        for (const auto& [id, n] : FJournal.CountByRegister("in_doubt")) removed[id];
        for (const auto& [id, n] : removed)
            if (!FWorkers.count(id)) {
                const auto q = queued.find(id);
                list.push_back({{"id", id}, {"state", "removed"}, {"queued", q == queued.end() ? 0 : q->second},
                                {"shift", nullptr}, {"fn", FnUnread()}, {"last_error", nullptr}});
            }
        return Reply(AEx, Json(200, {{"registers", list}}));
    }
    if (path.rfind(registers, 0) == 0) {
        const std::string rest = path.substr(registers.size());
        const auto slash = rest.find('/');
        if (get && slash == std::string::npos) return GetRegister(AEx, rest);
        if (req.Method == "POST" && slash != std::string::npos && rest.substr(slash) == "/jobs")
            return PostJob(AEx, rest.substr(0, slash));
    }
    if (const std::string pools = "/v1/pools/"; req.Method == "POST" && path.rfind(pools, 0) == 0) {
        const std::string rest = path.substr(pools.size());
        const auto slash = rest.find('/');
        if (slash != std::string::npos && rest.substr(slash) == "/jobs") return PostPoolJob(AEx, rest.substr(0, slash));
    }
    // A job id is the whole rest of the path; a further slash falls through to 404.
    if (get && path.rfind(jobs, 0) == 0 && path.find('/', jobs.size()) == std::string::npos) {
        const std::string id = path.substr(jobs.size());
        const double wait = WaitParam(req);
        if (wait < 0) return Reply(AEx, Error(400, "bad_request", "wait: от 0 до 60 секунд"));
        // A malformed id answers 404 like an unknown job, not 400.
        if (!IsValidJobId(id)) return Reply(AEx, Error(404, "no_such_job", "Нет такого задания"));
        return AnswerWhenEnded(AEx, id, wait, [](const std::optional<TJob>& AJob) {
            return AJob ? Json(200, JobJson(*AJob)) : Error(404, "no_such_job", "Нет такого задания");
        });
    }
    if (get && path == "/v1/jobs") {
        const std::string reg = req.Param("register"), state = req.Param("state");
        // Default 50; "0", "501" and "5x" are each refused with 400.
        int limit = 50;
        if (req.HasParam("limit")) {
            const std::string text = req.Param("limit");
            char* end = nullptr;
            const long v = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || v < 1 || v > 500) return Reply(AEx, Error(400, "bad_request", "limit: от 1 до 500"));
            limit = static_cast<int>(v);
        }
        static const std::vector<std::string> kStates{"queued", "running", "done", "failed", "in_doubt"};
        if (!state.empty() && std::find(kStates.begin(), kStates.end(), state) == kStates.end())
            return Reply(AEx, Error(400, "bad_request", "state: queued, running, done, failed или in_doubt"));
        if (!reg.empty() && !IsValidRegisterId(reg)) return Reply(AEx, Error(400, "bad_request", "register: неверный id"));
        json list = json::array();
        for (const TJob& j : FJournal.List(reg, state, limit)) list.push_back(JobJson(j));
        return Reply(AEx, Json(200, {{"jobs", list}}));
    }
    // Anything unmatched, including a known path with another method, ends here.
    Reply(AEx, Error(404, "not_found", "Нет такого адреса"));
}

}  // namespace frd
