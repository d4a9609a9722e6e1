/*
 * Runs a latency and throughput test against one server by launching the ping and curl tools as
 * child tasks. It keeps the server's names, its last ping and speed figures and their failure
 * texts behind one mutex. performSpeedTest clears the failure texts, raises the testing flags and
 * starts both tools at once. Each tool's exit callback hops to the main queue, where finishPing or
 * finishDownload stores a result or a reason and posts a completion notification. runSpeedScript
 * is a separate, blocking path that runs a bundled Python script and returns what it printed.
 */
#include "client/core/server_model.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "ipc/dispatch_task.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/date.h"
#include "platform/foundation/exception.h"
#include "platform/process/bundle.h"
#include "platform/process/child_process.h"
#include "platform/system/notification_center.h"

namespace client {

using platform::Value;

namespace {

// The size of the test file, in kilobytes, the speed formula divides.
constexpr double kSpeedTestKilobytes = 16785.0;

// Output of one ping run, gathered line by line on the main queue.
struct PingRun {
  // Text received after the last newline, held until its line is complete; the exit path parses it
  // one last time, since a final line may have no newline.
  std::string pending;  // main queue only
  std::string output;   // main queue only: everything the tool wrote
  // Set once a result is on its way, either by the output callback finding a summary or by the
  // exit callback; the exit callback's exchange lets only one of the two report.
  std::atomic<bool> done{false};
};

// Case-sensitive substring search; an empty needle list gives false.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Uses default-constructed tool paths.
ServerModel::Ptr ServerModel::create() { return create(ToolPaths()); }

ServerModel::Ptr ServerModel::create(ToolPaths tools) {
  return Ptr(new ServerModel(std::move(tools)));
}

#define VR_STRING_ACCESSORS(Name, field)      \
  std::string ServerModel::Name() const {     \
    std::lock_guard<std::mutex> lock(mutex_); \
    return field;                             \
  }
// Each accessor returns a copy taken under the mutex, so a reader on another thread never sees a
// string while a setter is assigning it.
VR_STRING_ACCESSORS(serverName, serverName_)
VR_STRING_ACCESSORS(cityName, cityName_)
VR_STRING_ACCESSORS(countryName, countryName_)
VR_STRING_ACCESSORS(networkName, networkName_)
VR_STRING_ACCESSORS(type, type_)
#undef VR_STRING_ACCESSORS

void ServerModel::setServerName(std::string v) {
  std::lock_guard<std::mutex> lock(mutex_);
  serverName_ = std::move(v);
}
void ServerModel::setCityName(std::string v) {
  std::lock_guard<std::mutex> lock(mutex_);
  cityName_ = std::move(v);
}
void ServerModel::setCountryName(std::string v) {
  std::lock_guard<std::mutex> lock(mutex_);
  countryName_ = std::move(v);
}
void ServerModel::setNetworkName(std::string v) {
  std::lock_guard<std::mutex> lock(mutex_);
  networkName_ = std::move(v);
}
void ServerModel::setType(std::string v) {
  std::lock_guard<std::mutex> lock(mutex_);
  type_ = std::move(v);
}

std::optional<long> ServerModel::ping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ping_;
}

std::optional<long> ServerModel::speed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speed_;
}

std::string ServerModel::pingFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pingFailure_;
}

std::string ServerModel::speedFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speedFailure_;
}

// Output text is checked before the exit status, in this order, so a name-resolution message
// outranks a packet-loss line. A status of -1 means no status was read, so only the text decides;
// with no matching text and no usable status the answer is "ping failed".
std::string ServerModel::pingFailureReason(std::string_view output, int status) {
  if (containsAny(output, {"unknown host", "Name or service not known", "not known",
                           "Temporary failure in name resolution", "No address associated",
                           "cannot resolve"})) {
    return "unknown host";
  }
  if (containsAny(output, {"Operation not permitted", "Permission denied"})) {
    return "ping is not permitted";
  }
  if (containsAny(output, {"Network is unreachable", "No route to host"})) {
    return "network unreachable";
  }
  if (containsAny(output, {"100% packet loss", " 0 received", " 0 packets received"})) {
    return "no reply";
  }
  // An exit code of 1 with no matching text is also taken as no reply.
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1) return "no reply";
  if (status != -1 && WIFSIGNALED(status)) return "ping was stopped";
  return "ping failed";
}

