/*
 * Runs one register's worker thread. It follows the lease this node holds for the register, opens
 * the device through the add-in object and its driver, settles jobs left in doubt, and then takes
 * queued jobs from the journal and runs them, storing each outcome under the lease's epoch. Each
 * round of Run does the first step that applies: retry an outcome the journal refused, follow the
 * lease, reopen the device, settle, run jobs, close the shift at its set time, or probe a quiet
 * register. FStatus is shared with other threads under FLock, and every state change tells the
 * leases to share it. A stale epoch anywhere ends the lease.
 */
#include "workers/Worker.h"

#include <chrono>
#include <limits>
#include <sstream>
#include <ctime>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "Operations.h"
#include "addin/AddInObject.h"
#include "device/DeviceDateTime.h"
#include "driver/Driver.h"
#include "framework/ErrorCodes.h"
#include "platform/Encoding.h"

namespace frd {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Whole microseconds; duration_cast truncates toward zero.
std::int64_t Micros(Clock::duration ADuration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(ADuration).count();
}

// The register answered: a success, or an error of its own (paper out, say); not a link's or a
// silent register's.
bool Answered(bool AOk, std::int32_t ACode) { return AOk || (ACode > 0 && ACode < 256); }

json ErrorJson(std::int32_t ACode, const std::string& AText) { return json{{"code", ACode}, {"description", AText}}; }

// UTC text with a Z suffix; a zero time gives 1970-01-01T00:00:00Z. gmtime_r fills a local tm, so
// worker threads share no static buffer.
std::string UtcText(std::time_t AUnix) {
    std::tm tm{};
    gmtime_r(&AUnix, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// The register keeps the machine's local time: its date-time as a moment.
std::time_t RegisterTimeToUnix(fr::TDateTime AValue) {
    const fr::TDateTimeParts p = fr::DecodeDateTime(AValue);
    std::tm tm{};
    // tm_year counts years after 1900 and tm_mon counts from 0, hence the offsets.
    tm.tm_year = p.Year - 1900;
    tm.tm_mon = p.Month - 1;
    tm.tm_mday = p.Day;
    tm.tm_hour = p.Hour;
    tm.tm_min = p.Minute;
    tm.tm_sec = p.Second;
    // -1 lets mktime work out daylight saving from the local zone instead of assuming either.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The cashier a job names, as the InputParameters document of a shift job; empty when it names none.
std::string CashierOf(const json& AParams) {
    // Later sources overwrite earlier ones: the Check and Correction objects, then a Cashier
    // object, then the XML packages, so the last key found wins.
    std::string name, vatin;
    for (const char* key : {"Check", "Correction"})
        if (AParams.contains(key) && AParams[key].is_object() && AParams[key].contains("cashier") &&
            AParams[key]["cashier"].is_object()) {
            name = AParams[key]["cashier"].value("name", "");
            vatin = AParams[key]["cashier"].value("vatin", "");
        }
    if (AParams.contains("Cashier") && AParams["Cashier"].is_object()) {
        name = AParams["Cashier"].value("name", "");
        vatin = AParams["Cashier"].value("vatin", "");
    }
    for (const char* key : {"CheckPackage", "CheckCorrectionPackage", "InputParameters"})
        if (AParams.contains(key) && AParams[key].is_string()) {
            pugi::xml_document doc;
            // Text that does not parse as XML is skipped and keeps what earlier keys gave.
            if (!doc.load_string(AParams[key].get_ref<const std::string&>().c_str())) continue;
            // The first Parameters element at any depth. Without one the node is null, and its
            // attributes read as empty strings.
            const pugi::xml_node p = doc.select_node("//Parameters").node();
            name = p.attribute("CashierName").as_string();
            vatin = p.attribute("CashierVATIN").as_string();
        }
    // Only the name decides: a VATIN without a name gives no cashier.
    if (name.empty()) return {};
    pugi::xml_document doc;
    pugi::xml_node p = doc.append_child("InputParameters").append_child("Parameters");
    p.append_attribute("CashierName") = name.c_str();
    p.append_attribute("CashierVATIN") = vatin.c_str();
    std::ostringstream out;
    // Raw format with no declaration gives single-line XML of the same shape as kNoCashier.
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

// A shift job before any job named a cashier.
constexpr const char* kNoCashier = "<InputParameters><Parameters CashierName=\"\" CashierVATIN=\"\"/></InputParameters>";

// The first moment after ANow at AMinutes past local midnight.
std::chrono::system_clock::time_point NextLocalTime(std::chrono::system_clock::time_point ANow, int AMinutes) {
    const std::time_t now = std::chrono::system_clock::to_time_t(ANow);
    std::tm tm{};
    localtime_r(&now, &tm);
    // AMinutes of 150 gives 02:30 local.
    tm.tm_hour = AMinutes / 60;
    tm.tm_min = AMinutes % 60;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::time_t at = std::mktime(&tm);
    // A time equal to now also moves to the next day, so the result is strictly after ANow.
    if (at <= now) {
        // mktime normalises a day past the month's end into the next month. Hour and minute are
        // set again because the first mktime may have shifted them, for example across a
        // daylight-saving gap.
        ++tm.tm_mday;
        tm.tm_hour = AMinutes / 60;
        tm.tm_min = AMinutes % 60;
        tm.tm_isdst = -1;
        at = std::mktime(&tm);
    }
    return std::chrono::system_clock::from_time_t(at);
}

}  // namespace

// The journal, leases and sink are held by reference and must outlive the worker.
TRegisterWorker::TRegisterWorker(std::string AId, TRegisterConfig AConfig, TJournal& AJournal, TLeases& ALeases,
                                 IJobSink& ASink)
    : FId(std::move(AId)), FConfig(std::move(AConfig)), FJournal(AJournal), FLeases(ALeases), FSink(ASink) {}

// Stopping and then joining keeps the thread from touching members after destruction. Destroying a
// joinable std::thread would terminate the process.
TRegisterWorker::~TRegisterWorker() {
    Stop();
    Join();
}

// Call this once: move-assigning onto a joinable std::thread terminates the process.
void TRegisterWorker::Start() { FThread = std::thread([this] { Run(); }); }

// A counter rather than a flag: Run records FWakes before its round and waits until the value
// differs. A wake that comes between the two is therefore still seen.
void TRegisterWorker::Wake() {
    std::lock_guard<std::mutex> g(FLock);
    ++FWakes;
    FWake.notify_all();
}

// Only sets the flag. Run sees it at the top of the loop or in its wait, and RunJobs reads it so
// it does not chain another job.
void TRegisterWorker::Stop() {
    std::lock_guard<std::mutex> g(FLock);
    FStopping = true;
    FWake.notify_all();
}

void TRegisterWorker::Join() {
    if (FThread.joinable()) FThread.join();
}

TRegisterStatus TRegisterWorker::Status() const {
    std::lock_guard<std::mutex> g(FLock);
    return FStatus;
}

// Up is false only for "offline". A null AError keeps the previous LastError.
void TRegisterWorker::SetState(const std::string& AState, const json* AError) {
    {
        std::lock_guard<std::mutex> g(FLock);
        FStatus.State = AState;
        FStatus.Up = AState != "offline";
        if (AError) FStatus.LastError = *AError;
    }
    // Called after FLock is released, so the two locks are never held together here.
    FLeases.StatusChanged();
}

// The method is looked up by its UTF-16 name. An unknown name gives errUnknown without calling the
// driver.
TRegisterWorker::THostOutcome TRegisterWorker::Call(const std::string& AMethod, fr::TParams& AParams) {
    THostOutcome o;
    std::int32_t n = -1;
    if (FObject->FindMethod(fr::Utf8ToUtf16(AMethod), n) != fr::S_OK) {
        o.Code = fr::errUnknown;
        o.Text = "Метод не найден: " + AMethod;
        return o;
    }
    fr::TVariant ret;
    FObject->CallAsFunc(n, ret, AParams);
    // Success only when the returned variant equals true. Code and text come from the driver's
    // last result even on success.
    o.Ok = ret == fr::TVariant(true);
    o.Code = FDriver->LastResultCode();
    o.Text = FDriver->LastResultDescription();
    // Only an answer counts as contact. ProbeIfQuiet measures silence from FLastContact.
    if (Answered(o.Ok, o.Code)) FLastContact = Clock::now();
    return o;
}

// Follows the shift state in the status from one job's outputs.
void TRegisterWorker::NoteShift(const std::string& AOperation, const json& AOutputs) {
    std::lock_guard<std::mutex> g(FLock);
    json& shift = FStatus.Shift;
    if (shift.is_null()) shift = json::object();
    if (AOutputs.contains("SessionNumber") && AOutputs["SessionNumber"].is_number())
        shift["number"] = AOutputs["SessionNumber"];
    if (AOperation == "OpenShift") shift["state"] = "open";
    if (AOperation == "CloseShift") shift["state"] = "closed";
    if (AOutputs.contains("SessionState") && AOutputs["SessionState"].is_number()) {
        const int state = AOutputs["SessionState"].get<int>();
        // A SessionState read overrides the state implied by the operation: 1 is closed, 2 open, 3
        // expired, and anything else unknown.
        shift["state"] = state == 1 ? "closed" : state == 2 ? "open" : state == 3 ? "expired" : "unknown";
    }
    // With nothing known, the shift goes back to null.
    if (shift.empty()) shift = nullptr;
}

std::int32_t TRegisterWorker::ReadFnHealth() {
    fr::TDriver::TFNHealth h;
    const std::int32_t rc = FDriver->ReadFNHealth(h);
    // Stamped even when the read fails, so the next health read waits a full FnHealth interval.
    FFnRead = Clock::now();
    // On failure the previous Fn status is kept.
    if (rc != 0) return rc;
    FLastContact = Clock::now();
    json warnings = json::array();
    for (int bit = 0; bit < 4; ++bit)
        if (h.Warnings & (1u << bit)) warnings.push_back(kFnWarningNames[bit]);
    // The oldest unsent document's time exists only with a backlog; FnOldest is 0 otherwise.
    const std::time_t since = h.Backlog > 0 ? RegisterTimeToUnix(h.FirstDateTime) : 0;
    json fn = {{"serial", h.Serial},
               {"backlog", h.Backlog},
               {"backlog_since", h.Backlog > 0 ? json(UtcText(since)) : json()},
               {"warnings", warnings},
               {"checked", UtcText(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()))}};
    std::lock_guard<std::mutex> g(FLock);
    FStatus.Fn = std::move(fn);
    FStatus.FnOldest = since;
    return 0;
}

bool TRegisterWorker::OpenDevice() {
    // The object, driver, gates and settings are made once and kept across closes and reopenings.
    if (!FObject) {
        FObject = std::make_unique<fr::TAddInObject>();
        FObject->Init(nullptr);
        FDriver = dynamic_cast<fr::TDriver*>(FObject->Driver());
        if (!FDriver) throw std::runtime_error("the add-in object has no fiscal-register driver");
        if (FJournal.Shared()) {
            // Not a command to a register this node may no longer own.
            FDriver->SetSendGate([this] { return FLeases.MayTalk(FId, FEpoch); });
            // The intent where the node that takes over finds it, before the final command.
            FDriver->SetIntentMirror([this](const fr::TIntent& AIntent, std::string& AError) {
                try {
                    // Recorded under the current epoch. Returning false with AError set tells the
                    // driver the intent was not mirrored.
                    FJournal.RecordIntent(AIntent.Reference, FEpoch, fr::IntentText(AIntent));
                    return true;
                } catch (const EJournalError& e) {
                    AError = std::string("намерение не записано в общий журнал: ") + e.what();
                    return false;
                }
            });
        }
        // Each setting's value is converted by its JSON type. Null, arrays and objects send an
        // empty variant, and the outcome of SetParameter is not checked.
        for (const auto& [name, value] : FConfig.Settings) {
            fr::TParams p{fr::TVariant(name), fr::TVariant()};
            // The integer test comes before is_number, so whole numbers do not go as doubles.
            if (value.is_boolean()) p[1] = fr::TVariant(value.get<bool>());
            else if (value.is_number_integer()) p[1] = fr::TVariant(value.get<std::int32_t>());
            else if (value.is_number()) p[1] = fr::TVariant(value.get<double>());
            else if (value.is_string()) p[1] = fr::TVariant(value.get<std::string>());
            Call("SetParameter", p);
        }
    }
    fr::TParams p(1);
    const THostOutcome o = Call("Open", p);
    if (o.Ok) {
        // The shift for the status: read once, then followed through the jobs.
        const TOperation* status = FindOperation("GetCurrentStatus");
        fr::TParams sp = MakeHostParams(*status, json::object());
        // A failed status read or health read does not fail the open.
        if (Call(status->Name, sp).Ok) NoteShift(status->Name, ReadOutputs(*status, sp));
        ReadFnHealth();
        return true;
    }
    const json error = ErrorJson(o.Code, o.Text);
    // Only a failed Open reports failure; Run then backs off and retries.
    SetState("offline", &error);
    return false;
}

bool TRegisterWorker::IntentPending() {
    const auto& intent = FDriver->LastIntent();
    // True only when the driver holds an intent still in the Pending state.
    return intent && intent->State == fr::TIntent::TState::Pending;
}

// Returns false when the register has gone silent. AWait receives the time until the next probe or
// the next health read, whichever comes first.
bool TRegisterWorker::ProbeIfQuiet(std::chrono::milliseconds& AWait) {
    using std::chrono::milliseconds;
    // FFnRead is empty before the first read.
    if (!FFnRead || Clock::now() - *FFnRead >= Timings().FnHealth) {
        // The health read is a probe too: it answers only when the register does.
        if (const std::int32_t rc = ReadFnHealth(); !Answered(rc == 0, rc)) {
            const json error = ErrorJson(rc, FDriver->LastResultDescription());
            SetState("offline", &error);
            return false;
        }
    }
    const auto untilFn = Timings().FnHealth - std::chrono::duration_cast<milliseconds>(Clock::now() - *FFnRead);
    const auto quiet = std::chrono::duration_cast<milliseconds>(Clock::now() - FLastContact);
    if (quiet < Timings().Probe) {
        // With a Probe of 30 s, last contact 12 s ago and a health read due in 6 minutes, the wait
        // is 18 s and no command is sent.
        AWait = std::min<milliseconds>(Timings().Probe - quiet, untilFn);
        return true;
    }
    AWait = std::min<milliseconds>(Timings().Probe, untilFn);
    const TOperation* status = FindOperation("GetCurrentStatus");
    fr::TParams sp = MakeHostParams(*status, json::object());
    const THostOutcome o = Call(status->Name, sp);
    if (o.Ok) NoteShift(status->Name, ReadOutputs(*status, sp));
    // An answered error still means the register is there.
    if (Answered(o.Ok, o.Code)) return true;
    const json error = ErrorJson(o.Code, o.Text);
    SetState("offline", &error);
    return false;
}

// Returns true while some job stays unsettled, or when an outcome could not be stored, in which
// case FUnstored holds it.
bool TRegisterWorker::SettleInDoubt() {
    std::vector<TJob> jobs = FJournal.InDoubt(FId);
    if (jobs.empty()) return false;
    using TState = fr::TDriver::TIntentReport::TState;
    bool blocked = false;
    std::int32_t lastRc = 0;
    for (const TJob& job : jobs) {
        const auto t0 = Clock::now();
        const TOperation* op = FindOperation(job.Operation);
        std::string state, text;
        fr::TDriver::TIntentReport report;
        std::int32_t rc = 0;
        // Run under another node: its intent comes from the journal.
        if (op && op->Document && !job.Intent.empty()) rc = FDriver->AdoptIntent(job.Intent);
        if (op && op->Document && rc == 0) rc = FDriver->SettleIntent(report, job.Id);
        if (!op || !op->Document) {
            state = "failed";
            text = "Задание прервано перезапуском службы; документа оно не делает";
        } else if (rc == 0 && report.State == TState::Registered) {
            state = "done";
            text = "Документ зарегистрирован: выяснено по ФН после сбоя";
        } else if (rc == 0 && report.State == TState::NotRegistered) {
            state = "failed";
            text = "Документ НЕ зарегистрирован: выяснено по ФН после сбоя";
        } else if (rc == 0 && report.State == TState::None) {
            // No intent of this job's in the storage's journal: it never got to its final command
            // (no final command leaves before its intent is on the disk).
            state = "failed";
            text = "Документ НЕ зарегистрирован: до итоговой команды задание не дошло";
        } else {
            blocked = true;
            lastRc = rc;
            continue;
        }
        json result;
        if (state == "done") {
            json outputs = json::object();
            // Every declared output is null except the document number and fiscal sign, which the
            // storage report gives.
            for (const auto& o : op->Outputs) outputs[o.Name] = nullptr;
            for (const char* name : {"CheckNumber", "DocumentNumber"})
                if (outputs.contains(name)) outputs[name] = report.DocumentNumber;
            if (outputs.contains("FiscalSign")) outputs["FiscalSign"] = report.FiscalSign;
            result = {{"success", true}, {"code", 0}, {"description", text}, {"outputs", outputs}};
        } else {
            // Keeps the code from the job's earlier result. A code of 0 becomes errUnknown,
            // because the job failed.
            const std::int32_t code = job.Result.is_object() ? job.Result.value("code", fr::errUnknown) : fr::errUnknown;
            result = {{"success", false}, {"code", code ? code : fr::errUnknown}, {"description", text},
                      {"outputs", json::object()}};
        }
        TEnd end;
        end.Job = job;
        end.Job.State = state;
        end.Job.Result = result;
        end.Started = t0;
        // The journal refused the outcome; Run sees FUnstored and retries after StoreRetry.
        if (!Store(std::move(end))) return true;
    }
    if (blocked) {
        const std::int32_t rc = lastRc;
        const json error = ErrorJson(rc ? rc : fr::errUnknown,
                                     rc ? FDriver->LastResultDescription() : "Неизвестно, зарегистрирован ли документ");
        // A code from 1 to 255 means the register answered, giving "in_doubt". A code of 0, an
        // undecided report, gives errUnknown and "offline".
        SetState(Answered(false, rc) ? "in_doubt" : "offline", &error);
    }
    return blocked;
}

bool TRegisterWorker::Store(TEnd AEnd) {
    std::optional<TJob> next;
    return Store(std::move(AEnd), false, next);
}

bool TRegisterWorker::Store(TEnd AEnd, bool AStartNext, std::optional<TJob>& ANext) {
    const auto t0 = Clock::now();
    ANext.reset();
    try {
        if (AStartNext) {
            // Finishes this job and marks the next queued one running in one commit. The commit
            // carries the previous job's id and commit time.
            ANext = FJournal.FinishAndStartNext(AEnd.Job.Id, FEpoch, AEnd.Job.State, AEnd.Job.Result, AEnd.DriverMicros,
                                                AEnd.OverheadMicros, FId, FLastJob, FLastCommitMicros);
        } else {
            FJournal.Finish(AEnd.Job.Id, FEpoch, AEnd.Job.State, AEnd.Job.Result, AEnd.DriverMicros, AEnd.OverheadMicros);
        }
    } catch (const EStaleEpoch&) {
        // Another node has the register: it settles this job from the fiscal storage.
        FUnstored.reset();
        // Reaches Run's EStaleEpoch handler, which gives up the lease.
        throw;
    } catch (const EJournalError&) {
        // The outcome is known: it waits here, never replaced by a guess, until the journal takes it.
        // A next job marked running in a commit whose answer was lost is found by RequeueUnseen.
        FCheckRunning = true;
        // The first held outcome is kept. A retry passes a copy of it, so it is never overwritten
        // here.
        if (!FUnstored) FUnstored = std::move(AEnd);
        const json error = ErrorJson(fr::errUnknown, "Журнал заданий недоступен: исход задания будет записан, как только он станет доступен");
        SetState("busy", &error);
        return false;
    }
    FUnstored.reset();
    // When chaining, the next commit reports this job's commit time, measured on the next line.
    if (AStartNext) FLastJob = AEnd.Job.Id;
    if (AEnd.Job.Id == FLastJob) FLastCommitMicros = Micros(Clock::now() - t0);
    // Elapsed seconds are reported only for jobs that used the driver; settled jobs report 0.
    FSink.JobEnded(AEnd.Job, AEnd.DriverMicros ? std::chrono::duration<double>(Clock::now() - AEnd.Started).count() : 0);
    return true;
}

// Returns SessionState and sets ANumber. Gives nullopt when the call fails or either output is not
// a number.
std::optional<int> TRegisterWorker::ReadShift(std::int64_t& ANumber) {
    const TOperation* status = FindOperation("GetCurrentStatus");
    fr::TParams sp = MakeHostParams(*status, json::object());
    if (!Call(status->Name, sp).Ok) return std::nullopt;
    const json outputs = ReadOutputs(*status, sp);
    NoteShift(status->Name, outputs);
    if (!outputs.value("SessionState", json()).is_number() || !outputs.value("SessionNumber", json()).is_number())
        return std::nullopt;
    ANumber = outputs["SessionNumber"].get<std::int64_t>();
    return outputs["SessionState"].get<int>();
}

std::string TRegisterWorker::RunOwnShiftJob(const std::string& AOperation, std::int64_t ANumber,
                                            const std::string& ACashier) {
    TJob job, out;
    job.Register = FId;
    job.Operation = AOperation;
    job.Params = {{"InputParameters", ACashier}};
    // Ids run auto-open-<register>-<number>, then the same id with .2, .3 and so on.
    const std::string base = fmt::format("auto-{}-{}-{}", AOperation == "OpenShift" ? "open" : "close", FId, ANumber);
    // A shift tried before (refused, say) is tried again under an id of its own.
    for (int attempt = 1; attempt < 1000; ++attempt) {
        job.Id = attempt == 1 ? base : fmt::format("{}.{}", base, attempt);
        const TJournal::TSubmit r = FJournal.Submit(job, std::numeric_limits<int>::max(), out);
        // Queued by a service that stopped before running it: it runs now, in its place.
        if (r == TJournal::TSubmit::Created || (r == TJournal::TSubmit::Existing && out.State == "queued"))
            return RunJobs(out, false);
    }
    return "failed";
}

bool TRegisterWorker::EnsureShift(const TJob& AJob) {
    // Returns false only when a shift job it ran ended in doubt; the job then stays queued.
    static const std::set<std::string> kNeedShift = {"ProcessCheck", "ProcessCorrectionCheck", "CashInOutcome"};
    if (!FConfig.AutoShift || !kNeedShift.count(AJob.Operation)) return true;
    std::string cashier = CashierOf(AJob.Params);
    // A job naming a cashier sets the cashier used for later automatic shifts.
    if (cashier.empty()) cashier = FLastCashier.empty() ? kNoCashier : FLastCashier;
    else FLastCashier = cashier;
    std::int64_t number = 0;
    const std::optional<int> shift = ReadShift(number);
    // Without an answer the job meets the register as it is.
    if (!shift || *shift == 2) return true;
    // An expired shift is closed first. If the close does not end "done", the job runs against the
    // register as it is.
    if (*shift == 3) {
        const std::string closed = RunOwnShiftJob("CloseShift", number, cashier);
        if (closed == "in_doubt") return false;
        if (closed != "done") return true;
    }
    // After closed shift 41, this opens auto-open-<register>-42.
    return RunOwnShiftJob("OpenShift", number + 1, cashier) != "in_doubt";
}

void TRegisterWorker::CloseAtTime() {
    // A negative CloseAt turns this off; otherwise it counts minutes past local midnight.
    if (FConfig.CloseAt < 0) return;
    const auto now = Timings().WallNow();
    // The first call only schedules a time, and closes nothing yet.
    if (!FNextCloseAt) FNextCloseAt = NextLocalTime(now, FConfig.CloseAt);
    if (now < *FNextCloseAt) return;
    // Rescheduled before closing, so a failed close is not tried again until the next day.
    FNextCloseAt = NextLocalTime(now, FConfig.CloseAt);
    std::int64_t number = 0;
    const std::optional<int> shift = ReadShift(number);
    // Already closed (1) or unread shifts are left alone; open and expired shifts are closed.
    if (shift && *shift != 1) RunOwnShiftJob("CloseShift", number, FLastCashier.empty() ? kNoCashier : FLastCashier);
}

// Returns the state of the last job run. With ADocuments, jobs chain through FinishAndStartNext
// until a stop condition.
std::string TRegisterWorker::RunJobs(TJob AJob, bool ADocuments) {
    // A lease that lapsed meanwhile: the job stays queued for whoever holds the register next.
    if (!FLeases.MayTalk(FId, FEpoch)) return AJob.State;
    // Committed before the first byte goes to the register.
    FJournal.MarkRunning(AJob.Id, FEpoch, FLastJob, FLastCommitMicros);
    // Cleared because the mark above has already carried it.
    FLastJob.clear();
    for (;;) {
        const auto t0 = Clock::now();
        const TOperation* op = FindOperation(AJob.Operation);
        SetState("busy");
        fr::TParams params = op ? MakeHostParams(*op, AJob.Params) : fr::TParams{};
        // An intent pending before this call belongs to an earlier document. Only one that becomes
        // pending during this call puts the job in doubt.
        const bool questionBefore = op && op->Fiscal && IntentPending();
        // Ties the driver's intent to this job id; it is cleared again after the call.
        if (op && op->Document) FDriver->SetIntentReference(AJob.Id);
        const auto t1 = Clock::now();
        THostOutcome o;
        if (op) o = Call(op->Name, params);
        const auto t2 = Clock::now();
        if (!o.Ok && !FLeases.MayTalk(FId, FEpoch))
            o.Text += " (узел потерял аренду ККТ: команды в неё отсюда больше не идут)";
        FDriver->SetIntentReference({});
        std::string state = o.Ok ? "done" : "failed";
        // The driver could not find out whether the register made the document.
        if (!o.Ok && op && op->Fiscal && !questionBefore && IntentPending()) state = "in_doubt";
        const json result = {{"success", o.Ok},
                             {"code", o.Code},
                             {"description", o.Text},
                             {"outputs", op ? ReadOutputs(*op, params) : json::object()}};
        // op is set whenever Ok is true, because o is filled only by the call above.
        if (o.Ok) NoteShift(op->Name, result["outputs"]);
        const json error = ErrorJson(o.Code, o.Text);
        // A register that stopped answering is connected again before its next job runs (and the
        // queued jobs of its pools may go elsewhere meanwhile).
        const bool lost = !o.Ok && o.Code == fr::errNoResponse;
        SetState(state == "in_doubt" ? "in_doubt" : lost ? "offline" : "idle", o.Ok ? nullptr : &error);
        // DeviceTest leaves the link to be opened again after the job.
        const bool reopen = op && std::string_view(op->Name) == "DeviceTest";
        // The next job starts in the same commit, unless something must happen in between: a job
        // in doubt to settle, the link to reopen, a stop.
        bool stopping = false;
        {
            std::lock_guard<std::mutex> g(FLock);
            stopping = FStopping;
        }
        // With automatic shifts the shift is looked at before each job: no chaining then.
        const bool startNext =
            ADocuments && !FConfig.AutoShift && state != "in_doubt" && !lost && !reopen && !stopping;
        const auto t3 = Clock::now();
        TEnd end;
        end.Job = AJob;
        end.Job.State = state;
        end.Job.Result = result;
        end.DriverMicros = Micros(t2 - t1);
        // Overhead is the time before and after the driver call, plus submit time the sink took
        // for this job.
        end.OverheadMicros = Micros((t1 - t0) + (t3 - t2)) + FSink.TakeSubmitMicros(AJob.Id);
        end.Started = t0;
        const std::string lastJob = FLastJob;
        const std::int64_t lastMicros = FLastCommitMicros;
        // Without chaining, Store measures this job's commit and the next MarkRunning carries it.
        FLastJob = AJob.Id;
        FLastCommitMicros = 0;
        std::optional<TJob> next;
        if (startNext) {
            // The mark of the next job carries the previous job's closing commit.
            FLastJob = lastJob;
            FLastCommitMicros = lastMicros;
        }
        // A refused store leaves next empty and the outcome in FUnstored, so the loop ends.
        Store(std::move(end), startNext, next);
        // Remembered even from a failed job.
        if (const std::string cashier = CashierOf(AJob.Params); !cashier.empty()) FLastCashier = cashier;
        if (op && (op->Name == std::string_view("OpenShift") || op->Name == std::string_view("CloseShift")))
            ReadFnHealth();
        if (reopen) {
            fr::TParams p(1);
            Call("Open", p);
        }
        // Without a chained job the loop ends; otherwise the job just marked running goes round.
        if (!next) return state;
        AJob = std::move(*next);
    }
}

// AOpen ends false either way; Close is sent only when the device was open.
void TRegisterWorker::CloseDevice(bool& AOpen) {
    if (FObject && AOpen) {
        fr::TParams p(1);
        Call("Close", p);
    }
    AOpen = false;
}

void TRegisterWorker::LoseLease(bool& AOpen) {
    // Dropping FUnstored is deliberate: the node that holds the register now settles that job.
    FLeases.Lost(FId, FEpoch);
    FEpoch = 0;
    FUnstored.reset();
    CloseDevice(AOpen);
    SetState("offline");
}

// Returns true while the lease is held and not being given back.
bool TRegisterWorker::FollowLease(bool& AOpen) {
    const std::int64_t epoch = FLeases.Epoch(FId);
    if (epoch == 0) {
        // Lapsed by this node's clock: nothing goes to the register, an outcome still held waits
        // (the journal takes it while the epoch is still the register's).
        CloseDevice(AOpen);
        SetState("offline");
        return false;
    }
    if (epoch != FEpoch) {
        // Taken anew: whatever ran before under another epoch is in doubt now; the register's
        // state is read afresh.
        FEpoch = epoch;
        CloseDevice(AOpen);
    }
    // Given back only once no outcome waits to be stored.
    if (FLeases.ShouldGiveBack(FId) && !FUnstored) {
        CloseDevice(AOpen);
        SetState("offline");
        FEpoch = 0;
        FLeases.Idle(FId);
        return false;
    }
    // Held, and between two jobs with every outcome stored: the moment to look for lost marks.
    if (FCheckRunning && FJournal.Shared() && !FUnstored) RequeueUnseen();
    return true;
}

void TRegisterWorker::RequeueUnseen() {
    // Up to 100 running jobs. Only those marked under the current epoch go back to the queue;
    // others are left as they are.
    for (const TJob& job : FJournal.List(FId, "running", 100))
        if (job.Epoch == FEpoch) FJournal.Requeue(job.Id, FEpoch);
    FCheckRunning = false;
}

void TRegisterWorker::Run() {
    bool open = false;
    // Open failures back off by doubling, for example 1 s, 2 s, 4 s, up to LastRetry. Success
    // resets it.
    auto retry = Timings().FirstRetry;
    const bool shared = FJournal.Shared();
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> g(FLock);
            if (FStopping) break;
            seen = FWakes;
        }
        auto wait = Timings().Probe;
        try {
            // A held outcome goes first: no lease change, settling or new job comes before it is
            // stored.
            if (FUnstored && !Store(*FUnstored)) {
                wait = Timings().StoreRetry;
            } else if (!FollowLease(open)) {
                wait = Timings().NoticePoll;
            } else if (!open && !(open = OpenDevice())) {
                FSink.RegisterOffline(FId);
                wait = retry;
                retry = std::min(retry * 2, Timings().LastRetry);
            } else {
                retry = Timings().FirstRetry;
                const bool doubt = SettleInDoubt();
                if (FUnstored) {
                    wait = Timings().StoreRetry;
                } else if (doubt) {
                    // Settling may have marked the register offline.
                    open = Status().State != "offline";
                    if (const auto job = FJournal.NextQueued(FId, false); job && open) {
                        RunJobs(*job, false);
                        // Skips the wait so the next round starts at once.
                        continue;
                    }
                    wait = Timings().SettleRetry;
                } else {
                    SetState("idle");
                    if (const auto job = FJournal.NextQueued(FId, true)) {
                        // When EnsureShift refuses, the job stays queued for a later round.
                        if (EnsureShift(*job)) RunJobs(*job, true);
                        open = Status().State != "offline";
                        continue;
                    }
                    CloseAtTime();
                    if (!ProbeIfQuiet(wait)) {
                        FSink.RegisterOffline(FId);
                        open = false;
                        // The backoff is reused here without being doubled.
                        wait = retry;
                    }
                }
            }
        } catch (const EStaleEpoch&) {
            LoseLease(open);
            wait = Timings().NoticePoll;
        } catch (const EJournalError& e) {
            // Nothing was sent for a job the journal did not take as running: try again soon.
            FCheckRunning = true;
            const json error = ErrorJson(fr::errUnknown, "Журнал заданий недоступен");
            SetState(open ? "idle" : "offline", &error);
            wait = Timings().StoreRetry;
        } catch (const std::exception& e) {
            const json error = ErrorJson(fr::errUnknown, e.what());
            SetState(open ? "idle" : "offline", &error);
            wait = Timings().SettleRetry;
        }
        // Notices can be lost (a connection to the database made anew): look again soon.
        if (shared) wait = std::min(wait, Timings().NoticePoll);
        std::unique_lock<std::mutex> l(FLock);
        // Wakes on a stop, a new Wake, or the timeout.
        FWake.wait_for(l, wait, [&] { return FStopping || FWakes != seen; });
    }
    // One more try for an outcome still held: else whoever serves the register next settles it
    // from its intent.
    try {
        // Journal errors in this last try are ignored.
        if (FUnstored) Store(*FUnstored);
    } catch (const EJournalError&) {
    }
    if (FObject) {
        CloseDevice(open);
        // Done is called only on an object that was created, after the device is closed.
        FObject->Done();
    }
}

}  // namespace frd
