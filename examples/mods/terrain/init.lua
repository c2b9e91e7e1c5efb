-- Rolling hills between heights 0 and 64 with overhangs near the surface, caves below it,
-- bands of coal, iron and gold inside the stone, and water up to height 0; a flat green
-- around the spawn, and a bare hand to dig it all with.
--
-- Every density is arithmetic (sums, products, min, max, clamps) on bounded noises and the
-- coordinates, so a chunk wholly above the hills (or wholly below the surface, for the
-- layers) is settled by the densities' bounds without sampling a single noise.

-- Blocks. `hardness` is the seconds a bare hand takes to dig a whole block; a block drops
-- itself unless `drops` says otherwise (in units, 27 to a block).
game.register_block{id = 'stone', name = 'Stone', hardness = 1.5, tags = {'stone'}}
game.register_block{id = 'dirt', name = 'Dirt', hardness = 0.5}
game.register_block{id = 'grass', name = 'Grass', hardness = 0.6, drops = {dirt = 27}}
game.register_block{id = 'sand', name = 'Sand', hardness = 0.5}
game.register_block{id = 'water', name = 'Water'}
game.register_block{id = 'coal_ore', name = 'Coal ore', hardness = 2, tags = {'stone', 'ore'}}
game.register_block{id = 'iron_ore', name = 'Iron ore', hardness = 3, tags = {'stone', 'ore'}}
game.register_block{id = 'gold_ore', name = 'Gold ore', hardness = 3, tags = {'stone', 'ore'}}

-- The engine has no tools of its own: without a default tool nobody could dig at all.
game.register_tool{id = 'hand', name = 'Hand', default = true}

if game.register_fluid then
  game.register_fluid{id = 'water', material = 'water'}
end

local function noise2(amplitude, octaves, frequency, stream)
  return {op = 'noise2', amplitude = amplitude, octaves = octaves, frequency = frequency, stream = stream}
end

local function noise3(amplitude, octaves, frequency, stream, stretch)
  return {op = 'noise', amplitude = amplitude, octaves = octaves, frequency = frequency, stream = stream,
          stretch = stretch}
end

local function const(value) return {op = 'const', value = value} end
local function add(a, b) return {op = 'add', a = a, b = b} end
local function sub(a, b) return {op = 'sub', a = a, b = b} end
local function mul(a, b) return {op = 'mul', a = a, b = b} end
local function min(a, b) return {op = 'min', a = a, b = b} end
local function max(a, b) return {op = 'max', a = a, b = b} end
local function abs(a) return {op = 'abs', a = a} end
local function clamp(a, low, high) return {op = 'clamp', a = a, low = low, high = high} end
local x, y, z = {op = 'x'}, {op = 'y'}, {op = 'z'}

-- The surface height: 32 plus or minus 32, five octaves of 2-D noise.
local hills = add(const(32), noise2(32, 5, 0.004, 'height'))
-- Three octaves of 3-D noise that bend the ground into overhangs and arches within a few
-- blocks of the surface.
local overhang = noise3(5, 3, 0.03, 'overhang', {y = 2})

-- The land, the caves and the ore bands over one surface height.
local function fields(height, bend)
  local f = {}
  -- How far a position lies below the surface.
  f.land = game.density(add(sub(height, y), bend))
  -- Caves: where two 2-octave noises both come close to zero, a winding tunnel, carved only
  -- from 4 blocks below the surface down.
  local tunnel = sub(const(0.09), max(abs(noise3(1, 2, 0.02, 'cave_a')), abs(noise3(1, 2, 0.02, 'cave_b'))))
  f.caves = game.density(min(mul(tunnel, const(64)), sub(sub(height, const(4)), y)))
  -- Ore bands: each a 1-octave noise above its threshold, below its top height and at least
  -- 4 blocks under the surface, so it lies inside the stone.
  local function band(stream, threshold, top, frequency)
    return game.density(min(min(sub(noise3(1, 1, frequency, stream), const(threshold)), sub(const(top), y)),
                            sub(sub(height, const(4)), y)))
  end
  f.coal = band('coal', 0.55, 64, 0.08)
  f.iron = band('iron', 0.65, 24, 0.07)
  f.gold = band('gold', 0.75, -8, 0.06)
  return f
end

local wilds = fields(hills, overhang)

-- The spawn green. Every new player appears standing on the floor of block (0, 1, 0): the
-- server places the body there before any mod hears of the join, so the ground must top out
-- at height 0 under it with open air above. The terrain leaves that clearing itself rather
-- than an `on_player_join` handler moving players up to the surface: a clearing needs no code
-- at run time, holds for every seed, and never puts a body into a chunk that is not generated
-- yet. `wild` is 0 within 8 blocks of the spawn (the larger of |x| and |z|) and climbs to 1
-- over the next 48, bringing the hills and their overhangs back.
local wild = clamp(mul(sub(max(abs(x), abs(z)), const(8)), const(1 / 48)), 0, 1)
local green = fields(add(const(1), mul(sub(hills, const(1)), wild)), mul(overhang, wild))

-- The green's fields cost more to evaluate, so only the 8 by 8 columns of chunks around the
-- spawn use them; beyond 56 blocks `wild` is 1 and both give the same land.
local function fields_at(pos)
  if pos.x >= -4 and pos.x < 4 and pos.z >= -4 and pos.z < 4 then return green end
  return wilds
end

local ids
local function materials()
  if not ids then
    ids = {}
    for _, id in ipairs({'stone', 'dirt', 'grass', 'sand', 'coal_ore', 'iron_ore', 'gold_ore'}) do
      ids[id] = game.get_block_id('terrain:' .. id)
    end
  end
  return ids
end

game.register_on_generate(function(buf, pos)
  local m = materials()
  local f = fields_at(pos)
  -- Grass on top, then dirt, then stone; sand under shallow water.
  buf:fill_palette(f.land, {
    {above = 0, material = pos.y < 0 and m.sand or m.grass},
    {above = 1, material = m.dirt},
    {above = 4, material = m.stone},
  })
  buf:fill_density(f.coal, m.coal_ore)
  buf:fill_density(f.iron, m.iron_ore)
  buf:fill_density(f.gold, m.gold_ore)
  buf:fill_density(f.caves, 0)
  -- Where fluid ids can be asked, only once the server has numbered the water.
  if game.fluid_id == nil or game.fluid_id('water') then buf:fill_fluid_below(0, 'terrain:water') end
end)

-- Greener in the west, drier in the east, repeating every 64 chunks.
game.register_chunk_tint(function(pos)
  local t = (pos.x % 64) / 64
  return 0.8 + 0.4 * t, 1.0, 0.9 - 0.3 * t
end)
