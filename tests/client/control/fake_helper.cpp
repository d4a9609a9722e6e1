// A scriptable stand-in of the privileged helper for the client's tests. It
// serves the Mach service "VarnelHelper" (under the test's VARNEL_ROOT) and
// answers like the helper, with a state that the test sets.
//
// Standard input, one command a line:
//   state N        the state "CurrentConnectionState" answers from now on
//   log TEXT       appends TEXT to the log that "LogUpdate" drains ("\n" in
//                  TEXT stands for a line feed)
//   refuse TEXT    connection requests are refused from now on: the reply
//                  has no "result" and "error" = TEXT
//   codes          speaks failure codes (as it does from the start, like
//                  the helper): accepted connection requests and state
//                  replies carry "failureSerial" (0 until a "failure")
//   failure CODE SERIAL DETAIL
//                  state replies carry this failure from now on (until an
//                  accepted connection request, which starts without one)
//   systemend REASON|WHAT|LACK
//                  the failure replies carry the system's end from now on
//                  (until the next "failure"): its reason's number, what
//                  happened and what the system lacks
//   refusecode CODE DETAIL
//                  speaks codes; connection requests are refused from now on
//                  with this failure ("message" = DETAIL)
//   protocol N     answers "ProtocolVersion" with N from now on ("protocol
//                  none": without "result", as a helper older than the
//                  question); by default with the client's own version
//   hang           stops answering anything
//   exit           ends the program
// Standard output, one event a line: "ready" once listening, then
//   "request OPERATION" for every message with an operation (polls included),
//   "peer" for every new connection, and "did COMMAND" once a command took
//   effect (requests handled after it see its change). Each line ends with
//   a tab, "@" and the steady clock's time of the event in nanoseconds (the
//   test's clock too), which the test's side takes off.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "ipc/helper_protocol.h"
#include "ipc/system_end_reason.h"
#include "ipc/xpc_connection.h"
#include "ipc/xpc_message.h"
#include "ipc/xpc_service.h"
#include "platform/dispatch/dispatch.h"
#include "platform/runloop/run_loop.h"

namespace {

std::int64_t gState = 0;
std::string gLog;
bool gLogged = false;
bool gHanging = false;
std::string gRefusal;
bool gCodes = true;
std::int64_t gFailureCode = 0, gFailureSerial = 0;
std::string gFailureDetail;
bool gRefuseWithCode = false;
std::optional<std::int64_t> gSystemReason;
std::string gSystemWhat, gSystemLack;
std::optional<std::int64_t> gProtocol = ipc::kHelperProtocolVersion;

// "A B REST": the two numbers and the rest.
void readFailure(const std::string& args, bool withSerial) {
  std::size_t at = 0;
  gFailureCode = std::stoll(args, &at);
  std::string rest = args.substr(at);
  if (withSerial) {
    gFailureSerial = std::stoll(rest, &at);
    rest = rest.substr(at);
  }
  gFailureDetail = rest.empty() ? rest : rest.substr(1);
}

void addFailure(ipc::XPCMessage& reply) {
  reply.setInteger(gFailureSerial, ipc::kFailureSerialKey);
  if (gFailureSerial == 0) return;
  reply.setInteger(gFailureCode, ipc::kFailureCodeKey);
  reply.setObject(ipc::Object(gFailureDetail), ipc::kFailureDetailKey);
  if (!gSystemReason) return;
  reply.setInteger(*gSystemReason, ipc::kFailureSystemReasonKey);
  if (!gSystemWhat.empty()) reply.setObject(ipc::Object(gSystemWhat), ipc::kFailureSystemWhatKey);
  if (!gSystemLack.empty()) reply.setObject(ipc::Object(gSystemLack), ipc::kFailureSystemLackKey);
}

void emit(const std::string& line) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  std::printf("%s\t@%lld\n", line.c_str(),
              static_cast<long long>(std::chrono::nanoseconds(now).count()));
  std::fflush(stdout);
}

