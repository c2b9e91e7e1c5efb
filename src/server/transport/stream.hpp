// One connection's chunk streaming window: which chunks of the player's domain the client
// should receive in full next, which distant chunks as level-of-detail summaries and at which
// level, and which chunks it should forget. It remembers what the client holds, what was asked
// of the tick and not yet answered, which sent chunks are sealed (solid throughout, hiding what
// lies behind them) and which chunks lie hidden behind sealed ones, and it holds back block
// edits for a chunk whose full data is still on its way.
//
// The record never touches the network or the tick: it proposes positions, and its connection
// task asks for them, writes the messages and reports back by changing the sets directly
// (`sent`, `in_flight`, `summaries`, `sealed`, `held`). It is a plain value without locks,
// owned and used by one task. Nothing in it fails.
//
// The sets count their changes and remember where the latest ones were, so the window can keep
// its sorted candidate lists and its marks of held positions and redo only the work a turn's
// changes touch; every answer is the one a fresh rebuild would give.
#pragma once

#include "core/coords.hpp"
#include "core/lod.hpp"
#include "core/proto/server.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace vossik_server::transport::stream {

using vossik_core::coords::ChunkPos;

// Messages held back for one chunk in flight beyond this many drop them all.
inline constexpr std::size_t MAX_HELD = 1024;
// The most `look` calls one `next_summaries` call makes.
inline constexpr std::size_t SUMMARY_LOOK_BUDGET = 2048;
// Summary candidates lie at most this many layers above or below the centre.
inline constexpr std::int64_t HORIZON_LAYERS = 4;

struct ChunkPosHash {
  std::size_t operator()(const ChunkPos& p) const noexcept;
};

// How many of its latest changes a set remembers by position.
inline constexpr std::size_t RECENT_CHANGES = 64;

// The positions of a set's latest changes, indexed by the set's change counter, so that a
// reader who saw the set at an earlier count can catch up on what moved since without
// walking the whole set. A change that drops positions wholesale (a clear) is not
// remembered by position: a reader from before it must start over.
class RecentChanges {
 public:
  // Records change number `change` (the counter before it) at `p`.
  void note(std::uint64_t change, const ChunkPos& p) { ring_[change % RECENT_CHANGES] = p; }
  // Records that change number `change` dropped positions wholesale.
  void note_wholesale(std::uint64_t change) { wholesale_end_ = change + 1; }
  // Whether every change from count `seen` up to `now` is remembered.
  [[nodiscard]] bool recalls(std::uint64_t seen, std::uint64_t now) const {
    return seen <= now && now - seen <= RECENT_CHANGES && seen >= wholesale_end_;
  }
  // Calls `f` with the position of each change from `seen` up to `now`, oldest first; only
  // when `recalls(seen, now)`.
  template <class F>
  void each(std::uint64_t seen, std::uint64_t now, F f) const {
    for (std::uint64_t c = seen; c < now; ++c) f(ring_[c % RECENT_CHANGES]);
  }

 private:
  std::array<ChunkPos, RECENT_CHANGES> ring_{};
  std::uint64_t wholesale_end_ = 0;
};

// A set of chunk positions that counts its changes and its removals, and remembers the
// positions of its latest changes.
class ChunkSet {
 public:
  [[nodiscard]] bool contains(const ChunkPos& p) const { return set_.contains(p); }
  // True when the position was not there yet.
  bool insert(const ChunkPos& p);
  // True when the position was there.
  bool erase(const ChunkPos& p);
  void clear();
  [[nodiscard]] std::size_t size() const { return set_.size(); }
  [[nodiscard]] bool empty() const { return set_.empty(); }
  // The positions ascending by x, then y, then z.
  [[nodiscard]] std::vector<ChunkPos> sorted() const;
  [[nodiscard]] auto begin() const { return set_.begin(); }
  [[nodiscard]] auto end() const { return set_.end(); }
  // Removes every position the predicate accepts.
  template <class Pred>
  void erase_if(Pred pred) {
    for (auto it = set_.begin(); it != set_.end();) {
      if (pred(*it)) {
        recent_.note(changes_, *it);
        it = set_.erase(it);
        ++changes_;
        ++removals_;
      } else {
        ++it;
      }
    }
  }
  // Counters that only grow: every insertion or removal, and every removal.
  [[nodiscard]] std::uint64_t changes() const { return changes_; }
  [[nodiscard]] std::uint64_t removals() const { return removals_; }
  // Whether the positions of every change since the count `seen` are still known, and if so
  // calls `f` with each (a position may come more than once).
  [[nodiscard]] bool recalls(std::uint64_t seen) const { return recent_.recalls(seen, changes_); }
  template <class F>
  void each_change_since(std::uint64_t seen, F f) const {
    recent_.each(seen, changes_, f);
  }

 private:
  std::unordered_set<ChunkPos, ChunkPosHash> set_;
  std::uint64_t changes_ = 0;
  std::uint64_t removals_ = 0;
  RecentChanges recent_;
};

