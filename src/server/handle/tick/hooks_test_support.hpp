// Test helpers of the mods' turns: a chunk source that stands in for the mods, noting every
// hook the tick runs in order and answering what the test set.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/script/dialog_event.hpp"
#include "server/world/source.hpp"

namespace vossik_server::handle::testing {

namespace vm = vossik_core::script::vm;

class RecordingSource final : public world::Generator {
 public:
  // One line per hook run, such as "join <short hex>" or "exit overworld>dim".
  std::vector<std::string> heard;
  // The answer of each hook by its name ("punch", "chat", "on_domain_exit", ...); the allowed
  // outcome for the others.
  std::map<std::string, vm::HookOutcome> answers;
  // Runs inside the hook of that name, as a mod's handler would.
  std::map<std::string, std::function<void()>> during;
  std::vector<vm::DialogEvent> dialogs;
  std::vector<vm::RandomTickEvent> random_ticks;
  std::vector<std::optional<vossik_core::coords::BlockPos>> move_froms;

  vm::HookOutcome random_tick(const vm::RandomTickEvent& event) override {
    random_ticks.push_back(event);
    return answer("random_tick", fmt::format("random {} {} {}", event.x, event.y, event.z));
  }
  vm::HookOutcome player_join(const vm::JoinEvent& event) override {
    return answer("join", "join " + event.player.short_hex());
  }
  vm::HookOutcome player_move(const vm::MoveEvent& event) override {
    move_froms.push_back(event.from);
    return answer("move", "move " + event.player.short_hex());
  }
  vm::HookOutcome domain_hook(std::string_view event, std::string_view list, const vm::DomainMove& move) override {
    static_cast<void>(list);
    return answer(std::string(event), fmt::format("{} {}>{}", event, move.from, move.to));
  }
  vm::HookOutcome punch(const vm::PunchEvent& event) override {
    return answer("punch", "punch " + event.attacker.short_hex());
  }
  vm::HookOutcome action(const vm::ActionEvent& event) override {
    return answer("action", fmt::format("action {} {}", event.id, event.pressed ? "pressed" : "released"));
  }
  void set_player_setting(const vossik_core::identity::PlayerUuid& player, std::string_view setting_id,
                          std::uint32_t value) override {
    heard.push_back(fmt::format("setting {} {} {}", player.short_hex(), setting_id, value));
  }
  vm::HookOutcome chat(const vm::ChatEvent& event) override { return answer("chat", "chat " + event.text); }
  vm::HookOutcome dialog_event(const vm::DialogEvent& event) override {
    dialogs.push_back(event);
    return answer("dialog", "dialog " + event.form);
  }

 private:
  vm::HookOutcome answer(const std::string& hook, std::string line) {
    heard.push_back(std::move(line));
    if (auto it = during.find(hook); it != during.end()) it->second();
    auto it = answers.find(hook);
    return it == answers.end() ? vm::HookOutcome{} : it->second;
  }
};

// The failure a disabled mod leaves in an outcome.
inline vm::Failures failed(std::string mod_id) {
  vm::Failures out;
  out.emplace_back(mod_id, vm::ScriptError(vm::ScriptError::Runtime{mod_id, "on_chat", "boom"}));
  return out;
}

}  // namespace vossik_server::handle::testing
