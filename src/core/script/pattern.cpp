#include "core/script/pattern.hpp"

#include <lauxlib.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/script/budget.hpp"

namespace vossik_core::script::pattern {

namespace {

constexpr int MAX_CAPTURES = 32;
// How deep the matcher may recurse ("pattern too complex" beyond).
constexpr int MAX_DEPTH = 200;
constexpr std::ptrdiff_t CAP_UNFINISHED = -1;
constexpr std::ptrdiff_t CAP_POSITION = -2;
constexpr char ESC = '%';
// Bytes and set characters charged as one step.
constexpr std::size_t BYTES_PER_STEP = 16;

// The character classes of the C locale, one bit each.
enum : std::uint16_t {
  ALPHA = 1 << 0,
  CNTRL = 1 << 1,
  DIGIT = 1 << 2,
  GRAPH = 1 << 3,
  LOWER = 1 << 4,
  PUNCT = 1 << 5,
  SPACE = 1 << 6,
  UPPER = 1 << 7,
  XDIGIT = 1 << 8,
  ZERO = 1 << 9,
};

constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    std::uint16_t bits = 0;
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (upper) bits |= UPPER | ALPHA;
    if (lower) bits |= LOWER | ALPHA;
    if (digit) bits |= DIGIT;
    if (c < 32 || c == 127) bits |= CNTRL;
    if (c > 32 && c < 127) bits |= GRAPH;
    if (c > 32 && c < 127 && !upper && !lower && !digit) bits |= PUNCT;
    if (c == ' ' || (c >= '\t' && c <= '\r')) bits |= SPACE;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= XDIGIT;
    if (c == 0) bits |= ZERO;
    classes[static_cast<std::size_t>(c)] = bits;
  }
  return classes;
}

constexpr std::array<std::uint16_t, 256> CLASSES = make_classes();

int uchar(char c) { return static_cast<unsigned char>(c); }

// Whether byte c is in the class named by cl (`%a`, `%S`, ...); any other cl stands for
// itself.
bool class_matches(int c, int cl) {
  const bool negated = cl >= 'A' && cl <= 'Z';
  std::uint16_t bits = 0;
  switch (negated ? cl + ('a' - 'A') : cl) {
    case 'a': bits = ALPHA; break;
    case 'c': bits = CNTRL; break;
    case 'd': bits = DIGIT; break;
    case 'g': bits = GRAPH; break;
    case 'l': bits = LOWER; break;
    case 'p': bits = PUNCT; break;
    case 's': bits = SPACE; break;
    case 'u': bits = UPPER; break;
    case 'w': bits = ALPHA | DIGIT; break;
    case 'x': bits = XDIGIT; break;
    case 'z': bits = ZERO; break;  // the zero byte, an old spelling kept for old patterns
    default: return cl == c;
  }
  const bool in = (CLASSES[static_cast<std::size_t>(c)] & bits) != 0;
  return negated ? !in : in;
}

struct Capture {
  const char* init;
  std::ptrdiff_t len;
};

// One match in progress. Subject and pattern are Lua strings, so the byte at src_end and
// at p_end can be read (it is the terminating zero), as the rules of patterns expect.
struct MatchState {
  const char* src_init;
  const char* src_end;
  const char* p_end;
  lua_State* L;
  int depth;
  int level;
  // Steps taken since the last settlement, and how many the call may still take.
  std::uint64_t steps;
  std::uint64_t allowance;
  std::array<Capture, MAX_CAPTURES> capture;
};

void prepare(MatchState& ms, lua_State* L, const char* s, std::size_t ls, const char* p, std::size_t lp) {
  ms.L = L;
  ms.src_init = s;
  ms.src_end = s + ls;
  ms.p_end = p + lp;
  ms.steps = 0;
  ms.allowance = budget::allowance(L);
}

void restart(MatchState& ms) {
  ms.level = 0;
  ms.depth = MAX_DEPTH;
}

// Charges the steps taken so far (raising when that passes the limit) and reads what the
// call may still spend: before anything that runs other code, and at the end.
void settle(MatchState& ms) {
  const std::uint64_t steps = ms.steps;
  ms.steps = 0;
  budget::charge(ms.L, steps);
  ms.allowance = budget::allowance(ms.L);
}

// More steps than the allowance: charging them takes the call past its limit, which
// raises the budget error.
[[noreturn]] void overrun(MatchState& ms) {
  settle(ms);
  budget::raise(ms.L);  // not reached: the charge raised
}

