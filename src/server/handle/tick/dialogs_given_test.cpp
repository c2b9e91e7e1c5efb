// The dialogs a connection of a player is given: an older connection taking over and a newer
// one claiming the player both end holding what the server counts open, whatever the mod does
// meanwhile, and dialogs owed to a client that takes nothing cost next to nothing a tick.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/proto/server.hpp"
#include "server/handle/tick/mods_turn.hpp"
#include "server/handle/tick/test_support.hpp"

namespace vossik_server::handle {
namespace {

using testing::uuid;
using vossik_core::identity::PlayerUuid;
namespace endpoint = transport::endpoint;
namespace proto = vossik_core::proto;
namespace widget = vossik_core::ui::tree::widget;

// What one client holds of the player's dialogs, as a client does: a show opens a form (again,
// if it held it), an update changes a form it holds and is dropped for any other, a close ends
// one. Each form as the text of its first label.
struct Client {
  std::map<std::string, std::string> forms;
  std::size_t shown_twice = 0;
  std::size_t stray_updates = 0;  // updates of a form the client did not hold
  std::size_t dialog_messages = 0;

  static std::string first_text(const vossik_core::ui::tree::Tree& tree) {
    for (const auto& node : tree.nodes) {
      if (const auto* label = std::get_if<widget::Label>(&node.widget)) return label->text.substr(0, 8);
    }
    return {};
  }
  void read(endpoint::Shared& shared, const PlayerUuid& player, const endpoint::PlayerSlot& slot) {
    for (auto& m : shared.take_entity_messages(player, endpoint::Share{}, slot.session())) {
      if (const auto* show = std::get_if<proto::server::ShowDialog>(&m)) {
        ++dialog_messages;
        shown_twice += forms.contains(show->form) ? 1 : 0;
        forms[show->form] = first_text(show->tree);
      } else if (const auto* update = std::get_if<proto::server::UpdateDialog>(&m)) {
        ++dialog_messages;
        if (!forms.contains(update->form)) {
          ++stray_updates;
          continue;
        }
        forms[update->form] = first_text(update->tree);
      } else if (const auto* close = std::get_if<proto::server::CloseDialog>(&m)) {
        ++dialog_messages;
        forms.erase(close->form);
      }
    }
  }
};

// A chat line that leaves less room in an outbox than one large dialog takes.
proto::ServerMessage filler() {
  return proto::server::Chat{std::nullopt, std::string(7 * 1024 * 1024 + 512 * 1024, 'c')};
}

class DialogsGiven : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    set_up_env();
    env->screens = std::make_shared<Screens>(shared);
  }
  // Shows or updates the form with a tree whose first label reads `text`, padded with `labels`
  // labels of 1,000 bytes (900 of them make about a megabyte).
  vossik_core::ui::host::Answer dialog(const PlayerUuid& p, std::string form, std::string text, bool update,
                                       int labels = 0) {
    vossik_core::ui::host::ShowRequest request{p.to_hex(), std::move(form), {}, false, update};
    request.tree.nodes.push_back({widget::Label{std::move(text)}, "", {}, {}, 0, {}, {}, 0, 0});
    for (int i = 0; i < labels; ++i) {
      request.tree.nodes.push_back({widget::Label{std::string(1000, 'x')}, "", {}, {}, 0, {}, {}, 0, 0});
    }
    return env->screens->show(std::move(request));
  }
};

