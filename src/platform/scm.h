// The Service Control Manager: both sides of it.
//   Manager side: connect, create/open/configure/start/control/query/delete a service, read and
//   set its access rules.
//     auto scm = OpenSCManager(kScManagerConnect); auto svc = OpenService(*scm, "Tessivar", ...);
//   Service side: the process the manager started hands its main function to the dispatcher,
//   registers a control handler and reports its status.
//     StartServiceCtrlDispatcher({{"Tessivar", [](std::vector<std::string> args) { ... }}});
//
// Linux stand-in: each service is a record in the machine root (configuration, description,
// recovery actions, access rules, and the status the running service reports). StartService
// spawns the registered command line as a real process (the program path through the drive
// map); controls reach the running service through a FIFO per service, and the dispatcher of
// that process calls the registered handler on its own thread. A service whose process has gone
// without reporting "stopped" shows as stopped with ERROR_PROCESS_ABORTED. The access rules are
// enforced coarsely from the caller's token: the local system account is SY, an elevated token is
// BA, a token in a person's session is IU, every token is WD and AU. The manager itself lets
// everyone connect and only administrators and the system account do more. Recovery actions are
// stored, not carried out. ControlService hands the code over without waiting for the handler and
// answers with the status last reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/secdesc.h"

namespace veq::platform {

// ---- errors ----
inline constexpr ErrorCode kErrorInvalidServiceControl = 1052;
inline constexpr ErrorCode kErrorServiceRequestTimeout = 1053;
inline constexpr ErrorCode kErrorServiceAlreadyRunning = 1056;
inline constexpr ErrorCode kErrorServiceDoesNotExist = 1060;
inline constexpr ErrorCode kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr ErrorCode kErrorServiceNotActive = 1062;
inline constexpr ErrorCode kErrorFailedServiceControllerConnect = 1063;
inline constexpr ErrorCode kErrorProcessAborted = 1067;
inline constexpr ErrorCode kErrorServiceMarkedForDelete = 1072;
inline constexpr ErrorCode kErrorServiceExists = 1073;
inline constexpr ErrorCode kErrorInvalidServiceName = 123;  // ERROR_INVALID_NAME

// ---- manager rights ----
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kScManagerAllAccess = 0xF003F;

// ---- service rights (the SDDL aliases in brackets) ----
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;          // CC
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;         // DC
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;          // LC
inline constexpr std::uint32_t kServiceEnumerateDependents = 0x0008;  // SW
inline constexpr std::uint32_t kServiceStart = 0x0010;                // RP
inline constexpr std::uint32_t kServiceStop = 0x0020;                 // WP
inline constexpr std::uint32_t kServicePauseContinue = 0x0040;        // DT
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;          // LO
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;   // CR
inline constexpr std::uint32_t kServiceDelete = 0x10000;              // SD
inline constexpr std::uint32_t kServiceReadControl = 0x20000;         // RC
inline constexpr std::uint32_t kServiceWriteDac = 0x40000;            // WD
inline constexpr std::uint32_t kServiceWriteOwner = 0x80000;          // WO
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;

// ---- types, start types, error control ----
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;
inline constexpr std::uint32_t kServiceErrorIgnore = 0;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// ---- states ----
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// ---- controls, and the controls a service says it accepts ----
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlParamChange = 6;
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;
inline constexpr std::uint32_t kServiceAcceptParamChange = 0x8;

// What a handler answers for a control it does not handle.
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

// SERVICE_STATUS_PROCESS.
struct ServiceStatus {
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t currentState = kServiceStopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  std::uint32_t processId = 0;  // filled in by the manager
};

// QUERY_SERVICE_CONFIG (dependencies as a list; "" account = LocalSystem).
struct ServiceConfig {
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t startType = kServiceDemandStart;
  std::uint32_t errorControl = kServiceErrorNormal;
  std::string binaryPathName;
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  std::string serviceStartName;
  std::string displayName;
};

// SC_ACTION and SERVICE_FAILURE_ACTIONS.
inline constexpr std::uint32_t kScActionNone = 0;
inline constexpr std::uint32_t kScActionRestart = 1;
struct ScAction {
  std::uint32_t type = kScActionNone;
  std::uint32_t delayMs = 0;
  friend bool operator==(const ScAction&, const ScAction&) = default;
};
struct FailureActions {
  std::uint32_t resetPeriodSeconds = 0;
  std::vector<ScAction> actions;
  friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

// A handle of the manager or of one service. Move-only; closed when destroyed.
class ScHandle {
 public:
  ScHandle() = default;
  ScHandle(ScHandle&&) noexcept = default;
  ScHandle& operator=(ScHandle&&) noexcept = default;
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() = default;

  bool valid() const { return access_ != 0 || service_ || manager_; }
  std::uint32_t access() const { return access_; }
  const std::string& serviceName() const { return name_; }

