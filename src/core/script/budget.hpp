// The instruction budget: a count hook, installed once when a state is made and never
// removed, that adds up executed instructions on one counter for the whole state and
// stops the running code once the counter passes its limit. Every thread of the state
// (coroutines included, whenever they were made) inherits the hook and shares the
// counter. Lua runs finalizers and message handlers of errors raised in a hook with hooks
// switched off; guard_base_functions closes both ways around the count.
//
// Native work that the count hook sees as one instruction is charged to the same counter
// in count units (one unit stands for one instruction):
//  - the state's allocator charges one unit per BYTES_PER_UNIT bytes it hands out; it
//    cannot raise: its charges are seen at the hook's next firing like instructions, and
//    once they pass the limit (or, after a stop, the interval of grace) by more than one
//    interval it sets the running thread to fire its hook at the next instruction, so a
//    loop of large allocations cannot run on to that firing;
//  - library functions whose work does not allocate charge before they work (`charge`),
//    and the pattern functions count every step of their matcher;
//  - a coroutine costs one whole HOOK_INTERVAL when it is made, because a new thread
//    starts its own countdown to the hook and one that ends before it is never counted.
// What no charge sees (comparing two long strings is one instruction) is caught by the
// clock, kept outside the call: one watchdog thread for the whole process reads the CPU time
// of every armed call of every state, and when a call passes its CPU time limit it marks the
// call out of time and sends the thread that runs it KICK_SIGNAL. The signal's handler, on
// that thread and so while the state is paused wherever it was, sets the running Lua thread
// to fire its hook at its next instruction, so the call ends with the budget error within
// its limit plus a few milliseconds, however slow each instruction is. No other thread ever
// touches a state while its own thread runs it. The call itself only publishes when it was
// armed; a call within its limit pays nothing more.
//
// Once a call is stopped, by its count or by the clock, it stays stopped: what it had spent
// then plus one interval of grace is all it may still spend, so a charge past that raises
// before the native work it prices begins, however the stop was caught.
#pragma once

#include <lauxlib.h>
#include <lua.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/stop_flag.hpp"

