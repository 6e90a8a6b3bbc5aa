#pragma once
// The fiscal-register driver the host creates: its settings and parameter table, the connection
// to the register (Open/Close), the frame every host operation runs in, and the helpers around
// printed documents.
//
// Files of this folder: Driver.cpp (settings, parameter table), DriverConnection.cpp (enable,
// disable, the operation frame, line length, common table values), PrintState.cpp (interrupted
// print, waiting for paper, cutting).
//
// Choices where the register's behaviour leaves room:
// - an operation before the first Open answers 1005 instead of touching a missing device, except
//   GetLineLength, which answers the default width;
// - Enable's result is also that of its closing line-length query, so a register that stops
//   answering half-way through Open is not reported as connected;
// - over TCP a failed Open closes its connection too (the register serves one host at a time);
// - "MaxReceiptRowLength" above 255 means 255, the widest a line length byte can say;
// - an exception passing through an operation is logged as 1001 with its message, not as the
//   result reached before it;
// - WaitPrintCompletion continues a document at most kMaxPrintContinuations times.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/Device.h"
#include "driver/DocumentRecovery.h"
#include "driver/ReceiptTables.h"
#include "driver/FiscalTags.h"
#include "driver/IntentStore.h"
#include "platform/RegisterLock.h"
#include "framework/BaseDriverECR.h"

namespace fr {

// Result codes of the print helpers (the host's equipment table).
inline constexpr int errDeviceNotReady = 1005;          // "Устройство не найдено или не проинициализировано"
inline constexpr int errPrintFailed = 3027;             // "Ошибка печати чека (документа)"
inline constexpr int errPreviousDocumentPrinted = 3028; // "Завершена печать предыдущего чека (документа)"

// Register submodes the print helpers test.
inline constexpr std::uint8_t kSubmodePaperOut = 2;         // print interrupted, waiting for paper
inline constexpr std::uint8_t kSubmodeAwaitingContinue = 3; // paper loaded, waiting for "continue print"

// WaitPrintCompletion: how long the user gets to load paper, as polls of the register state.
inline constexpr int kPaperWaitPolls = 100;
inline constexpr std::chrono::milliseconds kPaperWaitPollInterval{1000};
// How long an operation waits for another program of the machine to let go of a TCP register: the
// longest operation of another host, its paper wait included.
inline constexpr std::chrono::milliseconds kRegisterLockWait{150000};
// A register that keeps running out of paper is continued at most this often within one wait.
inline constexpr int kMaxPrintContinuations = 20;

// The table 1 field that says the register cuts by itself.
inline constexpr std::uint8_t kAutoCutTable = 1, kAutoCutRow = 1, kAutoCutField = 7;
// The table of the common values (GetCommonValue*/SetCommonValue*).
inline constexpr std::uint8_t kCommonValueTable = 2, kCommonValueRow = 1;

// The device menu's actions that resolve an intent the fiscal storage cannot settle.
inline constexpr const char* kActionIntentNotRegistered = "IntentNotRegistered";
inline constexpr const char* kActionIntentRegisteredAs = "IntentRegisteredAs";  // followed by the number

// "PortNumber" that selects the register over TCP.
inline constexpr int kTcpPortNumber = 9999;

class TDocumentEnvironment;
struct TReceiptOutputs;
struct TSideChannels;

class TDriver : public TBaseDriverECR {
public:
    static constexpr const char* kClassName = "TDriver";

    // The body of a host operation: returns 0 or the result that ends the operation.
    using TOperationBody = std::function<std::int32_t()>;
    // Runs at completion before the connection is closed, with the operation's result (receipts
    // cancel an unfinished receipt here).
    using TOperationCompletion = std::function<void(std::int32_t AResult)>;

    explicit TDriver(TCreateKey AKey);
    ~TDriver() override;

    // The embedded table with the default of "LogDir" set to the log folder under the data
    // folder (with a trailing '/').
    std::string GetParameters() override;
    // The parameter table calls the connection password "ConnectPwd"; a value the host passes
    // back under that name goes to "ConnectPassword" instead of being dropped.
    int CallSetParameter(TVariant& pvarRetValue, TParams& paParams) override;

    // ---- connection ----
    // Reads the settings, sets up the log, creates the serial or TCP device afresh, connects,
    // reads the auto-cut flag and the line length. Over TCP no connection stays open afterwards.
    using TBaseDriverECR::Enable;
    std::int32_t Enable() override;
    // Closes the port or the connection; the device object stays until the next Enable.
    void Disable() override;