 private:
  friend class ScmAccess;
  bool manager_ = false;
  bool service_ = false;
  std::string name_;
  std::uint32_t access_ = 0;
};

// ---- manager side ----

// OpenSCManager on this machine's active database. Connecting is open to everyone; any other
// right needs an administrator or the system account (kAccessDenied).
Result<ScHandle> OpenSCManager(std::uint32_t access);
// OpenService. kErrorServiceDoesNotExist, kErrorServiceMarkedForDelete, kAccessDenied when the
// service's access rules do not grant every right asked for.
Result<ScHandle> OpenService(const ScHandle& scm, std::string_view name, std::uint32_t access);
// CreateService (needs kScManagerCreateService). The new service is stopped and carries the
// default access rules. kErrorServiceExists when the name is taken.
Result<ScHandle> CreateService(const ScHandle& scm, std::string_view name, const ServiceConfig& config,
                               std::uint32_t access);
// DeleteService (needs kServiceDelete). A service that still runs is marked for deletion and
// goes when it stops.
Status DeleteService(const ScHandle& svc);

// StartService with arguments for the service's main function (needs kServiceStart).
// kErrorServiceAlreadyRunning unless stopped; the program's own start failure otherwise
// (kFileNotFound for a program that is not there). Returns once the process runs, in the start
// pending state.
Status StartService(const ScHandle& svc, const std::vector<std::string>& args = {});
// ControlService: stop needs kServiceStop, interrogate kServiceInterrogate, pause/continue/
// parameter change kServicePauseContinue, codes 128-255 kServiceUserDefinedControl.
// kErrorServiceNotActive when the service is not running; kErrorServiceCannotAcceptCtrl while
// it starts or stops; kErrorInvalidServiceControl for a standard code it did not say it accepts
// (or a code outside 1-6 and 128-255).
Result<ServiceStatus> ControlService(const ScHandle& svc, std::uint32_t control);
// QueryServiceStatusEx (needs kServiceQueryStatus).
Result<ServiceStatus> QueryServiceStatus(const ScHandle& svc);

// QueryServiceConfig (needs kServiceQueryConfig).
Result<ServiceConfig> QueryServiceConfig(const ScHandle& svc);
// ChangeServiceConfig (needs kServiceChangeConfig): every field is written as given.
Status ChangeServiceConfig(const ScHandle& svc, const ServiceConfig& config);
// ChangeServiceConfig2 / QueryServiceConfig2 for the description and the failure actions.
Status ChangeServiceDescription(const ScHandle& svc, std::string_view description);
Result<std::string> QueryServiceDescription(const ScHandle& svc);
Status ChangeServiceFailureActions(const ScHandle& svc, const FailureActions& actions);
Result<FailureActions> QueryServiceFailureActions(const ScHandle& svc);

// QueryServiceObjectSecurity / SetServiceObjectSecurity for the owner (needs the owner's
// kServiceWriteOwner to set) and the access list (kServiceReadControl to read, kServiceWriteDac
// to set). Only the parts named in `what` are read or written.
inline constexpr std::uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;
Result<SecurityDescriptor> QueryServiceObjectSecurity(const ScHandle& svc, std::uint32_t what);
Status SetServiceObjectSecurity(const ScHandle& svc, std::uint32_t what, const SecurityDescriptor& sd);

// The access rules a new service gets.
inline constexpr std::string_view kDefaultServiceSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)";

// ---- service side ----

// The control handler (HandlerEx): the control code and event type; answers NO_ERROR (0) or
// kErrorCallNotImplemented. Runs on the dispatcher's thread.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t eventType)>;
using ServiceMainFunction = std::function<void(std::vector<std::string> args)>;
struct ServiceTableEntry {
  std::string name;
  ServiceMainFunction main;
};

// StartServiceCtrlDispatcher: connects this process to the manager as the service it was started
// as, runs that entry's main function on a thread of its own and delivers controls to its
// handler on the calling thread. Returns after the service reported kServiceStopped and its main
// function returned. kErrorFailedServiceControllerConnect when this process was not started by
// the manager (run from a console); kErrorServiceDoesNotExist when no entry has its name.
Status StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table);

// The status handle of a running service (SERVICE_STATUS_HANDLE).
struct ServiceStatusHandle {
  std::string name;
};
// RegisterServiceCtrlHandlerEx: called by the service's main function; later registrations
// replace the handler. kErrorServiceDoesNotExist when this process is not that service.
Result<ServiceStatusHandle> RegisterServiceCtrlHandlerEx(std::string_view name, ServiceControlHandler handler);
// SetServiceStatus: what the manager reports to those who query the service. Reporting
// kServiceStopped ends the dispatcher's wait.
Status SetServiceStatus(const ServiceStatusHandle& h, const ServiceStatus& status);

}  // namespace veq::platform