// A killed or unfinished curl, or a missing status (-1), is reported as stopped before any code or
// text is examined. Connection errors in curl's text outrank the exit code. The switch uses curl's
// documented exit codes; 22 comes from --fail on an HTTP error status.
std::string ServerModel::downloadFailureReason(int status, std::string_view errors) {
  if (status == -1 || WIFSIGNALED(status) || !WIFEXITED(status)) return "download was stopped";
  const int code = WEXITSTATUS(status);
  if (containsAny(errors, {"Connection refused"})) return "connection refused";
  if (containsAny(errors, {"No route to host", "Network is unreachable"})) {
    return "network unreachable";
  }
  switch (code) {
    case 6:
      return "unknown host";
    case 7:
      return "could not connect";
    case 22: {
      // "The requested URL returned error: 404"
      const auto at = errors.find("error: ");
      // Exactly three digits must follow "error: ": "returned error: 404" gives "server answered
      // 404"; fewer digits fall back to the generic text.
      if (at != std::string_view::npos) {
        std::string_view rest = errors.substr(at + 7);
        std::size_t n = 0;
        while (n < rest.size() && n < 3 && rest[n] >= '0' && rest[n] <= '9') ++n;
        if (n == 3) return "server answered " + std::string(rest.substr(0, 3));
      }
      return "server answered with an error";
    }
    case 28:
      return "timed out";
    case 52:
      return "empty reply";
    case 56:
      return "connection reset";
    default:
      return "download failed (curl error " + std::to_string(code) + ")";
  }
}

// The server name with the configured domain appended: name "a" and domain "b" give "a.b"; an
// empty domain leaves the name as it is.
std::string ServerModel::testHostName() const {
  const std::string domain = tools_.speedTestDomain;
  const std::string name = serverName();
  return domain.empty() ? name : name + "." + domain;
}

// Takes the second slash-separated field after the " = " that follows "min/avg/max", which is the
// average. For "rtt min/avg/max/mdev = 10.1/20.7/30.2/1.0 ms" it skips "10.1/", parses "20.7" and
// returns 20.
std::optional<long> ServerModel::parsePingSummary(std::string_view text) {
  const auto marker = text.find("min/avg/max");
  if (marker == std::string_view::npos) return std::nullopt;
  const auto eq = text.find(" = ", marker);
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view values = text.substr(eq + 3);
  const auto slash = values.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  values.remove_prefix(slash + 1);
  const auto end = values.find('/');
  // With no second slash the rest of the text is used; strtod stops at the first character that is
  // not part of a number.
  const std::string average(values.substr(0, end));
  if (average.empty()) return std::nullopt;
  char* stop = nullptr;
  errno = 0;
  const double v = std::strtod(average.c_str(), &stop);
  // Rejects text with no leading number, overflow, infinities, NaN and negatives; the fraction is
  // truncated, not rounded.
  if (stop == average.c_str() || errno != 0 || !std::isfinite(v) || v < 0) return std::nullopt;
  return static_cast<long>(v);
}

// Kilobytes per second for the fixed-size test file. Durations under a millisecond, negative or
// NaN are clamped to 0.001 s so the division stays finite; 2 seconds gives 16785 / 2 = 8392.
long ServerModel::speedForDuration(double seconds) {
  if (!(seconds >= 0.001)) seconds = 0.001;
  return static_cast<long>(kSpeedTestKilobytes / seconds);
}

// Only the failure texts are cleared; ping_ and speed_ keep their old values until a new
// measurement replaces them.
void ServerModel::performSpeedTest() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pingFailure_.clear();
    speedFailure_.clear();
  }
  // The flags are raised before either launch, because a failed launch calls finishPing or
  // finishDownload at once, which lowers them; raising them afterwards would leave them set.
  testPerformed_ = true;
  isTesting_ = true;
  isPinging_ = true;
  startPing();
  startDownload();
}

// On failure the previous ping figure stays and the reason is recorded; on success the failure
// text is cleared. The notification carries this model.
void ServerModel::finishPing(std::optional<long> result, std::string failure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (result) ping_ = result;
    pingFailure_ = result ? std::string() : std::move(failure);
  }
  isPinging_ = false;
  platform::NotificationCenter::defaultCenter().postOnMainThread(kPingCompletedNotification,
                                                                 shared_from_this());
}

// Same rule as finishPing, for the download speed.
void ServerModel::finishDownload(std::optional<long> result, std::string failure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (result) speed_ = result;
    speedFailure_ = result ? std::string() : std::move(failure);
  }
  // isTesting_ follows the download alone, so the test counts as finished when curl ends even if
  // ping is still running.
  isTesting_ = false;
  platform::NotificationCenter::defaultCenter().postOnMainThread(kTestCompletedNotification,
                                                                 shared_from_this());
}

