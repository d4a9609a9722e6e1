// Analytics events: a burst of custom events handed to the analytics
// controller, timed until the last of them has been written, packaged and
// taken by a local events service on loopback (the loopback test server of
// tests/support, answering 202 after reading each package the way the
// service does: its only part un-gzipped, every line's event identifier
// counted). The cost per event must stay flat from 10,000 to 200,000
// events: one row per size.
//
// Baseline: the same event lines appended one write() each to one file,
// the floor under whatever the controller adds per event (queueing, the
// process activity, rotation, compression, upload).
//
// Each row runs once (a burst leaves nothing behind to repeat it on): in a
// temporary root of its own, with the settings an earlier launch stored
// (events endpoint, logs of `kLogBytes`), and the controller started and
// idle before the clock starts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/system/file_util.h"
#include "platform/system/paths.h"
#include "sdk/analytics/tly_custom_event.h"
#include "sdk/analytics/tly_tally_controller.h"
#include "sdk/analytics/tly_write_event_operation.h"
#include "sdk/platform/bcn_settings_onboarding_manager.h"
#include "sdk/platform/beacon.h"
#include "sdk/platform/ctr_user_defaults.h"
#include "support/http_test_server.h"
#include "support/multipart_form.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace {

// The size at which a log is rotated: the default of the settings.
constexpr int kLogBytes = 8000;

platform::BundlePtr hostBundle() {
  auto info = platform::Value::mutableDictionary();
  info.set("CFBundleIdentifier", platform::Value("com.varnel.events-bench"));
  info.set("CFBundleVersion", platform::Value("1"));
  info.set("CFBundleShortVersionString", platform::Value("1.0"));
  info.set("Beacon",
           platform::Value::dictionary({{"APIKey", "0123456789abcdef0123456789abcdef01234567"},
                                        {"Kits", platform::Value::array()}}));
  return std::make_shared<platform::Bundle>("/proc/self/exe", "", std::move(info));
}

// The events service: counts the distinct event identifiers it took.
class Deliveries {
 public:
  test_support::HTTPReply take(const test_support::HTTPRecordedRequest& request) {
    const std::string type = request.header("Content-Type").value_or("");
    const auto parts =
        varnel::testing::multipartParts(request.body, type.substr(type.find('=') + 1));
    if (!parts || parts->size() != 1) return test_support::HTTPReply::text(400, "no part");
    const auto log = varnel::testing::gunzip(parts->front().body);
    if (!log) return test_support::HTTPReply::text(400, "not gzip");
    std::vector<std::string> ids;
    for (std::size_t at = log->find("\"eventId\":\""); at != std::string::npos;
         at = log->find("\"eventId\":\"", at + 1)) {
      ids.push_back(log->substr(at + 11, 36));
    }
    std::lock_guard lock(mutex_);
    for (auto& id : ids) duplicates_ += !ids_.insert(std::move(id)).second;
    count_.store(ids_.size());
    return test_support::HTTPReply::text(202, "{}");
  }
  std::size_t count() const { return count_.load(); }
  std::size_t duplicates() {
    std::lock_guard lock(mutex_);
    return duplicates_;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> ids_;
  std::size_t duplicates_ = 0;
  std::atomic<std::size_t> count_{0};
};

void BM_EventBurstDelivered(benchmark::State& state) {
  const auto events = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    varnel::testing::TempRoot root;
    const platform::BundlePtr bundle = hostBundle();
    sdk::CTRUserDefaults::resetStandardUserDefaultsForTesting(bundle);
    // An earlier launch made the installation identifier: no install event.
    sdk::Beacon::resetSharedSDKForTesting({bundle});
    sdk::Beacon::sharedSDK()->isFirstInstall();
    sdk::Beacon::resetSharedSDKForTesting({bundle});
    auto deliveries = std::make_shared<Deliveries>();
    auto server = test_support::HTTPTestServer::start();
    server->setKeepsRequests(false);
    server->setHandler("/spi/v2/events",
                       [deliveries](const auto& request) { return deliveries->take(request); });
    const std::string settings =
        "{\"features\":{\"collect_analytics\":true},\"analytics\":{\"url\":\"" +
        server->url("/spi/v2/events") +
        "\",\"max_byte_size_per_file\":" + std::to_string(kLogBytes) + "}}";
    const std::string settingsPath =
        sdk::BCNSettingsOnboardingManager::settingsDirectoryPath(bundle) + "/settings.json";
    platform::paths::createDirectories(platform::files::parentFolder(settingsPath));
    platform::files::writeFileAtomically(settingsPath, settings, 0644);
    auto controller = sdk::TLYTallyController::initWithBetaToken(std::nullopt, root.file("tally"));
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    // The launch event travels with the first events of the burst.
    const std::size_t expected = events + 1;

    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < events; ++i) {
      controller->logEvent(
          std::make_shared<sdk::TLYCustomEvent>("burst-" + std::to_string(i), platform::Value()));
    }
    // The last log goes once the burst is in it.
    controller->eventQueue()->addOperationWithBlock(
        [controller] { controller->rotateAndSubmitCurrentLog(); });
    // Given up when two minutes pass without a delivery.
    std::size_t seen = 0;
    auto progress = std::chrono::steady_clock::now();
    const bool delivered =
        varnel::testing::waitUntilOnMainRunLoop(
            [&] {
              const std::size_t now = deliveries->count();
              if (now >= expected) return true;
              if (now != seen) {
                seen = now;
                progress = std::chrono::steady_clock::now();
              }
              return std::chrono::steady_clock::now() - progress > std::chrono::minutes(2);
            },
            std::chrono::hours(1)) &&
        deliveries->count() >= expected;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!delivered || deliveries->duplicates() != 0) {
      std::fprintf(stderr, "delivered %zu of %zu, %zu twice; left on disk:", deliveries->count(),
                   expected, deliveries->duplicates());
      std::error_code ec;
      for (const auto& file : std::filesystem::directory_iterator(root.file("tally/events"), ec)) {
        std::fprintf(stderr, " %s", file.path().filename().c_str());
      }
      std::fprintf(stderr, "; %zu operations queued\n", controller->eventQueue()->operationCount());
      state.SkipWithError("not every event was delivered exactly once");
    }
    state.counters["us/event"] =
        std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(events);
    state.counters["delivered"] = static_cast<double>(deliveries->count());
    // What the last answers leave queued is not part of the row.
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    controller.reset();
    server.reset();
    sdk::Beacon::resetSharedSDKForTesting();
    sdk::CTRUserDefaults::resetStandardUserDefaultsForTesting();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}

void BM_BaselineLinesAppended(benchmark::State& state) {
  const auto events = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    varnel::testing::TempRoot root;
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(root.file("events.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    for (std::size_t i = 0; i < events; ++i) {
      sdk::TLYCustomEvent event("burst-" + std::to_string(i), platform::Value());
      const auto line = sdk::TLYWriteEventOperation::logLineWithTimestamp(
                            event.timestamp(), event.name(), event.dictionaryRepresentation())
                            .value_or("") +
                        "\n";
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        state.SkipWithError("write failed");
      }
    }
    ::close(fd);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    state.counters["us/event"] =
        std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(events);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}

}  // namespace

BENCHMARK(BM_EventBurstDelivered)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineLinesAppended)
    ->Arg(10000)
    ->Arg(200000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