    // In the operation frame: the register's line length, or "MaxReceiptRowLength" when positive.
    // Before the first Open: the stored width (40), result 0, nothing logged.
    std::int32_t GetLineLength(std::int32_t& ALineLength) override;

    // The frame of every host operation:
    //   1. log "Start <AName>";
    //   2. ConnectForOperation (over TCP a connection of its own); a failure skips the body;
    //   3. ABody();
    //   4. always, also when an exception passes through: ACompletion(result) when given,
    //      DisconnectAfterOperation, FLastResultDescription := text of the result (with FExtError
    //      and FExtErrorDescr appended, which are then reset), log "<AName> [%d] - %s" (INFO for 0,
    //      ERROR otherwise). An exception is logged as 1001 with its message and passed on.
    // Returns the result; the caller stores it in FLastResultCode as the handlers do.
    std::int32_t RunOperation(std::string_view AName, const TOperationBody& ABody,
                              const TOperationCompletion& ACompletion = {});

    // Over TCP: drop any connection and connect again (connect and line-length query). Serial: 0.
    // Without a device (no Open yet): 1005.
    std::int32_t ConnectForOperation();
    // Over TCP: close the connection. Serial: nothing.
    void DisconnectAfterOperation();

    // ---- print state ----
    // Before a document: finishes a document the register interrupted for lack of paper. 0 when
    // nothing was pending, 3028 when the earlier document has now been printed (the caller then
    // stops), 3027 when it could not be, or the register's refusal of "continue print".
    std::int32_t CheckPrintState();
    // After a document: waits for the printing to end, giving the user kPaperWaitPolls polls to
    // load paper. 0, 3027, or the register's refusal of "continue print".
    std::int32_t WaitPrintCompletion();
    // Feeds and cuts unless ANoCut, or ARespectAutoCut and the register cuts by itself. A line
    // count of -1 cuts partially without feeding; other counts are clamped to 0..255 lines.
    void CutAfterDocument(bool ANoCut, bool ARespectAutoCut, std::int32_t ALineCount);

    // ---- table 2, row 1 ("common values") ----
    std::int32_t GetCommonValueBool(std::uint8_t ANum, bool& AValue);
    std::int32_t GetCommonValueByte(std::uint8_t ANum, std::uint8_t& AValue);
    std::int32_t GetCommonValueHex(std::uint8_t ANum, std::string& AValue);
    // AValue points into the device's answer buffer, valid until its next command.
    std::int32_t GetCommonValueBIN(std::uint8_t ANum, const TBytes*& AValue);
    std::int32_t SetCommonValueBool(std::uint8_t ANum, bool AValue);
    std::int32_t SetCommonValueByte(std::uint8_t ANum, std::uint8_t AValue);
    std::int32_t SetCommonValueBCD(std::uint8_t ANum, std::int32_t AValue);
    std::int32_t SetCommonValueHex(std::uint8_t ANum, const std::string& AValue, std::uint8_t ASize);

    // ==== receipts, correction receipts, text documents (DriverDocuments.cpp) ====
    // Each runs its body (DocumentOperations.h) in the operation frame. The fiscal sign and the
    // site address are emptied on entry; the numbers are written only by the steps that read them.
    // A receipt's completion cancels whatever receipt is still open; a correction's only after a
    // failure. The bodies' side channels become FExtError/FExtErrorDescr, appended to the text.
    std::int32_t ProcessCheck(bool AElectronically, const pugi::xml_document& ACheckPackage,
                              std::int64_t& ACheckNumber, std::int64_t& ASessionNumber, std::string& AFiscalSign,
                              std::string& AAddressSiteInspections) override;
    std::int32_t ProcessCorrectionCheck(const pugi::xml_document& ACheckCorrectionPackage,
                                        std::int64_t& ACheckNumber, std::int64_t& ASessionNumber,
                                        std::string& AFiscalSign, std::string& AAddressSiteInspections) override;
    std::int32_t PrintTextDocument(const pugi::xml_document& ADocumentPackage) override;
    const TTaxValues& TaxValues() const { return FTaxValues; }

protected:
    // Tax names of the check packages, in the order of their ids.
    TTaxValues FTaxValues;

public:
private:
    using TReceiptBody = std::function<std::int32_t(TDocumentEnvironment&, TReceiptOutputs&, TSideChannels&)>;
    std::int32_t RunReceiptOperation(const char* AName, bool ACancelAlways, const TIntent& ADraft,
                                     std::int64_t& ACheckNumber,
                                     std::int64_t& ASessionNumber, std::string& AFiscalSign,
                                     std::string& AAddressSiteInspections, const TReceiptBody& ABody);

public:
    // ==== end of receipts, correction receipts, text documents ====