namespace vossik_core::script::budget {

// The text of the error raised when a call's budget runs out.
inline constexpr std::string_view BUDGET_MESSAGE = "vossik: instruction budget exceeded";
// The hook fires after every this many executed instructions.
inline constexpr int HOOK_INTERVAL = 4096;

// The allocator charges one count unit per this many bytes handed out: handing out and
// filling 16 bytes costs about what an instruction does. A table costs some 3 units, a
// 1 MiB string 65,536, and the budget of 20,000,000 lets one call allocate about 320 MB.
inline constexpr std::uint64_t BYTES_PER_UNIT = 16;
// Compiling source text costs about eight instructions per byte; `load` and `require`
// charge that before they compile.
inline constexpr std::uint64_t COMPILE_UNITS_PER_BYTE = 8;
// Raising an error and catching it in `pcall` or `xpcall` unwinds C++ frames, which costs
// about a thousand instructions: charged for every error they catch.
inline constexpr std::uint64_t CAUGHT_ERROR_UNITS = 1024;
// The most nested calls a thread may have: the count hook raises STACK_OVERFLOW_MESSAGE (a
// runtime error) in a thread deeper than this, checked once every DEPTH_CHECK_COUNT counted
// instructions. Lua's own limit, a million stack slots, lets a recursion make about a
// million frames, which takes many times a full budget's time.
inline constexpr int MAX_FRAMES = 100'000;
inline constexpr std::uint64_t DEPTH_CHECK_COUNT = 16 * HOOK_INTERVAL;
inline constexpr std::string_view STACK_OVERFLOW_MESSAGE = "stack overflow";
// The CPU time after which a call is stopped whatever its count: far more than any call
// within the instruction budget takes, it only ends calls that no honest mod makes.
inline constexpr std::chrono::nanoseconds CPU_TIME_LIMIT = std::chrono::seconds(10);
// The CPU time that code catching a stop for want of time has to answer, besides its
// interval of instructions, which slow instructions could stretch past any bound: a caught
// stop that is still running then is stopped again at once, at every instruction.
inline constexpr std::chrono::nanoseconds CPU_TIME_GRACE = std::chrono::milliseconds(100);
// The real-time signal by which the watchdog interrupts the thread running a call out of
// time, counted from SIGRTMIN (glibc keeps the two below for itself). Its handler is
// installed with SA_RESTART, so an interrupted system call resumes.
inline constexpr int KICK_SIGNAL_OFFSET = 5;
[[nodiscard]] int kick_signal();

// The state-wide counter. `count` grows by the hook's interval at every firing, `charged`
// by every charge; a firing that finds their sum above `limit` raises BUDGET_MESSAGE.
struct Counter {
  std::uint64_t count = 0;
  std::uint64_t charged = 0;
  std::uint64_t limit = 0;
  // Registry reference of the interned budget message, so raising it allocates nothing.
  int message_ref = LUA_NOREF;
  // The state's main thread.
  lua_State* main = nullptr;
  // The thread that runs Lua code now: the armed thread, or the coroutine it resumed. A
  // charge past the limit that cannot raise makes this thread fire at once, and so does the
  // watchdog for a call out of time. Written by the state's own thread only.
  std::atomic<lua_State*> running{nullptr};
  // Whether `running` has been set to fire at its next instruction.
  bool kicked = false;
  // The count divided by DEPTH_CHECK_COUNT when the depth was last checked: the check runs
  // once the count reaches the next multiple, however it got there.
  std::uint64_t depth_checked = 0;
  // The CPU time after which a call is stopped (CPU_TIME_LIMIT; tests shorten it).
  std::atomic<std::chrono::nanoseconds> cpu_limit{CPU_TIME_LIMIT};
  // The clock of the call, as the watchdog reads it: `call` numbers the calls and is odd while
  // one's clock runs (from its arm, or for code run while none is armed from the hook's first
  // firing, to the disarm); when it was armed, on the coarse monotonic clock (ns); and the CPU
  // clock of the thread that armed it, and that thread, which the watchdog signals. Written by
  // the state's own thread, `call` last.
  std::atomic<std::uint64_t> call{0};
  std::atomic<std::int64_t> started_ns{0};
  std::atomic<clockid_t> cpu_clock{CLOCK_THREAD_CPUTIME_ID};
  std::atomic<pthread_t> thread{};
  // Written by the watchdog: the `call` it found past its CPU time limit, and whether it is
  // signalling that call's thread right now (the call's end waits for that, so the thread
  // signalled is never one that may have ended).
  std::atomic<std::uint64_t> timed_out{0};
  std::atomic<bool> kicking{false};
  // Written by the state's own thread: the `call` out of time in which it has raised the
  // stop, from which on a signal sets no hook; and by the watchdog: the `call` whose interval
  // of grace after that stop has run out, which is signalled again.
  std::atomic<std::uint64_t> stop_taken{0};
  std::atomic<std::uint64_t> grace_over{0};
  // The stop the state's holder may ask for from another thread (none: it is never asked).
  // Once it is asked, a running call is stopped as one out of time: at the hook's next firing
  // or charge, or by the watchdog for a slow instruction. The flag outlives the state.
  std::atomic<const std::atomic<StopFlag::State>*> stop{nullptr};
  // Whether this call has taken the watchdog's verdict that it is out of time, or the stop.
  bool timed = false;
  // Whether the call has been stopped (the budget error raised), and what it had spent then:
  // code that catches it has one interval of grace from that point.
  bool stopped = false;
  std::uint64_t stopped_spent = 0;
  // Whether the call has run through that interval of grace (counted here; the one in CPU
  // time is the watchdog's `grace_over`): from then on no catch holds the stop, every thread
  // of the state raises it, and the call ends as failed whatever its code answers.
  bool graceless = false;

  // Whether the call has been stopped and has run through its interval of grace, by count
  // or by CPU time.
  [[nodiscard]] bool past_grace() const {
    if (!stopped) return false;
    if (graceless) return true;
    const std::uint64_t c = call.load(std::memory_order_relaxed);
    return (c & 1) != 0 && grace_over.load(std::memory_order_relaxed) == c;
  }