// Chunks the client holds as a summary, with the summary's level (1 to 5).
class SummaryMap {
 public:
  [[nodiscard]] std::optional<std::uint8_t> level(const ChunkPos& p) const;
  [[nodiscard]] bool contains(const ChunkPos& p) const { return map_.contains(p); }
  // Records the level, replacing an older one.
  void set(const ChunkPos& p, std::uint8_t level);
  bool erase(const ChunkPos& p);
  void clear();
  [[nodiscard]] std::size_t size() const { return map_.size(); }
  [[nodiscard]] bool empty() const { return map_.empty(); }
  // The entries ascending by position.
  [[nodiscard]] std::vector<std::pair<ChunkPos, std::uint8_t>> sorted() const;
  [[nodiscard]] auto begin() const { return map_.begin(); }
  [[nodiscard]] auto end() const { return map_.end(); }
  [[nodiscard]] std::uint64_t changes() const { return changes_; }
  [[nodiscard]] bool recalls(std::uint64_t seen) const { return recent_.recalls(seen, changes_); }
  template <class F>
  void each_change_since(std::uint64_t seen, F f) const {
    recent_.each(seen, changes_, f);
  }

 private:
  std::unordered_map<ChunkPos, std::uint8_t, ChunkPosHash> map_;
  std::uint64_t changes_ = 0;
  RecentChanges recent_;
};

// What is held back for one chunk in flight: nothing yet (treated like no entry), a list of
// messages in arrival order (at most 1024), or overflowed (more arrived, all were dropped).
struct Held {
  std::vector<vossik_core::proto::ServerMessage> messages;
  bool overflowed = false;

  [[nodiscard]] bool is_empty() const { return !overflowed && messages.empty(); }
};

// The judgement of one summary candidate.
struct Wait {};  // a nearer full chunk is still needed
struct Skip {};  // nothing to do for it now
struct Send {
  std::uint8_t level = 0;
  ChunkPos pos;
};
using Look = std::variant<Wait, Skip, Send>;

// Interest key of `p` around `c`: dx² + dz² + (4 × max(|dy| − 2, 0))², in 64 bits.
[[nodiscard]] std::int64_t interest_key(const ChunkPos& p, const ChunkPos& c);
// ⌈√(dx² + dz²)⌉ of `p` around `c`, at most 2³² − 1.
[[nodiscard]] std::uint32_t ring_distance(const ChunkPos& p, const ChunkPos& c);

class Streamer {
 public:
  // The window of `domain` around `centre`, with the derived reaches and rings, nothing held.
  Streamer(std::string domain, ChunkPos centre, std::uint8_t radius, std::uint8_t vertical);

  // The chunks to ask for in full next, in interest order, at most max(limit, 1); with limit 0
  // the list is empty and only `next_key` is refreshed.
  std::vector<ChunkPos> next_needed(std::size_t limit);
  // The summaries to ask for next, as (position, level).
  std::vector<std::pair<ChunkPos, std::uint8_t>> next_summaries(std::size_t limit);
  [[nodiscard]] bool is_in_flight(const ChunkPos& p) const { return in_flight.contains(p); }
  [[nodiscard]] std::optional<std::uint8_t> summary_level(const ChunkPos& p) const { return summaries.level(p); }
  // A summary was delivered: the position leaves `in_flight` and `sent` and is held at `level`.
  void summarised(const ChunkPos& p, std::uint8_t level);
  // A sealed chunk is sealed no more; the chunks it hid may be proposed again.
  void unseal(const ChunkPos& p);
  // Frees every shadowed chunk that `p` could uncover: those whose box towards the centre
  // holds `p`, and its face neighbours.
  void lift_shadows(const ChunkPos& p);
  // Holds the message back for the chunk in flight at `p`.
  void hold_edit(const ChunkPos& p, vossik_core::proto::ServerMessage message);
  // The window waits no more for the answer at `p`, and drops what it held back to follow it.
  void let_go(const ChunkPos& p);
  // Moves the window; answers the positions the client should forget, ascending.
  std::vector<ChunkPos> recentre(const ChunkPos& c);
  // Changes the window's size; answers the positions the client should forget, ascending.
  std::vector<ChunkPos> resize(std::uint8_t radius, std::uint8_t vertical);
  // Moves the window to another domain; answers what the client held there: the sent
  // positions ascending, then the summarised ones ascending.
  std::vector<ChunkPos> switch_to(std::string domain, const ChunkPos& c);
  // Rebuilds the summary candidates around the centre; the sweep starts over.
  void reorder_horizon();
  // Judges the summary candidate at `index` (below the length of `horizon`).
  [[nodiscard]] Look look(std::size_t index) const;
  // Forgets what lies beyond the summary reach; answers it ascending, without repeats.
  std::vector<ChunkPos> departed();
  // The client may hold stale chunks (it missed changes to them): every chunk and summary it
  // holds is proposed again, in the usual order, as if newly in view, and every answer still
  // on its way is asked for again once it has arrived, since it may predate what was missed.
  void start_over();

