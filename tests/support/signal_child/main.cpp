// A child process for the signal tests, driven line by line on standard input so that the
// tests' own process never has its signal handling changed:
//   "listen" installs the shutdown handler and answers "listening";
//   "wait" waits for a signal and answers "woke";
//   "exit" ends the process with status 0.
// It answers "ready" first. Standard input ending early exits with status 3.
#include <iostream>
#include <optional>
#include <string>

#include "server/shutdown.hpp"

int main() {
  namespace shutdown = vossik_server::shutdown;
  std::optional<shutdown::Signal> signal;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "listen") {
      signal.emplace(shutdown::listen());
      std::cout << "listening" << std::endl;
    } else if (line == "wait" && signal) {
      signal->wait();
      std::cout << "woke" << std::endl;
    } else if (line == "exit") {
      return 0;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  return 3;
}