// Steps are charged in batches of this many, so that a matcher or a substitution that never
// reaches the allowance still meets a call out of time (or past its stop) within a batch.
constexpr std::uint64_t SETTLE_STEPS = 16384;

inline void step(MatchState& ms, std::uint64_t n = 1) {
  ms.steps += n;
  if (ms.steps > ms.allowance) overrun(ms);
  if (ms.steps >= SETTLE_STEPS) settle(ms);
}

// Raises a pattern error after charging the work that led to it.
template <class... Args>
[[noreturn]] void fail(MatchState& ms, const char* format, Args... args) {
  settle(ms);
  luaL_error(ms.L, format, args...);
  std::abort();  // luaL_error does not return
}

const char* match(MatchState& ms, const char* s, const char* p);

// The end of the single-character class that starts at p.
const char* class_end(MatchState& ms, const char* p) {
  switch (*p++) {
    case ESC:
      if (p == ms.p_end) fail(ms, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      do {  // look for the closing ']'
        if (p == ms.p_end) fail(ms, "malformed pattern (missing ']')");
        if (*(p++) == ESC && p < ms.p_end) p++;  // skip escapes such as '%]'
      } while (*p != ']');
      return p + 1;
    default: return p;
  }
}

// Whether c is in the set [...] from p to ec (ec at its closing ']').
bool set_matches(MatchState& ms, int c, const char* p, const char* ec) {
  const std::size_t length = static_cast<std::size_t>(ec - p);
  if (length >= BYTES_PER_STEP) step(ms, length / BYTES_PER_STEP);
  bool in = true;
  if (*(p + 1) == '^') {
    in = false;
    p++;
  }
  while (++p < ec) {
    if (*p == ESC) {
      p++;
      if (class_matches(c, uchar(*p))) return in;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return in;
    } else if (uchar(*p) == c) {
      return in;
    }
  }
  return !in;
}

bool single_matches(MatchState& ms, const char* s, const char* p, const char* ep) {
  if (s >= ms.src_end) return false;
  const int c = uchar(*s);
  switch (*p) {
    case '.': return true;
    case ESC: return class_matches(c, uchar(*(p + 1)));
    case '[': return set_matches(ms, c, p, ep - 1);
    default: return uchar(*p) == c;
  }
}

const char* match_balance(MatchState& ms, const char* s, const char* p) {
  if (p >= ms.p_end - 1) fail(ms, "malformed pattern (missing arguments to '%%b')");
  if (*s != *p) return nullptr;
  const char open = *p;
  const char close = *(p + 1);
  const char* const start = s;
  int depth = 1;
  while (++s < ms.src_end) {
    if (*s == close) {
      if (--depth == 0) {
        step(ms, static_cast<std::uint64_t>(s - start));
        return s + 1;
      }
    } else if (*s == open) {
      depth++;
    }
  }
  step(ms, static_cast<std::uint64_t>(s - start));
  return nullptr;  // the string ends out of balance
}

const char* max_expand(MatchState& ms, const char* s, const char* p, const char* ep) {
  std::ptrdiff_t i = 0;
  while (single_matches(ms, s + i, p, ep)) i++;
  step(ms, static_cast<std::uint64_t>(i));
  // Try the rest with the most repetitions first.
  for (; i >= 0; i--) {
    if (const char* res = match(ms, s + i, ep + 1)) return res;
  }
  return nullptr;
}

const char* min_expand(MatchState& ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    if (const char* res = match(ms, s, ep + 1)) return res;
    if (!single_matches(ms, s, p, ep)) return nullptr;
    s++;  // one repetition more
  }
}

const char* start_capture(MatchState& ms, const char* s, const char* p, std::ptrdiff_t what) {
  const int level = ms.level;
  if (level >= MAX_CAPTURES) fail(ms, "too many captures");
  ms.capture[static_cast<std::size_t>(level)] = {s, what};
  ms.level = level + 1;
  const char* res = match(ms, s, p);
  if (res == nullptr) ms.level--;  // undo the capture
  return res;
}

int capture_to_close(MatchState& ms) {
  for (int level = ms.level - 1; level >= 0; level--) {
    if (ms.capture[static_cast<std::size_t>(level)].len == CAP_UNFINISHED) return level;
  }
  fail(ms, "invalid pattern capture");
}

