-- A compass that every new player is given: use it (the place control with the compass in
-- hand) and it chimes and tells you where you stand. The chat command /where does the same.
--
-- Shows an item, a sound, a join handler, a use handler, a chat command and game.storage.

-- An item is carried, never placed. Its material number holds for this run only, so it stays
-- in a local and is never stored.
local COMPASS = game.register_item{id = 'compass', name = 'Compass'}

-- Clients fetch the sound file when they log in.
game.register_sound{id = 'chime', file = 'sounds/chime.wav', gain = 0.6}

-- Where a player stands, in whole blocks. A player's body is an entity, and an entity knows
-- its position; any of these answers nil while the player is not (or no longer) there.
local function where(player)
  local body = game.player_entity(player)
  local info = body and game.entity(body)
  if not info then return nil end
  return {x = math.floor(info.pos.x), y = math.floor(info.pos.y), z = math.floor(info.pos.z)}
end

local function where_text(player)
  local at = where(player)
  if not at then return 'you are nowhere yet' end
  return string.format('you are at x %d, y %d, z %d', at.x, at.y, at.z)
end

-- A new player gets one compass, once: game.storage keeps who had theirs across restarts
-- (keyed by the player's UUID, never by a material number).
game.register_on_player_join(function(e)
  local key = 'given:' .. e.player
  if not game.storage.get(key) and game.give(e.player, {material = game.mod_id .. ':compass', count = 1}) then
    game.storage.set(key, true)
  end
  game.chat_to(e.player, 'Welcome! Dig with your hand, build with what you dig, use your compass, '
    .. 'or type /where or /time.')
end)

-- Every use of the place control with no block in hand comes here (`anywhere`: also when
-- aiming at nothing). Uses with something else in hand are left to other mods.
game.register_on_use(function(e)
  if not e.held or e.held.material ~= COMPASS then return nil end
  local at = where(e.player)
  if at then
    game.play_sound{sound = 'chime', pos = {x = at.x + 0.5, y = at.y + 1, z = at.z + 0.5}, player = e.player}
  end
  return where_text(e.player)   -- a string handles the use and is shown to the player
end, {anywhere = true})

-- A chat command: returning a string keeps the line out of the public chat and shows the
-- speaker the answer instead. Anything else goes on to the other mods and to everyone.
game.register_on_chat(function(e)
  if e.text == '/where' then return where_text(e.player) end
end)
