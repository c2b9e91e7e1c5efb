-- SPDX-FileCopyrightText: Vossik engine authors
-- SPDX-License-Identifier: MIT

-- {{MOD_NAME}}: a tour of the mod API, one thing of each kind.
--
-- Every function used here is documented in stubs/game.lua, which your editor reads through
-- .luarc.json. Registration happens once, while this file runs at load: when it returns, the
-- window closes and the world's content is fixed until the server stops. The ids below are
-- short; the engine puts them under this mod's namespace, the `id` in mod.toml, which
-- `game.mod_id` holds at run time.

-- A block. Its face is textures/block.png, it glows a pale cyan, and it is placeable and
-- diggable like any other block. Other mods know it as "{{MOD_ID}}:beacon".
local beacon = game.register_block({
  id = "beacon",
  name = "Beacon",
  description = "A block this mod brought. Dig it, place it, use it.",
  textures = { all = "textures/block.png" },
  light_emit = { r = 6, g = 14, b = 15 },
})

-- A tool: the bare hand. A world whose mods register no default tool is one nobody can dig
-- in, so this mod brings one. A world mod loaded beside it may bring its own.
game.register_tool({
  id = "hand",
  brush = "block",
  speed_multiplier = 1.0,
  default = true,
})

-- A sound. The engine sends the file to players once, when they join; a play names it by id.
game.register_sound({
  id = "ping",
  file = "sounds/ping.wav",
  gain = 0.8,
  pitch_variance = 0.1,
})

-- An action. A mod never reads keys: it names what a player can do and suggests a key, and
-- the player binds it where they like. A press comes back through register_on_action.
game.register_action({
  id = "wave",
  default_key = "KeyJ",
  description = "Wave: open this mod's dialog",
})

-- A press of any mod's action reaches every mod; this one answers its own only, by opening a
-- small dialog: a column holding a greeting and two buttons. The dialog is data: the
-- player's client draws it and runs nothing of this mod.
game.register_on_action(function(event)
  if event.id ~= game.mod_id .. ":wave" or not event.pressed then
    return
  end
  game.show_dialog({
    player = event.player,
    form = "wave",
    tree = {
      type = "container",
      direction = "column",
      gap = 8,
      padding = 12,
      children = {
        { type = "label", text = "Hello from " .. game.mod_id },
        { type = "button", name = "mark", text = "Drop a beacon at my feet" },
        { type = "button", name = "done", text = "Close" },
      },
    },
  })
end)

-- What a player does in one of this mod's dialogs comes back here. "mark" drops a beacon as
-- an item one block above the player's body, with a ping; any button then closes the
-- dialog. The engine moves the body, so the mod only reads where it is.
game.register_on_dialog_event(function(event)
  if event.form ~= game.mod_id .. ":wave" or event.kind ~= "pressed" then
    return
  end
  if event.name == "mark" then
    local id = game.player_entity(event.player)
    local body = id and game.entity(id)
    if body then
      local p = body.pos
      game.spawn_entity({
        pos = { x = p.x, y = p.y + 1, z = p.z },
        item = { material = beacon, count = 1 },
        collider = { width = 0.5, height = 0.5 },
      })
      game.play_sound({ sound = "ping", pos = p })
    end
  end
  game.close_dialog({ player = event.player, form = "wave" })
end)

-- Using a placed beacon. An event names the used cell, and there are three cells to a block
-- edge; a sound is placed in blocks, so each coordinate is divided by 3. Answering "" says
-- the use is handled and nothing else answers it.
game.register_on_use(function(event)
  if event.material ~= beacon then
    return nil
  end
  game.chat_to(event.player, "the beacon hums")
  game.play_sound({ sound = "ping", pos = { x = event.x / 3, y = event.y / 3, z = event.z / 3 } })
  return ""
end)

-- A greeting for every player who joins, so they know the mod is there.
game.register_on_player_join(function(event)
  game.chat_to(event.player, "{{MOD_NAME}} is loaded: press the wave key, or place a beacon.")
end)

-- Terrain is a mod's too (game.register_on_generate), but this mod leaves it to whatever
-- world mod it is loaded beside.