const char* end_capture(MatchState& ms, const char* s, const char* p) {
  Capture& capture = ms.capture[static_cast<std::size_t>(capture_to_close(ms))];
  capture.len = s - capture.init;
  const char* res = match(ms, s, p);
  if (res == nullptr) capture.len = CAP_UNFINISHED;  // undo the capture
  return res;
}

int check_capture(MatchState& ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms.level || ms.capture[static_cast<std::size_t>(l)].len == CAP_UNFINISHED) {
    fail(ms, "invalid capture index %%%d", l + 1);
  }
  return l;
}

const char* match_capture(MatchState& ms, const char* s, int l) {
  const Capture& capture = ms.capture[static_cast<std::size_t>(check_capture(ms, l))];
  const auto len = static_cast<std::size_t>(capture.len);  // a position capture never fits
  if (static_cast<std::size_t>(ms.src_end - s) < len) return nullptr;
  step(ms, len / BYTES_PER_STEP);
  return std::memcmp(capture.init, s, len) == 0 ? s + len : nullptr;
}

const char* match(MatchState& ms, const char* s, const char* p) {
  if (ms.depth-- == 0) fail(ms, "pattern too complex");
init:  // tail calls of the matcher continue here
  step(ms);
  if (p != ms.p_end) {
    switch (*p) {
      case '(':
        if (*(p + 1) == ')') {
          s = start_capture(ms, s, p + 2, CAP_POSITION);
        } else {
          s = start_capture(ms, s, p + 1, CAP_UNFINISHED);
        }
        break;
      case ')': s = end_capture(ms, s, p + 1); break;
      case '$':
        if (p + 1 != ms.p_end) goto single;  // not at the end: an ordinary character
        s = s == ms.src_end ? s : nullptr;
        break;
      case ESC:
        switch (*(p + 1)) {
          case 'b':
            s = match_balance(ms, s, p + 2);
            if (s != nullptr) {
              p += 4;
              goto init;
            }
            break;
          case 'f': {
            p += 2;
            if (*p != '[') fail(ms, "missing '[' after '%%f' in pattern");
            const char* ep = class_end(ms, p);
            const char previous = s == ms.src_init ? '\0' : *(s - 1);
            if (!set_matches(ms, uchar(previous), p, ep - 1) && set_matches(ms, uchar(*s), p, ep - 1)) {
              p = ep;
              goto init;
            }
            s = nullptr;
            break;
          }
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7':
          case '8':
          case '9':
            s = match_capture(ms, s, uchar(*(p + 1)));
            if (s != nullptr) {
              p += 2;
              goto init;
            }
            break;
          default: goto single;
        }
        break;
      default:
      single : {
        const char* ep = class_end(ms, p);  // at the optional suffix
        if (!single_matches(ms, s, p, ep)) {
          if (*ep == '*' || *ep == '?' || *ep == '-') {  // may match empty
            p = ep + 1;
            goto init;
          }
          s = nullptr;
        } else {
          switch (*ep) {
            case '?': {
              if (const char* res = match(ms, s + 1, ep + 1)) {
                s = res;
              } else {
                p = ep + 1;
                goto init;
              }
              break;
            }
            case '+': s = max_expand(ms, s + 1, p, ep); break;
            case '*': s = max_expand(ms, s, p, ep); break;
            case '-': s = min_expand(ms, s, p, ep); break;
            default:
              s++;
              p = ep;
              goto init;
          }
        }
        break;
      }
    }
  }
  ms.depth++;
  return s;
}

// Pushes capture i (the whole match s..e when there are no captures and i is 0) and
// answers its length, or CAP_POSITION for a position (pushed as an integer).
std::ptrdiff_t get_capture(MatchState& ms, int i, const char* s, const char* e, const char** cap) {
  if (i >= ms.level) {
    if (i != 0) fail(ms, "invalid capture index %%%d", i + 1);
    *cap = s;
    return e - s;
  }
  const Capture& capture = ms.capture[static_cast<std::size_t>(i)];
  *cap = capture.init;
  if (capture.len == CAP_UNFINISHED) fail(ms, "unfinished capture");
  if (capture.len == CAP_POSITION) lua_pushinteger(ms.L, (capture.init - ms.src_init) + 1);
  return capture.len;
}

void push_capture(MatchState& ms, int i, const char* s, const char* e) {
  const char* cap = nullptr;
  const std::ptrdiff_t len = get_capture(ms, i, s, e, &cap);
  if (len != CAP_POSITION) lua_pushlstring(ms.L, cap, static_cast<std::size_t>(len));
}