  // Whether `p` lies beyond the summary reach around the centre.
  [[nodiscard]] bool beyond_reach(const ChunkPos& p) const;

  std::string domain;
  ChunkPos centre;
  std::uint8_t radius = 0;
  std::uint8_t vertical = 0;
  std::uint8_t summary_radius = 1;
  std::uint8_t summary_vertical = 1;
  vossik_core::lod::Rings rings;
  // Summary candidates in interest order, outside the full-detail window, |dy| ≤ 4. Built by
  // the window with what it keeps per candidate; read it, never change it.
  std::vector<ChunkPos> horizon;
  std::optional<std::size_t> resume;
  std::size_t cursor = 0;
  std::optional<std::int64_t> next_key;
  ChunkSet sent;
  ChunkSet in_flight;
  SummaryMap summaries;
  ChunkSet sealed;
  ChunkSet shadowed;
  std::map<ChunkPos, Held> held;

 private:
  void derive();
  // `let_go` of every position in flight that `leaves` accepts. Every road out of `in_flight`
  // but a delivery goes through here or `let_go`: what was held for an answer the window no
  // longer waits for must not follow a later answer for the same chunk, which already shows
  // every change made before it was asked for, the ones that reached no one in between too.
  template <class Pred>
  void let_go_if(Pred leaves);
  void refresh_window();
  [[nodiscard]] bool takes(const ChunkPos& p);
  [[nodiscard]] std::uint64_t stamp() const;
  [[nodiscard]] std::array<std::uint64_t, 3> sets_seen() const;
  [[nodiscard]] std::optional<std::size_t> box_cell(const ChunkPos& p) const;
  // The index of the summary candidate at `p`, if `p` is one.
  [[nodiscard]] std::optional<std::size_t> candidate_at(const ChunkPos& p) const;
  // True when the candidate at `index` is surely in none of `in_flight`, `sent` and `summaries`.
  [[nodiscard]] bool surely_unheld(std::size_t index) const;
  // `look`, told whether the marks show that no set holds the candidate.
  [[nodiscard]] Look look(std::size_t index, bool unheld) const;
  // Whether the marks can catch up on every change of the sets since they were made.
  [[nodiscard]] bool marks_catch_up() const;
  void mark_held();

  // The full-detail window in interest order, kept until the centre or the radii change.
  std::vector<ChunkPos> window_;
  std::vector<std::int64_t> window_keys_;
  ChunkPos window_centre_;
  std::uint8_t window_radius_ = 0;
  std::uint8_t window_vertical_ = 0;
  bool window_built_ = false;
  // The leading run of `window_` known to be in `sent` or `shadowed`, valid while neither lost
  // a position.
  std::size_t prefix_ = 0;
  std::uint64_t prefix_removals_ = 0;
  // Consecutive sweep looks that answered Skip while the state stayed at `quiet_stamp_`.
  std::uint64_t horizon_generation_ = 0;
  std::uint64_t next_key_changes_ = 0;
  std::uint64_t quiet_stamp_ = 0;
  std::size_t quiet_run_ = 0;
  ChunkPos quiet_centre_;
  vossik_core::lod::Rings quiet_rings_;
  // Each candidate's interest key and ring distance around `horizon_centre_`, made with the
  // horizon, so that a look need not work them out again.
  std::vector<std::int64_t> horizon_keys_;
  std::vector<std::uint32_t> horizon_rings_;
  ChunkPos horizon_centre_;
  // The smallest box holding the horizon: its lowest corner and its extent along x, y, z.
  std::array<std::int64_t, 3> box_low_{};
  std::array<std::int64_t, 3> box_size_{};
  // For each cell of the box, the index of the candidate there, or NO_CANDIDATE.
  static constexpr std::uint32_t NO_CANDIDATE = 0xFFFF'FFFF;
  std::vector<std::uint32_t> box_index_;
  // Whether every candidate has a cell of its own (not so only where saturated coordinates
  // repeat a position); without it nothing is marked.
  bool cells_distinct_ = false;
  // Whether the candidates' keys never fall along the horizon (not so only at the edge of
  // the coordinate range); with it, every candidate past the first beyond a key is beyond it.
  bool keys_ascending_ = false;
  // One bit per candidate, set where it is in `in_flight`, `sent` or `summaries` as they
  // stood at the change counters `held_seen_` (in that order). A clear bit spares a look its
  // three lookups, and lets a sweep pass over a run of waiting candidates at once. A sweep
  // that looks at many candidates brings the bits up to date once: only the candidates
  // changed since, while the sets remember them.
  std::vector<std::uint64_t> held_bits_;
  std::optional<std::array<std::uint64_t, 3>> held_seen_;
};

}  // namespace vossik_server::transport::stream
