// The shutdown signals, in a child process driven over pipes (see support/signal_child).
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include "core/test_paths.hpp"
#include "server/shutdown.hpp"

namespace {

// One run of the child, with its standard input and output on pipes. The three signals
// start at their default effect in the child, whatever the test runner ignores.
class Child {
 public:
  Child() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
      ::execl(vossik_test::signal_child_bin(), vossik_test::signal_child_bin(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }

  void send(std::string_view line) const {
    std::string text(line);
    text += '\n';
    ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The child's next line, or nothing once its output has ended.
  std::optional<std::string> line() const {
    std::string text;
    char c = 0;
    for (;;) {
      const auto got = ::read(from_, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      if (c == '\n') return text;
      text += c;
    }
  }

  void signal(int sig) const { ASSERT_EQ(::kill(pid_, sig), 0); }

  // Waits for the child to end and answers its wait status.
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool reaped_ = false;
};

// Has the child install the handler, and, when `starting`, hand the signals a start's stop.
void listen_in(const Child& child, bool starting) {
  child.send("listen");
  ASSERT_EQ(child.line(), "listening");
  if (!starting) return;
  child.send("starting");
  ASSERT_EQ(child.line(), "starting");
}

void expect_exited_cleanly(int status) {
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(child_.started());
    ASSERT_EQ(child_.line(), "ready");
  }
  void listen() { listen_in(child_, false); }
  Child child_;
};

TEST_F(Shutdown, EachOfTheThreeSignalsWakesOneWaitWhetherItComesBeforeOrDuringTheWait) {
  listen();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    child_.signal(sig);
    child_.send("wait");
    ASSERT_EQ(child_.line(), "woke");
    child_.send("wait");
    child_.signal(sig);
    ASSERT_EQ(child_.line(), "woke");
  }
  child_.send("exit");
  EXPECT_EQ(child_.line(), std::nullopt);
  expect_exited_cleanly(child_.reap());
}

TEST_F(Shutdown, TwoSigintsWakeOneWaitAndLaterSignalsDoNotEndTheProcess) {
  listen();
  child_.signal(SIGINT);
  child_.signal(SIGINT);
  child_.send("wait");
  ASSERT_EQ(child_.line(), "woke");
  // The stop sequence runs now; more signals change nothing.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) child_.signal(sig);
  child_.send("exit");
  EXPECT_EQ(child_.line(), std::nullopt);
  expect_exited_cleanly(child_.reap());
}

// While a start holds the signals' stop, the first signal asks for it and changes nothing else;
// a second one, whichever of the three, ends the process at once with status 1 and one line
// saying so, however the first came.
TEST_F(Shutdown, DuringTheStartTheFirstSignalAsksTheStopAndASecondEndsTheProcessAtOnce) {
  for (const int second : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(second));
    Child child;
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.line(), "ready");
    ASSERT_NO_FATAL_FAILURE(listen_in(child, true));
    child.send("asked");
    ASSERT_EQ(child.line(), "not asked");
    child.signal(SIGTERM);
    // The signal is delivered on a thread of its own: ask until it has come.
    std::optional<std::string> answer;
    for (int i = 0; i < 20000; ++i) {
      child.send("asked");
      answer = child.line();
      if (answer != "not asked") break;
      ::usleep(1000);
    }
    ASSERT_EQ(answer, "asked");
    child.signal(second);
    std::vector<std::string> rest;
    while (auto l = child.line()) rest.push_back(*l);
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_NE(rest[0].find(vossik_server::shutdown::FORCED_END), std::string::npos) << rest[0];
    EXPECT_NE(rest[0].find("WARN"), std::string::npos) << rest[0];
    const int status = child.reap();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), vossik_server::shutdown::FORCED_END_STATUS);
  }
}

// Once the start has closed its stop, signals are the running server's again: two of them
// wake one wait and end nothing (the stop stays closed). A stop asked before the close keeps
// the start from closing it.
TEST_F(Shutdown, OnceTheStartHasClosedItsStopSignalsOnlyWakeTheWait) {
  ASSERT_NO_FATAL_FAILURE(listen_in(child_, true));
  child_.send("close");
  ASSERT_EQ(child_.line(), "closed");
  child_.signal(SIGINT);
  child_.signal(SIGINT);
  child_.send("wait");
  ASSERT_EQ(child_.line(), "woke");
  child_.send("asked");
  EXPECT_EQ(child_.line(), "not asked");
  child_.send("exit");
  EXPECT_EQ(child_.line(), std::nullopt);
  expect_exited_cleanly(child_.reap());

  Child asked_first;
  ASSERT_TRUE(asked_first.started());
  ASSERT_EQ(asked_first.line(), "ready");
  ASSERT_NO_FATAL_FAILURE(listen_in(asked_first, true));
  asked_first.signal(SIGHUP);
  asked_first.send("wait");
  ASSERT_EQ(asked_first.line(), "woke") << "the signal's token came too";
  asked_first.send("close");
  EXPECT_EQ(asked_first.line(), "stopped");
  asked_first.send("exit");
  EXPECT_EQ(asked_first.line(), std::nullopt);
  expect_exited_cleanly(asked_first.reap());
}

TEST_F(Shutdown, BeforeListenASignalEndsTheProcessAtOnce) {
  child_.signal(SIGINT);
  EXPECT_EQ(child_.line(), std::nullopt);
  const int status = child_.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