int push_captures(MatchState& ms, const char* s, const char* e) {
  const int n = (ms.level == 0 && s != nullptr) ? 1 : ms.level;
  luaL_checkstack(ms.L, n, "too many captures");
  for (int i = 0; i < n; i++) push_capture(ms, i, s, e);
  return n;
}

// A position argument as the library reads it: negative counts from the end, and
// anything before the start is the start (1).
std::size_t position(lua_Integer pos, std::size_t len) {
  if (pos > 0) return static_cast<std::size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  return len + static_cast<std::size_t>(pos) + 1;
}

bool has_specials(MatchState& ms, const char* p, std::size_t lp) {
  step(ms, lp / BYTES_PER_STEP);
  for (std::size_t i = 0; i < lp; ++i) {
    switch (p[i]) {
      case '^':
      case '$':
      case '*':
      case '+':
      case '?':
      case '.':
      case '(':
      case '[':
      case '%':
      case '-': return true;
      default: break;
    }
  }
  return false;
}

// The first place of needle in haystack, comparing bytes as plain text.
const char* find_plain(MatchState& ms, const char* haystack, std::size_t lh, const char* needle, std::size_t ln) {
  if (ln == 0) return haystack;
  if (ln > lh) return nullptr;
  const std::uint64_t per_candidate = 1 + ln / BYTES_PER_STEP;
  const char first = needle[0];
  ln--;                        // the bytes after the first
  std::size_t left = lh - ln;  // places the needle can start at
  const char* s = haystack;
  while (left > 0) {
    const auto* at = static_cast<const char*>(std::memchr(s, first, left));
    if (at == nullptr) {
      step(ms, left / BYTES_PER_STEP);
      return nullptr;
    }
    step(ms, static_cast<std::uint64_t>(at - s) / BYTES_PER_STEP + per_candidate);
    if (std::memcmp(at + 1, needle + 1, ln) == 0) return at;
    left -= static_cast<std::size_t>(at + 1 - s);
    s = at + 1;
  }
  return nullptr;
}

int find_aux(lua_State* L, bool find) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const std::size_t init = position(luaL_optinteger(L, 3, 1), ls) - 1;
  if (init > ls) {  // starts after the end: nothing to find
    lua_pushnil(L);
    return 1;
  }
  MatchState ms;
  prepare(ms, L, s, ls, p, lp);
  if (find && (lua_toboolean(L, 4) || !has_specials(ms, p, lp))) {
    const char* at = find_plain(ms, s + init, ls - init, p, lp);
    settle(ms);
    if (at != nullptr) {
      lua_pushinteger(L, (at - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>(static_cast<std::size_t>(at - s) + lp));
      return 2;
    }
  } else {
    const char* s1 = s + init;
    const bool anchor = *p == '^';
    if (anchor) {  // the pattern after the '^' (it ends where it did)
      p++;
      lp--;
    }
    do {
      restart(ms);
      if (const char* res = match(ms, s1, p)) {
        ms.steps += MATCH_UNITS;
        settle(ms);
        if (find) {
          lua_pushinteger(L, (s1 - s) + 1);
          lua_pushinteger(L, res - s);
          return push_captures(ms, nullptr, nullptr) + 2;
        }
        return push_captures(ms, s1, res);
      }
    } while (s1++ < ms.src_end && !anchor);
    settle(ms);
  }
  lua_pushnil(L);
  return 1;
}

struct GmatchState {
  const char* src;
  const char* p;
  const char* last_match;
  MatchState ms;
};

// The iterator gmatch answers; upvalues: the subject, the pattern, the state.
int gmatch_next(lua_State* L) {
  auto* gm = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  MatchState& ms = gm->ms;
  ms.L = L;
  ms.steps = 0;
  ms.allowance = budget::allowance(L);
  for (const char* src = gm->src; src <= ms.src_end; src++) {
    restart(ms);
    const char* e = match(ms, src, gm->p);
    if (e != nullptr && e != gm->last_match) {
      gm->src = gm->last_match = e;
      ms.steps += MATCH_UNITS;
      settle(ms);
      return push_captures(ms, src, e);
    }
  }
  settle(ms);
  return 0;
}

