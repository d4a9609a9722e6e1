// The local account service run as a program, as the demo run starts it:
// it writes its certificate authority where the client trusts it, prints
// its base URL, serves a whole login and ends cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "account-service/account_service.h"
#include "account_service_fixture.h"
#include "client/Singletons/varnel_log.h"
#include "client/core/account_manager.h"
#include "platform/defaults/user_defaults.h"
#include "support/wait.h"

// posix_spawn is handed this environment, so the child runs with the test's own variables.
extern char** environ;

namespace client {
namespace {

using platform::Value;

class AccountServiceProgramTest : public testing::AccountServiceTest {};

// The shared log is reset before and after, so this test neither reads nor leaves another test's
// log state.
TEST_F(AccountServiceProgramTest, DemoRunServesALogin) {
  VarnelLog::resetSharedInstanceForTesting();
  // The child's stdout is sent into a pipe. The child closes the read end, and the parent closes
  // the write end after spawning.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The program path comes from the build, and the program is given the demo data file.
  const std::string program = VARNEL_ACCOUNT_SERVICE_PROGRAM;
  const std::string data = account_service::AccountService::demoDataFilePath();
  std::vector<std::string> args = {program, "--data", data};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The first line of its output is the base URL (a blocking read, no polling).
  std::string url;
  // The URL is read one byte at a time up to the first newline. Because the parent closed its
  // write end, read returns 0 and the loop ends if the program exits without a line.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') url += c;
  ::close(out[0]);
  // The service must offer https on the loopback address.
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;

  // All four base URLs point to the one service.
  auto client = makeClient({url, url, url, url});
  auto defaults = platform::UserDefaults::create("h11.program", root().file("prefs"));
  auto manager = VRAccountManager::create(client, defaults);
  bool probed = false;
  // The reachable-server probe runs before login, so the client has settled on a base URL (checked
  // next).
  client->updateReachableServers([&] { probed = true; });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return probed; }));
  EXPECT_EQ(client->baseURL().absoluteString(), url);
  Value reply;
  manager->loginWithUsername("demo@varnelvpn.test", "demo-password",
                             [&](const Value& r) { reply = r; });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !reply.isNone(); }));
  EXPECT_FALSE(reply.contains("error")) << reply.description();
  // The demo user has three accounts.
  EXPECT_EQ(manager->accounts().size(), 3u);
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] { return manager->currentServers() != nullptr; }));
  // Waits for the request queue to drain, so no request is still in flight when SIGTERM arrives;
  // the result is not checked.
  varnel::testing::waitUntilOnMainRunLoop(
      [&] { return client->operationQueue()->operationCount() == 0; });

  // The service must end on SIGTERM with exit status 0.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  VarnelLog::resetSharedInstanceForTesting();
}

TEST(AccountServiceDataTest, QueryParsingAndDataFile) {
  // Checks percent-decoding, an empty value, and a key without "=" that is still recorded.
  auto q = account_service::parseQuery("u=a%20b%26c%40x&p=&v=4&flag");
  EXPECT_EQ(q["u"], "a b&c@x");
  EXPECT_EQ(q["p"], "");
  EXPECT_EQ(q["v"], "4");
  EXPECT_TRUE(q.contains("flag"));
  platform::Error error;
  // A file that cannot be read gives None and sets the error.
  EXPECT_TRUE(account_service::AccountService::loadDataFile("/nonexistent.json", &error).isNone());
  EXPECT_TRUE(error);
  Value data = account_service::AccountService::loadDataFile(
      account_service::AccountService::demoDataFilePath());
  ASSERT_TRUE(data.isDictionary());
  EXPECT_GE(data["users"].count(), 1u);
}

}  // namespace
}  // namespace client