  // Whether the holder has asked for the stop.
  [[nodiscard]] bool stop_asked() const {
    const std::atomic<StopFlag::State>* state = stop.load(std::memory_order_acquire);
    return state != nullptr && state->load(std::memory_order_relaxed) == StopFlag::State::asked;
  }

  // Whether the watchdog has found the running call past its CPU time limit.
  [[nodiscard]] bool out_of_time() const {
    const std::uint64_t c = call.load(std::memory_order_relaxed);
    return (c & 1) != 0 && timed_out.load(std::memory_order_relaxed) == c;
  }

  // Everything the call has used, in count units. Instructions count by whole intervals:
  // while the hook fires more often (slow instructions, a charge past the limit) the
  // firings between two multiples of HOOK_INTERVAL change nothing, so a call stops at the
  // same count as under the usual interval.
  [[nodiscard]] std::uint64_t spent() const {
    const std::uint64_t instructions = count - count % HOOK_INTERVAL;
    const std::uint64_t sum = instructions + charged;
    return sum < instructions ? std::numeric_limits<std::uint64_t>::max() : sum;
  }
  // Past its limit, or out of time.
  [[nodiscard]] bool over() const { return timed || spent() > limit; }
  // The most the call may spend before a charge stops it: its limit; nothing once it is out
  // of time; once stopped, one interval past what it had spent then.
  [[nodiscard]] std::uint64_t ceiling() const {
    if (!stopped) return timed ? 0 : limit;
    const std::uint64_t grace = stopped_spent + HOOK_INTERVAL;
    return grace < stopped_spent ? std::numeric_limits<std::uint64_t>::max() : grace;
  }
  // Adds a charge; answers whether the call has now spent more than one interval past its
  // ceiling, which an allocation does not wait for the hook's next firing to stop. Short
  // of that, the hook stops the call at its next firing as it stops instructions, so a
  // call stopped there may allocate while it builds its answer.
  bool add_charge(std::uint64_t units) {
    const std::uint64_t sum = charged + units;
    charged = sum < units ? std::numeric_limits<std::uint64_t>::max() : sum;
    const std::uint64_t ceiling_now = ceiling();
    const std::uint64_t far = ceiling_now + HOOK_INTERVAL;
    return spent() > (far < ceiling_now ? std::numeric_limits<std::uint64_t>::max() : far);
  }
};

// The hook's body: adds HOOK_INTERVAL to the counter and raises BUDGET_MESSAGE when the
// count is then above the limit. Code that catches the error gets one more interval to
// finish (a handler may catch it and return); at the next firing past the limit the
// thread is set to raise at every instruction until a new call is armed, so no chain of
// pcalls can keep a call running.
void arm(lua_State* L, lua_Debug* ar);

// Installs the hook on a newly made main thread with `counter`, which must outlive the
// state, and puts the counter under the watchdog. Threads made later copy both. Raises on a
// memory failure (protected context).
void install(lua_State* L, Counter* counter);
// Takes the counter from the watchdog; once it returns the watchdog no longer reaches the
// counter or its state, which may then be closed.
void uninstall(Counter* counter);

// Ends the running call's clock (the watchdog stops reading it), as a call's disarm does; on
// the thread that ran the call. Once it returns the watchdog signals that thread no more for
// the call.
void stop_clock(Counter& counter);

// Sets the thread running Lua code.
void set_running(Counter& counter, lua_State* thread);

// Keeps the calling thread from ever taking KICK_SIGNAL: for threads that never run Lua.
void block_kick_signal();

// Starts a counted call on thread L: count 0, the given limit, the call's clock started,
// and the thread's count of instructions to the next firing restarted, so the k-th firing
// of the call comes after exactly k * HOOK_INTERVAL instructions on that thread.
void reset(lua_State* L, Counter& counter, std::uint64_t limit);

// The counter of L's state, or null before install.
[[nodiscard]] Counter* counter_of(lua_State* L);

// Charges native work started by a Lua call to that call's budget, as `units`
// instructions of Lua code, and raises BUDGET_MESSAGE when that takes it past the limit
// (or a call already stopped past its interval of grace). A host or library function calls
// it before a loop whose length a mod chooses. A call the watchdog found out of time is
// stopped by its next charge too, so native work that no charge prices right is still
// stopped by the CPU-time limit. Only inside a protected context or a host function; does
// nothing on a state without a counter.
void charge(lua_State* L, std::uint64_t units);

// Sets the running thread to fire its hook at its next instruction (once per switch of
// the running thread; see note).
void kick(Counter& counter);

// Adds `units` without raising (the allocator, code that may not raise): the hook's next
// firing stops the call when it is past its limit; when the call is more than one interval
// past its ceiling the running thread is set to fire at its next instruction.
inline void note(Counter& counter, std::uint64_t units) {
  if (counter.add_charge(units) && !counter.kicked) kick(counter);
}

// Raises BUDGET_MESSAGE when the running call has been stopped and has run through its
// interval of grace, and sets the calling thread to raise it at its every instruction: what
// catches errors or switches threads (pcall, xpcall, the coroutine functions) calls it as it
// starts and as it ends, so nothing carries a call past its stop and grace. Costs one test
// while the call has not been stopped.
inline void check_stop(lua_State* L);

// Whether `value` (an index of L's stack) is the budget error itself.
[[nodiscard]] bool is_budget_error(lua_State* L, int value);

// Whether the call that has just ended took its stop and ran past its interval of grace: it
// has failed, whatever it answered.
[[nodiscard]] inline bool overran(const Counter& counter) { return counter.past_grace(); }

// How many units the running call may still spend before a charge raises.
[[nodiscard]] std::uint64_t allowance(lua_State* L);

// Raises BUDGET_MESSAGE (allocates nothing).
[[noreturn]] void raise(lua_State* L);

// Raises BUDGET_MESSAGE for a call past its interval of grace, with the calling thread set to
// raise it again at its every instruction.
[[noreturn]] void raise_past_grace(lua_State* L, Counter& counter);

inline void check_stop(lua_State* L) {
  Counter* counter = counter_of(L);
  if (counter != nullptr && counter->stopped && counter->past_grace()) raise_past_grace(L, *counter);
}

}  // namespace vossik_core::script::budget