    // ---- shifts, cash, reports; registration data and FN operations; device test ----
    // (DriverReports.cpp; the bodies are in ReportOperations.h)
    std::int32_t OpenShift(const std::string& ACashierName, const std::string& ACashierVATIN,
                           std::int64_t& ASessionNumber, std::int64_t& ADocumentNumber,
                           pugi::xml_document& AOutputParameters) override;
    std::int32_t CloseShift(const std::string& ACashierName, const std::string& ACashierVATIN,
                            std::int64_t& ASessionNumber, std::int64_t& ADocumentNumber,
                            pugi::xml_document& AOutputParameters) override;
    std::int32_t CashInOutcome(TCurrency AAmount, const std::string& ACashierName,
                               const std::string& ACashierVATIN) override;
    std::int32_t PrintXReport(const std::string& ACashierName, const std::string& ACashierVATIN) override;
    std::int32_t ReportCurrentStatusOfSettlements(const std::string& ACashierName, const std::string& ACashierVATIN,
                                                  pugi::xml_document& AOutputParameters) override;
    std::int32_t OpenCashDrawer() override;
    std::int32_t GetCurrentStatus(std::int64_t& ACheckNumber, std::int64_t& ASessionNumber,
                                  std::uint8_t& ASessionState, pugi::xml_document& AStatusParameters) override;
    std::int32_t GetDataKKT(pugi::xml_document& ATableParametersKKT) override;
    std::int32_t OperationFN(std::uint8_t AOperationType, const pugi::xml_document& AParametersFiscal) override;
    std::int32_t DeviceTest(std::string& ADescription) override;

    // The fiscal storage's health for a service: documents not yet sent to the fiscal data
    // operator, the oldest one's number and time (the register's clock), the warning flags
    // (bit 0 urgent replacement, 1 resources exhausted, 2 memory overflow, 3 operator timeout)
    // and the storage's serial number. Read-only, in the operation frame.
    struct TFNHealth {
        std::string Serial;
        std::int32_t Backlog = 0;
        std::int64_t FirstNumber = 0;
        TDateTime FirstDateTime = 0;
        std::uint8_t Warnings = 0;
    };
    std::int32_t ReadFNHealth(TFNHealth& AHealth);
    std::string GetAdditionalActions() override;
    std::int32_t DoAdditionalAction(const std::string& AActionName) override;
    // ---- end of shifts, reports, registration and device test ----

    // ---- fiscal documents whose outcome is not known (DriverRecovery.cpp) ----
    // Appended to the result's description at completion.
    void AddExtErrorDescr(const std::string& AText);
    // ---- intents: document-making operations recorded before their final command ----
    // A caller's reference (the service's job id) recorded in the intent of the next
    // document-making operation; empty for none. Cleared when that operation ends.
    void SetIntentReference(const std::string& AReference) { FIntentReference = AReference; }
    struct TIntentReport {
        enum class TState { None, Registered, NotRegistered, Unknown };
        TState State = TState::None;
        std::string Reference;  // what SetIntentReference gave that operation
        std::string Operation;  // the host method, e.g. "ProcessCheck"
        std::int64_t DocumentNumber = 0;
        std::string FiscalSign;
    };
    // Settles the intents kept for this register's fiscal storage (by this process or another of
    // the user, one that was killed too) in the operation frame and reports one: the one made with
    // AReference when given, else this driver's last (or the oldest still pending). None when there
    // is none. Reporting a settled intent tells it: the journal drops it. 0, or the failure that
    // left it Unknown.
    std::int32_t SettleIntent(TIntentReport& AReport, const std::string& AReference = {});
    // The intent still pending for this register's storage, else the last this driver made or was
    // answered from; read from the journal at each operation.
    const std::optional<TIntent>& LastIntent();
    // The journal of the register's fiscal storage; empty when the storage or the private folder
    // is not known.
    std::string IntentPath();
    // First step of every document-making operation's body: refuses (text set) while an intent of
    // the register cannot be settled or when the intent could not be kept on the disk; otherwise
    // takes ADraft (operation, content and fingerprint) as the running operation's intent, or
    // recognises a retry of a document that was registered but never answered, which is then
    // answered from it (Retried()).
    std::int32_t StartDocument(TIntent ADraft);
    // The keeper the final commands record the running operation's intent through.
    TIntentKeeper& Intents();

