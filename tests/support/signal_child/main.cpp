// A child process for the signal tests, driven line by line on standard input so that the
// tests' own process never has its signal handling changed:
//   "listen" installs the shutdown handler and answers "listening";
//   "starting" hands the signals a start's stop and answers "starting";
//   "asked" answers "asked" when a signal has asked for that stop, else "not asked";
//   "close" closes it as a start that is done does and answers "closed", or "stopped" when a
//   signal asked first;
//   "wait" waits for a signal and answers "woke";
//   "exit" ends the process with status 0.
// It answers "ready" first. Standard input ending early exits with status 3. Log lines go to
// standard output too.
#include <iostream>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "core/stop_flag.hpp"
#include "server/shutdown.hpp"

int main() {
  namespace shutdown = vossik_server::shutdown;
  vossik_core::log::init_from_env();
  std::optional<shutdown::Signal> signal;
  std::optional<vossik_core::StopFlag> stop;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "listen") {
      signal.emplace(shutdown::listen());
      std::cout << "listening" << std::endl;
    } else if (line == "starting" && signal) {
      stop = signal->during_start();
      std::cout << "starting" << std::endl;
    } else if (line == "asked" && stop) {
      std::cout << (stop->asked() ? "asked" : "not asked") << std::endl;
    } else if (line == "close" && stop) {
      std::cout << (stop->close() ? "closed" : "stopped") << std::endl;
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
