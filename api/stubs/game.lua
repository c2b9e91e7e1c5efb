-- SPDX-FileCopyrightText: Vossik engine authors
-- SPDX-License-Identifier: MIT
---@meta

-- The Vossik mod API, as annotations for the Lua language server.
--
-- This file declares the global table `game` that every mod receives: every
-- function it holds once the mod has loaded (registration and runtime), its
-- sub-tables `game.storage` and `game.plans`, the values it holds, and the
-- objects of the terrain API (Vossik.ChunkBuffer, Vossik.Density,
-- Vossik.Stream, Vossik.Heightmap, Vossik.Map, Vossik.Schematic) with their
-- methods. It is a definitions-only file: the bodies below are empty, the
-- engine provides the real functions. Do not `require` it; point your editor
-- at it (a new mod's `.luarc.json` already does).
--
-- This file is MIT-licensed so that it may be copied into a mod of any
-- licence. Copy it again when you update the engine: it describes exactly
-- one engine version (0.4.2).
--
-- Conventions that hold for every function below
-- ================================================
-- * Refusals. A function refuses a bad call by raising a Lua error in the
--   calling script. The message names the function and the field and quotes
--   names in backticks. Nothing is written before every check has passed,
--   except where a function says otherwise. Expected failures of the world
--   (nothing there, not loaded, player offline, queue full) are answers
--   (nil, false, 0, an empty table, or nil and a reason), never errors.
-- * Argument conversion. A string argument accepts a Lua string or a number
--   (its text). An integer argument accepts a Lua integer in range, a float
--   strictly between the type's lowest value minus 1 and its highest value
--   plus 1 (cut toward zero), or a numeric string. A float accepts a number
--   or a numeric string. A boolean takes Lua truth (only nil and false are
--   false). nil counts as absent. Anything else raises the binding's
--   conversion error: "error converting Lua {kind} to {type}", or as an
--   argument error "bad argument #{n} to `{function}`: ...".
-- * The registration window. Registration functions (`register_*`,
--   `bind_sound`, `set_main_slots`, `set_slot_grain`, `export`) work only
--   while mods load, that is while your `init.lua` (and what it requires)
--   runs. After the last mod has loaded the server freezes the registries and
--   every registration raises "mod `{id}`: registration is closed".
-- * Ids. What you register is named by a namespaced id: your mod id, a colon
--   and a name. Pass a bare name ("beacon") and your mod id is put in front
--   ("my_mod:beacon"); pass an id already in your namespace and it is kept;
--   another mod's namespace is refused with "mod `{id}` may not register into
--   namespace `{ns}`: a mod owns only its own id as a namespace".
--   Names that REFER to things (drops, models, listed use handlers, sound ids
--   in cues) may name another mod's thing: a name with a colon is taken as
--   written, a bare name gets your mod id.
-- * Runtime functions and access. Functions that read or change the running
--   world reach the server through access objects that only the server's own
--   host receives, after the freeze. While your `init.lua` runs, inside a
--   terrain generator (each generation worker has its own host), in the
--   world pre-pass and in the mod checker there is no world: every such
--   function then gives its "empty answer", documented on each function as
--   "Without a world: ...". Check those answers; a mod that works only on the
--   server must not break the checker.
-- * Players are named by their UUID as 64 hexadecimal characters, exactly as
--   hook events report them (`event.player`). Anything else raises
--   "{function} takes a player UUID in hex, as a hook event reports one".
-- * Entity ids are Lua integers holding 64 bits. They stop resolving when
--   their entity is gone; an id read with a fraction raises
--   "an entity id must be a whole number, not {n}".
-- * Positions. A block or cell position is a table `{ x, y, z, domain? }`
--   read as signed 32-bit integers (fractions cut toward zero). A point in
--   space (entities, sight, paths, sounds) is read as 64-bit floats, in
--   blocks. `domain` absent, nil or "" means "overworld".
-- * Quantities are integer units: a block is 3 x 3 x 3 = 27 cells, and an
--   amount of material is counted in cells ("units"), 27 to a whole block.
--   Cells are numbered x + 3*y + 9*z inside their block (y up); a 27-bit mask
--   with bit i for cell i says which cells something occupies. The whole
--   block is 134217727 (`game.OCCUPANCY_FULL`).
-- * Faults. Every call from the engine into your code runs under an
--   instruction budget (20,000,000 Lua instructions a call) and the host's
--   memory limit (256 MiB shared by all mods of a host). A handler that
--   raises, overruns the budget or runs out of memory disables your mod for
--   the rest of the run ("disabling mod after ..." in the log); the player's
--   action goes ahead, the other mods go on.

-- ===========================================================================
-- Shared value shapes
-- ===========================================================================

---A block (or cell) position: integers, cut toward zero, each required.
---@class Vossik.BlockPos
---@field x integer Block x (signed 32-bit). Cell functions document when they mean cells (three to a block).
---@field y integer Block y (signed 32-bit), y up.
---@field z integer Block z (signed 32-bit).
---@field domain? string Domain id; absent, nil or "" is "overworld". A number is taken as its text; another type raises the domain reader's error.

---A point in space, in blocks, as 64-bit floats.
---@class Vossik.Point
---@field x number World x in blocks (fractional allowed).
---@field y number World y in blocks.
---@field z number World z in blocks.
---@field domain? string Domain id where the function reads one ("overworld" when absent or empty).

---A vector of three numbers (velocities, impulses, directions).
---@class Vossik.Vec3
---@field x number
---@field y number
---@field z number

---A colour with channels 0..1 (read by name `r`, `g`, `b`, `a`; some functions also accept positions 1..4, as they say).
---@class Vossik.Colour
---@field r? number Red, 0..1 unless the function says otherwise.
---@field g? number Green.
---@field b? number Blue.
---@field a? number Alpha, where the function reads one.

---The position table a terrain callback receives, also what `game.rng_stream`,
---`game.noise_heightmap` and `Density:bounds` take. Coordinates are CHUNK
---coordinates (a chunk is 16 blocks a side).
---@class Vossik.ChunkPos
---@field x integer Chunk x (signed 32-bit), required.
---@field y integer Chunk y (signed 32-bit), required (also where a function does not use it).
---@field z integer Chunk z (signed 32-bit), required.
---@field seed? integer The world seed: its 64 bits as a signed integer (negative when the top bit is set). Absent or nil reads as 0. A float must hold a whole number in 0 <= v < 2^64 ("a seed must be a whole number, not {v}"); a string or other type raises "a seed must be an integer, not {type}".
---@field domain? string The domain being generated. Not read by streams or heightmaps: they never depend on the domain.

---A stack as the engine hands it back (inventories, containers, events).
---@class Vossik.Stack
---@field material integer Material id (never 0 in a stack). For a cut of several materials: the lowest of them.
---@field units integer Amount in cells, 27 to a whole block (never 0).
---@field blocks integer `units // 27`.
---@field nodes integer `units % 27`: the cells beyond the whole blocks.
---@field count integer Number of items: units divided by the item size (the set bits of `shape`, else 27), rounded down.
---@field shape? integer Occupancy mask of one item of a part-block stack; for a cut without a shape, 134217727. Absent for whole blocks.
---@field cells? integer[] A cut of two or more materials: 27 material ids, entry i is cell i-1, 0 for an empty cell.
---@field detail? string The mod's free label carried with the stack (at most 256 bytes).
---@field slot? integer One-based slot number, only in the tables `game.container` answers.

---A stack to give, take or spawn. Everything optional except as noted.
---Refusals (Lua errors): "a stack's `detail` is at most 256 bytes, and this one is {n}";
---"`cells` has {n} entries; it is one per cell of a block, 27, entry i being cell i - 1 (x + 3*y + 9*z)";
---"`cells[{i}]`: {material error}"; "a stack's `cells` are all empty, which is no stack";
---"a stack's `material` is {m} but its cells make it {c}: ...";
---"a stack's `shape` is {0x..} but its cells fill {0x..}: ...";
---"{u} units is not a whole number of a {n}-cell cut of several materials, which moves in whole items";
---"{n} items of {u} units each does not fit in a stack";
---"shape is an occupancy mask over a block's 27 sub-nodes and cannot be empty";
---"container slots are numbered from 1, and 0 is not one of them";
---and for `material`: "material must be a block id or a numeric material, got {type}",
---"material id {n} is out of range", "no block registered with id `{id}`".
---A stack table whose material is 0 (air) or whose units come to 0 describes no stack.
---@class Vossik.StackSpec
---@field material? string|integer A registered block or item id (full id, e.g. "my_mod:ore"; NOT qualified for you) or a numeric material id 0..65535. Required without `cells`; with `cells` it may be left out (the material is the lowest cell material) and, if given, must agree.
---@field units? integer Amount in cells, 0..4294967295. Wins over `count`.
---@field count? integer Amount in items, 0..4294967295, default 1: units = count x item size (27, or the set bits of `shape`).
---@field shape? integer Occupancy mask of one item (only the low 27 bits count); must not be empty. The full mask is a whole block.
---@field cells? integer[] Exactly 27 entries, entry i the material of cell i-1 (0 for empty): a cut. A cut of several materials moves in whole items.
---@field detail? string Free label, at most 256 bytes; stacks with different details never merge.
---@field slot? integer One-based slot number (>= 1), read only by the functions that take a slot.
---@field view? string Inventory view, read only by `game.give` and `game.take` (default "player:main").

-- ===========================================================================
-- The global `game`
-- ===========================================================================

---The mod API table. Each mod has its own `game` table; its functions know
---which mod they were made for (whoever calls them). Overwriting a field of
---your `game` table changes only your table.
---@class Vossik.Game
game = {}

---The id of the mod whose `game` table this is (the `id` in its mod.toml).
---@type string
game.mod_id = ""

---The world seed, as a signed 64-bit integer holding the seed's 64 bits
---(negative when the top bit is set). nil until the host receives it: it is
---nil while mods load (registration runs before the world opens) and during
---the world pre-pass, and set in the server's host when the simulation starts
---and in each generation worker before its first chunk. Terrain code should take the seed from the
---position table (`pos.seed`) it is handed instead.
---@type integer|nil
game.world_seed = nil

---Blocks along each axis of a chunk: 16.
---@type integer
game.CHUNK_BLOCKS = 16

---Cells ("sub-node units") in one block: 27 (3 x 3 x 3). Every amount of
---material in the engine is counted in these units.
---@type integer
game.UNITS_PER_BLOCK = 27

---The occupancy mask of a whole block: 134217727 (2^27 - 1, all 27 cell bits).
---@type integer
game.OCCUPANCY_FULL = 134217727

---How many of a thing one inventory slot holds, in items: 90.
---@type integer
game.ITEMS_PER_STACK = 90

---The material id of air: 0. (Material 1 is "engine:unknown"; mods' materials start at 2.)
---@type integer
game.AIR = 0

-- ===========================================================================
-- Logging
-- ===========================================================================

---Writes one INFO line to the server log, carrying your mod id as the field
---`mod_id`. A number is logged as its text; other types raise the binding's
---conversion error. Works at any time, in every host (server, generation
---workers, mod checker).
---Needs no world: it works in every host.
---@param text string|number The message, logged unchanged.
function game.log(text) end

-- ===========================================================================
-- Blocks, items, tools, fluids (registration)
-- ===========================================================================

---A block registration. Exactly these 25 field names are accepted; any other
---string key raises "register_block(\"{id}\"): unknown field `{key}`"
---(non-string keys, such as an array part, are ignored). Fields are absent
---unless given; the defaults are those the engine applies.
---@class Vossik.BlockSpec
---@field id string|number Required. The block's id (bare name or in your namespace). Missing or not a string: "register_block: missing required field `id`". Any text is accepted, the empty string included.
---@field name? string Display name. Accepted; not stored by the engine's block rules.
---@field description? any Accepted and ignored by the engine.
---@field hardness? number Seconds to dig by bare hand, default 0.75. Stored as a 32-bit float. NaN, infinite or negative (other than -0): "register_block(\"{id}\"): hardness must be a non-negative number of seconds, got {v}".
---@field dominance? number How much this material's cells weigh in the dig time of a mixed block (default 1.0): the time is the dominance-weighted average of the cells' dig rates, turned back into a time. NaN, infinite, zero or negative: "... dominance must be a positive number, got {v}".
---@field friction? number Share of the ordinary grip, 0 (ice with nothing to push against) to 1 (the default); NaN, infinite or outside 0..1 is refused.
---@field light_falloff? integer Light levels lost per block, 0..15, default 0. Above 15: "... light_falloff is levels lost per block, 0..=15, got {v}".
---@field transparent? boolean See-through everywhere (like glass). Cannot be combined with `cutout`, `billboard` or `model`. Default false.
---@field cutout? boolean See-through in places (alpha-tested, like leaves). Cannot be combined with `transparent`, `billboard` or `model`. Default false.
---@field passable? boolean Bodies walk through it (grass, flowers). Default false. Passable blocks do not stop particles and count as open for cover fills.
---@field sway? boolean Drawn swaying in the wind. Not with `model`. Default false.
---@field washes_away? boolean A fluid whose `washes` is true sweeps it away. Default false.
---@field billboard? boolean|"cross" Drawn as a sprite (true) or as two crossed sprites ("cross", exactly). Any other string: "register_block: `billboard` is true, false or \"cross\", not \"{s}\""; another type: "... not a {type}". Not with `transparent`, `cutout` or `model`.
---@field tint? Vossik.BlockTint Colour variation over the world. Stored as given; read back with defaults.
---@field drops? table<string, integer> What digging yields: block id -> units (unsigned 32-bit). Keys are names that refer (a bare name gets your mod id; another mod's id is kept). Names nobody registered stay; an empty table drops nothing. Absent: the block drops itself.
---@field tags? string[] Tags, in order (sequence part only); a number becomes its text. Used by `game.tagged` and tool speeds ("#tag").
---@field textures? Vossik.BlockTextures Image of the block's faces. Only `all` is supported.
---@field sounds? Vossik.BlockSounds Sounds of the block. Only `step` is read; other keys are ignored.
---@field light_emit? Vossik.LightEmit Block light the block gives off, per channel 0..15.
---@field flicker? Vossik.Flicker How the emitted light breathes on clients (presentation only). Needs `light_emit`.
---@field absorbs? Vossik.Absorbs Ground that drinks fluid.
---@field whole? boolean One piece: dug and placed as a whole block, never chiselled. Always stored (true when `whole` is true or a `model` is given).
---@field shape? string[] Which cells the block fills: three strings, bottom layer (y = 0) first, each nine cells `#` (filled) or `.` (empty) once whitespace is removed, rows z = 0, 1, 2 of x = 0, 1, 2. Needs `whole = true` or a `model`. Default: all 27 cells.
---@field sweeps? boolean For a whole block only: placing it destroys what the block held that it does not write over (default true).
---@field model? string A registered model id (`game.register_model`) that draws the block; a name that refers (bare name gets your mod id). Implies `whole`. Not with `transparent`, `cutout`, `sway` or `billboard`.

---@class Vossik.BlockTextures
---@field all string Required when `textures` is given: a path relative to your mod's directory ("/" or "\" separators). Empty, absolute (starts with "/" or holds ":") or escaping ("..") paths are refused: "register_block(\"{id}\"): texture path `{p}` {reason}. Paths are relative to your mod's own directory." Any other key: "unknown texture key `{k}`. Only `all` is supported; per-face textures are not implemented yet."

---@class Vossik.BlockSounds
---@field step? string The sound played for footsteps on the block; a name that refers (bare name gets your mod id). Not looked up.

---Block light per channel. A missing channel is 0. Each must be 0..15:
---"register_block(\"{id}\"): light_emit.{c} must be 0..=15, got {v}".
---@class Vossik.LightEmit
---@field r? integer Red 0..15.
---@field g? integer Green 0..15.
---@field b? integer Blue 0..15.

---@class Vossik.Flicker
---@field depth? number How far the light dips, 0..1, default 0.3 ("flicker.depth must be 0..=1, got {v}").
---@field rate? number Changes a second, 1..30, default 8 ("flicker.rate must be 1..=30 steps a second, got {v}").

---Only the keys `rate`, `becomes` and `fluid` are accepted ("unknown absorbs field `{k}`").
---@class Vossik.Absorbs
---@field rate integer Cells of fluid the block drinks per fluid tick, 1..27. Missing counts as 0 and is refused: "absorbs.rate must be 1..=27, got {v}. ...".
---@field becomes? string The block it turns into once it has drunk (a name that refers). Not looked up.
---@field fluid? string The one fluid it drinks (a name that refers). Not looked up. Absent: any fluid.

---A block's colour variation. Read back with these defaults; a tint with
---strength <= 0 and both colours neutral is no tint.
---@class Vossik.BlockTint
---@field strength? number 0..1, default 0.
---@field scale? number Blocks per variation cell, default 32; zero, negative or non-finite: no tint. Clamped to 1..65535.
---@field low? number[] Three multipliers {r, g, b}, 1.0 is neutral, 2.0 or more is the largest (255/128). Missing entries count as 1.0.
---@field high? number[] As `low`.

---Registers a block material and answers its material id (2 and up; blocks
---and items share one counter and one id space).
---
---Checks, in order: the argument is a table; the window is open; `id`; the
---field names; combinations (`transparent` with `cutout`; `billboard` with
---`transparent`/`cutout`; `model` with `transparent`/`cutout`/`sway`/
---`billboard`; `shape` without `whole`/`model`: "`shape` needs `whole = true`
---(or a `model`, which implies it): a shape a chisel could take apart is a
---cut, and a cut is carried, not registered"); the namespace; the texture
---path; duplicates ("block `{id}` is already registered", also when an item
---has that id). Only then is the material id handed out. A failure after that
---point (numbers, flags, drops, tags, shape, light, absorbs) leaves the id
---registered with default rules, and a second attempt fails as a duplicate:
---fix the definition table rather than retrying.
---
---Shape errors: "`shape` is a table of three strings, one layer of nine cells
---each, bottom first"; "`shape` has more than three layers; a block is three
---cells tall"; "`shape` layer {n} has {k} cells, not nine"; "`shape` cells are
---`#` or `.`, not `{c}`"; "`shape` has {n} layers, not three (bottom first)";
---"`shape` occupies no cell; a block of nothing is air". Model errors:
---"`model` names a registered model; it is empty", "`model` is a model id (a
---string), not a {type}". `sweeps` on a block that is not whole: "`sweeps` is
---for a `whole` block". `flicker` without light: "`flicker` needs
---`light_emit`; there is no light to flicker".
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.BlockSpec
---@return integer material The new material id, valid for this run of the server only (look it up by id again after a restart; never store it).
function game.register_block(spec) end

---An item registration: something carried that is never in the world.
---Only `id`, `name`, `texture` and `description` are accepted; any other key
---raises "register_item(\"{id}\"): unknown field `{k}`. An item is not a
---block: it has no hardness, no drops and no light, because it is never in
---the world."
---@class Vossik.ItemSpec
---@field id string|number Required ("register_item: missing required field `id`"). Qualified with your mod id.
---@field name? string Display name. A non-string raises the conversion error AFTER the item is registered.
---@field texture? string Image path relative to your mod's directory, checked like a block texture.
---@field description? any Accepted and ignored.

---Registers an item and answers its material id (shared counter with
---blocks). Refused: window closed, missing `id`, unknown field, foreign
---namespace, bad texture path, an id already registered as a block or item
---("`{id}` is already registered").
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.ItemSpec
---@return integer material
function game.register_item(spec) end

---A tool registration. Exactly these six fields; another key raises
---"register_tool(\"{id}\"): unknown field `{k}`".
---@class Vossik.ToolSpec
---@field id string|number Required ("register_tool: missing required field `id`").
---@field name? string Display name; a number becomes its text; a non-string is ignored.
---@field brush? "block"|"subnode" What one dig removes: "block" (default) the whole block holding the targeted cell, "subnode" only the targeted cell. A string other than these: "register_tool(\"{id}\"): unknown brush `{b}`. The engine implements `block` and `subnode`." (a non-string counts as "block").
---@field speed_multiplier? number How much faster than a bare hand it digs, default 1.0; must be finite and > 0 ("... speed_multiplier must be a positive number, got {v}. ...").
---@field speeds? table<string, number> Speeds on particular materials: key a block id (bare names are qualified with your mod id; another mod's id is kept) or "#" .. tag; value finite and > 0 ("... speeds[\"{k}\"] must be a positive number, got {v}"). A block named directly wins over its tags; of several tags the highest speed wins. Keys naming no registered block are dropped silently; a tag nothing carries logs one warning.
---@field default? boolean A candidate for what a player digs with when holding nothing (Lua truth: 1 and "no" count as true). A world whose mods register no default tool is one nobody can dig in.

---Registers a tool. Nothing is stored unless every check passes. A second
---registration of the same id: "tool `{id}` is already registered".
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.ToolSpec
function game.register_tool(spec) end

---The tool a connected player has selected.
---Refused: a player that is not 64 hex characters raises "get_tool takes a
---player UUID in hex, as a hook event reports one" (also without a world).
---Without a world: nil.
---@param player string Player UUID in hex.
---@return string|nil tool The qualified tool id, or nil when the player holds nothing selected or is not connected.
function game.get_tool(player) end

---Selects a tool for a connected player (nil for a bare hand).
---Refused: a bad player text raises "set_tool takes a player UUID in hex, as a
---hook event reports one". Without a world: false.
---@param player string Player UUID in hex.
---@param tool string|nil A registered tool id (full id), or nil for a bare hand.
---@return boolean done false for an unregistered tool id or an offline player.
function game.set_tool(player, tool) end

---A fluid registration. Exactly these nine fields; another key raises
---"register_fluid(\"{id}\"): unknown field `{k}`" (so `color_r` is refused).
---A value that cannot be read as its type silently takes the default (a
---`waterlogs_at` of -5 or a `tick_rate` of 300 become the defaults).
---@class Vossik.FluidSpec
---@field id string|number Required ("register_fluid: missing required field `id`"). Qualified with your mod id.
---@field material string Required: the registered block a full block of the fluid is drawn as, a bare name or in your namespace ("register_fluid(\"{id}\"): missing required field `material`. A fluid is drawn as a registered block; name the one it should look like."). A block nobody registered is dropped by the server at start with a warning, and the fluid is then not available.
---@field waterlogs_at? integer Cells of a block (of 27) that must be terrain before this fluid treats the block as floor: 1..27, default 14. 0 or above 27 is refused.
---@field tick_rate? integer Fluid ticks between two updates of this fluid, 1..255, default 1. 0 is refused ("... A fluid that updates every zeroth tick never moves ...").
---@field evaporates? integer One in how many fluid ticks a block of it open to the air loses a cell; 0 (default) never.
---@field color? Vossik.FluidColour Tint and fog seen from inside the fluid, default white.
---@field opacity? number How much of what lies behind a surface it hides, 0.0..1.0, default 0.72 (1.0 for lava). Outside or not finite is refused.
---@field light_falloff? integer Light levels a block of it takes out, 0..15, default 0. 16..255 is refused.
---@field washes? boolean Whether it sweeps away blocks declared `washes_away` (Lua truth; default true; 0 counts as true).

---@class Vossik.FluidColour
---@field r? integer 0..255, default 255 ("register_fluid(\"{id}\"): color.{c} must be 0..=255, got {v}").
---@field g? integer 0..255, default 255.
---@field b? integer 0..255, default 255.

---Registers a fluid. A world holds at most 15 fluids; a sixteenth, or one
---whose `material` names no registered block, is left out by the server at
---start with a warning (your script is not told). A second registration of
---the same id: "fluid `{id}` is already registered". Fluids are numbered when
---the server starts: use `game.fluid_id` at run time, never a remembered number.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.FluidSpec
function game.register_fluid(spec) end

-- ===========================================================================
-- Material and fluid lookups (work during loading and after)
-- ===========================================================================

---The material id of a registered block or item. The id is used exactly as
---given: it is NOT qualified, so pass "my_mod:stone", not "stone".
---During loading it sees only what has been registered so far.
---Refused: "no block registered with id `{id}`" (also for "engine:air").
---Needs no world: it answers in every host, also while mods load (then it sees only what is registered so far).
---@param id string A full block or item id.
---@return integer material
function game.get_block_id(id) end

---The id of a material number.
---Needs no world: it answers in every host, also while mods load.
---@param material integer Material id 0..65535 (a float is cut toward zero; -1 or 65536 raise the argument error).
---@return string|nil id The qualified id, or nil for a number nobody registered (also 0 and 1).
function game.block_of(material) end

---The registered hardness of a material, in seconds by bare hand.
---Needs no world: it answers in every host, also while mods load.
---@param material integer Material id 0..65535.
---@return number|nil seconds The hardness (32-bit precision), 0.75 when the block gave none, nil for a number nobody registered.
function game.hardness(material) end

---The tags of a material.
---Needs no world: it answers in every host, also while mods load.
---@param material integer Material id 0..65535.
---@return string[]|nil tags A new sequence (possibly empty), or nil for a number nobody registered.
function game.tags(material) end

---Every BLOCK carrying a tag (items are never answered), in ascending
---material id. Matching is exact and case-sensitive. During loading it sees
---only the blocks registered so far.
---Needs no world: it answers in every host (during loading, only the blocks registered so far).
---@param tag string
---@return string[] ids A new sequence of qualified block ids; empty (never nil) when nothing carries the tag.
function game.tagged(tag) end

---The runtime number of a registered fluid (1..15). A bare name gets the mod
---id of the table this function came from; a name with a colon is used
---unchanged. Numbers are given when the server starts: nil for every name
---while mods load (in `init.lua`) and in the mod checker.
---Without fluid numbers (while mods load, in the mod checker): nil for every name.
---@param name string Fluid id.
---@return integer|nil fluid The fluid number, or nil when no such fluid is numbered.
function game.fluid_id(name) end

-- ===========================================================================
-- Domains
-- ===========================================================================

---A domain registration. Exactly these six fields; another key raises
---"register_domain(\"{id}\"): unknown field `{k}`".
---@class Vossik.DomainSpec
---@field id string|number Required ("register_domain: missing required field `id`"). Qualified with your mod id; a registered domain's id holds no "/".
---@field kind? "voxel"|"sparse" Default "voxel" (also when not a string). Exactly these bytes: "`kind` is \"voxel\" or \"sparse\", not \"{k}\"".
---@field scale? number Finite and > 0, default 1.0 (a non-number silently becomes 1.0): "`scale` must be a positive number". Carried, not interpreted by the engine.
---@field instanced? boolean A template for run-time instances made with `game.create_domain`, not a domain of its own (Lua truth: 0 counts as true).
---@field position? Vossik.UniversalPos Where the domain sits in the universe (its stars), in blocks.
---@field generator? fun(buf: Vossik.ChunkBuffer, pos: Vossik.ChunkPos) The domain's own terrain generator (also for its instances). The overworld generators never run in it; without one its chunks stay air. Refused on a sparse domain: "a sparse domain holds no voxels, so a generator would never run".

---A position in the universe, in blocks: each coordinate a finite number
---within 4e18, truncated toward zero to a signed 64-bit integer. Otherwise
---"{function}: `position.{axis}` must be a finite number within 4e18 blocks, got {v}".
---@class Vossik.UniversalPos
---@field x number
---@field y number
---@field z number

---Registers a domain (a simulation space with its own coordinate frame and
---chunks). The world always has "overworld". A second registration of the
---same id: "register_domain(\"{id}\"): already registered; a second
---registration would silently replace the first". Nothing is stored by a
---refused call.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.DomainSpec
function game.register_domain(spec) end

-- ===========================================================================
-- Models
-- ===========================================================================

---Only `id`, `file`, `scale` and `texture` are accepted ("register_model:
---unknown field `{k}`", checked before `id`).
---@class Vossik.ModelSpec
---@field id string|number Required ("register_model: missing required field `id`"). A bare name gets your mod id; an id with a colon is taken as written (it may even replace another mod's model).
---@field file string|number Required ("register_model: missing required field `file`"): the model file beside your mod, as you write its path (clients are sent .glb and .gltf files).
---@field scale? number Size factor, clamped to 0.01..64; infinite, NaN or absent gives 1.
---@field texture? string An image beside your mod ("register_model: `texture` is an image file beside your mod, got `{t}`. The client decodes PNG."); empty, absolute or escaping paths are refused.

---Registers a model file for entities and model blocks. Registering an id
---again replaces its file, scale and texture in place. A server pushes at
---most 64 models: a 65th distinct id raises "register_model: a server may
---push at most 64 models".
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.ModelSpec
function game.register_model(spec) end

-- ===========================================================================
-- Settings, world options, actions
-- ===========================================================================

---A player setting. Fields other than these are ignored.
---@class Vossik.SettingSpec
---@field id string Required; qualified with your mod id. Declare a setting either here or in mod.toml, never both ("{id} is declared in mod.toml; declare a setting once").
---@field name? string Shown to players; default the `id` as you wrote it.
---@field description? string Default "".
---@field options? string[] The choices, in order. Absent or empty: a checkbox. Exactly one entry is refused: "register_setting(\"{id}\"): a choice of one is not a choice. Leave `options` out for a checkbox, or give at least two".
---@field default? integer ZERO-based here: with options, the index of the default option (clamped to the last one); for a checkbox 0 (off) or 1 (on; larger values become 1). Default 0. Negative or fractional values raise the conversion error. (In mod.toml `default` is ONE-based for choices.)

---Declares a setting that each player answers on the client. Registering the
---same id twice through Lua makes two entries; do not.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.SettingSpec
function game.register_setting(spec) end

---What a player chose for a setting, or its declared default when the player
---never answered. Works in every host (without answers: the default).
---Needs no world: in a host without players' answers it answers the declared default.
---@param player string The player's UUID in hex (used as a key as given; not parsed).
---@param id string The FULL setting id ("my_mod:compact"); not qualified for you. Another mod's setting may be read.
---@return boolean|string|nil value A boolean for a checkbox, the chosen option's text for a choice (an answer past the last option gives the last one), nil for an id no mod declared.
function game.setting(player, id) end

---A world option: chosen once when the world is made (declared as
---`[[world_option]]` in mod.toml) and fixed for the world's life. It answers
---the same in `init.lua`, in the tick and in every generation worker, so
---terrain may depend on it.
---Needs no world: the same answer in every host from the first line of every init.lua on.
---@param id string The FULL option id: the declaring mod's id, a colon and the option's id ("my_mod:biome"). A bare id answers nil.
---@return boolean|string|nil value true/false for a toggle, the chosen option's text for a choice, nil for an id no loaded mod declares.
function game.world_option(id) end

---@class Vossik.ActionSpec
---@field id string Required; qualified with your mod id. The action's id as the `on_action` event reports it.
---@field description? string One line for the player's key settings screen.
---@field default_key? string The key the client suggests before the player binds one, as a key name ("KeyJ", "Space", ...). Not checked.

---Registers a named input action. The engine, not the mod, binds keys to it;
---presses and releases reach `game.register_on_action` handlers with the
---qualified id. Nothing checks for duplicates: register each action once.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.ActionSpec
function game.register_action(spec) end

-- ===========================================================================
-- Cross-mod exports
-- ===========================================================================

---Publishes one table for the mods that depend on yours. The table itself is
---stored (no copy): later changes are seen by readers. Readers get a
---read-only view of it, and functions in it run under the calling protocol of
---your mod (if your mod is faulted they answer nothing).
---Refused: after the freeze ("mod `{id}`: game.export is for the
---registration window; the registries are frozen"); a second call ("mod
---`{id}`: game.export was already called; export one table, built before you
---call it"); a non-table argument.
---Registration window only (see the refusals below).
---@param exports table
function game.export(exports) end

---Reads what another mod exported, as a read-only view (a new view each
---call; views do not compare equal). Only mods listed in your `depends` or
---`optional_depends` can be read.
---Needs no world: it answers in every host, also while mods load (a mod that has not exported yet answers nil).
---@param mod_id string The other mod's id.
---@return table|nil view nil when that mod is not loaded, not among your dependencies, exported nothing, or is faulted (no error, no log). Your own id answers nil.
function game.exports(mod_id) end

-- ===========================================================================
-- Handlers that are not tied to an event
-- ===========================================================================

---Registers a per-tick handler, called once every simulation step (20 a
---second) with the number of steps covered (always 1 on the server and in the
---checker). Return values are ignored. It runs in the tick's "mods" phase,
---after the block edits, player movement, digging and placing of the same
---tick and before chunk serving, entity steps and the fluid step, with the
---world lent (so `game.get_block` and friends answer). Each handler gets its
---own instruction budget; a handler that fails is disabled for good. In the
---mod checker it runs once, without a world. A second call replaces the handler
---and lists your mod twice (it then runs twice a tick): register once.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(dt_ticks: integer)
function game.register_on_tick(callback) end

---Registers an overworld terrain generator. It is called for every overworld
---chunk that is made, in every generation worker (each worker has its own
---copy of every mod; nothing you set in one worker is seen by another or by
---the server). Generators of all mods run in load order on the same buffer.
---Domains other than "overworld" use the `generator` of `register_domain`.
---Inside a generator there is no world: runtime functions give their empty
---answers. Generators run one after the other on the same buffer, each
---seeing the earlier ones' writes, and get a fresh `pos` table each. A
---generator that raises, overruns its budget or runs out of memory disables
---your mod, the generators after it do not run for that chunk, and the chunk
---falls back to air; later chunks skip your mod. With no generator at all
---every overworld chunk is air. Register once (a second call lists your mod
---twice and runs your latest function twice on every chunk).
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(buf: Vossik.ChunkBuffer, pos: Vossik.ChunkPos)
function game.register_on_generate(callback) end

---Registers the stepper of the entities your mod spawned: called once per
---simulation step for every live entity your mod spawned, with its id and the
---step count 1, before physics moves it (set its drive here, for example with
---`game.steer_entity`). A failure on one entity faults your mod and skips the
---rest. A second call replaces the callback (your mod is listed once).
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(id: integer, dt: integer)
function game.register_on_entity_step(callback) end

---Registers your world pre-pass: run once per world, at the server's first
---start with that world, in the server's host after every mod has loaded and
---before the simulation starts (no world access; `game.world_seed` is still
---nil there, so pass `Map:noise` a seed of your own). Fill and shape your
---maps (`game.map`) here; every map the host then holds is stored with the
---world and given to every host (the server's and each generation worker's)
---on every start, after the mods have loaded. The pre-pass never runs again
---for that world, even when it failed.
---Terrain must only READ maps afterwards: a map changed during generation
---would make terrain depend on which worker generated a chunk.
---The pre-pass gets a large budget: 1,024 times the per-call budget, capped at
---4,294,967,295 instructions (the cap with the server's 20,000,000). A
---pre-pass that fails disables your mod; the others still run, the world
---still opens, and the maps your mod made before failing are stored anyway.
---A second call replaces the callback (your mod is listed once).
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun()
function game.register_on_world_init(callback) end

---The answer of a chunk fog callback.
---@class Vossik.FogAnswer
---@field visibility number Required: blocks a player sees into the fog, clamped to 1..65535 (20.9 gives 20). Missing, or not a number, disables your mod.
---@field r? number Fog colour in daylight 0..1 (0.5 gives 127), default 1.
---@field g? number Default 1.
---@field b? number Default 1.
---@field top? number World height the fog lies under (cut toward -inf: 70.9 gives 70, -0.5 gives -1); absent or NaN: every height.
---@field bottom? number World height the fog lies over; absent: all the way down.

---Registers your chunk tint callback (one per mod: a second raises "mod
---`{id}`: one register_chunk_tint per mod"). Whenever a chunk is generated or
---served, every tint callback is asked in load order and the last answer
---wins. Return nothing or nil for no opinion, or three numbers r, g, b, each
---a multiplier (1.0 is the texture's own colour, 0 black, at most 1.9921875;
---NaN gives 1.0) applied to every tinted material in the chunk. Values are
---asked afresh each time, never stored. A wrong answer (such as 1, nil, 1)
---disables your mod. With no answer the tint is neutral.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(pos: Vossik.ChunkPos): (number?, number?, number?)
function game.register_chunk_tint(callback) end

---Registers your chunk fog callback (one per mod: "mod `{id}`: one
---register_chunk_fog per mod"). Asked like the tint callbacks; return nil for
---no fog or a Vossik.FogAnswer table. An answer of another type ("a fog is a
---table with a `visibility`, or nil for none") disables your mod.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(pos: Vossik.ChunkPos): Vossik.FogAnswer|nil
function game.register_chunk_fog(callback) end

---The table a random-tick handler receives.
---@class Vossik.RandomTickEvent
---@field x integer World block x of the picked block.
---@field y integer World block y.
---@field z integer World block z.
---@field material integer Its material id.

---Registers the random-tick handler of one material: crops growing, fire
---going out. Each tick the server picks three blocks at random in each
---resident OVERWORLD chunk (the first 512 in ascending chunk order; other
---domains get no random ticks) and offers those whose material has a
---handler, with the world lent. A material nobody asked about costs nothing. One handler per material across all mods: a second
---raises "mod `{id}`: a random tick is already registered for that material;
---one handler per material". Return values are ignored.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param material string|integer A FULL block id ("my_mod:wheat"; not qualified for you) or a material id 0..65535. Errors: "no block registered with id `{id}`", "material id {n} is out of range", "material must be a block id or a numeric material, got {type}".
---@param callback fun(event: Vossik.RandomTickEvent)
function game.register_random_tick(material, callback) end

-- ===========================================================================
-- Hooks (event handlers)
-- ===========================================================================
--
-- One callback per hook per mod (`on_use`: one with `materials` and one
-- without). A second: "mod `{id}` already registered `{hook}`. One callback
-- per hook per mod — combine them into one function." Options are accepted
-- only by `register_on_use`; any other hook given a table (even empty)
-- raises "mod `{id}`: `register_{hook}` takes no options".
--
-- Answers. Handlers of all mods run in load order with the same event table.
-- What a handler returns:
--   nil, true, a number (or nothing): no objection; the next mod is asked.
--   false: refuse without words; no later mod is asked.
--   a string: refuse with these words (cut to 512 bytes, may be ""); no later
--     mod is asked. The server shows them to the player where the hook says.
--   a table: read for `drops` (only `on_dig_complete` uses it); the next mod
--     is asked. `drops` must map block ids to units or your mod is disabled.
-- Hooks marked "notice" act on nothing you answer (but false or a string
-- still stops later mods from hearing it); hooks marked "observed" ask every
-- mod and read no answer.

---The answer a hook handler may return as a table.
---@class Vossik.HookAnswer
---@field drops? table<string, integer> For `on_dig_complete`: block id -> units, replacing what the dig yields (bare names get your mod id). The latest mod's `drops` wins.

---@class Vossik.DigEvent
---@field player string The digging player's UUID in hex.
---@field domain string The domain.
---@field x integer CELL x of the dug cell (three cells to a block).
---@field y integer Cell y.
---@field z integer Cell z.
---@field material integer Material of that cell.
---@field brush "block"|"subnode"|"whole" What the dig takes.

---Registers the handler asked when a dig's first cells are about to crumble
---(once per dig). false or a string refuses and ends the dig (a string is
---shown to the player; false and "" end it silently); a table with `drops`
---replaces what the dig pays into the player's inventory (the latest mod's
---`drops` wins). The world is lent: read it as it stands before the bite.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.DigEvent): (boolean|string|Vossik.HookAnswer|nil)
function game.register_on_dig_complete(callback) end

---Registers the handler asked on a dig's first tick (after the reach test).
---false or a string ends the dig (a string is shown to the player; false and
---"" end it silently).
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.DigEvent): (boolean|string|nil)
function game.register_on_dig_start(callback) end

---@class Vossik.PlaceEvent
---@field player string Placing player's UUID in hex.
---@field domain string
---@field x integer Block x being written.
---@field y integer
---@field z integer
---@field material integer What it would be made of (for a cut of several materials, the lowest).
---@field occupancy integer 27-bit mask of the cells that would be filled.
---@field units integer Units the placement costs (the set bits of `occupancy`).
---@field swept boolean Whether the placement sweeps the block (what it does not write over is destroyed).
---@field cells? integer[] For a cut: the 27 cell materials as they would land, turned, 0 for empty.

---Registers the handler asked about a placement that passed the engine's own
---rules. false refuses it (the player is told "you cannot build there"); a
---string refuses with your words ("" refuses silently). The world can be read
---as it stands before the placement.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.PlaceEvent): (boolean|string|nil)
function game.register_on_place(callback) end

---@class Vossik.PunchEvent
---@field player string The attacker's UUID (same as `attacker`).
---@field attacker string The attacker's UUID in hex.
---@field target integer The entity hit.
---@field owner? string The target's owner, when it has one.

---Registers the handler asked about a punch that reached an entity. The
---engine applies no damage of its own: health is yours (`game.set_entity`).
---false or a string only stops the later handlers; nothing else changes.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.PunchEvent): (boolean|string|nil)
function game.register_on_punch(callback) end

---@class Vossik.UseEvent
---@field player string The player's UUID in hex.
---@field domain string The player's domain.
---@field x? integer CELL x of the used cell; nil for a use at nothing.
---@field y? integer Cell y.
---@field z? integer Cell z.
---@field material? integer The cell's material; nil for a use at nothing.
---@field held? Vossik.Stack The stack in the main hand, nil for an empty hand.

---Options of `register_on_use`. Other keys: "mod `{id}`: `register_on_use`
---has no option `{k}`" (a non-string key: "has no option of type {type}").
---@class Vossik.UseOptions
---@field materials? string[] Listed handler: asked only at these blocks (bare names get your mod id; another mod's block is kept). Must be a non-empty list of strings ("`materials` names no blocks; leave it out to hear every use"; "every entry of `materials` is a block id string"). Names nobody registered are reported with a warning at the freeze.
---@field anywhere? boolean Unlisted handler only: also hear uses at nothing (open sky, beyond reach). Must be a boolean ("`anywhere` is true or false, not {type}"). With `materials`: "`anywhere` is for the handler with no `materials` — a listed `on_use` is asked only at its blocks, never at nothing".

---Registers a handler for the place control used with nothing placeable in
---hand, at a block or (with `anywhere`) at nothing. Order at a block: the
---listed handlers naming that block, in load order, then the unlisted ones;
---a mod with both is asked only through its listed one there. An answer of
---false or a string HANDLES the use and no later mod is asked: a string is
---shown to the player, "" says nothing, and false shows the engine's own
---wording ("nothing selected to build with" for an empty hand, "that is not
---something you can build with" for a material that cannot be built with).
---Return "" when your handler did the job. A use nobody handles gets the
---engine's wording too.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.UseEvent): (boolean|string|nil)
---@param options? Vossik.UseOptions
function game.register_on_use(callback, options) end

---@class Vossik.UseEntityEvent
---@field player string
---@field target integer The entity under the crosshair.
---@field owner? string The target's owner.
---@field held? Vossik.Stack The main-hand stack.

---Registers the handler for the place control used at an entity. An answer
---of false or a string handles the use (a string is shown to the player, ""
---says nothing, false shows the engine's wording); an unhandled use falls
---through, in the same tick, to the block behind the entity or to a use at
---nothing.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.UseEntityEvent): (boolean|string|nil)
function game.register_on_use_entity(callback) end

---@class Vossik.FluidFlowEvent
---@field from Vossik.Vec3 Block the fluid is in (integers).
---@field into Vossik.Vec3 Block it was unable to enter (integers).
---@field fluid string The flowing fluid's id.
---@field volume integer How much it presses with, in cells.
---@field occupancy integer Mask of the blocking block's filled cells.
---@field units integer Set bits of `occupancy`.
---@field block? string Qualified id of the blocking block, nil when no registered block has its material.
---@field meets? string The other fluid in the way, nil against terrain.

---Registers the handler told about a fluid flow the solver could not make
---(notice: the answer changes nothing, but false or a string stops later
---mods hearing it). Fluid is conserved: if you change blocks here, the
---fluid stays where it is.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.FluidFlowEvent): (boolean|string|nil)
function game.register_on_fluid_flow(callback) end

---@class Vossik.MoveEvent
---@field player string
---@field x integer Block that now holds the player's feet.
---@field y integer
---@field z integer
---@field domain string
---@field from? Vossik.Vec3 The block recorded before; nil after joining and after a move between domains.

---Registers the handler told when a player's feet enter another block
---(observed: every mod hears it; answers are not read).
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.MoveEvent)
function game.register_on_player_move(callback) end

---@class Vossik.DismountEvent
---@field player string
---@field entity integer The mount (it may already be gone).
---@field reason "sneak"|"dismount"|"gone"|"leave" Why the ride ended.
---@field domain string The rider's domain.
---@field x number Where the rider was put (world blocks, floats).
---@field y number
---@field z number

---Registers the handler told when a ride ends (observed). Rides ended by
---`game.dismount` or `game.move_player` are heard later in the same tick,
---never from inside that call.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.DismountEvent)
function game.register_on_dismount(callback) end

---@class Vossik.JoinEvent
---@field player string
---@field name string The player's display name on this server ("" when none).

---Registers the handler told when a player joins (notice: the join happens
---whatever you answer; false or a string only stops later mods hearing it).
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.JoinEvent): (boolean|string|nil)
function game.register_on_player_join(callback) end

---Registers the handler told when a player leaves (notice), also for every
---player still connected when the server shuts down.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.JoinEvent): (boolean|string|nil)
function game.register_on_player_leave(callback) end

---@class Vossik.DomainMoveEvent
---@field entity integer The entity moving (a player's body included).
---@field from string The domain it leaves.
---@field to string The domain it enters.

---Registers the handler asked before an entity leaves a domain for another.
---false or a string refuses the move (the mod that asked for it is not told).
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.DomainMoveEvent): (boolean|string|nil)
function game.register_on_domain_exit(callback) end

---Registers the handler asked before an entity enters a domain (after the
---exit handlers agreed). false or a string refuses the move.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.DomainMoveEvent): (boolean|string|nil)
function game.register_on_domain_enter(callback) end

---@class Vossik.ActionEvent
---@field player string
---@field id string The qualified action id (any mod's; compare with `game.mod_id .. ":name"`).
---@field pressed boolean true on press, false on release.

---Registers the handler of action presses and releases (notice). Every mod
---hears every mod's actions: check `event.id`.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.ActionEvent): (boolean|string|nil)
function game.register_on_action(callback) end

---@class Vossik.ChatEvent
---@field player string The speaker.
---@field text string The line (at most 512 bytes).

---Registers the chat handler: a veto. false keeps the line from everyone
---(the speaker sees "a mod refused that message"); a string keeps it and
---shows the speaker your words instead.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.ChatEvent): (boolean|string|nil)
function game.register_on_chat(callback) end

---The table a dialog handler receives.
---@class Vossik.DialogEvent
---@field player string The player.
---@field form string The dialog's qualified form id ("my_mod:wave").
---@field kind "pressed"|"submitted"|"toggled"|"slid"|"chose"|"clicked"|"closed"|"chiselled"|"dropped" What the player did.
---@field name? string The widget's name ("" when it has none): pressed, submitted, toggled, slid, chose, chiselled.
---@field click? "left"|"right"|"double"|"shift_left"|"shift_right" pressed: left/right/double; clicked and dropped: left/right/shift_left/shift_right.
---@field text? string submitted: the text.
---@field checked? boolean toggled.
---@field value? integer slid.
---@field index? integer chose, clicked: ONE-based option or slot.
---@field view? string clicked: the inventory view.
---@field shape? integer chiselled: the whole 27-bit mask.
---@field cells? integer[] chiselled: 27 material ids, only for an editor of several materials.
---@field stack? Vossik.Stack dropped: the stack that left the player's cursor outside every screen.

---Registers your dialog handler. Dialog events go only to the mod that owns
---the dialog. Every event is a request: items move only as the server
---decides. For a "dropped" event return true to take the stack (it is then
---yours to place somewhere); any other answer, an error or no handler puts
---the stack back on the player's cursor.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param callback fun(event: Vossik.DialogEvent): boolean|nil
function game.register_on_dialog_event(callback) end

-- ===========================================================================
-- Inventory layout (registration)
-- ===========================================================================

---@class Vossik.ViewSpec
---@field id string Required ("register_view: missing required field `id`"); qualified with your mod id.
---@field slots integer Required ("register_view: missing required field `slots`"): 1..256 ("register_view(\"{id}\"): {n} slots, which is outside 1..=256. Every slot of every view is sent to a client on any change.").

---Adds a named inventory view of a fixed number of slots that every player
---gets (an armour rack, a tool belt; what a slot means is yours to decide).
---Every player's inventory is "player:main" first, then the registered views
---in id order. A second registration: "register_view(\"{id}\"): already registered".
---At most 8 views for the whole server, all mods together (a player's whole
---inventory is sent in one piece): the ninth raises "register_view(\"{id}\"): 8 views are registered already, the most a server may have. A player's whole inventory is sent to its client on any change."
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.ViewSpec
function game.register_view(spec) end

---Fixes the slot count of "player:main" for the whole server, 1..256
---("set_main_slots({n}): outside 1..=256"). One value holds for the server:
---a different number from another mod is refused ("set_main_slots({n}): mod
---`{other}` already fixed the main view at {m} slots"); the same number is
---accepted.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param slots integer
function game.set_main_slots(slots) end

---Fixes the grain, in units 1..27, in which a plain right-click moves loose
---material (default 1). Refused outside 1..27 ("set_slot_grain({n}): outside
---1..=27") or when another mod already set a different grain.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param units integer
function game.set_slot_grain(units) end

-- ===========================================================================
-- Sounds, fonts, pictures, HUD scripts (registration)
-- ===========================================================================

---@class Vossik.SoundSpec
---@field id string Required; qualified with your mod id.
---@field file string Required: the sound file in your mod's directory (.ogg or .wav). Not looked at here; a missing file draws a warning at start.
---@field gain? number Loudness multiplier on the file's own level, default 1 (stored as given).
---@field pitch_variance? number How much each play varies the pitch, as a fraction, default 0.

---Registers a sound that clients fetch at login. Nothing checks for
---duplicates: register each id once.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.SoundSpec
function game.register_sound(spec) end

---@class Vossik.FontSpec
---@field id string Required; qualified with your mod id. Dialog styles name it in `font`.
---@field file string Required: the font file (.ttf, .otf or .ttc) in your mod's directory; not opened here.

---Registers a font that dialog widgets can name. At most 8 fonts per server,
---all mods together: "mod `{id}`: a server may push at most 8 fonts".
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.FontSpec
function game.register_font(spec) end

---@class Vossik.PictureSpec
---@field file string Required: a .png or .jpg in your mod's directory, at most 16,777,216 bytes.
---@field id? string Default: the file path; qualified with your mod id.

---Registers a picture every client fetches at login (a HUD script can only
---draw what was fetched) and answers its content hash, ready for dialogs
---(`image.hash`, `style.nine_slice`), particles (`texture`) and badges
---(`picture`). At most 512 pictures per server ("mod `{id}`: a server may
---push at most 512 pictures"). The file is read and hashed now; errors:
---"register_picture: path `{p}` {is empty|is absolute|escapes the mod
---directory}. Paths are relative to your mod's own directory.";
---"register_picture: `{p}` is not a file clients are sent — a picture is a
---.png or .jpg"; "register_picture: `{p}` is not a file in mod `{id}`'s
---directory: {os error}"; "register_picture: `{p}` is {n} bytes, and a
---client takes at most 16777216".
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.PictureSpec
---@return string hash The content hash, 64 lower-case hexadecimal characters.
function game.register_picture(spec) end

---The content hash of any file of your mod that clients are sent, without
---registering anything; works at any time. Same path, type and size rules
---and messages as `register_picture` (led by "content_hash"). Reads the file
---on every call: keep the answer.
---Needs no world and no registration window: it works in every host, at any time.
---@param file string A path relative to your mod's directory.
---@return string hash 64 lower-case hexadecimal characters.
function game.content_hash(file) end

---@class Vossik.HudScriptSpec
---@field file string Required: the Lua file in your mod's directory that clients run.
---@field reserve? number Virtual pixels at the bottom of the client's canvas its own screens keep clear, clamped to 0..540 (fraction dropped, NaN 0); default 0.

---Registers your mod's HUD script: the one piece of a mod that runs on the
---players' machines, drawing from the values you send with `game.set_hud`.
---One per mod: a later call replaces the earlier. The path is not checked
---here; a file that is not there draws a warning at start. Anything but a
---string or a table: "mod `{id}`: register_hud_script wants a file name or a
---table with one in it, not a {type}".
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param file string|Vossik.HudScriptSpec
function game.register_hud_script(file) end

---Binds a registered sound to a named cue. Either name may belong to any mod
---(a name with a colon is taken as written; a bare name gets your mod id),
---including the engine's own cues ("engine:..."). Several bindings of one
---cue may exist; nothing is replaced.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param cue string
---@param sound string
function game.bind_sound(cue, sound) end

-- ===========================================================================
-- Skies and the cloud deck (registration)
-- ===========================================================================

---One keyframe of a sky.
---@class Vossik.SkyKeyframe
---@field time number Required: moment of the day 0..1 (0 midnight, 0.5 noon); NaN refused ("register_sky: keyframe time must be 0..=1, got {v}"). Keyframes need not be sorted.
---@field intensity number Required: scale of stored sunlight 0..1.
---@field sky number[] Required: the sky and horizon colour {r, g, b} (exactly three entries; "`sky` must be three numbers, {r, g, b}").
---@field sun number[] Required: the tint of sunlight {r, g, b}.
---@field grade? Vossik.SkyGrade Colour grade of the frame.
---@field stars? number Share of the star catalogue shown, 0..1, default 0.

---The colour grade of a keyframe. Out of range: "register_sky: `grade.{f}` must be {lo}..={hi}, got {v}".
---@class Vossik.SkyGrade
---@field exposure? number 0..4, default 1.
---@field contrast? number 0..4, default 1.
---@field saturation? number 0..4, default 1.
---@field gamma? number 0.1..4, default 1.
---@field tint? number[] Three numbers 0..4, default {1, 1, 1}.
---@field offset? number[] Three numbers -1..1, default {0, 0, 0}.

---A sky registration. Only these keys ("register_sky: unknown field `{k}`").
---@class Vossik.SkySpec
---@field day_length_ticks integer Required: ticks in a full day (20 a second), at least 1 ("register_sky: day_length_ticks must be at least 1; a day of no ticks never advances"). The world has ONE clock: the default sky's day length (or, without one, that of the domain sky whose id sorts first) holds for every domain.
---@field keyframes Vossik.SkyKeyframe[] Required, at least one ("`keyframes` is empty; a sky with no colours has nothing to draw").
---@field domain? string The domain (or domain template) this sky is for: 1..128 bytes, no whitespace. Absent: the sky of every domain without one of its own.
---@field start_time? number Where a new world's clock starts, as a fraction of the day (wrapped into 0..1), default 0.35; must be finite.
---@field cave_fog? number[]|Vossik.Colour Colour of distance fog where no sky light reaches, three numbers (by `r`,`g`,`b` or position), each clamped to 0..1, default (0.05, 0.05, 0.06).

---Registers a sky: day length and the colours the sky walks through. The
---table is checked completely now. A second call by your mod for the same
---domain replaces the first. When several mods register a sky for one
---domain, one wins when the server reads them back (a reference mod loses a
---tie). The keyframe list is kept by reference: do not change it afterwards.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.SkySpec
function game.register_sky(spec) end

---The world's cloud deck. Every field optional; out-of-range values are
---clamped, non-finite ones replaced; only a misspelt field is an error
---("register_clouds: unknown field `{k}`").
---@class Vossik.CloudDeck
---@field base? number World y of the deck's floor, -30000..30000, default 256.
---@field thickness? number Blocks from floor to the tallest top, 0..1024, default 64.
---@field cell? number Blocks per cloud cube, 1..64, default 8.
---@field detail? integer Small cubes per cube edge, 1..4, default 1.
---@field frequency? number Cycles per block, above 0 and at most 1, default 1/600.
---@field octaves? integer 1..6, default 3.
---@field towers? number 0..1, default 0.
---@field drift? number[]|{x: number, z: number} Blocks a second, each -64..64, default 0 ( `x` or position 1, `z` or position 2).
---@field evolve? number Shape change per second, -1..1, default 0.
---@field colour? number[]|Vossik.Colour Lit cloud colour, each 0..2, default (1, 1, 1).
---@field shade? number[]|Vossik.Colour The unlit side, each 0..2, default (0.42, 0.44, 0.58).

---Declares the world's one cloud deck, drawn over every domain (players'
---weather from `game.set_clouds` leans it per player). A second call by
---your mod replaces your first; when several mods declare one, one deck wins
---when the server reads them back.
---Registration window only: once the mods have loaded it raises "mod `{id}`: registration is closed".
---@param spec Vossik.CloudDeck
function game.register_clouds(spec) end

-- ===========================================================================
-- World readers and edits (runtime)
-- ===========================================================================

---What one block holds. `material` for a block of one material;
---`cells` for a mixed block (then there is no `material`).
---@class Vossik.BlockReading
---@field material? integer The material (0 for air).
---@field cells? integer[] A mixed block: its 27 cell materials, entry i is cell i-1.
---@field occupancy integer 27-bit mask of filled cells (0x7FFFFFF whole, 0 air; for a mixed block the cells that are not air).

---Reads one block of the running world. The server answers only while it
---lends the world (inside hooks, ticks and entity steps) and never loads or
---generates a chunk to answer. A poisoned world raises "the world lease is
---poisoned; the simulation thread panicked".
---Without a world: nil.
---@param position Vossik.BlockPos
---@return Vossik.BlockReading|nil block nil when the chunk is not loaded, the domain does not exist, or there is no world. Air answers `{ material = 0, occupancy = 0 }`.
function game.get_block(position) end

---@class Vossik.SurfaceQuery
---@field x integer Required: block column x.
---@field z integer Required: block column z.
---@field from integer Required: the block row the search starts at, looking down.
---@field depth? integer Rows to search, default 64; the server looks at most 256 down. Negative or non-numeric raises an error.
---@field skip_passable? boolean Look through passable blocks (Lua truth; 0 counts as true). Default false.
---@field skip_fluid? boolean Look through fluid. Default false.
---@field domain? string Default "overworld".

---@class Vossik.Surface
---@field y integer The block row of the surface.
---@field material integer Its material.
---@field occupancy integer Its cell mask.
---@field fluid? integer The fluid number, when the surface block holds fluid.
---@field volume? integer The fluid's volume in cells (0..27), with `fluid`.

---The top of a column in one call.
---Without a world: nil.
---@param spec Vossik.SurfaceQuery
---@return Vossik.Surface|nil surface nil when the server found no surface to report (nothing within depth, chunk not loaded) or there is no world.
---Charge: 128 instructions, plus 16 a row searched (`depth`, at most 256 rows).
function game.surface_at(spec) end

---What a connected player's crosshair is on (reach 4.5 blocks).
---@class Vossik.Looked
---@field domain string
---@field x? integer CELL x of the cell hit (three cells to a block; `x // 3` is the block). Only for a block answer.
---@field y? integer
---@field z? integer
---@field material? integer The material of that cell.
---@field face? Vossik.Vec3 The face the ray came in through: a unit step along one axis, pointing out.
---@field entity? integer The entity looked at (entity answers have no x, y, z).
---@field owner? string The entity's owner, when it has one.

---What a player looks at. A bad player raises "looking_at takes a player UUID
---in hex, as a hook event reports one".
---Without a world: nil.
---@param player string
---@return Vossik.Looked|nil looked nil when nothing is in reach or the player is not connected.
---Charge: 128 instructions, plus 4 an entity the crosshair ray passes.
function game.looking_at(player) end

---The heading of a direction on the ground in radians, -pi..pi, measured
---from +z toward +x, computed from the engine's tables so that every machine
---gets the same bits. Needs no world.
---Needs no world: pure arithmetic, the same in every host.
---@param dx number
---@param dz number
---@return number radians 0 when either is infinite or NaN, or both are 0.
function game.heading(dx, dz) end

---@class Vossik.Light
---@field sun integer Sky light 0..15.
---@field r integer Red block light 0..15.
---@field g integer Green 0..15.
---@field b integer Blue 0..15.

---The light at a block. Poisoned: "the light store is poisoned; the simulation thread panicked".
---Without a world: `{ sun = 0, r = 0, g = 0, b = 0 }` (also unlit or unloaded blocks).
---@param position Vossik.BlockPos
---@return Vossik.Light light
function game.get_light(position) end

---@class Vossik.FluidReading
---@field volume integer Cells of fluid, 0..27.
---@field empty boolean true for a dry block.
---@field fluid? integer The fluid number, only when the block holds fluid.

---The fluid in a block. Poisoned: "the fluid store is poisoned; the simulation thread panicked".
---Without a world: `{ volume = 0, empty = true }`.
---@param position Vossik.BlockPos
---@return Vossik.FluidReading fluid
function game.get_fluid(position) end

---@class Vossik.SetFluidSpec
---@field fluid? string The registered fluid's FULL id. Required unless `volume` is 0 ("set_fluid: missing required field `fluid`. Name the registered fluid to place, or pass `volume = 0` to clear."). Unknown: "set_fluid: no fluid registered as `{name}`".
---@field volume? integer Cells, clamped to 27; absent (or unreadable, such as -1): 27. 0 clears the block.

---Sets the fluid in a block. Fluid is conserved by the solver but not by
---this function: what you place is created, what you clear is destroyed;
---keep your own books if your mod needs them.
---Without a world: false (the stack table is not even read).
---@param position Vossik.BlockPos
---@param spec Vossik.SetFluidSpec
---@return boolean changed Whether the block changed.
function game.set_fluid(position, spec) end

---@class Vossik.SetBlockOptions
---@field merge? boolean With `occupancy`: write the named block's cells INTO the block, keeping the others (default false: replace the block by those cells).

---Queues a block write. Writes are applied by the tick after the hooks, not
---during your call: a `get_block` right after still reads the old block.
---A write into a chunk the world has neither loaded nor stored makes the
---server generate that chunk: the first such write into a chunk is charged
---that work from your instruction budget (1,000,000 instructions), and
---the tick generates only a few such chunks a tick, so far writes land over
---later ticks, in order.
---Refused: an occupancy of 0 or with bits above 27: "set_block: occupancy
---{0x..} is not a 27-bit mask with a cell in it". Poisoned: "the edit queue
---is poisoned; the simulation thread panicked".
---Without a world: false (options not read).
---@param position Vossik.BlockPos
---@param block string The FULL id of a registered block ("my_mod:beacon"; use "engine:air" to clear).
---@param occupancy? integer 27-bit cell mask; absent or 0x7FFFFFF writes a whole block.
---@param options? Vossik.SetBlockOptions
---@return boolean queued false for a block name nothing registered or a full edit queue.
function game.set_block(position, block, occupancy, options) end

-- ===========================================================================
-- Perception (runtime)
-- ===========================================================================

---Whether a point can be seen from another (at most 64 blocks apart).
---Looks through `from.domain`; `to.domain` is not read.
---Without a world: nil (and a DEBUG log line naming your mod). Available
---from hooks, ticks and entity steps, not from generators.
---@param from Vossik.Point
---@param to Vossik.Point
---@return boolean|nil clear true clear, false blocked, nil no world.
---Charge: 128 instructions, plus 8 a cell the ray may cross: 3 × (|dx| + |dy| + |dz|) in blocks, at most 333 cells.
function game.line_of_sight(from, to) end

---Options of a path search. Values that cannot be read fall back to the default silently.
---@class Vossik.PathOptions
---@field budget? integer Nodes the search may visit, default 2000 (0 is allowed). The server applies its own limits.
---@field height? integer Clearance in blocks, default 2.
---@field step_up? integer Blocks it may step up in one move, default 1; above 16 counts as 16, below 0 as 0.
---@field max_drop? integer Blocks it may drop in one move, default 3; above 16 counts as 16, below 0 as 0.

---A route between two points, over whole blocks. All searches of one tick,
---by every mod, share one budget of 8,000 search steps: search rarely (not
---every tick for every mob), cache routes, and steer along them.
---Without a world: nil, "no world" (and a DEBUG log line).
---@param from Vossik.Point Domain from `from.domain`.
---@param to Vossik.Point
---@param options? Vossik.PathOptions A non-table raises an error.
---@return Vossik.Vec3[]|nil route A new array of waypoints `{ x = bx + 0.5, y = by, z = bz + 0.5 }` (floats, block centres at floor height), in order.
---@return "unreachable"|"budget"|"no world"|nil reason Why there is no route.
---Charge: 128 instructions, plus 4 a search step or walkability probe the search made.
function game.find_path(from, to, options) end

---Drives an entity one tick toward a target: finds the next step of a route
---and sets the entity's drive (walk direction, gait, jump), replacing what it
---had. Call it every tick from your entity stepper.
---Without a world: nil, and nothing is written.
---@param id integer Entity id.
---@param target Vossik.Point Target, with its `domain`.
---@param gait? "walk"|"sprint"|"sneak" Default walk; any other word (or a capital letter) walks.
---@return boolean|nil going true while still going, false once arrived (the drive is still written), nil when the entity does not exist or there is no world.
function game.steer_entity(id, target, gait) end

-- ===========================================================================
-- Entities (runtime)
-- ===========================================================================

---@class Vossik.Collider
---@field width number Width in CELLS (three to a block), required.
---@field height number Height in cells, required.

---What `game.spawn_entity` takes.
---@class Vossik.EntitySpec
---@field pos Vossik.Point Required: world position in blocks (floats). Its `domain` is not read.
---@field model? string A registered model id (full id) the client draws it with.
---@field item? Vossik.StackSpec The entity is a stack lying in the world (drawn as the item).
---@field health? integer Gives the entity health: current = max = this value. The engine itself never changes health.
---@field speed? number Multiplier on its movement, 0..16 inclusive ("spawn_entity: `speed` is a multiplier from 0 to 16, got {v}"). Default 1.
---@field nametag? string Text shown over it.
---@field nametag_player? string Show a player's name (UUID in hex; replaces `nametag`). A bad one raises "nametag_player takes a player UUID in hex, as `game.entity` reports one".
---@field collider? Vossik.Collider Body size in cells; without one it is not solid (and cannot be ridden).

---A live entity as `game.entity` answers it.
---@class Vossik.EntityInfo
---@field pos Vossik.Vec3 World position in blocks (floats).
---@field yaw number Radians.
---@field pitch number Radians.
---@field facing Vossik.Vec3 Unit vector of the facing (yaw 0, pitch 0 is (0, 0, 1)).
---@field velocity Vossik.Vec3 Cells per tick.
---@field on_ground boolean
---@field submerged number 0 dry to 1 under.
---@field fell number Blocks fallen, non-zero only on the tick of landing.
---@field source string The spawning mod's id, or "engine:player" for a player's body.
---@field model? string
---@field item? Vossik.Stack
---@field anim integer 0..255.
---@field tint Vossik.Colour {r, g, b} 0..1.
---@field owner? string Owner's UUID in hex.
---@field nametag_player? string
---@field nametag? string
---@field health? integer Current health (absent without health).
---@field max_health? integer

---The drive of an entity: what it tries to do this tick.
---@class Vossik.Drive
---@field walk? {x: number, z: number} Walk direction, default (0, 0).
---@field gait? "walk"|"sprint"|"sneak" Default walk; another word: "set_entity: unknown gait `{g}`; expected walk, sprint or sneak".
---@field jump? boolean Default false.

---A change to an entity: only the fields given change.
---@class Vossik.EntityPatch
---@field pos? Vossik.Vec3 World position in blocks.
---@field velocity? Vossik.Vec3 Cells per tick.
---@field yaw? number
---@field pitch? number
---@field health? integer
---@field speed? number 0..16 ("set_entity: `speed` is a multiplier from 0 to 16, got {v}").
---@field tint? Vossik.Colour|false Channels 0..1 (absent channel 1; out of range: "set_entity: tint.{c} must be 0..=1, got {v}"); false resets to white. Another type: "set_entity: `tint` is { r, g, b } in 0..=1, or false, not a {type}".
---@field tint_ticks? integer With `tint`: flash that colour for this many ticks (capped at 65535) over the tint underneath, instead of changing it.
---@field anim? integer 0..255, the animation the client plays.
---@field drive? Vossik.Drive Replaces the drive.

---Spawns an entity owned by your mod (its stepper is yours). Every entity starts in the
---overworld; once the world holds 8192 live entities besides players' bodies, in all its
---domains and instances together, spawns answer nil until some are despawned (the server logs
---the refusal, naming your mod, once a minute).
---Without a world: nil (spec not read).
---@param spec Vossik.EntitySpec
---@return integer|nil id The new entity id, or nil when the server refused.
---Charge: 8,320 instructions, the entity's first step and save in this tick included.
function game.spawn_entity(spec) end

---Removes an entity. The id is read first (a float id such as 1.5 raises even without a world).
---Without a world: false.
---@param id integer
---@return boolean removed true when the entity was there.
function game.despawn_entity(id) end

---A copy of an entity's state.
---Without a world: nil (the argument is not even read).
---@param id integer
---@return Vossik.EntityInfo|nil info nil for an id that no longer resolves.
---Charge: 352 instructions (the record and the table of its fields).
function game.entity(id) end

---Changes an entity. A player's body is overwritten by the player's own
---movement every tick: what you write there does not last (use
---`game.move_player`, `game.push_player`).
---Without a world: false.
---@param id integer
---@param spec Vossik.EntityPatch
---@return boolean changed true when anything changed (an empty spec answers false).
function game.set_entity(id, spec) end

---Entities near a point.
---Without a world: an empty table.
---@param position Vossik.Point Centre (its `domain` is not read).
---@param radius number Blocks.
---@param source? string Only entities spawned by this mod id ("engine:player" for player bodies).
---@return integer[] ids Nearest first.
---Charge: 48 instructions, plus 1 an entity slot of the world (near or far: the search visits them all), plus 4 an id answered.
function game.entities_in_radius(position, radius, source) end

-- ===========================================================================
-- Players (runtime)
-- ===========================================================================

---The entity that mirrors a connected player's body.
---Without a world: nil.
---@param player string
---@return integer|nil id nil when the player is not connected.
function game.player_entity(player) end

---Teleports a player's body (velocity cleared; a ride ends with reason "dismount").
---Refused: NaN or infinite coordinates: "game.move_player was given a position that is not a number".
---Without a world: false.
---@param player string
---@param position Vossik.Point World blocks (floats); its `domain` is not read (use `game.transfer_entity` to change domain).
---@return boolean moved false when the player is not connected or the position is outside the world (chunks -3750..3749 per axis).
function game.move_player(player, position) end

---Selects a hotbar slot on the player's client.
---Refused: a slot outside 0..65535: "game.select_slot: slot must be 0 or more and fit in a u16, got {n}".
---Without a world: false.
---@param player string
---@param slot integer ZERO-based slot of "player:main".
---@return boolean queued false when the player is not connected.
function game.select_slot(player, slot) end

---What a player may do. Every field optional; absent fields take the defaults.
---Only these six keys: "set_player_abilities: unknown field `{k}`. The fields
---are [\"fly\", \"operator_fly\", \"speed\", \"sprint\", \"wind_sky\", \"gravity\"]."
---@class Vossik.Abilities
---@field speed? number Multiplier on gait speeds and accelerations, default 1 (a non-number counts as 1); 0 roots the player; the server caps it at 16. Negative, infinite or NaN: "set_player_abilities: `speed` is a multiplier of 0 or more, got {v}. 1 is unchanged and 0 is rooted."
---@field gravity? number Multiplier on gravity acting on the player's body, default 1; 0 floats; above 4 becomes 4. A non-number: "set_player_abilities: `gravity` must be a number: {error}"; negative, infinite or NaN: "... `gravity` is a multiplier of 0 or more, got {v}. 1 is unchanged and 0 floats."
---@field fly? boolean May fly (Lua truth: 0 counts as true), default false.
---@field operator_fly? boolean The server's operator list may grant flight on top of `fly`, default true; false makes `fly` the whole answer.
---@field sprint? boolean The sprint key sprints (false makes it walk), default true.
---@field wind_sky? boolean The player's client may wind its own sky clock, default true.

---Replaces what a player may do (the whole record: fields you leave out
---return to their defaults); nil restores every default. The client is told
---only when the abilities differ from what is stored.
---Without a world: false.
---@param player string
---@param abilities Vossik.Abilities|nil
---@return boolean connected true when the player is connected (changed or not).
function game.set_player_abilities(player, abilities) end

---Adds an impulse to a player's body (or to the mount it rides); a positive
---y lifts it off the ground. Refused: NaN or infinite: "game.push_player was
---given an impulse that is not a number".
---Without a world: false.
---@param player string
---@param impulse Vossik.Vec3 Cells per tick.
---@return boolean applied false when not connected or the mount is gone.
function game.push_player(player, impulse) end

---@class Vossik.MountOptions
---@field seat? Vossik.Vec3 The seat in BLOCKS from the mount's feet, in the mount's own frame (+z ahead); each within 16 blocks ("game.mount: `seat` is { x, y, z } in blocks from the mount's feet, each a number no further than 16 away, got [...] blocks"). Absent: on top of the collider.
---@field sneak_dismounts? boolean Whether the sneak key ends the ride (Lua truth), default true.

---Seats a player on an entity: the player's movement keys then drive it.
---Asking again for the same mount replaces the seat and `sneak_dismounts`.
---Unknown options: "game.mount: unknown option `{k}`. The options are [\"seat\", \"sneak_dismounts\"]."
---Without a world: nil, "not connected".
---@param player string
---@param entity integer The mount.
---@param options? Vossik.MountOptions
---@return true|nil ok true when seated.
---@return "not connected"|"no such entity"|"a player"|"no collider"|"another domain"|"already riding"|"ridden"|nil reason Why not (the mount needs a collider 0..48 cells in width and height).
function game.mount(player, entity, options) end

---Takes a player off their mount; they land at its feet and `on_dismount`
---(reason "dismount") is heard later in the same tick.
---Without a world: false.
---@param player string
---@return boolean was_riding
function game.dismount(player) end

---What a player rides.
---Without a world: nil.
---@param player string
---@return integer|nil mount The mount's entity id, nil when riding nothing or not connected.
function game.mounted(player) end

-- ===========================================================================
-- Domains at run time
-- ===========================================================================

---Asks for an entity (a player's body included) to be moved into another
---domain. The move happens after the hooks of the tick, and only if its
---position lies within the world (those handlers are not asked otherwise) and
---the `on_domain_exit` and `on_domain_enter` handlers agree; you are not told
---of a refusal. A move adds no entity, so the world's bound of 8192 live
---entities never refuses one (a spawn in those handlers meets it). Refused: "game.transfer_entity was given a position that is not
---a number"; "game.transfer_entity was given no domain to move into".
---Without a world: false.
---@param id integer
---@param domain string A registered domain or a live instance ("template/key").
---@param position Vossik.Point Where to put it, in the target's blocks.
---@return boolean accepted false for an unknown entity or domain.
function game.transfer_entity(id, domain, position) end

---A domain's own sky, set while the world runs. Only `keyframes` and
---`cave_fog` are used (`day_length_ticks` and `start_time` are accepted and
---ignored: the world has one clock); `domain` is refused ("{function}: a sky
---table here has no `domain`; the domain is the call's own argument").
---Keyframe errors read as for `register_sky`, led by the function's name.
---@class Vossik.DomainSky
---@field keyframes Vossik.SkyKeyframe[] Required, at least one.
---@field cave_fog? number[]|Vossik.Colour
---@field day_length_ticks? integer Ignored.
---@field start_time? number Ignored.

---@class Vossik.CreateDomainOptions
---@field position? Vossik.UniversalPos Where the new instance sits among the stars.
---@field sky? Vossik.DomainSky Its own sky ("create_domain: `sky` must be a sky table").

---Makes an instance of an instanced domain template, or finds the one
---already made (which keeps its position and sky). The key is 1..64 ASCII
---letters, digits and "_". A world holds at most 1024 live instances. Refusals
---of the server (not a template, bad key, too many instances) are answered nil
---and logged at WARN, naming your mod, once a minute.
---Without a world: nil.
---@param template string A registered instanced domain id.
---@param key string
---@param options? Vossik.CreateDomainOptions
---@return string|nil id The instance id "template/key".
function game.create_domain(template, key, options) end

---Asks for an instance to be removed. It goes at the end of the tick, only
---when nobody is inside; everything stored for it is deleted.
---Without a world: false.
---@param id string
---@return boolean requested false for a registered domain, "overworld", a template or an unknown id.
function game.destroy_domain(id) end

---Sets (or, with nil, clears) a live domain's own sky; saved with the world,
---sent to the players in it.
---Without a world: false.
---@param id string A registered domain or live instance, "overworld" included.
---@param spec Vossik.DomainSky|nil
---@return boolean set false for an unknown id or a template.
function game.set_domain_sky(id, spec) end

-- ===========================================================================
-- Mod storage (runtime): game.storage
-- ===========================================================================

---Your mod's private, persistent key/value store, saved with the world.
---Keys are UTF-8 strings of any length. Values are strings, numbers (kept as
---64-bit floats: an integer reads back as a float) and booleans; nil removes.
---Another mod can never read or write your keys. A poisoned store raises
---"the mod storage is poisoned; the simulation panicked".
---It is for small facts: a string value holds at most 65,536 bytes, and your
---keys hold at most 1 MiB (1,048,576 bytes) together, kept across restarts:
---each key counts its name's bytes, its value's (a string's length, 8 for a
---number, 1 for a boolean) and 512 for the entry.
---@class Vossik.Storage
game.storage = {}

---The value stored under a key.
---Without a world: nil.
---@param key string
---@return string|number|boolean|nil value
function game.storage.get(key) end

---Stores a value (nil removes the key). A table, function or other type is
---refused with an error naming the type, and the stored value is unchanged.
---A string longer than 65,536 bytes raises "storage.set: key `{k}` of mod
---`{id}` would hold a text of {n} bytes, more than the 65536 bytes (64 KiB) ...",
---and a value that would take your keys past the quota raises "storage.set:
---key `{k}` takes {n} bytes stored, and with the {m} bytes of mod `{id}`'s other
---keys that passes the quota of 1048576 bytes (1 MiB) ..."; nothing is stored.
---Replacing a value counts only what it adds, so a mod at its quota may still
---rewrite its keys; remove keys to make room.
---Without a world: nothing is stored and nothing is checked.
---@param key string
---@param value string|number|boolean|nil
function game.storage.set(key, value) end

---Your keys that start with a prefix, sorted.
---Without a world: an empty table.
---@param prefix? string nil or "" lists every key.
---@return string[] keys
---Charge: 48 instructions, plus 16 a key answered.
function game.storage.keys(prefix) end

-- ===========================================================================
-- Plans (runtime): game.plans
-- ===========================================================================

---Named captures of the running world, scoped to your mod: capture a box
---under a name, stamp it elsewhere, ask what it holds, list and forget.
---A plan is never handed to Lua; every call names it. A poisoned store
---raises "the plan store is poisoned; the simulation panicked".
---@class Vossik.Plans
game.plans = {}

---What a plan holds.
---@class Vossik.PlanSummary
---@field size Vossik.Vec3 Extent in blocks (integers).
---@field blocks integer Plan entries (a block held in several materials counts once per material).
---@field materials table<string, integer> Block id (the string id, e.g. "my_mod:stone") -> units of it in the plan (27 to a whole block). Use it to charge a player before stamping.

---Captures the box between two corners (inclusive) under a name, replacing a
---plan of that name, and saves it with the world. Each side is at most 64 blocks; a plan holds at most
---65,536 entries. Every chunk of the box must be loaded.
---A mod's stored plans take at most 64 MiB (67,108,864 bytes, compressed) in
---all: a capture past that raises "plans.capture: plan `{name}` takes {n}
---bytes stored, and with the {m} bytes of mod `{mod}`'s other plans that
---passes the quota of 67108864 bytes (64 MiB) ...". Forget plans to make room.
---Without a world: nil, "no world".
---@param name string
---@param from Vossik.BlockPos One corner; its `domain` is the domain captured.
---@param to Vossik.BlockPos The other corner.
---@return Vossik.PlanSummary|nil summary
---@return "too big"|"too many blocks"|"refused"|"no world"|"not loaded"|"not saved"|nil reason
function game.plans.capture(name, from, to) end

---Queues a stamp of a named plan with its low corner at a position. The tick
---writes stamps over the following ticks at its own pace (at most 512 blocks
---a tick across all stamps); at most 8 stamps wait at a time.
---Without a world: false.
---@param name string
---@param at Vossik.BlockPos
---@return boolean accepted false for a name never captured, a domain that does not exist (a destroyed instance included) or a full queue.
---Charge: 4,096 instructions (the plan is read from the world's records), plus 1 per 16 entries of the plan.
function game.plans.stamp(name, at) end

---What a named plan holds.
---Without a world: nil.
---@param name string
---@return Vossik.PlanSummary|nil summary nil for a name your mod never saved.
---Charge: 4,096 instructions (the plan is read from the world's records), plus 1 per 16 entries of the plan.
function game.plans.info(name) end

---Your mod's plan names, in name order.
---Without a world: an empty table.
---@return string[] names
---Charge: 4,096 instructions, plus 16 a name answered.
function game.plans.list() end

---Deletes a named plan.
---Without a world: false.
---@param name string
---@return boolean deleted
function game.plans.forget(name) end

-- ===========================================================================
-- HUD values, operators, chat (runtime)
-- ===========================================================================

---Sends one player the named values your HUD script draws. The set replaces
---your whole earlier set for that player (nothing is merged); an unchanged
---set is not sent again, so setting it every tick costs nothing.
---At most 32 values ("game.set_hud takes at most 32 values"), names at most
---32 bytes ("game.set_hud value names are at most 32 bytes, and `{n}` is
---longer"), text at most 64 bytes ("game.set_hud text is at most 64 bytes,
---and `{n}`'s is longer"), numbers finite ("game.set_hud was given `{n}` as a
---number that is not one"), nothing but numbers, strings and booleans
---("game.set_hud takes numbers, strings and booleans; `{n}` is a {type}").
---A number key is named by its text (`[1]` is "1"). `values` must be a table
---("bad argument #2 to `set_hud`"); strings must be UTF-8. A refused set stores nothing.
---The engine keeps no health, hunger or score: you compute them.
---Without a world: false (after the checks).
---@param player string
---@param values table<string, number|string|boolean> At most 32 entries; {} clears your set.
---@return boolean delivered false when the player is not connected.
function game.set_hud(player, values) end

---Whether the server's operator list names a player (connected or not).
---Without a world: false.
---@param player string
---@return boolean operator
function game.is_operator(player) end

---Sends one private chat line to a connected player, shown as a server notice.
---A player holds at most 16 notices waiting for their connection; a line
---past that is dropped and answered false, so check the answer before you
---count a line as said.
---Refused: more than 512 bytes ("chat_to: a line is at most 512 bytes"); a
---`text` that is not a string or number, or not UTF-8, raises the conversion error.
---Without a world: false.
---@param player string
---@param text string
---@return boolean queued false when the player is not connected or already has 16 notices waiting.
---Charge: 192 instructions, plus 1 per 4 bytes of the line.
function game.chat_to(player, text) end

-- ===========================================================================
-- Per-player weather and one-off sky effects (runtime)
-- ===========================================================================

---A standing change to how a player's sky keyframes are drawn. Numbers are
---clamped (non-finite ones take the default), except `light_floor`.
---@class Vossik.SkyModifier
---@field intensity? number Multiplies the keyframes' light intensity, 0..2, default 1.
---@field sky? number[]|Vossik.Colour Colour the horizon and fog move towards, each 0..2, default (0, 0, 0).
---@field sky_mix? number How far towards `sky`, 0..1; default 1 with `sky`, else 0.
---@field fog_distance? number Multiplies distance fog reach, 0.05..4, default 1.
---@field saturation? number Multiplies the grade's saturation, 0..4, default 1 (read from `grade.saturation` when a `grade` table is given).
---@field grade? {saturation?: number}
---@field stars? number Stars' brightness 0..1 while set ("game.set_sky_modifier: `stars` is a number from 0 to 1, the brightness of the stars" for a non-number).
---@field light_floor? number The least the frame is lit at, 0..1; outside (or NaN) is an ERROR: "game.set_sky_modifier: `light_floor` is a number from 0 to 1, the least the frame is lit at".
---@field ease_ticks? integer Ticks to ease to the new state (and back on a clear), at most 2400, default 0.

---Sets (or with nil clears) a player's sky modifier. Replaces the earlier one.
---Without a world: false.
---@param player string
---@param modifier Vossik.SkyModifier|nil
---@return boolean here Whether the player is connected.
function game.set_sky_modifier(player, modifier) end

---@class Vossik.FlashSpec
---@field pos Vossik.Point Required ("flash needs a `pos` table"); decides only who is told. Non-finite coordinates become 0.
---@field colour? number[]|Vossik.Colour Colour of the added light, each 0..2, default (1, 1, 1).
---@field intensity? number Light added to the sun term at the peak, 0..4, default 1.
---@field attack_ticks? integer Ticks to the peak, at most 100, default 1.
---@field decay_ticks? integer Ticks back to nothing, at most 400, default 6.
---@field radius? number Blocks around `pos` within which players are told, 0..1024, default 256.
---@field player? string Only this player (if in reach). A bad one: "flash: `player` is a player's UUID in hex, not `{s}`".

---Light added for a few ticks to the sun and sky of every player in reach
---(no relighting of the world): the flash of a bolt, an explosion.
---Without a world: 0.
---@param spec Vossik.FlashSpec
---@return integer told Players told.
---Charge: 128 instructions, plus 64 a player told.
function game.flash(spec) end

---@class Vossik.ParticleLook
---@field colour? Vossik.Colour Channels 0..1 by name (`r`,`g`,`b`,`a`; absent or NaN 255, i.e. 1). Not a table: "{function}: `colour` is a table { r, g, b, a }".
---@field size? number Blocks across, 0..4, default 0.1.
---@field lifetime? number Seconds each particle lives, 0..30, default 1; particles fade over the second half.
---@field velocity? Vossik.Vec3 Starting velocity, blocks a second, each -64..64, default 0 ("{function}: `velocity` is a table { x, y, z }").
---@field spread? number Random extra speed in a random direction, 0..64, default 0.
---@field area? Vossik.Vec3 Half-size of the box they start in, each 0..16, default 0.
---@field gravity? number Fall acceleration, blocks/s^2, -64..64 (negative rises), default 0.
---@field collide? boolean Vanish on reaching a solid cell (passable blocks do not stop them), default true.
---@field texture? string|integer[] Content hash of a registered picture (64 hex characters or 32 bytes) drawn instead of a dot.

---@class Vossik.Precipitation : Vossik.ParticleLook
---@field rate? number Particles a second the client spawns around its camera, 0..4000, default 0.
---@field above? number Blocks above the camera the spawn box is lifted, 0..64, default 16.
---@field ease_ticks? integer Ticks to ease the rate, at most 2400, default 0.

---Sets (or with nil clears) a player's rain or snow: an emitter the client
---runs around its own camera. Without `velocity` the particles fall at
---(0, -16, 0); without `area` the box is (16, 3, 16). `pos` and `count` are
---not read.
---Without a world: false.
---@param player string
---@param precipitation Vossik.Precipitation|nil
---@return boolean here
function game.set_precipitation(player, precipitation) end

---A share of cloud is 0..1 (clamped; non-finite gives 0).
---@class Vossik.Clouds
---@field cover? number Cumulus share, 0 clear to 1 overcast, default 0.
---@field darkness? number 0 fair-weather white to 1 storm grey, default 0.
---@field base? number A floor height of this player's own (finite), overriding the deck's base.
---@field ease_ticks? integer At most 2400, default 0.
---@field stratocumulus? number Default 0.
---@field altocumulus? number Default 0.
---@field cumulonimbus? number Default 0.
---@field map? Vossik.CloudMap A coarse grid of weather over the world. Without it the player's earlier grid is cleared.

---@class Vossik.CloudMap
---@field origin {x: number, z: number} Required: world x and z of the grid's corner (a non-finite origin drops the grid silently).
---@field cell number Required: blocks a cell covers, finite and > 0 ("set_clouds: `map.cell` is how many blocks a cell covers, got {v}").
---@field size integer Required: cells a side, 1..16 ("set_clouds: `map.size` is 1..=16, got {n}").
---@field cover number[] Required: size*size shares 0..1, row-major by z ("set_clouds: `map.{f}` holds {n} values for a {s} x {s} grid, which wants {s*s}").
---@field darkness number[] Required, as `cover`.
---@field stratocumulus? number[] Empty/absent, or size*size.
---@field altocumulus? number[]
---@field cumulonimbus? number[]

---Sets (or with nil clears, grid included) how much cloud a player is under.
---Only the listed keys ("set_clouds: unknown field `{k}`. The fields are
---[...]", also inside `map`).
---Without a world: false.
---@param player string
---@param spec Vossik.Clouds|nil
---@return boolean here
---Charge: 192 instructions; with a `map`, plus 4 a share read (size × size a list) and 64 plus 1 per 4 shares for sending the grid.
function game.set_clouds(player, spec) end

---@class Vossik.LightningSpec
---@field from Vossik.Point Required ("lightning needs a `from` table"): the bolt's top; each coordinate -64096..64096, non-finite 0.
---@field to Vossik.Point Required: where it strikes; its `domain`, when given, must equal `from`'s ("lightning: `from` is in `{a}` and `to` in `{b}`; a bolt is in one domain"). Pulled to at most 4096 blocks from `from`.
---@field colour? number[]|Vossik.Colour Each 0..2, default (0.85, 0.8, 1.0).
---@field seed? integer Every client builds the same path and forks from it; default picked by the engine.
---@field width? number Blocks, 0..8, default 0.4.
---@field branches? integer Forks, 0..8, default 3.
---@field ticks? integer How long it shows, 1..200, default 8.
---@field radius? number Blocks around `from` within which players are told, 0..1024, default 256.
---@field player? string Only this player.

---A jagged, forked bolt between two points, drawn by each client. It
---changes nothing in the world; add `game.flash`, `game.play_sound` and
---whatever damage you want yourself.
---Without a world: 0.
---@param spec Vossik.LightningSpec
---@return integer told
---Charge: 128 instructions, plus 64 a player told.
function game.lightning(spec) end

---Sets (or with nil clears) a player's rainbow. Only `intensity` and
---`ease_ticks` ("set_rainbow: unknown field `{k}`. The fields are
---[\"intensity\", \"ease_ticks\"]."; a list: "set_rainbow takes named
---fields, `{ intensity = 0.8 }`, not a list"). Missing intensity:
---"set_rainbow needs `intensity`, a number from 0 to 1 (nil for no rainbow)".
---Without a world: false.
---@param player string
---@param rainbow {intensity: number, ease_ticks?: integer}|nil intensity 0..1; ease_ticks 0..2400 (fraction dropped).
---@return boolean here
function game.set_rainbow(player, rainbow) end

-- ===========================================================================
-- Containers (runtime)
-- ===========================================================================
--
-- Named world inventories (a chest, a furnace, a hopper): 1..256 slots, at
-- most one player holding one open. Names are NOT qualified: every mod of
-- the world shares one namespace of container names, so build yours from
-- your mod id and a position ("my_mod:chest:12,64,-3").

---Makes an empty container, or keeps the existing one of that name (with its
---own size and contents). Refused: "game.make_container needs a name; it is
---how the container is found again"; "a container has 1 to 256 slots, and
---this one asked for {n}". The containers your mod made count against its
---quota, kept across restarts: 64 MiB stored (each container its name's bytes
---plus 384 bytes a slot) and 65536 containers; past either a new one raises
---"game.make_container: container `{name}` takes {n} bytes stored, and with the
---{m} bytes of mod `{id}`'s other containers that passes the quota of 67108864
---bytes (64 MiB) of containers a mod may store; break containers with
---`game.break_container` to make room" (or its count form).
---Without a world: false.
---@param name string
---@param slots integer 1..256.
---@return boolean created true only when it made a new one.
---Charge: 48 instructions, plus 8 a slot and 1 per 2 bytes of the name.
function game.make_container(name, slots) end

---Opens a container in a player's inventory as a view named like the
---container, so that a dialog's `item_grid` can show it. The server closes
---it when the player's screen closes or the player leaves.
---Without a world: false.
---@param name string
---@param player string
---A player's inventory holds at most 8 views besides "player:main" (the
---registered views and the containers it holds open, together); one more raises
---"open_container: player {uuid}'s inventory already holds 8 views besides \"player:main\", the most it may hold; close a container first".
---@return boolean opened false when there is no such container, another player has it open, or the player has no inventory.
function game.open_container(name, player) end

---Closes a container a player holds open; its slots come back.
---Without a world: false.
---@param name string
---@param player string
---@return boolean closed
function game.close_container(name, player) end

---The occupied slots of a container (read from the holder while open).
---Without a world: an empty table.
---@param name string
---@return Vossik.Stack[] stacks Each with `slot`, the one-based slot number; empty for no such container.
---Charge: 128 instructions, plus 16 a slot of the container.
function game.container(name) end

---Removes a container and answers its contents (to drop or give).
---Without a world: an empty table.
---@param name string
---@return Vossik.Stack[] stacks In slot order; empty when nothing was removed (no such container, or a player has it open).
---Charge: 128 instructions, plus 16 a stack answered.
function game.break_container(name) end

---Who holds a container open.
---Without a world: nil.
---@param name string
---@return string|nil player
function game.container_holder(name) end

---Container names that start with a prefix (byte for byte), ascending.
---Without a world: an empty table.
---@param prefix string "" lists every container of the world.
---@return string[] names
---Charge: 48 instructions, plus 16 a name answered and 1 per 2 bytes of the prefix and the names.
function game.containers(prefix) end

---Puts a stack into a container (into `spec.slot` when given, else anywhere
---it fits, merging into like stacks first). What does not go in stays yours:
---the engine does not drop it.
---Without a world: 0.
---@param name string
---@param spec Vossik.StackSpec
---@return integer units The units that went in (0 for no such container).
---Charge: 128 instructions, plus 8 a slot of the container (1 with `spec.slot`).
function game.container_give(name, spec) end

---Takes material of exactly the described stack's kind (material, shape, cells,
---detail) out of a container, from `spec.slot` or from the slots in order.
---Without a world: 0.
---@param name string
---@param spec Vossik.StackSpec
---@return integer units The units removed.
---Charge: 128 instructions, plus 8 a slot of the container (1 with `spec.slot`).
function game.container_take(name, spec) end

-- ===========================================================================
-- Player inventories (runtime)
-- ===========================================================================

---What a view of a player's inventory holds, merged by kind.
---Without a world: an empty table.
---@param player string
---@param view? string Default "player:main"; a registered view, or an open container's name.
---@return Vossik.Stack[] stacks Ordered by material id, then shape, cells, detail.
---Charge: 128 instructions, plus 8 a slot of the view and 16 a stack answered.
function game.inventory(player, view) end

---Puts a stack into a player's inventory (`spec.view`, default
---"player:main"; with `spec.slot`, all into that slot or nothing: a slot
---holding a different stack takes none of it). A view that grows when full
---(an unfixed "player:main", a registered view) grows to 2,048 slots at most;
---what does not fit then is left over.
---A spec that describes no stack (material 0 or no units): false, 0, and
---nothing is done. Refused: a `spec` that is not a table ("bad argument #2 to
---`give`"), slot 0, and the stack spec's own errors.
---Without a world: false and the stack's units.
---@param player string
---@param spec Vossik.StackSpec
---@return boolean all true when everything went in.
---@return integer left The units left over (all of them for an offline player or unknown view).
---Charge: 128 instructions, plus 8 a slot of the view (1 with `spec.slot`).
function game.give(player, spec) end

---A copy of the stack in the player's selected slot of "player:main".
---Without a world: nil.
---@param player string
---@return Vossik.Stack|nil stack nil for an empty hand or an offline player.
function game.held(player) end

---Takes material of exactly the described stack's kind out of a player's inventory
---(`spec.view`, `spec.slot`); a stack that moves in whole items gives only
---whole items.
---Without a world: 0.
---@param player string
---@param spec Vossik.StackSpec
---@return integer units The units taken.
---Charge: 128 instructions, plus 8 a slot of the view (1 with `spec.slot`).
function game.take(player, spec) end

---A copy of one slot.
---Refused: slot 0 ("game.slot: slots count from 1, as the screens number them").
---Without a world: nil.
---@param player string
---@param view string
---@param n integer ONE-based slot.
---@return Vossik.Stack|nil stack nil for an empty slot, a slot past the end, an unknown view or an offline player.
function game.slot(player, view, n) end

-- ===========================================================================
-- Sound at run time
-- ===========================================================================

---@class Vossik.PlaySound
---@field sound string Required: a sound id (a bare name is your own sound; a name with a colon is taken as written).
---@field pos Vossik.Vec3 Required: where it happens, world blocks (non-finite 0).
---@field radius? number How far it carries, 0..512, default 16.
---@field gain? number Multiplier on the registered gain, 0..8, default 1.
---@field entity? integer An entity the sound follows on the client.
---@field player? string Only this player ("play_sound: `player` is a player's UUID in hex, not `{s}`").

---Plays a registered sound for the players in reach. The server mixes
---nothing; each client plays it.
---Without a world: 0.
---@param spec Vossik.PlaySound
---@return integer told Players told.
---Charge: 128 instructions, plus for each player told 64 and 1 per 4 bytes of the message (the sound id's among them).
function game.play_sound(spec) end

---Where the day stands: 0 midnight, 0.5 noon, wrapping at 1.
---Without a world (or in a world without a sky): 0.
---@return number time
function game.time_of_day() end

---Winds the one clock of the server (to end the night, say). NaN or an
---infinity: "set_time_of_day: the time is 0..1, midnight to midnight, and
---not a NaN".
---Without a world: false.
---@param time number The wanted fraction of the day.
---@return boolean moved false in a world without a day.
---Charge: 48 instructions, plus for each connected player (each is told) 64 and 1 per 4 bytes of the message.
function game.set_time_of_day(time) end

---@class Vossik.CueSpec
---@field cue string Required: a cue name (bare names are yours). Engine cues ("engine:...") cannot be raised: "`{cue}` is the engine's to emit; a mod may bind a sound to it but not raise it".
---@field pos Vossik.Vec3 Required.
---@field radius? number 0..512, default 16.
---@field gain? number 0..8, default 1.
---@field entity? integer
---@field player? string

---Raises a cue: plays the sound bound to it (`game.bind_sound`) exactly as
---`game.play_sound` would.
---Without a world: 0.
---@param spec Vossik.CueSpec
---@return integer told 0 when nothing is bound to the cue (no other field is read then).
---Charge: 128 instructions, plus one a binding looked through, plus for each player told 64 and 1 per 4 bytes of the message.
function game.cue(spec) end

---@class Vossik.LoopSpec
---@field id string Required: the loop's id, qualified with your mod id (another namespace is refused). Starting a loop under a running id replaces it on the client.
---@field sound string Required: sound id (colon rule as for cues).
---@field everywhere? boolean Heard by every player reached, without position or panning. Default false.
---@field pos? Vossik.Vec3 Default (0, 0, 0).
---@field radius? number 0..512, default 16.
---@field gain? number 0..8, default 1.
---@field player? string
---@field fade_ticks? integer Ticks to fade in (or to the new values), at most 1200, default 0.

---Starts a looping sound (ambience, weather, machinery) for the players in
---reach. The server keeps no record of it: a player who connects later is
---not told; start it again from `on_player_join` if needed.
---Without a world: 0.
---@param spec Vossik.LoopSpec
---@return integer told
---Charge: 128 instructions, plus for each player told 64 and 1 per 4 bytes of the message.
function game.play_loop(spec) end

---Stops a loop. Anything but a string or a table: "stop_loop takes the
---loop's id, or a table with `id`, `fade_ticks` and `player`".
---Without a world: 0.
---@param id string|{id: string, fade_ticks?: integer, player?: string} fade_ticks at most 1200.
---@return integer told
---Charge: 128 instructions, plus for each player told 64 and 1 per 4 bytes of the message.
function game.stop_loop(id) end

-- ===========================================================================
-- Particles and badges (runtime)
-- ===========================================================================

---@class Vossik.ParticleSpec : Vossik.ParticleLook
---@field pos Vossik.Point Required ("emit_particles needs a `pos` table"): the burst's centre.
---@field count? integer Particles, 0..256, default 8.
---@field radius? number Blocks within which players are told, 0..128, default 32.
---@field player? string Only this player.

---Scatters a burst of sprites (spray, drips, mist). Nothing is simulated on
---the server. A player keeps at most 256 pending bursts; the rest are dropped.
---Without a world: 0.
---@param spec Vossik.ParticleSpec
---@return integer told
---Charge: 128 instructions, plus 64 a player told.
function game.emit_particles(spec) end

---@class Vossik.BadgeSpec
---@field picture string|integer[] Required: content hash of a registered picture.
---@field count? integer Icons side by side, 0..16, default 1 (0 takes the badge down early).
---@field seconds? number How long it stays, 0..30, default 2.
---@field size? number Blocks across per icon, 0..4, default 0.4.
---@field colour? Vossik.Colour Tint, channels 0..1.
---@field radius? number 0..128, default 32.
---@field player? string

---Hangs a row of picture icons over an entity (a health bar, a marker),
---replacing its earlier badge. A player holds pending badges for at most 64
---entities.
---Without a world: 0.
---@param entity integer
---@param spec Vossik.BadgeSpec
---@return integer told 0 for an entity that does not exist.
---Charge: 128 instructions, plus 64 a player told.
function game.show_over(entity, spec) end

-- ===========================================================================
-- Dialogs and hover lines (runtime)
-- ===========================================================================

---The look of one widget; every field optional. Other keys: "dialog style: unknown field `{k}`".
---@class Vossik.WidgetStyle
---@field background? integer[] {r, g, b} or {r, g, b, a}, each 0..255 ("`background` wants three or four numbers, got {n}").
---@field border? integer[]
---@field nine_slice? string|integer[] Content hash of a picture drawn as a nine-slice frame.
---@field text_colour? integer[]
---@field text_size? integer 0..65535.
---@field font? string A registered font id (full id).

---One widget of a dialog. Every string key must be one of the 31 names
---below, whatever the kind ("dialog widget: unknown field `{k}`"); fields of
---other kinds are accepted and ignored. Limits over the whole tree, checked
---before anything is sent (the first broken one raises, nothing is shown):
---* nesting at most 32 widgets deep ("dialog nests deeper than 32 widgets");
---* at most 4,096 widgets ("dialog has {n} widgets, over the limit of 4096");
---* names, texts, initial texts, placeholders, views and each dropdown option
---  at most 1,024 bytes, tooltips at most 256 ("a {what} of {n} bytes is over
---  the limit of {limit}", {what} being "name", "label", "button", "checkbox",
---  "text_input", "placeholder", "option", "view" or "tooltip");
---* at most 256 dropdown options and 1,024 item-grid slots ("{what} has {n}
---  entries, over the limit of {limit}");
---* a slider's `min` at most its `max` and `value` between them ("slider has
---  min {a} above max {b}", "slider value {v} is outside {min}..={max}"); a
---  dropdown's `selected` one of its options ("dropdown selects option {i} of
---  {n}", zero-based in the message); an item grid with slots has at least one
---  column ("an item grid with slots must have at least one column"); progress
---  at most 1000 ("progress of {n} permille is over 1000"); a shape editor's
---  `shape` inside a block's 27 cells ("shape editor mask {0x..} has bits
---  outside a block's 27 sub-nodes").
---`container` `direction` other than "row"/"column": "container direction must
---be `row` or `column`, not `{d}`"; `align` outside the four: "container align
---must be start, center, end or stretch, not `{a}`". A `tree` that is an
---export view standing for something else than a table: "an export stood for
---a {type}, not a table".
---@class Vossik.Widget
---@field type "container"|"label"|"button"|"image"|"text_input"|"checkbox"|"slider"|"dropdown"|"item_slot"|"item_grid"|"scroll"|"spacer"|"progress"|"shape_editor" Required (exact, case included): "dialog widget: unknown type `{t}`".
---@field name? string What events from this widget carry (default "").
---@field tooltip? string Hover text ("" is none).
---@field style? Vossik.WidgetStyle
---@field grow? integer Share of the parent's leftover space, 0..65535 (0 takes only what it needs).
---@field size? integer Fixed length along the parent's direction.
---@field cross_size? integer Fixed length across it.
---@field children? Vossik.Widget[] Read for every kind.
---@field direction? "row"|"column" container, default "column".
---@field gap? integer container, default 0.
---@field padding? integer container, default 0.
---@field align? "start"|"center"|"end"|"stretch" container, default "start".
---@field text? string label, button, checkbox.
---@field hash? string|integer[] image: content hash, required.
---@field initial? string text_input.
---@field placeholder? string text_input.
---@field checked? boolean checkbox, default false.
---@field min? integer slider, default 0.
---@field max? integer slider, default 100.
---@field value? integer slider, default 0.
---@field options? string[] dropdown.
---@field selected? integer dropdown: ONE-based chosen option.
---@field view? string item_slot, item_grid: the inventory view, required.
---@field index? integer item_slot: ONE-based slot.
---@field columns? integer item_grid: slots per row, default 9.
---@field first? integer item_grid: ONE-based first slot shown.
---@field count? integer item_grid: slots shown (<= 1024), default 0.
---@field permille? integer progress: 0..1000.
---@field shape? integer shape_editor: 27-bit cell mask, default the whole block (134217727). With `cells` it may be left out; if given it must equal the cells' occupancy ("shape_editor: `shape` is {0x..} but its cells fill {0x..}; with `cells` the shape is theirs and need not be given").
---@field material? integer shape_editor: numeric material id 0..65535 (a block id string is not accepted here); default 1, or with `cells` the lowest material among them.
---@field cells? integer[] shape_editor: exactly 27 material ids 0..65535, entry i the material of cell i-1, 0 for an empty cell, for a cut of several materials ("shape_editor: `cells` has {n} entries; it is one per cell of a block, 27"; "shape_editor: `cells[{i}]` is a material id, or 0 for an empty cell").

---@class Vossik.DialogSpec
---@field player string Required: the player's UUID in hex.
---@field form string Required: the form id, qualified with your mod id (events carry the qualified form).
---@field tree Vossik.Widget Required: the root widget. May contain views of another mod's exports.
---@field compact? boolean A small prompt sized to its contents instead of a full screen. Default false.

---Shows a dialog (data only: the client draws it and runs nothing). Events
---go to your `register_on_dialog_event` handler. The whole tree is checked
---first; any problem raises with the messages listed on Vossik.Widget. A
---dialog must also fit one message to the client: past 1,048,576 bytes it
---raises "dialog takes {n} bytes on the wire, over the limit of 1048576".
---Without a world: false (after the checks).
---A player's queue holds at most 8 MiB of messages: a dialog that would pass
---that is not queued, and the answer is false and the reason
---("show_dialog: player {id}'s outbox holds {n} bytes, and this message of
---{m} bytes would pass its limit of 8388608 bytes; nothing was queued").
---@param spec Vossik.DialogSpec
---@return boolean queued false when the player is not connected or their queue is full.
---@return string|nil reason Why a full queue refused it.
---Charge: 128 instructions and the tree's reading, plus 64 and 1 per 4 bytes of the dialog on the wire (a 1,000,000-byte dialog: some 250,000).
function game.show_dialog(spec) end

---Replaces the tree of a dialog already shown, keeping it open. Same spec
---and checks as `show_dialog`.
---Without a world: false.
---@param spec Vossik.DialogSpec
---@return boolean queued
---@return string|nil reason Why a full queue refused it.
---Charge: as `game.show_dialog`.
function game.update_dialog(spec) end

---Closes one of your dialogs.
---Without a world: false.
---@param spec {player: string, form: string}
---@return boolean was_open true when that dialog was open for that player.
function game.close_dialog(spec) end

---Your own line under the names of stacks a player hovers, per material;
---nil clears. At most 256 lines ("set_hover: {n} lines, over the cap of
---256"), each at most 256 bytes ("set_hover: the line for material {m} is
---{n} bytes, over the cap of 256").
---Without a world: false.
---@param player string
---@param lines table<string|integer, string>|nil Keys: FULL block ids or material ids.
---@return boolean queued
---@return string|nil reason Why a full queue (8 MiB) refused it.
---Charge: 192 instructions, plus 1 per 4 bytes of the lines (each line and 4).
function game.set_hover(player, lines) end

-- ===========================================================================
-- Stars (runtime)
-- ===========================================================================

---@class Vossik.Star
---@field id integer Catalogue id, 16..2063.
---@field x integer Position in the universe, blocks.
---@field y integer
---@field z integer
---@field magnitude number Intrinsic brightness 0..1.
---@field warmth number 0 coolest to 1 warmest.

---The star catalogue of this world: 2048 stars derived from the world seed,
---exactly the stars the clients draw.
---Before the world seed is known (while mods load): nil.
---Needs no world, only the world seed: nil while mods load and in the pre-pass.
---@return Vossik.Star[]|nil stars A new list in catalogue order.
---Charge: 48 instructions, plus 64 a star answered (16 for its entry, 8 for each of its six fields): 131,120 for the 2048 stars.
function game.stars() end

---Where the world sits among the stars.
---Before the world seed is known: nil.
---Needs no world, only the world seed: nil while mods load and in the pre-pass.
---@return {x: integer, y: integer, z: integer}|nil position
function game.world_position() end

---Which way a player is looking.
---Without a world: nil.
---@param player string
---@return {x: number, y: number, z: number, domain: string}|nil look Unit look vector and the player's domain; nil when not connected.
function game.look_direction(player) end

---The star a player is looking at: always the nearest in angle, however far
---off; choose your own threshold (0.9998 is about one degree).
---Without a world: nil.
---@param player string
---@return {id: integer, alignment: number}|nil star alignment is the cosine between the star's direction and the gaze.
---Charge: 128 instructions, plus 1 a star of the catalogue tested (2,176 in all).
function game.star_in_view(player) end

-- ===========================================================================
-- Terrain: the generator API
-- ===========================================================================
--
-- Terrain is DESCRIBED, never sampled in Lua: you build a density (a small
-- expression over world coordinates and deterministic noise) once, at load,
-- and hand it to the chunk buffer's fills, which evaluate it natively for
-- the whole chunk. A mod never gets raw samples in bulk and never computes
-- noise itself. The same inputs give the same bits on every machine and in
-- every generation worker.
--
-- These functions check no registration window: use them in `init.lua`, in
-- generators, in the world pre-pass and in tint and fog callbacks. Option
-- values that cannot be read silently take their defaults unless a field
-- says it is strict.

---Fractal noise options (density "noise"/"noise2"/"contour" nodes, `Map:noise`).
---Unreadable values silently take the default.
---@class Vossik.NoiseOptions
---@field octaves? integer Octaves of fractal noise, default 4; 0 counts as 1, above 16 as 16.
---@field frequency? number Frequency of the first octave, per block, default 0.02.
---@field lacunarity? number Frequency factor between octaves, default 2.0.
---@field gain? number Weight factor between octaves, default 0.5.
---@field amplitude? number Output scale: default 1.0 in densities and maps; in `game.noise_heightmap` blocks of height per unit of noise, default 6.0.
---@field base? integer `game.noise_heightmap` only: the world height the noise varies around, default 0 (64.7 counts as 64).
---@field seed? integer `Map:noise` only: the seed (see Vossik.ChunkPos `seed`), default 0.

---One node of a density table: a nested Lua table with a string `op`.
---Positive values mean ground, zero or negative air. Nesting deeper than 64
---("a density table may not nest more than 64 deep") is refused; a program
---holds at most 4,096 operations and 16 values at once; constants must be
---finite. Unknown ops: "`{op}` is not a density operation. The list is:
---const, x, y, z, noise, abs, clamp, add, sub, mul, div, min, max — ...".
---Missing children: "a `{op}` node needs a `{field}` field". Other keys are ignored.
---@class Vossik.DensityNode
---@field op "x"|"y"|"z"|"const"|"noise"|"noise2"|"contour"|"map"|"abs"|"clamp"|"add"|"sub"|"mul"|"div"|"min"|"max" Required ("every node in a density table needs an `op` field"); exact, case-sensitive. x, y, z: the world coordinate of the sample, in blocks. noise: 3-D fractal noise times `amplitude`. noise2: 2-D noise over x and z (no `stretch` other than 1). contour: distance to a noise contour (`signed` for a signed distance; `amplitude` unused). map: the value of a stored map at (x, z). abs, clamp: of `a`. add, sub, mul, div, min, max: of `a` and `b`.
---@field value? number const: required (a non-number raises the conversion error).
---@field a? Vossik.DensityNode First operand (abs, clamp and the binary ops).
---@field b? Vossik.DensityNode Second operand (binary ops).
---@field low? number clamp: default -1 (unreadable keeps the default).
---@field high? number clamp: default 1.
---@field octaves? integer noise/noise2/contour: see Vossik.NoiseOptions.
---@field frequency? number
---@field lacunarity? number
---@field gain? number
---@field amplitude? number Default 1.0.
---@field stream? string Name of the noise stream, default "default": equal names give the same field, different names independent ones (seeded with the world seed).
---@field stretch? {x?: number, y?: number, z?: number} noise only: per-axis stretch, each > 0, default 1 (strict: "a noise node's `stretch` is a table: { x = 1, y = 4, z = 1 }", "a noise node's `stretch.{axis}` is a number", "a noise stretch must be greater than zero, not {v}").
---@field signed? boolean contour only (a non-boolean raises the conversion error).
---@field map? Vossik.Map map: required ("a `map` node needs a `map` field holding a map"; "a `map` node's `map` field is not a map"). The node reads the map's values at compile time (a snapshot): later changes to the map do not change this density.

---Compiles a density table into a density object. Build densities once at
---load and keep them; compiling per chunk wastes your budget.
---Needs no world: works in every host (load time, generators, pre-pass).
---@param spec Vossik.DensityNode
---@return Vossik.Density density
function game.density(spec) end

---A compiled density. Never changes once made.
---@class Vossik.Density
local Density = {}

---How many operations the table became.
---@return integer n
function Density:len() end

---A conservative interval of the field over one chunk: the same test the
---fills use to skip chunks entirely above or below the surface.
---Refused without a seed: "density:bounds wants the `pos` your generator was
---handed — it carries the world seed, and a bound over a box cannot be
---computed without it".
---@param pos Vossik.ChunkPos Chunk coordinates and `seed` (required here).
---@return {low: number, high: number, all_solid: boolean, all_empty: boolean} bounds all_solid and all_empty are never both true.
function Density:bounds(pos) end

---The value at one world point, for structures that must ask about ground
---outside their own chunk. One point at a time: never loop over a chunk with it.
---@param x number World x in blocks.
---@param y number World y.
---@param z number World z.
---@param seed integer The world seed (`pos.seed`): an integer, or a float holding a whole number (1.5 is refused).
---@return number value
function Density:at(x, y, z, seed) end

---A named random stream for one chunk and purpose.
---Needs no world: works in every host.
---@param pos Vossik.ChunkPos Chunk x, y, z (all required) and seed.
---@param name string The purpose ("trees", "ores"): equal (pos, name) give equal sequences, whichever mod asks.
---@return Vossik.Stream stream
function game.rng_stream(pos, name) end

---A deterministic random stream. Each call draws and advances it.
---@class Vossik.Stream
local Stream = {}

---A whole number in 0..bound-1.
---@param bound integer Unsigned 64-bit (-1 raises the conversion error).
---@return integer n 0 when bound is 0 (without drawing).
function Stream:below(bound) end

---A fair coin.
---@return boolean b
function Stream:next_bool() end

---One chunk's 256 column heights from fractal noise: height = base +
---amplitude x noise, cut toward zero, per column.
---Needs no world: works in every host.
---@param pos Vossik.ChunkPos Chunk x, y (required, unused), z and seed.
---@param options Vossik.NoiseOptions Required (`{}` takes every default: octaves 4, frequency 0.02, lacunarity 2, gain 0.5, amplitude 6, base 0).
---@return Vossik.Heightmap heightmap
function game.noise_heightmap(pos, options) end

---A heightmap with one height in all 256 columns.
---Needs no world: works in every host.
---@param height integer World height (signed 32-bit).
---@return Vossik.Heightmap heightmap
function game.flat_heightmap(height) end

---One chunk's column heights (WORLD heights in blocks, column index x + 16*z).
---Lua cannot read single heights: hand it to `ChunkBuffer:fill_below_heightmap`.
---@class Vossik.Heightmap
local Heightmap = {}

---The number of columns (256).
---@return integer n
function Heightmap:len() end

---What `game.map` takes. Out-of-range or unreadable numbers silently take the
---defaults; only the range checks on a NEW map report.
---@class Vossik.MapSpec
---@field name string Required ("game.map: missing required field `name`"). Maps are your mod's own: another mod's map of the same name is a different map.
---@field side? integer Samples a side, 1..1024 ("a map may be 1 to 1024 samples a side, not {n}"), default 256.
---@field scale? integer Blocks a sample, at least 1 ("a map's scale must be at least one block a sample"), default 16.
---@field origin_x? integer World block x of the first column, default 0.
---@field origin_z? integer World block z of the first row, default 0.

---Fetches your mod's map of a name, or makes an empty one (all 0) the first
---time or when the geometry asked for differs (the old map is then dropped
---from storage). Maps persist with the world. Write them in the world
---pre-pass (`game.register_on_world_init`) and only read them afterwards:
---each generation worker has its own copy, so a map changed during
---generation makes terrain depend on which worker made a chunk.
---Needs no world: works in every host; each host has its own copy of every map.
---@param spec Vossik.MapSpec
---
---Stored maps are handed to each host AFTER the mods' `init.lua` has run, and
---replace any map of the same mod and name made before. So never fetch a map
---(or compile a density with a `map` node) in `init.lua` for later use: fetch
---it on the first generator call and keep it from then on. A map made in
---`init.lua` of the server's host before the pre-pass has run is stored too.
---@return Vossik.Map map Several Lua values may stand for one map; a change through one is seen through all.
function game.map(spec) end

---A 2-D grid of 32-bit float samples over the world's horizontal plane.
---Every changing method raises the map's version, so densities compiled later
---read the new values while earlier densities keep theirs. A map poisoned by
---an earlier failure raises "this map was poisoned by an earlier error".
---@class Vossik.Map
local Map = {}

---Samples a side.
---@return integer side
function Map:side() end

---Blocks a sample.
---@return integer scale
function Map:scale() end

---Refills every sample from fractal noise (options as a density noise node,
---plus `amplitude` default 1 and `seed` default 0; a bad seed raises).
---@param options Vossik.NoiseOptions
function Map:noise(options) end

---Replaces every sample with a density's value on one horizontal plane.
---"map:fill wants a density, from game.density" for anything else.
---@param density Vossik.Density
---@param options? {y?: number, seed?: integer} y: the plane's world height (default 0); seed default 0.
function Map:fill(density, options) end

---Every sample becomes sample + by.
---@param by number
function Map:offset(by) end

---Every sample becomes sample x by.
---@param by number
function Map:scale_by(by) end

---Every sample is clamped to low..high (NaN stays NaN).
---@param low number
---@param high number
function Map:clamp(low, high) end

---Blurs the map over a radius in samples (0 changes nothing). A radius at
---least the side: "a blur radius of {r} is wider than a map {s} samples across".
---@param radius integer
function Map:blur(radius) end

---Combines another map into this one, sample by sample. The maps must have
---the same side ("maps must match to combine: {a} x {a} against {b} x {b}")
---and be different maps ("a map cannot be combined with itself; use
---scale_by or offset").
---@param other Vossik.Map
---@param how "add"|"mul"|"min"|"max" Exact ("`{how}` is not a way to combine two maps. The list is: add, mul, min, max.").
function Map:combine(other, how) end

---One chunk's heights from the map (the floor of each sample), for
---`ChunkBuffer:fill_below_heightmap`.
---@param pos Vossik.ChunkPos Chunk `x` and `z` (y not read).
---@return Vossik.Heightmap heightmap
function Map:heightmap(pos) end

---A block of a schematic built by `game.schematic`: {dx, dy, dz, material, mask}.
---@alias Vossik.SchematicBlock integer[]

---Builds a schematic from blocks already cut. Each block is a list of five
---integers dx, dy, dz (offsets from the root), material (low 16 bits; not
---looked up) and mask (1..4294967295, only the low 27 bits name cells).
---Errors: "schematic: every block is `{dx, dy, dz, material, mask}`; entry
---{i} ({field}) is missing or not an integer"; "schematic: a block's mask is
---a 27-bit cell mask, at least one cell"; "schematic: no blocks".
---Needs no world: works in every host; build schematics once, at load.
---@param blocks Vossik.SchematicBlock[]
---@return Vossik.Schematic schematic
function game.schematic(blocks) end

---A shape of `game.schematic_shapes`. Errors read "schematic_shapes: shape
---{n}: {reason}".
---@class Vossik.ShapeSpec
---@field kind "path"|"ellipsoid"|"cells" Required ("`kind` is \"path\", \"ellipsoid\" or \"cells\""; "no shape called `{k}`").
---@field material integer Required: material id 0..65535 ("`material` is a block id").
---@field priority? integer Where shapes overlap on a cell, the higher priority wins, and of equal priorities the later shape in the list (signed 32-bit), default 0.
---@field rough? number Roughness: a per-cell jitter of the surface (a hash of the cell's coordinates, so the same everywhere), 0 for a clean shape; read but unused for "cells". Default 0.
---@field points? number[][] path: at least two points {x, y, z, r} (offsets in blocks, radius r) ("a path needs two points at least"; "every point is `{x, y, z, r}`").
---@field centre? number[] ellipsoid: {x, y, z} offset in blocks.
---@field radii? number[] ellipsoid: three radii, each > 0 ("every radius is above zero").
---@field at? number[] cells: {x, y, z} block offset (cut toward zero).
---@field mask? integer cells: 27-bit cell mask ("`mask` is a 27-bit cell mask").

---Builds a schematic by rasterising shapes (a trunk as a path, a crown as an
---ellipsoid, hand-placed cells). "schematic_shapes: the shapes cover no cell"
---when nothing is covered.
---Needs no world: works in every host; build schematics once, at load.
---@param shapes Vossik.ShapeSpec[]
---@return Vossik.Schematic schematic
function game.schematic_shapes(shapes) end

---@class Vossik.StampOptions
---@field domain? string Default the position's `domain`, else "overworld"; must be a non-empty string.
---@field turn? integer Quarter turns about the vertical, 0..3 ("`turn` is 0 to 3 quarter turns about the vertical, not {n}").

---Writes a schematic into the running world, turned, paced over the
---following ticks like a plan stamp (at most 8 stamps wait). Errors read
---"stamp_schematic: {reason}": "`schematic` is one built by game.schematic or
---game.schematic_shapes"; "`pos` is a table of whole blocks, { x, y, z }";
---"`pos.{axis}` is a whole block coordinate"; "`domain` names no domain:
---\"{d}\""; "block {i} lands past the edge of the coordinates from `pos`";
---"no option called `{k}`; the options are `domain` and `turn`"; "the
---schematic holds {n} blocks, more than the 1048576 one stamp may hold; stamp
---it in parts".
---Without a world (generators, loading): false. To place structures in
---terrain use `ChunkBuffer:scatter` instead.
---@param schematic Vossik.Schematic
---@param pos Vossik.BlockPos The root position, whole blocks.
---@param options? Vossik.StampOptions
---@return boolean queued false when refused (queue full).
function game.stamp_schematic(schematic, pos, options) end

---A built schematic: immutable, shareable by any number of scatters and stamps.
---@class Vossik.Schematic
local Schematic = {}

---The number of stamp blocks it holds.
---@return integer n
function Schematic:len() end

-- ---------------------------------------------------------------------------
-- The chunk buffer
-- ---------------------------------------------------------------------------

---The chunk being generated, handed to your generator. Write-only from Lua
---(only `is_expanded` reads anything back). Materials are numeric ids 0..65535
---(look them up with `game.get_block_id` once, at load); no method checks
---that a material is registered. Fills run in call order, each over what the
---earlier ones wrote. A buffer kept past its generator call no longer affects
---any chunk. Call methods with `:`; a `.` call fails with a conversion error
---naming BufferHandle.
---@class Vossik.ChunkBuffer
local ChunkBuffer = {}

---Every block of the chunk becomes the material (fluid untouched).
---@param material integer
function ChunkBuffer:fill_all(material) end

---Fills each column below its world height (blocks whose world y is below
---the column's height). A heightmap without 256 columns raises "heightmap
---holds {n} columns but a chunk has 256".
---@param heightmap Vossik.Heightmap
---@param material integer
function ChunkBuffer:fill_below_heightmap(heightmap, material) end

---Fills every block below a world height with a fluid (a sea level), around
---the terrain already there: a block takes the room its cells leave. Run it
---after the terrain fills. Fluid is conserved at run time: every sea of the
---world is laid here.
---@param level integer World height, exclusive.
---@param fluid string The fluid's FULL id ("no fluid called `{f}` — register it with game.register_fluid, and name it in full, as \"your_mod:its_id\"").
function ChunkBuffer:fill_fluid_below(level, fluid) end

---@class Vossik.FillOptions
---@field detail? "sampled"|"smooth" Work at cell resolution where the surface crosses a block: "sampled" samples cells, "smooth" interpolates the block's corners. Absent: one sample a block. Other text: "fill_density: `detail` is 'sampled' or 'smooth', not `{d}`".

---Writes a material wherever the density is positive.
---@param density Vossik.Density
---@param material integer
---@param options? Vossik.FillOptions
function ChunkBuffer:fill_density(density, material, options) end

---One band of a layer fill.
---@class Vossik.Layer
---@field material integer Required ("fill_layers: a layer needs a numeric `material`").
---@field code integer Required: the category the layer applies to, -1 for every block ("fill_layers: a layer needs an integer `code`").
---@field from? number Depth where the band starts, default 0.
---@field to number Required: depth where it ends (`math.huge` for every depth beyond `from`) ("fill_layers: a layer needs a `to` depth").

---Paints the bands of a surface (turf over dirt over stone) from one depth
---field and one category field. For each cell the category is the `code`
---density rounded; the first layer whose code matches (or is -1) and whose
---from..to contains the cell's depth wins; unclaimed cells keep what they
---hold. "fill_layers: no layers" for an empty list.
---@param depth Vossik.Density Positive underground (usually your terrain density).
---@param code Vossik.Density A cheap field naming the layer set (a biome).
---@param layers Vossik.Layer[]
function ChunkBuffer:fill_layers(depth, code, layers) end

---Stands a run of cells of one material on every surface the buffer already
---holds (grass, ferns, two-block flowers); never writes over a cell that
---holds something.
---@param material integer
---@param options? {cells?: integer, take?: Vossik.Density} cells: run height 1..9, default 1 ("fill_cover: `cells` is 1 to 9, not {n}"); take: cover only where this density is positive ("fill_cover: `take` is not a density").
function ChunkBuffer:fill_cover(material, options) end

---@class Vossik.PaletteBand
---@field above number Threshold: the band of a value v is the highest band whose `above` is strictly below v.
---@field material integer

---Writes several materials from one evaluation: each block takes the
---material of its value's band; values at or below the lowest threshold (and
---NaN) are left alone. 1..16 bands with distinct thresholds (sorted for you).
---Errors: "fill_palette: every band is `{ above = <number>, material = <id> }`",
---"fill_palette: a palette needs at least one band", "fill_palette: a palette
---may hold at most 16 bands, not {n}", "fill_palette: two palette bands share
---the threshold {t}", "fill_palette: a palette threshold is not a number".
---@param density Vossik.Density
---@param bands Vossik.PaletteBand[]
---@param options? Vossik.FillOptions
function ChunkBuffer:fill_palette(density, bands, options) end

---@class Vossik.ScatterSpec
---@field depth Vossik.Density Required: the terrain field, positive in the ground ("scatter: `depth` is the terrain density").
---@field schematics Vossik.Schematic[] Required: one is drawn per candidate (repeat a handle to weight it); empty answers 0 ("scatter: `schematics` is a list from game.schematic").
---@field stand? Vossik.Density A surface is used only where this is positive.
---@field cell? integer Side of a square in blocks, 1..64, default 4 ("scatter: `cell` is 1 to 64 blocks, not {n}").
---@field chance? number Probability that a square holds a candidate, clamped 0..1, default 1.
---@field salt? integer Separates the draws of several passes over one terrain, default 0.
---@field sink? integer Blocks the root sits below the block over the surface (1: in the surface block, 0: on top), default 1.

---Places schematics on the terrain surface natively: every square of ground
---decides from its own stream whether it holds a structure, where and which,
---so every chunk a structure reaches writes its part. Scattered structures
---are never turned.
---@param spec Vossik.ScatterSpec
---@return integer placed Placements that wrote at least one block into this chunk.
function ChunkBuffer:scatter(spec) end

---@class Vossik.TerraceSpec
---@field level Vossik.Density Required: a density whose value is a world height, read once per column ("fill_fluid_terraced: `level` is a density of world heights").
---@field within? Vossik.Density Positive where the body may lie; must not depend on y ("fill_fluid_terraced: `within` is not a density").
---@field fluid string Required: the fluid's FULL id ("fill_fluid_terraced: `fluid` is a fluid's full id").
---@field lip? integer A material raised as one-block lips where a neighbouring column stands higher, so the pools cannot run.

---Fills a river or a chain of pools whose level varies by column.
---@param spec Vossik.TerraceSpec
---@return integer lips Blocks that became lips (0 without `lip`).
function ChunkBuffer:fill_fluid_terraced(spec) end

---Writes one block by chunk-local coordinates. A material with a registered
---`shape` writes exactly its cells and makes the block's other cells air.
---"block ({x}, {y}, {z}) is outside the chunk" above 15 (negative values fail
---in conversion).
---@param x integer 0..15
---@param y integer 0..15
---@param z integer 0..15
---@param material integer
function ChunkBuffer:set_block(x, y, z, material) end

---The same write by world block coordinates, when the block lies in this chunk.
---@param x integer World block x.
---@param y integer
---@param z integer
---@param material integer
---@return boolean landed false (nothing written) when the block is in another chunk.
function ChunkBuffer:set_world(x, y, z, material) end

---Writes one cell by world CELL coordinates (three to a block), when it lies
---in this chunk.
---@param x integer World cell x.
---@param y integer
---@param z integer
---@param material integer
---@return boolean landed
function ChunkBuffer:set_subnode_world(x, y, z, material) end

---Writes one cell: block bx, by, bz (0..15) and cell sx, sy, sz (0..2)
---("sub-node ({sx}, {sy}, {sz}) is outside the 3x3x3 block").
---@param bx integer
---@param by integer
---@param bz integer
---@param sx integer
---@param sy integer
---@param sz integer
---@param material integer
function ChunkBuffer:set_subnode(bx, by, bz, sx, sy, sz, material) end

---Whether the buffer holds per-cell data (some write needed cell resolution).
---@return boolean expanded
function ChunkBuffer:is_expanded() end
