/*
 * Drives one report of an earlier launch through symbolication, packaging and upload, and handles
 * the upload's outcome. prepareAndSubmitReport calls uploadPackagedReportAtPath, which calls
 * submitPackageMultipartMimeAtPath; that method builds the request with mutableRequestWithURL and
 * fillInRequestForMultipartMimeDataAtPath and hands it to the network client. reportUploadAtPath
 * takes the result, deletes the package when needed and tells the delegate. The controller keeps
 * no state besides its four references. Settings, the API key and the bundle identifier are
 * fetched from the weakly held delegate on every call, so a delegate that is gone turns packaging
 * and submission off.
 */
#include "sdk/crash/ctr_reports_controller.h"

#include <unistd.h>

#include <utility>

#include "platform/system/current_locale.h"
#include "sdk/crash/capture/ctr_application.h"
#include "sdk/crash/ctr_file_manager.h"
#include "sdk/crash/ctr_internal_report.h"
#include "sdk/crash/ctr_network_client.h"
#include "sdk/crash/ctr_package_report_operation.h"
#include "sdk/crash/ctr_process_report_operation.h"
#include "sdk/crash/ctr_request_headers.h"
#include "sdk/crash/ctr_symbol_resolver.h"
#include "sdk/platform/bcn_console.h"
#include "sdk/platform/bcn_multipart_mime_stream_encoder.h"
#include "sdk/platform/bcn_network_operation.h"
#include "sdk/platform/bcn_network_response_handler.h"
#include "sdk/platform/bcn_url_builder.h"
#include "sdk/platform/beacon.h"

