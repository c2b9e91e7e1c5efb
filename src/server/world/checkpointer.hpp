// Checkpoints of the world file's write-ahead log, run away from the simulation thread.
//
// A checkpoint copies the log's pages into the database file and fsyncs it. Left to SQLite,
// it runs inside whichever commit pushes the log past its threshold, so one save batch in a
// tick pays for the pages of many earlier ones and the tick stalls on the disk. Here the
// world's own connection stops checkpointing itself; it only counts the log's frames (a WAL
// hook, run inside each commit) and, once the log holds `frames` of them, wakes a thread of
// its own. That thread checkpoints through a second connection to the same file, opened for
// nothing else: a passive checkpoint never takes a lock the writer waits on, so commits go on
// while it copies and syncs.
//
// The checkpointer belongs to the owner of the main connection: it is started, and stopped,
// on the thread that uses that connection. Stopping joins the thread and hands checkpoints
// back to the main connection, so a last save after it checkpoints as SQLite does by itself.
// A failed checkpoint is logged (one WARN per run of failures) and asked for again by a later
// commit; it never stops a save.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/persist/sql.hpp"
#include "server/sync/thread.hpp"

namespace vossik_server::world {

class Checkpointer {
 public:
  // SQLite's own threshold for its automatic checkpoint, in frames (pages) of the log.
  static constexpr int FRAMES = 1000;
  // The name of the thread, as the system shows it.
  static constexpr const char* THREAD_NAME = "vossik-ckpt";

  // Takes over the checkpoints of `main`, a connection to the database file at `file`. None
  // when the database keeps no write-ahead log (in memory, or another journal mode) or the
  // system refuses a thread; the connection then checkpoints as before.
  static std::unique_ptr<Checkpointer> start(vossik_core::persist::sql::Connection& main, std::string file,
                                             int frames = FRAMES);

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Stops and joins the thread (a checkpoint under way is finished first, one only asked for
  // is dropped) and gives the main connection its automatic checkpoint back.
  ~Checkpointer();

  // True when every checkpoint asked for so far has been run, failed or not.
  [[nodiscard]] bool idle() const;
  // Checkpoints run so far, failed or not.
  [[nodiscard]] std::uint64_t runs() const;

 private:
  Checkpointer(sqlite3* main, std::string file, int frames, int automatic)
      : main_(main), file_(std::move(file)), frames_(frames), automatic_(automatic) {}
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  void work();
  void checkpoint();

  sqlite3* main_;
  const std::string file_;
  const int frames_;
  const int automatic_;  // the main connection's own threshold, given back at the end

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t asked_ = 0;  // under mutex_: the newest request
  std::uint64_t done_ = 0;   // under mutex_: the newest request a finished run covered
  std::uint64_t runs_ = 0;   // under mutex_
  bool stop_ = false;        // under mutex_

  // Used by the thread alone.
  vossik_core::persist::sql::Connection conn_;
  bool failing_ = false;

  std::optional<sync::NamedThread> thread_;
};

}  // namespace vossik_server::world