namespace vossik_core::script::budget {

// Replaces the functions through which Lua code would run with the count hook switched
// off, or would run uncounted native work: three base functions
//  - `pcall` and `xpcall` charge CAUGHT_ERROR_UNITS for each error they catch.
//  - `setmetatable` refuses a metatable that carries `__gc`: Lua runs finalizers with
//    hooks disabled, so a finalizer could never be stopped. (A `__gc` added to the
//    metatable later never makes the object finalizable.)
//  - `xpcall` calls its message handler after the failed call has unwound rather than at
//    the point of the error: a handler called for the budget error, raised inside the
//    hook, would otherwise run uncounted. Without the debug library nothing can tell the
//    two apart. It stays yieldable.
// and four of the coroutine library:
//  - `coroutine.close` and the functions `coroutine.wrap` makes leave unclosed a
//    coroutine that died from the budget error raised in it: Lua would run its pending
//    `__close` handlers with hooks still switched off. Their answers stay as before.
//  - `coroutine.create` and `coroutine.wrap` charge one HOOK_INTERVAL for the coroutine
//    they make, so each coroutine leaves at most one interval uncounted: a call under the
//    budget of 20,000,000 can make about 4,880 coroutines.
//  - `coroutine.resume`, the functions `wrap` makes and `close` mark the coroutine they
//    run as the running thread while it runs.
// Each of them, and `pcall` and `xpcall`, passes the stop on once the call has run through
// its interval of grace (check_stop), before it runs anything and after: the stop belongs to
// the call, not to the thread that took it. Past the stop, a caught error other than the
// budget's own is still charged, from the interval of grace.
// Raises on a memory failure (protected context).
void guard_base_functions(lua_State* L);

// The error `setmetatable` raises for a metatable with `__gc`.
inline constexpr std::string_view FINALIZER_MESSAGE =
    "setmetatable: a metatable with `__gc` is not accepted, finalizers would run outside the instruction budget";

}  // namespace vossik_core::script::budget