void command(const std::string& line) {
  if (line.rfind("state ", 0) == 0) {
    gState = std::atoll(line.c_str() + 6);
  } else if (line.rfind("log ", 0) == 0) {
    for (std::size_t i = 4; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
        gLog += '\n';
        ++i;
      } else {
        gLog += line[i];
      }
    }
    gLogged = true;
  } else if (line.rfind("refuse ", 0) == 0) {
    gRefusal = line.substr(7);
  } else if (line == "codes") {
    gCodes = true;
  } else if (line.rfind("failure ", 0) == 0) {
    gCodes = true;
    readFailure(line.substr(8), true);
    gSystemReason.reset();
  } else if (line.rfind("systemend ", 0) == 0) {
    const std::string args = line.substr(10);
    const std::size_t bar = args.find('|'), bar2 = args.find('|', bar + 1);
    gSystemReason = std::stoll(args.substr(0, bar));
    gSystemWhat = args.substr(bar + 1, bar2 - bar - 1);
    gSystemLack = args.substr(bar2 + 1);
  } else if (line.rfind("refusecode ", 0) == 0) {
    gCodes = true;
    gRefuseWithCode = true;
    readFailure(line.substr(11), false);
    gFailureSerial = 1;
  } else if (line.rfind("protocol ", 0) == 0) {
    if (line == "protocol none")
      gProtocol.reset();
    else
      gProtocol = std::stoll(line.substr(9));
  } else if (line == "hang") {
    gHanging = true;
  } else if (line == "exit") {
    std::_Exit(0);
  }
}

void handle(const ipc::XPCMessage& message, const std::shared_ptr<ipc::XPCConnection>& c) {
  platform::Value op = message.stringForKey("operation");
  if (!op.isString()) return;  // a channel event
  const std::string& operation = op.asString();
  emit("request " + operation);
  if (gHanging) return;
  ipc::XPCMessage reply = ipc::XPCMessage::messageReplyForMessage(&message);
  if (operation == "CurrentConnectionState") {
    reply.setInteger(gState, "result");
    if (gCodes) addFailure(reply);
  } else if (operation == "LogUpdate") {
    if (gLogged) reply.setObject(ipc::Object(gLog), "result");
    gLog.clear();
  } else if (operation == ipc::kProtocolVersionOperation) {
    if (gProtocol) reply.setInteger(*gProtocol, "result");
  } else if (operation == "DisconnectConnection") {
    gState = 4;
    reply.setBool(true, "result");
  } else if (operation.size() > 17 &&
             operation.compare(operation.size() - 17, 17, "ConnectionRequest") == 0) {
    if (gRefuseWithCode) {
      reply.setObject(ipc::Object(gFailureDetail), "message");
      addFailure(reply);
    } else if (gRefusal.empty()) {
      // A new attempt starts without a failure, as the helper's does.
      gState = 3;
      gFailureSerial = 0;
      gSystemReason.reset();
      reply.setBool(true, "result");
      if (gCodes) reply.setInteger(0, ipc::kFailureSerialKey);
    } else {
      reply.setObject(ipc::Object(gRefusal), "error");
    }
  }
  c->sendMessage(reply);
}

}  // namespace

int main() {
  auto service = ipc::XPCService::create(
      [](const std::shared_ptr<ipc::XPCConnection>& connection) {
        emit("peer");
        connection->setEventHandler(
            [](const ipc::XPCMessage& message, const std::shared_ptr<ipc::XPCConnection>& c) {
              platform::dispatch::Queue::main()->async([message, c] { handle(message, c); });
            });
      },
      ipc::XPCService::admitEveryPeerForTesting());
  ipc::XPCService::runMachService("VarnelHelper");
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      platform::dispatch::Queue::main()->async([line] {
        command(line);
        emit("did " + line);
      });
    }
    platform::dispatch::Queue::main()->async([] { std::_Exit(0); });
  }).detach();
  emit("ready");
  platform::runloop::RunLoop::main().run();
  return 0;
}