// The older connection takes over while the mod updates a menu the older client never held:
// in the takeover's own tick, before the dialogs are given, or while they are owed because
// the outbox had no room. The client takes the update before the tick gives it the menu; it
// must still end holding the menu as the server holds it, shown once. The control updates it
// only once the menu was given.
TEST_F(DialogsGiven, AnUpdateBeforeTheDialogsAreGivenStillLeavesTheOlderClientHoldingTheForm) {
  enum class When { AfterGiven, InTheTakeoversTick, WhileOwed };
  struct Case {
    const char* why;
    When when;
  };
  const std::vector<Case> cases = {
      {"updated once the menu was given (control)", When::AfterGiven},
      {"updated in the takeover's tick, taken before the dialogs are given", When::InTheTakeoversTick},
      {"updated while the dialogs are owed for room", When::WhileOwed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const PlayerUuid p = uuid(1);
    auto older = endpoint::PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(older);
    Client client;
    tell_resumed(*env);
    client.read(*shared, p, *older);

    auto newer = endpoint::PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(newer);
    ASSERT_TRUE(dialog(p, "m:menu", "one", false, 900).queued);
    static_cast<void>(shared->take_entity_messages(p, endpoint::Share{}, newer->session()));
    newer.reset();  // the older connection takes over

    if (c.when == When::WhileOwed) {
      ASSERT_FALSE(shared->push_entity_messages(p, filler()));
      tell_resumed(*env);  // no room for the menu: owed
      EXPECT_EQ(shared->outbox_bytes(p), proto::encoded_size(filler())) << "nothing was queued";
      client.read(*shared, p, *older);  // the filler
    }
    if (c.when != When::AfterGiven) {
      ASSERT_TRUE(dialog(p, "m:menu", "two", true).queued);
      client.read(*shared, p, *older);
    }
    for (int tick = 0; tick < 3; ++tick) {
      tell_resumed(*env);
      client.read(*shared, p, *older);
    }
    if (c.when == When::AfterGiven) {
      ASSERT_EQ(client.forms, (std::map<std::string, std::string>{{"m:menu", "one"}}));
      ASSERT_TRUE(dialog(p, "m:menu", "two", true).queued);
      tell_resumed(*env);
      client.read(*shared, p, *older);
    }
    EXPECT_EQ(client.forms, (std::map<std::string, std::string>{{"m:menu", "two"}}))
        << "the older client holds the menu the server counts open";
    EXPECT_EQ(client.shown_twice, 0U);
    EXPECT_EQ(client.stray_updates, 0U);

    older.reset();
    env->screens->forget_player(p);
  }
}

// The older client holds the menu; a newer connection comes, the mod closes the menu while it
// is current (only the newer client hears the close), and the newer connection ends. The mod
// shows the menu again before the takeover's dialogs are given, as a tick hook does in the
// takeover's first tick: the older client, which never heard the close, must not be shown the
// menu a second time, and ends holding it as the server does. The controls: one connection
// closing and showing again, the show once the dialogs were given, an update instead of a show.
TEST_F(DialogsGiven, AFormClosedWhileANewerConnectionWasCurrentIsNotShownTwiceToTheOlderClient) {
  enum class Again { BeforeGiven, AfterGiven, UpdatedBeforeGiven };
  struct Case {
    const char* why;
    bool newer_came;
    Again again;
  };
  const std::vector<Case> cases = {
      {"closed while the newer connection was current, shown again before the dialogs are given", true,
       Again::BeforeGiven},
      {"one connection closes and shows again (control)", false, Again::BeforeGiven},
      {"closed while the newer connection was current, shown again once they are given (control)", true,
       Again::AfterGiven},
      {"closed while the newer connection was current, updated instead (control)", true, Again::UpdatedBeforeGiven},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const PlayerUuid p = uuid(1);
    auto older = endpoint::PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(older);
    Client client;
    ASSERT_TRUE(dialog(p, "m:menu", "one", false).queued);
    tell_resumed(*env);
    client.read(*shared, p, *older);
    ASSERT_EQ(client.forms, (std::map<std::string, std::string>{{"m:menu", "one"}}));

    std::optional<endpoint::PlayerSlot> newer;
    Client second;
    if (c.newer_came) {
      newer = endpoint::PlayerSlot::claim(shared, p, "ada");
      ASSERT_TRUE(newer);
      tell_resumed(*env);
      second.read(*shared, p, *newer);
      ASSERT_EQ(second.forms, (std::map<std::string, std::string>{{"m:menu", "one"}}));
    }
    ASSERT_TRUE(env->screens->close(p.to_hex(), "m:menu"));
    if (newer) {
      second.read(*shared, p, *newer);
      EXPECT_TRUE(second.forms.empty()) << "the newer client heard the close";
      newer.reset();  // the older connection takes over
    }
    if (c.again == Again::AfterGiven) {
      tell_resumed(*env);
      client.read(*shared, p, *older);
    }
    ASSERT_TRUE(dialog(p, "m:menu", "two", c.again == Again::UpdatedBeforeGiven).queued);
    for (int tick = 0; tick < 2; ++tick) {
      tell_resumed(*env);
      client.read(*shared, p, *older);
    }
    EXPECT_EQ(client.forms, (std::map<std::string, std::string>{{"m:menu", "two"}}))
        << "the older client holds the menu as the server does";
    EXPECT_EQ(client.shown_twice, 0U) << "the menu was shown to a client holding it";
    EXPECT_EQ(client.stray_updates, 0U);

    older.reset();
    env->screens->forget_player(p);
  }
}

// A second connection of a player already in the world is given the dialogs open for the
// player, and later updates reach it as updates of forms it holds. The control is the player's
// single connection.
TEST_F(DialogsGiven, ANewerConnectionHoldsTheOpenDialogs) {
  for (const bool newer_came : {false, true}) {
    SCOPED_TRACE(newer_came ? "a newer connection of the player" : "the player's single connection (control)");
    const PlayerUuid p = uuid(1);
    auto older = endpoint::PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(older);
    ASSERT_TRUE(dialog(p, "m:menu", "one", false).queued);
    ASSERT_TRUE(dialog(p, "m:note", "note", false).queued);
    tell_resumed(*env);
    Client first;
    first.read(*shared, p, *older);
    ASSERT_EQ(first.forms, (std::map<std::string, std::string>{{"m:menu", "one"}, {"m:note", "note"}}));

    std::optional<endpoint::PlayerSlot> newer;
    if (newer_came) newer = endpoint::PlayerSlot::claim(shared, p, "ada");
    const endpoint::PlayerSlot& current = newer ? *newer : *older;
    Client second;
    Client& client = newer ? second : first;
    for (int tick = 0; tick < 2; ++tick) {
      tell_resumed(*env);
      client.read(*shared, p, current);
    }
    EXPECT_EQ(client.forms, (std::map<std::string, std::string>{{"m:menu", "one"}, {"m:note", "note"}}))
        << "the current client holds every dialog open for the player";
    ASSERT_TRUE(dialog(p, "m:menu", "two", true).queued);
    tell_resumed(*env);
    client.read(*shared, p, current);
    EXPECT_EQ(client.forms, (std::map<std::string, std::string>{{"m:menu", "two"}, {"m:note", "note"}}));
    EXPECT_EQ(client.shown_twice, 0U);
    EXPECT_EQ(client.stray_updates, 0U) << "the update reached a client holding the menu";

    newer.reset();
    older.reset();
    env->screens->forget_player(p);
  }
}

// Dialogs owed to an older client that takes nothing: about 8 MiB of them, with its outbox too
// full for any. Each tick only looks at what the client holds and the outbox's room, well
// under a millisecond of the thread's CPU time (which, unlike the wall clock, a loaded machine
// does not stretch); nothing is queued meanwhile. The control reads every tick and ends
// holding every dialog, each shown once.
TEST_F(DialogsGiven, DialogsOwedToAClientThatTakesNothingCostNextToNothingATick) {
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "the client reads (control)" : "the client takes nothing");
    const PlayerUuid p = uuid(1);
    auto older = endpoint::PlayerSlot::claim(shared, p, "ada");
    auto newer = endpoint::PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(older && newer);
    int shown = 0;
    while (dialog(p, "m:d" + std::to_string(shown), "d" + std::to_string(shown), false, 900).queued) {
      ++shown;
      static_cast<void>(shared->take_entity_messages(p, endpoint::Share{}, newer->session()));
    }
    ASSERT_GE(shown, 7);
    ASSERT_GE(env->screens->open_bytes(), 7U * 1024 * 1024) << "about 8 MiB kept";
    newer.reset();
    ASSERT_FALSE(shared->push_entity_messages(p, filler()));

    Client client;
    constexpr int TICKS = 20;
    const auto thread_cpu = [] {
      timespec now{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    std::chrono::nanoseconds spent{0};
    for (int tick = 0; tick < TICKS; ++tick) {
      const auto start = thread_cpu();
      tell_resumed(*env);
      spent += thread_cpu() - start;
      if (reading) client.read(*shared, p, *older);
    }
    if (reading) {
      EXPECT_EQ(client.forms.size(), static_cast<std::size_t>(shown)) << "every dialog reached the client";
      EXPECT_EQ(client.shown_twice, 0U);
    } else {
      const double mean_ms = std::chrono::duration<double, std::milli>(spent).count() / TICKS;
      EXPECT_LE(mean_ms, 1.0) << "mean time of a tick's giving";
      EXPECT_EQ(shared->outbox_bytes(p), proto::encoded_size(filler())) << "nothing was queued behind the filler";
      client.read(*shared, p, *older);
      for (int tick = 0; tick < TICKS; ++tick) {
        tell_resumed(*env);
        client.read(*shared, p, *older);
      }
      EXPECT_EQ(client.forms.size(), static_cast<std::size_t>(shown)) << "once it reads, it is given them all";
      EXPECT_EQ(client.shown_twice, 0U);
    }
    older.reset();
    env->screens->forget_player(p);
  }
}

// A newer connection comes and ends again and again while another thread runs the tick, whose
// dialogs go to the newer client. The older client holds the one menu from the start and
// nothing changes it, so it is sent no dialog at all: what the tick read of the newer client
// is never given to the older one when that one took over meanwhile. The control lets each
// connection's tick pass before the next change.
TEST_F(DialogsGiven, WhatANewerClientLackedIsNotGivenToTheOlderOneTakingOverMeanwhile) {
  for (const bool racing : {false, true}) {
    SCOPED_TRACE(racing ? "the tick runs beside the connections" : "one after the other (control)");
    const PlayerUuid p = uuid(1);
    auto older = endpoint::PlayerSlot::claim(shared, p, "ada");
    ASSERT_TRUE(older);
    // A large menu, so that reading it back for the newer client takes a while.
    ASSERT_TRUE(dialog(p, "m:menu", "one", false, 900).queued);
    tell_resumed(*env);
    Client client;
    client.read(*shared, p, *older);
    ASSERT_EQ(client.forms, (std::map<std::string, std::string>{{"m:menu", "one"}}));
    const std::size_t before = client.dialog_messages;

    std::atomic<bool> stop{false};
    std::thread tick;
    if (racing) {
      tick = std::thread([&] {
        while (!stop.load()) tell_resumed(*env);
      });
    }
    constexpr int CYCLES = 150;
    for (int i = 0; i < CYCLES; ++i) {
      auto newer = endpoint::PlayerSlot::claim(shared, p, "ada");
      ASSERT_TRUE(newer);
      if (!racing) tell_resumed(*env);
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 20)));
      newer.reset();  // the older connection takes over
      if (!racing) tell_resumed(*env);
      client.read(*shared, p, *older);
    }
    stop = true;
    if (tick.joinable()) tick.join();
    tell_resumed(*env);
    client.read(*shared, p, *older);
    EXPECT_EQ(client.dialog_messages - before, 0U) << "dialog messages sent to the older client, which held the menu";
    EXPECT_EQ(client.shown_twice, 0U);
    EXPECT_EQ(client.forms, (std::map<std::string, std::string>{{"m:menu", "one"}}));

    older.reset();
    env->screens->forget_player(p);
  }
}

}  // namespace
}  // namespace vossik_server::handle
