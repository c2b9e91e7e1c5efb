#include "server/world/checkpointer.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "core/log.hpp"
#include "core/persist/schema.hpp"
#include "server/world/log_target.hpp"

namespace vossik_server::world {

namespace log = vossik_core::log;
namespace sql = vossik_core::persist::sql;

namespace {

// The same wait as the world's own connection.
constexpr int BUSY_TIMEOUT_MS = 5000;

// The one value a pragma answers with, as text; none when it cannot be read.
std::optional<std::string> pragma_value(sql::Connection& conn, const char* pragma) {
  auto stmt = conn.prepare(pragma);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  const auto* text = sqlite3_column_text(stmt->handle(), 0);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text));
}

}  // namespace

std::unique_ptr<Checkpointer> Checkpointer::start(sql::Connection& main, std::string file, int frames) {
  sqlite3* db = main.handle();
  if (db == nullptr) return nullptr;
  // A database in memory has no file name and no log.
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0' || pragma_value(main, "PRAGMA journal_mode") != "wal") return nullptr;
  int automatic = FRAMES;
  if (auto value = pragma_value(main, "PRAGMA wal_autocheckpoint")) automatic = std::atoi(value->c_str());

  std::unique_ptr<Checkpointer> self(new Checkpointer(db, std::move(file), frames, automatic));
  auto thread = sync::NamedThread::spawn(THREAD_NAME, [raw = self.get()] { raw->work(); });
  if (!thread) {
    log::warn(TARGET, fmt::format("could not start the checkpoint thread, the world checkpoints in its commits: {}",
                                  thread.error().message()));
    return nullptr;
  }
  self->thread_.emplace(std::move(*thread));
  // The second call replaces the hook the first one removed.
  sqlite3_wal_autocheckpoint(db, 0);
  sqlite3_wal_hook(db, &Checkpointer::on_commit, self.get());
  return self;
}

Checkpointer::~Checkpointer() {
  // Replaces our hook, so no commit reaches this object any more.
  sqlite3_wal_autocheckpoint(main_, automatic_);
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.reset();  // joins
}

bool Checkpointer::idle() const {
  const std::lock_guard lock(mutex_);
  return done_ == asked_;
}

std::uint64_t Checkpointer::runs() const {
  const std::lock_guard lock(mutex_);
  return runs_;
}

int Checkpointer::on_commit(void* self, sqlite3*, const char*, int frames) {
  // `frames` counts the log's frames since it last started over, this commit's included:
  // the count SQLite's own automatic checkpoint compares with its threshold.
  auto* me = static_cast<Checkpointer*>(self);
  if (frames < me->frames_) return SQLITE_OK;
  {
    const std::lock_guard lock(me->mutex_);
    ++me->asked_;
  }
  me->wake_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || done_ != asked_; });
    if (stop_) return;
    // Every request up to here is served by one run: it copies whatever the log holds.
    const std::uint64_t serving = asked_;
    lock.unlock();
    checkpoint();
    lock.lock();
    done_ = serving;
    ++runs_;
  }
}

void Checkpointer::checkpoint() {
  auto ran = [&]() -> sql::Result<void> {
    if (!conn_.is_open()) {
      auto opened = sql::Connection::open(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
      if (!opened) return std::unexpected(opened.error());
      // The checkpoint syncs as the world's connection would have.
      if (auto r = opened->busy_timeout(BUSY_TIMEOUT_MS); !r) return r;
      if (auto r = opened->execute_batch("PRAGMA synchronous = NORMAL"); !r) return r;
      conn_ = std::move(*opened);
    }
    return vossik_core::persist::schema::checkpoint_passive(conn_);
  }();
  if (ran) {
    failing_ = false;
    return;
  }
  if (!failing_) {
    log::warn(TARGET, fmt::format("could not checkpoint the world's write-ahead log: {}", ran.error().message()),
              {{"path", file_}});
  }
  failing_ = true;
}

}  // namespace vossik_server::world
