-- A day of twenty minutes: the engine has no sky of its own, and without one there is no
-- day at all. The sky walks through these keyframes as the one clock of the world turns;
-- the chat command /time reads that clock.

game.register_sky{
  day_length_ticks = 20 * 60 * 20,   -- twenty minutes at 20 ticks a second
  start_time = 0.3,                  -- a new world starts in the morning
  keyframes = {
    -- time: 0 midnight, 0.5 noon. sky and sun are colours {r, g, b}; stars the share shown.
    {time = 0.0, intensity = 0.05, sky = {0.02, 0.02, 0.08}, sun = {0.4, 0.4, 0.6}, stars = 1},
    {time = 0.25, intensity = 0.6, sky = {0.9, 0.55, 0.4}, sun = {1.0, 0.75, 0.55}, stars = 0.2},
    {time = 0.5, intensity = 1.0, sky = {0.45, 0.7, 1.0}, sun = {1.0, 1.0, 0.95}},
    {time = 0.75, intensity = 0.6, sky = {0.95, 0.5, 0.35}, sun = {1.0, 0.65, 0.45}, stars = 0.2},
  },
}

-- /time answers the speaker alone with the hour of the day.
game.register_on_chat(function(e)
  if e.text ~= '/time' then return nil end
  local hours = game.time_of_day() * 24
  return string.format('it is %02d:%02d', math.floor(hours), math.floor(hours % 1 * 60))
end)