// Adds the replacement text of a string replacement for the match s..e.
void add_text(MatchState& ms, luaL_Buffer& b, const char* s, const char* e) {
  lua_State* L = ms.L;
  std::size_t l = 0;
  const char* text = lua_tolstring(L, 3, &l);
  step(ms, l / BYTES_PER_STEP);
  const char* p = nullptr;
  while ((p = static_cast<const char*>(std::memchr(text, ESC, l))) != nullptr) {
    luaL_addlstring(&b, text, static_cast<std::size_t>(p - text));
    p++;  // the character after the escape (the terminating zero at the end)
    if (*p == ESC) {
      luaL_addchar(&b, *p);
    } else if (*p == '0') {
      luaL_addlstring(&b, s, static_cast<std::size_t>(e - s));
    } else if (*p >= '0' && *p <= '9') {
      const char* cap = nullptr;
      const std::ptrdiff_t len = get_capture(ms, *p - '1', s, e, &cap);
      if (len == CAP_POSITION) {
        luaL_addvalue(&b);
      } else {
        luaL_addlstring(&b, cap, static_cast<std::size_t>(len));
      }
    } else {
      fail(ms, "invalid use of '%c' in replacement string", ESC);
    }
    l -= static_cast<std::size_t>(p + 1 - text);
    text = p + 1;
  }
  luaL_addlstring(&b, text, l);
}

// Adds the replacement of the match s..e; answers whether it changed the text.
bool add_value(MatchState& ms, luaL_Buffer& b, const char* s, const char* e, int kind) {
  lua_State* L = ms.L;
  switch (kind) {
    case LUA_TFUNCTION: {
      settle(ms);
      lua_pushvalue(L, 3);
      const int n = push_captures(ms, s, e);
      lua_call(L, n, 1);
      ms.allowance = budget::allowance(L);
      break;
    }
    case LUA_TTABLE:
      settle(ms);
      push_capture(ms, 0, s, e);
      lua_gettable(L, 3);
      ms.allowance = budget::allowance(L);
      break;
    default:  // a number or a string
      add_text(ms, b, s, e);
      return true;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false keeps the original text
    lua_pop(L, 1);
    luaL_addlstring(&b, s, static_cast<std::size_t>(e - s));
    return false;
  }
  if (!lua_isstring(L, -1)) {
    fail(ms, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(&b);
  return true;
}

}  // namespace

int find(lua_State* L) { return find_aux(L, true); }

int match(lua_State* L) { return find_aux(L, false); }

int gmatch(lua_State* L) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  std::size_t init = position(luaL_optinteger(L, 3, 1), ls) - 1;
  lua_settop(L, 2);  // the strings stay alive as upvalues of the iterator
  auto* gm = new (lua_newuserdatauv(L, sizeof(GmatchState), 0)) GmatchState{};
  if (init > ls) init = ls + 1;  // past the end: keeps s + init from overflowing
  prepare(gm->ms, L, s, ls, p, lp);
  gm->src = s + init;
  gm->p = p;
  gm->last_match = nullptr;
  lua_pushcclosure(L, gmatch_next, 3);
  return 1;
}

int gsub(lua_State* L) {
  std::size_t srcl = 0;
  std::size_t lp = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checklstring(L, 2, &lp);
  const char* last_match = nullptr;
  const int kind = lua_type(L, 3);
  const lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  const bool anchor = *p == '^';
  lua_Integer n = 0;
  bool changed = false;
  luaL_argexpected(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE, 3,
                   "string/function/table");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  if (anchor) {
    p++;
    lp--;
  }
  MatchState ms;
  prepare(ms, L, src, srcl, p, lp);
  while (n < max_s) {
    restart(ms);
    const char* e = match(ms, src, p);
    if (e != nullptr && e != last_match) {
      n++;
      step(ms, MATCH_UNITS);
      changed = add_value(ms, b, src, e, kind) || changed;
      src = last_match = e;
    } else if (src < ms.src_end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  settle(ms);
  if (!changed) {
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, src, static_cast<std::size_t>(ms.src_end - src));
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

void install(lua_State* L, int string_table) {
  string_table = lua_absindex(L, string_table);
  static constexpr luaL_Reg functions[] = {
      {"find", find}, {"match", match}, {"gmatch", gmatch}, {"gsub", gsub}, {nullptr, nullptr}};
  for (const luaL_Reg* f = functions; f->name != nullptr; ++f) {
    lua_pushcfunction(L, f->func);
    lua_setfield(L, string_table, f->name);
  }
}

}  // namespace vossik_core::script::pattern