namespace sdk {

namespace {

// The last path component without its extension.
std::string baseNameWithoutExtension(const std::string& path) {
  // Example: "/x/prepared/AB12.multipartmime" gives "AB12"; a name whose only dot is its first
  // character, such as ".gz", is kept whole.
  const std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// A crash record of the report exists without the symbols written beside it.
bool lacksSymbols(const CTRInternalReport& report) {
  // True when any record file exists but has no "<record>.symbolicated" beside it. A record that
  // does not exist never counts as lacking.
  bool lacking = false;
  report.enumerateSymbolicatableFilesInContent([&](const std::string& path) {
    const std::string symbols = path + "." + kCTRSymbolicatedFileExtension;
    if (::access(path.c_str(), F_OK) == 0 && ::access(symbols.c_str(), F_OK) != 0) lacking = true;
  });
  return lacking;
}

}  // namespace

CTRReportsController::CTRReportsController(platform::OperationQueue::Ptr operationQueue,
                                           std::weak_ptr<CTRReportsControllerDelegate> delegate,
                                           std::shared_ptr<CTRNetworkClient> networkClient,
                                           std::shared_ptr<CTRFileManager> fileManager)
    : operationQueue_(std::move(operationQueue)),
      delegate_(std::move(delegate)),
      networkClient_(std::move(networkClient)),
      fileManager_(std::move(fileManager)) {}

// --- the pipeline ----------------------------------------------------------------------

bool CTRReportsController::prepareAndSubmitReport(std::shared_ptr<CTRInternalReport>& report,
                                                  bool asUrgent, bool withProcessing) {
  // A null report does nothing and reports false.
  if (!report) return false;
  bool submitted = false;
  // Each `return` inside the closure only leaves the closure, so `submitted` stays false on every
  // early exit.
  CTRApplicationPerformActivity(
      kCTRReportProcessingActivityOptions, kCTRReportProcessingActivityReason, [&] {
        if (withProcessing) {
          // On failure the report stays in its active location, untouched.
          if (!fileManager_->moveItemAtPath(report->path(), fileManager_->processingPath())) {
            BCNConsoleLog("[Crashtrail:Crash:Reports] Unable to move report for processing");
            return;
          }
          // The caller's pointer is replaced so that processing, packaging and the later removal
          // all use the report's new location.
          const std::string movedPath =
              fileManager_->processingPath() + "/" + report->directoryName();
          if (auto moved = CTRInternalReport::reportWithPath(movedPath, report->identifier()))
            report = std::move(moved);
        }
        // A report left in processing by a launch that could not write its
        // symbols (a full disk) is processed again.
        if (withProcessing || lacksSymbols(*report)) {
          // Symbolication runs synchronously and its outcome is not checked; packaging goes ahead
          // whatever it achieved.
          const auto processing =
              CTRProcessReportOperation::create(report, CTRSymbolResolver::create());
          processing->start();
        }

        // With packaging disabled the report stays where it is (in processing when it was moved)
        // and nothing is uploaded.
        if (!packagingEnabled()) {
          BCNConsoleLog("[Crashtrail:Crash:Reports] Report packaging disabled");
          return;
        }

        // start() runs the packaging on this thread, so finalPath() is final when it returns;
        // nullopt means there is no complete package.
        const auto packaging = std::make_shared<CTRPackageReportOperation>(report, fileManager_);
        packaging->start();
        const std::optional<std::string> packagePath = packaging->finalPath();
        if (!packagePath) {
          BCNConsoleLog("[Crashtrail:Crash:Reports] Unable to package report");
          return;
        }

        // The report directory is removed only once its package exists. A failed removal is only
        // logged and the upload still goes ahead.
        if (!fileManager_->removeItemAtPath(report->path()))
          BCNConsoleLog("[Crashtrail:Crash:Reports] Unable to remove a processing item");

        BCNConsoleLog("[Crashtrail:Crash:Reports] Packaged report with id '%@' for submission",
                      report->identifier());
        // True only when the package was handed to the network client, not when the upload
        // succeeded.
        submitted = uploadPackagedReportAtPath(*packagePath, asUrgent);
      });
  return submitted;
}

bool CTRReportsController::uploadPackagedReportAtPath(const std::string& packagePath,
                                                      bool asUrgent) {
  // With submission disabled the package stays in prepared and false is returned.
  if (!submissionEnabled()) {
    BCNConsoleLog("[Crashtrail:Crash:Reports] Submission disabled");
    return false;
  }
  BCNConsoleDebugLog("[Crashtrail:Crash:Reports] Submitting report%@",
                     std::string(asUrgent ? " as urgent" : ""));
  return submitPackageMultipartMimeAtPath(packagePath, asUrgent);
}

bool CTRReportsController::submitPackageMultipartMimeAtPath(const std::string& packagePath,
                                                            bool synchronously) {
  // The `synchronously` flag carries the caller's asUrgent value.
  BCNConsoleDebugLog("[Crashtrail:Crash:Reports] Submitting %@ %@",
                     std::string(synchronously ? "sync" : "async"), packagePath);
  const std::optional<std::uint64_t> size = fileManager_->fileSizeAtPath(packagePath);
  // A missing or zero-length package is treated as one already submitted and is skipped.
  if (!size || *size == 0) {
    BCNConsoleDebugLog("[Crashtrail:Crash:Reports] Already-submitted report being ignored");
    return false;
  }
  if (!networkClient_) return false;

  // Example: an urgent upload on a client without background requests gets 2 seconds; every other
  // upload gets 10.
  double timeout = kCTRReportSubmissionTimeout;
  if (synchronously && !networkClient_->supportsBackgroundRequests())
    timeout = kCTRReportSynchronousForegroundTimeout;

  const std::optional<platform::URL> url = reportURL();
  if (!url) {
    // An endpoint that makes no URL can reach no server: keep the package.
    BCNConsoleLog("[Crashtrail:Crash:Reports] Invalid reports endpoint '%@'", reportEndpoint());
    return false;
  }
  platform::urlloading::URLRequest request = mutableRequestWithURL(*url, timeout);
  request.setHTTPMethod("POST");
  // Fails only when the package's size cannot be read; nothing is sent then.
  if (!fillInRequestForMultipartMimeDataAtPath(request, packagePath)) return false;

  // The return value says the request was handed over, not how the upload ended.
  networkClient_->startUploadRequest(request, packagePath, synchronously);
  return true;
}

void CTRReportsController::reportUploadAtPath(const std::string& packagePath,
                                              const platform::Error& error) {
  // Success (an empty error) deletes the package; any error keeps it so it can be sent again
  // later.
  BCNConsoleDebugLog("[Crashtrail:Crash:Reports] completed submission of %@", packagePath);
  if (!error && !cleanUpSubmittedReportAtPath(packagePath))
    BCNConsoleLog("[Crashtrail:Crash:Reports] Unable to remove packaged submission");
  // A permanent refusal also deletes the package, because sending it again would only be refused
  // again.
  if (isRefusedForGood(error)) {
    BCNConsoleLog("[Crashtrail:Crash:Reports] The service refused %@ for good (status %@): removed",
                  packagePath, error.userInfo()[kBCNNetworkErrorStatusCodeKey]);
    if (!cleanUpSubmittedReportAtPath(packagePath))
      BCNConsoleLog("[Crashtrail:Crash:Reports] Unable to remove packaged submission");
  }
  // The delegate is told after every upload, successful or not, but only while it is still alive.
  if (const auto delegate = delegate_.lock())
    delegate->reportsControllerDidCompletePackageSubmission(*this, packagePath, error);
}

bool CTRReportsController::isRefusedForGood(const platform::Error& error) {
  // Only network-domain errors with a client-error or other-response code are looked at. Example:
  // status 413 gives true, status 401 gives false.
  if (!error || error.domain() != kBCNNetworkErrorDomain) return false;
  if (error.code() != kBCNNetworkErrorClientError && error.code() != kBCNNetworkErrorOtherResponse)
    return false;
  // The answers about the package itself, as for analytics packages; the
  // others (401, 403, 404, 410, ...) are about where or as whom it was
  // sent, which a later launch may have right.
  const std::int64_t status = error.userInfo()[kBCNNetworkErrorStatusCodeKey].asInt64();
  return status == 400 || status == 413 || status == 415 || status == 422;
}

bool CTRReportsController::cleanUpSubmittedReportAtPath(const std::string& packagePath) {
  return fileManager_->removeItemAtPath(packagePath);
}

// --- facts --------------------------------------------------------------------------------

std::optional<platform::URL> CTRReportsController::reportURL() {
  BCNURLBuilder builder = BCNURLBuilder::URLWithBase(reportEndpoint());
  builder.appendComponent("/sdk-api/v1/platforms/");
  builder.appendComponent(kBCNPlatformName);
  builder.appendComponent("/apps/");
  builder.appendComponent(appBundleIdentifier());
  builder.appendComponent("/reports");
  std::optional<platform::URL> url = builder.URL();
  if (url && !url->isAbsolute()) return std::nullopt;
  return url;
}

std::string CTRReportsController::reportEndpoint() {
  // With no settings (delegate gone) the endpoint is empty, so reportURL fails.
  const CTRSettings::Ptr current = settings();
  return current ? current->reportsEndpoint() : std::string();
}

CTRSettings::Ptr CTRReportsController::settings() {
  const auto delegate = delegate_.lock();
  return delegate ? delegate->settingsForReportsController(*this) : nullptr;
}

std::string CTRReportsController::APIKey() {
  const auto delegate = delegate_.lock();
  return delegate ? delegate->APIKeyForReportsController(*this) : std::string();
}

std::string CTRReportsController::appBundleIdentifier() {
  const auto delegate = delegate_.lock();
  return delegate ? delegate->bundleIdentifierForReportsController(*this) : std::string();
}

std::string CTRReportsController::localeIdentifier() {
  return platform::CurrentLocale::identifier();
}

bool CTRReportsController::submissionEnabled() {
  const CTRSettings::Ptr current = settings();
  // Both switches read false when no settings are available.
  return current && current->shouldSubmitReports();
}

bool CTRReportsController::packagingEnabled() {
  const CTRSettings::Ptr current = settings();
  return current && current->shouldPackageReports();
}

// --- the request ----------------------------------------------------------------------------

platform::urlloading::URLRequest CTRReportsController::mutableRequestWithURL(
    const platform::URL& url, double timeout) {
  // The URL loading layer keeps no cache, so the request never reads one.
  platform::urlloading::URLRequest request(url, timeout);
  // 64 << 10 = 65536 bytes.
  request.setMaximumResponseLength(std::int64_t{64} << 10);  // an upload's answer is a status
  request.setHTTPMethod("POST");
  const std::string locale = localeIdentifier();
  // Adds the shared header fields in the order given by guarantee 4 of the header, ending with the
  // API key.
  CTRSetCommonRequestHeaders(request, locale, APIKey());
  return request;
}

bool CTRReportsController::fillInRequestForMultipartMimeDataAtPath(
    platform::urlloading::URLRequest& request, const std::string& packagePath) {
  // The boundary is the package's file name without its extension, which matches the boundary the
  // package's body was encoded with.
  request.setValueForHTTPHeaderField(
      "Content-Type", BCNMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(
                          baseNameWithoutExtension(packagePath)));
  const std::optional<std::uint64_t> size = fileManager_->fileSizeAtPath(packagePath);
  if (!size) {
    BCNConsoleLog("[Crashtrail:Crash:Reports] Could not determine size of multipart mime file");
    return false;
  }
  // The size is re-read here, and Content-Length carries it as a decimal string.
  request.setValueForHTTPHeaderField("Content-Length", std::to_string(*size));
  return true;
}

}  // namespace sdk
