// A stand-in of the OpenVPN executable that replays what OpenVPN says when
// a connection fails. It reads "<its own path>.scenario", whose lines are:
//   help <text>   printed for "--help" (then it exits 0)
//   out <line>    printed on standard output, before the hold notice
//   mgmt <line>   written to the management client once it has connected
//   exit <n>      its exit status (default 1)
// With "mgmt" lines it serves the unix management socket of "--management
// PATH unix", says it waits for the hold release, writes the lines and
// exits once the client asks for a signal or goes away; without, it prints
// its "out" lines, waits for SIGTERM when it has any, and exits.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::ifstream in(std::string(argv[0]) + ".scenario");
  std::string help, line;
  std::vector<std::string> out, mgmt;
  int status = 1;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "help") help += rest + "\n";
    if (word == "out") out.push_back(rest);
    if (word == "mgmt") mgmt.push_back(rest);
    if (word == "exit") status = std::atoi(rest.c_str());
  }
  std::string socketPath;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(help.c_str(), stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--management") == 0 && i + 1 < argc) socketPath = argv[i + 1];
  }
  for (const std::string& l : out) std::printf("2026-12-12 10:00:00 %s\n", l.c_str());
  std::fflush(stdout);
  if (mgmt.empty()) {
    if (!out.empty()) {
      // Ended by the helper's signal.
      for (int i = 0; i < 300; ++i) ::usleep(100 * 1000);
    }
    return status;
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ::unlink(socketPath.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0)
    return 2;
  std::printf("2026-12-12 10:00:00 Need hold release from management interface, waiting...\n");
  std::fflush(stdout);
  ::signal(SIGPIPE, SIG_IGN);
  const int peer = ::accept(listener, nullptr, nullptr);
  if (peer < 0) return 2;
  std::string text = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\n";
  for (const std::string& l : mgmt) text += l + "\n";
  if (::write(peer, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 2;
  // Until the helper asks it to end (or hangs up).
  std::string got;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(peer, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    if (got.find("signal SIG") != std::string::npos) break;
  }
  ::unlink(socketPath.c_str());
  return status;
}