    // An operator's resolution of an intent the storage cannot settle, with the tape as evidence:
    // ARegistered with ANumber ("registered as document N": accepted only when document N follows
    // the number before, is of the intent's type and total, and no other intent was told of it) or
    // not ("not registered": accepted only when no matching document follows the number before).
    // A cash in or out (no fiscal document) is "registered" with ANumber 0: its slip is the evidence.
    // AIntentId empty: the oldest pending intent. Runs in the operation frame; every resolution and
    // refusal is logged. 0, or errInvalidParameter with the reason in the result's text.
    std::int32_t ResolveIntent(const std::string& AIntentId, bool ARegistered, std::int64_t ANumber);

    // Asked before every command sent to the register (see TDevice::SetSendGate).
    void SetSendGate(std::function<bool()> AGate);
    // Told of each intent once it is on the disk, before the final command; when it answers false
    // (AError set) the document is refused as when the disk cannot keep the intent. A service of
    // several machines keeps intents where another machine can settle them.
    void SetIntentMirror(std::function<bool(const TIntent&, std::string& AError)> AMirror);
    // Puts an intent another machine recorded (IntentText form) into this register's journal, so
    // that SettleIntent can settle it; one already there is left as it is. 0, or errInvalidParameter
    // (not an intent, another storage's) / errUnknown (the journal cannot be kept) with the text set.
    std::int32_t AdoptIntent(const std::string& AText);

    // How long an operation waits for another program of the machine to let go of a TCP register.
    void SetRegisterLockWait(std::chrono::milliseconds AWait) { FRegisterLockWait = AWait; }

    // ---- state ----
    // The device of the last Enable; nullptr before the first.
    TDevice* Device() const { return FDevice.get(); }
    bool AutoCut() const { return FAutoCut; }
    const std::string& CutMarker() const { return FCutMarker; }
    bool PrintSignObjAndMethod() const { return FPrintSignObjAndMethod; }
    const std::string& LogDirName() const { return FLogDirName; }
    // The clock of every wait (the device's polls and the paper wait); not owned. nullptr
    // restores the system clock. Applies to the current device and to those Enable creates.
    void SetClock(TDeviceClock* AClock);
    TDeviceClock& Clock() const;

protected:
    void InitSettings() override;
    // The device for the connection Enable chooses; tests substitute their own.
    virtual std::unique_ptr<TDevice> CreateDevice(bool ATcp);
    // Whether the register is this driver's alone for the running operation and while an intent it
    // recorded stays unsettled (the machine-wide lock of the register). Only then can the till settle
    // cash, and a stored document that agrees in all it holds be taken as ours.
    virtual bool HoldsRegister() const;
    // The current hold's number while the register is held; none while it is not.
    std::optional<std::uint64_t> HoldEpoch() const;

    std::unique_ptr<TDevice> FDevice;
    bool FPrintSignObjAndMethod = false;
    std::string FLogDirName;
    bool FAutoCut = false;
    std::string FCutMarker;
    // Side channels of the receipt operations, appended to the result's text at completion.
    std::int32_t FExtError = 0;
    std::string FExtErrorDescr;
    // The decoded registration report, filled and emptied by GetDataKKT.
    TDocElementList FDocElementList;

private:
    // Log set-up of Enable from "WriteLog" and "LogDir".
    void SetUpLog();
    // FLastResultDescription and the closing log line of an operation; resets the side channels.
    void FinishOperation(std::string_view AName, std::int32_t AResult, const std::string& AExceptionText = {});
    class TRegisterHold;
    std::int32_t EnableDevice(std::unique_ptr<TRegisterHold>& AHold);

    TDeviceClock* FClock = nullptr;

    std::string RegisterKey() const;
    // Settles the intents left pending, first thing in every operation.
    void SettleLeftIntent();
    // At the end of every operation: the running intent's outcome to the journal.
    void FinishDocument(std::int32_t AResult);
    // The storage's serial number, read when the device is enabled.
    void ReadStorageSerial();
    // Over TCP: the machine-wide lock on the register for an operation; nested frames share it.
    std::int32_t HoldRegister(std::unique_ptr<TRegisterHold>& AHold);
    std::unique_ptr<TIntentStore> FIntentStore;
    std::function<bool()> FSendGate;
    std::optional<TIntent> FLastIntent;
    std::string FLeftIntentWhy;  // why the left intent could not be settled, when the register said
    std::uint64_t FHoldEpoch = 0;  // grows each time the register is taken anew (lock or port)
    std::string FIntentReference;
    std::unique_ptr<TRegisterLock> FRegisterLock;
    std::chrono::milliseconds FRegisterLockWait = kRegisterLockWait;
};

}  // namespace fr
