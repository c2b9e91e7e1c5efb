// How the dialog functions of scripts reach players' screens: show, replace and close a
// dialog, and set the lines drawn under hovered stacks. The server implements this over its
// players' outboxes and its table of open dialogs; a VM reaches the object through its dialog
// access slot, which only the server's own VM ever fills. Requests arrive checked: the tree
// has passed the dialog limits and the form id carries the calling mod's namespace.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/material.hpp"
#include "core/ui/tree.hpp"

namespace vossik_core::ui::host {

struct ShowRequest {
  std::string player;  // the player's id as the mod gave it, expected 64 hexadecimal digits
  std::string form;    // qualified with the calling mod's id and a colon
  tree::Tree tree;     // shape-editor material and cell ids are runtime ids
  bool compact = false;
  bool update = false;  // replace an open dialog's tree rather than open one
};

// What a show or a hover request came to: queued, or not, with the reason the mod is given
// when there is one to give (none for a player id that names no player in the world).
struct Answer {
  bool queued = false;
  std::string refusal;

  Answer(bool done = false) : queued(done) {}  // NOLINT(google-explicit-constructor): a plain yes or no
  [[nodiscard]] static Answer refused(std::string reason) {
    Answer a;
    a.refusal = std::move(reason);
    return a;
  }
  explicit operator bool() const { return queued; }
};

// One hover line: a runtime material id and the text drawn under its stacks.
using HoverLine = std::pair<material::MaterialId, std::string>;

// The dialog operations of the scripting host, in slot order. None raises: what could not be
// done answers false, with a reason for the mod where one helps (a player's full outbox).
class Access {
 public:
  virtual ~Access() = default;
  // Shows (or updates) the dialog; true when it was queued for the player.
  virtual Answer show(ShowRequest request) = 0;
  // Closes the dialog; true when it was recorded as open for that player.
  virtual bool close(std::string_view player, std::string_view form) = 0;
  // Replaces the player's hover lines; true when they were queued.
  virtual Answer set_hover(std::string_view player, std::vector<HoverLine> lines) = 0;
};

}  // namespace vossik_core::ui::host