void ServerModel::startPing() {
  auto self = shared_from_this();
  auto task = ipc::DispatchTask::create();
  task->setLaunchPath(tools_.ping);
  // Four echo requests to the test host.
  task->setArguments(Value::array({Value("-c"), Value("4"), Value(testHostName())}));
  auto run = std::make_shared<PingRun>();
  // Output chunks arrive on the main queue; a summary line may be split
  // across chunks, so lines are gathered first.
  auto output = [self, run](const platform::Bytes& chunk) {
    run->output.append(chunk.begin(), chunk.end());
    // Once a result has been delivered, later chunks are kept for the full text but no longer
    // parsed.
    if (run->done) return;
    run->pending.append(chunk.begin(), chunk.end());
    std::size_t newline;
    while ((newline = run->pending.find('\n')) != std::string::npos) {
      const std::string line = run->pending.substr(0, newline);
      run->pending.erase(0, newline + 1);
      // The first summary line reports at once, before the tool exits; the exit callback then
      // finds done already set and only lowers runningTools_.
      if (auto average = parsePingSummary(line)) {
        run->done = true;
        self->finishPing(average, {});
        return;
      }
    }
  };
  // Errors ("unknown host") tell why there was no summary.
  auto errors = [run](const platform::Bytes& chunk) {
    run->output.append(chunk.begin(), chunk.end());
  };
  // The exit callback needs the task for the exit status (see the download).
  auto holder = std::make_shared<std::shared_ptr<ipc::DispatchTask>>(task);
  // The exit callback runs on the termination queue after every chunk was
  // handed to `output`; without a summary the row ends with no result.
  auto onExit = [self, run, holder] {
    // -1 when the holder was already emptied; the failure-reason function treats that as "no
    // status".
    const int status = *holder ? (*holder)->terminationStatus() : -1;
    // Emptying the holder releases the callback's reference to the task.
    holder->reset();
    // exchange both tests and sets done, so no summary can be reported twice.
    if (run->done.exchange(true)) {
      --self->runningTools_;
      return;
    }
    // Queued behind the last output chunk on the main queue, so pending holds the final
    // unterminated text when it is parsed.
    platform::dispatch::Queue::main()->async([self, run, status] {
      auto average = parsePingSummary(run->pending);
      self->finishPing(average, average ? std::string() : pingFailureReason(run->output, status));
      --self->runningTools_;
    });
  };
  // Raised before the launch; it is lowered once per run, either by the exit path or by the catch
  // block below.
  ++runningTools_;
  try {
    task->launchWithOutputBlock(output, errors, nullptr, onExit);
  } catch (const platform::Exception&) {
    holder->reset();
    finishPing(std::nullopt, "ping is not installed");
    --runningTools_;
  }
}

void ServerModel::startDownload() {
  auto self = shared_from_this();
  auto task = ipc::DispatchTask::create();
  task->setLaunchPath(tools_.curl);
  const std::string url = "http://" + testHostName() + "/speedtesting.zip";
  // --fail turns HTTP error statuses into exit code 22; connecting is limited to 10 s and the
  // whole transfer to 60 s, and the body is discarded.
  task->setArguments(
      Value::array({Value("--silent"), Value("--show-error"), Value("--fail"),
                    Value("--connect-timeout"), Value("10"), Value("--max-time"), Value("60"),
                    Value("--output"), Value("/dev/null"), Value(url)}));
  // Timed from just before the launch, so the duration includes process start-up and connection
  // set-up.
  const platform::Date start = platform::Date::now();
  // The exit callback needs the task for the exit status; every copy of the
  // callback shares this holder, which the callback empties, so the task
  // and its callbacks do not keep each other alive.
  auto holder = std::make_shared<std::shared_ptr<ipc::DispatchTask>>(task);
  // curl's error text, gathered on the main queue.
  auto errors = std::make_shared<std::string>();
  auto onError = [errors](const platform::Bytes& chunk) {
    errors->append(chunk.begin(), chunk.end());
  };
  auto onExit = [self, start, holder, errors] {
    // The duration is taken on exit, before the hop to the main queue, so waiting in that queue
    // does not lower the speed.
    const double seconds = platform::Date::now().timeIntervalSince(start);
    const int status = *holder ? (*holder)->terminationStatus() : -1;
    holder->reset();
    // On the main queue, behind the last error chunk.
    platform::dispatch::Queue::main()->async([self, seconds, status, errors] {
      std::optional<long> result;
      std::string failure;
      // Only a normal exit with code 0 yields a speed.
      if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result = speedForDuration(seconds);
      } else {
        failure = downloadFailureReason(status, *errors);
      }
      self->finishDownload(result, std::move(failure));
      --self->runningTools_;
    });
  };
  ++runningTools_;
  try {
    task->launchWithOutputBlock(nullptr, onError, nullptr, onExit);
  } catch (const platform::Exception&) {
    holder->reset();
    finishDownload(std::nullopt, "curl is not installed");
    --runningTools_;
  }
}

// Runs the bundled script with the server name and "8" as arguments, blocking the calling thread
// until the script closes its output and exits. It returns everything the script wrote to standard
// output, but only on exit status 0; otherwise nullopt, as also when the script resource or an
// executable Python is missing.
std::optional<std::string> ServerModel::runSpeedScript() {
  const std::string script = platform::Bundle::main()->pathForResource("VarnelSpeed", "py");
  const std::string python = tools_.python;
  if (script.empty() || ::access(python.c_str(), X_OK) != 0) return std::nullopt;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the write end it receives as its
  // standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  platform::process::SpawnOptions options;
  options.dup2(fds[1], STDOUT_FILENO).open(STDIN_FILENO, "/dev/null", O_RDONLY);
  const pid_t pid = platform::process::spawn({python, script, serverName(), "8"}, options);
  ::close(fds[1]);
  // The parent's write end is closed just before this point, so the read loop sees end of file
  // once the child closes its output.
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // Reads are retried on EINTR; any other error ends the loop like end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Reaps the child, retrying the wait while it is interrupted.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  return std::nullopt;
}

}  // namespace client
