#!/usr/bin/env python3
"""Independent reference for the known-answer tables in rng_test.cpp, trig_test.cpp,
noise_test.cpp, map_test.cpp, density_test.cpp, src/core/tick_test.cpp and
src/core/dig/dig_test.cpp (the crumble orders).

Written from the published algorithms (FNV-1a 64, SplitMix64, xoshiro256++) with Python's
arbitrary-precision integers masked to 64 bits, and f32 arithmetic emulated by rounding every
double result to f32 (exact for +, -, *, / of f32 operands). Run it and paste its output.
"""
import math
import struct

from stream_reference import M, G, f32, bits, fnv1a, mix, rotl, Stream, SIN_Q, TWO_PI, HALF_PI, tsin, tcos  # noqa: F401


def hx(v):
    return f"0x{v:016X}ULL"


print("// name_hash")
for n in [b"", b"a", b"engine:random_tick", b"dig:crumble", b"sky:stars"]:
    print(f'{{"{n.decode()}", {hx(fnv1a(n))}}},')
print("// mix")
for v in [0, 1, M]:
    print(f"{{{hx(v)}, {hx(mix(v))}}},")

CASES = [(0, 0, 0, 0, b""), (42, 0, 0, 0, b"engine:random_tick"), (42, -1, 0, 0, b"engine:random_tick"),
         (42, 0, -1, 0, b"engine:random_tick"), (M, 2147483647, -2147483648, 300, b"dig:crumble"),
         (0x0123456789ABCDEF, 5, -7, 11, b"sky:stars")]
print("// state and first three outputs")
for seed, x, y, z, n in CASES:
    s = Stream(seed, x, y, z, n)
    st = ", ".join(hx(w) for w in s.s)
    outs = ", ".join(hx(s.next_u64()) for _ in range(3))
    print(f'{{{hx(seed)}, {x}, {y}, {z}, "{n.decode()}", {{{st}}}, {{{outs}}}}},')

print("// scatter hash stream (seed 99, 3, 4, 5) first output")
s = Stream(99, 3, 4, 5, hash_=0x4A94C51B5F6A6081)
print(hx(s.next_u64()))

print("// below on stream (7, 1, 2, 3, \"test:below\")")
s = Stream(7, 1, 2, 3, b"test:below")
for b in [1, 2, 3, 10, 27, 1000, 1 << 63, M]:
    print(f"{{{hx(b)}, {hx(s.below(b))}}},")

print("// next_unit bits and next_bool on stream (7, 1, 2, 3, \"test:unit\")")
s = Stream(7, 1, 2, 3, b"test:unit")
print(", ".join(f"0x{bits(s.next_unit()):08X}u" for _ in range(4)))
print(", ".join("true" if s.next_u64() >> 63 else "false" for _ in range(8)))

print("// shuffle of 0..26 with stream (7, 1, 2, 3, \"dig:crumble\")")
s = Stream(7, 1, 2, 3, b"dig:crumble")
items = list(range(27))
for i in range(26, 0, -1):
    j = s.below(i + 1)
    items[i], items[j] = items[j], items[i]
print(", ".join(map(str, items)))

print("// crumble orders: (seed, block, look) and the 27 cells in the order they come off")


def crumble_order(seed, bx, by, bz, look):
    s = Stream(seed, bx, by, bz, b"dig:crumble")
    cells = list(range(27))
    for i in range(27, 1, -1):
        j = s.below(i)
        cells[i - 1], cells[j] = cells[j], cells[i - 1]
    ax, ay, az = (abs(v) for v in look)
    axis = 2 if az > ax and az > ay else (1 if ay >= ax else 0)
    positive = look[axis] >= 0
    coord = [lambda c: c % 3, lambda c: (c // 3) % 3, lambda c: c // 9][axis]
    return sorted(cells, key=lambda c: 2 - coord(c) if positive else coord(c))  # sorted() is stable


CRUMBLES = [(7, 1, 2, 3, (0.0, 1.0, 0.0)), (7, 1, 2, 3, (0.0, -1.0, 0.0)), (0, 0, 0, 0, (1.0, 1.0, 0.5)),
            (0, 0, 0, 0, (2.0, 2.0, 2.0)), (42, -5, -1, -300, (0.25, -0.5, -3.0)),
            (M, -2147483648, 2147483647, -1, (-2.0, 0.5, 1.5)), (0x0123456789ABCDEF, 100, -64, 7, (0.5, 0.0, -0.25))]
for seed, bx, by, bz, look in CRUMBLES:
    order = ", ".join(map(str, crumble_order(seed, bx, by, bz, look)))
    print(f"{{{hx(seed)}, {{{bx}, {by}, {bz}}}, {{{look[0]}, {look[1]}, {look[2]}}}, {{{order}}}}},")

print("// random tick cells: seed 12345, tick 7, chunk (-1, 0, 2)")
s = Stream((12345 + 7) & M, -1, 0, 2, b"engine:random_tick")
for _ in range(3):
    o = s.next_u64()
    print(f"{{{16 * -1 + ((o >> 52) & 15)}, {16 * 0 + ((o >> 56) & 15)}, {16 * 2 + (o >> 60)}}},")
print("// random tick cells: seed 2^64-1, tick 1 (wraps to 0), chunk (0, 0, 0)")
s = Stream(0, 0, 0, 0, b"engine:random_tick")
for _ in range(3):
    o = s.next_u64()
    print(f"{{{(o >> 52) & 15}, {(o >> 56) & 15}, {o >> 60}}},")

# Trigonometry.
import sys
sys.path.insert(0, __file__.rsplit('/', 1)[0])
ATAN = [f32(math.atan(k / 256)) for k in range(257)]


def tatan(t):
    o = f32(t * 256.0)
    r = int(o)
    idx = min(r, 256)
    frac = f32(o - idx)
    a = ATAN[idx]
    b = ATAN[min(r, 255) + 1]
    return f32(f32(f32(b - a) * frac) + a)


print("// sin / cos: input bits, sin bits, cos bits")
for xb in [0x00000000, 0x3F800000, 0x3FC90FDB, 0xBFC90FDB, 0x40490FDB, 0x40C90FDB, 0xB08970E0,
           0x3E800000, 0x40A00000, 0xC1200000, 0x47C35000, 0x4B800000, 0x7F7FFFFF]:
    x = struct.unpack('<f', struct.pack('<I', xb))[0]
    print(f"{{0x{xb:08X}u, 0x{bits(tsin(x)):08X}u, 0x{bits(tcos(x)):08X}u}},  // {x!r}")
print("// atan_unit: t bits, result bits")
for t in [0.0, 0.25, 0.5, 0.7, 1.0, 1.0 / 3.0]:
    t = f32(t)
    print(f"{{0x{bits(t):08X}u, 0x{bits(tatan(t)):08X}u}},  // {t!r}")


# Simplex noise. Every float operation is rounded to f32 on its own; integers are masked to
# their width by hand.
def fb(b):
    return struct.unpack('<f', struct.pack('<I', b))[0]


LIMIT = 4194304.0
F2, G2, G2X2 = fb(0x3EBB67AE), fb(0x3E58658C), fb(0x3ED8658C)
F3, G3, G3X2 = fb(0x3EAAAAAB), fb(0x3E2AAAAB), fb(0x3EAAAAAB)
R3 = fb(0x3F19999A)
B3 = fb(0x40720419)
HX, HY, HZ, HMIX, OSTEP = (0x9E3779B97F4A7C15, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9,
                           0xBF58476D1CE4E5B9, 0x9E3779B97F4A7C15)
GRAD2 = [(1, 1), (-1, 1), (1, -1), (-1, -1), (1, 0), (-1, 0), (0, 1), (0, -1)]
GRAD3 = [(1, 1, 0), (-1, 1, 0), (1, -1, 0), (-1, -1, 0), (1, 0, 1), (-1, 0, 1), (1, 0, -1),
         (-1, 0, -1), (0, 1, 1), (0, -1, 1), (0, 1, -1), (0, -1, -1), (1, 1, 0), (0, -1, 1),
         (-1, 1, 0), (0, -1, -1)]


def add(a, b): return f32(a + b)
def sub(a, b): return f32(a - b)
def mul(a, b): return f32(a * b)
def div(a, b):
    if b == 0.0:
        if a == 0.0 or a != a:
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return f32(a / b)


def clampc(v):
    if v < -LIMIT:
        v = -LIMIT
    if v > LIMIT:
        v = LIMIT
    return v


def trunc_i32(v):
    if v != v:
        return 0
    if v >= 2147483648.0:
        return 2147483647
    if v <= -2147483648.0:
        return -2147483648
    return int(v)


def floor_i32(v):
    t = trunc_i32(v)
    if float(t) > v and t > -2147483648:
        t -= 1
    return t


def i32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >> 31 else v


def u32(v): return v & 0xFFFFFFFF


def finish(h):
    h ^= h >> 29
    h = (h * HMIX) & M
    return h ^ (h >> 32)


def corner3(seed, ci, cj, ck, xc, yc, zc):
    tc = sub(sub(sub(R3, mul(xc, xc)), mul(yc, yc)), mul(zc, zc))
    if tc <= 0.0:
        return 0.0
    h = ((u32(ci) * HX) ^ (u32(cj) * HY) ^ (u32(ck) * HZ) ^ seed) & M
    gx, gy, gz = GRAD3[finish(h) & 15]
    t2 = mul(tc, tc)
    return mul(add(add(mul(gx, xc), mul(gy, yc)), mul(gz, zc)), mul(t2, t2))


def corner2(seed, ci, cj, xc, yc):
    tc = sub(sub(0.5, mul(xc, xc)), mul(yc, yc))
    if tc <= 0.0:
        return 0.0
    h = ((u32(ci) * HX) ^ (u32(cj) * HY) ^ seed) & M
    gx, gy = GRAD2[finish(h) & 7]
    t2 = mul(tc, tc)
    return mul(add(mul(gx, xc), mul(gy, yc)), mul(t2, t2))


def simplex2(seed, x, y):
    x, y = clampc(x), clampc(y)
    s = mul(add(x, y), F2)
    i, j = floor_i32(add(x, s)), floor_i32(add(y, s))
    t = mul(f32(i32(i + j)), G2)
    x0 = sub(x, sub(f32(i), t))
    y0 = sub(y, sub(f32(j), t))
    i1, j1 = (1, 0) if x0 > y0 else (0, 1)
    c0 = corner2(seed, i, j, x0, y0)
    c1 = corner2(seed, i32(i + i1), i32(j + j1), add(sub(x0, i1), G2), add(sub(y0, j1), G2))
    c2 = corner2(seed, i32(i + 1), i32(j + 1), add(add(x0, -1.0), G2X2), add(add(y0, -1.0), G2X2))
    return mul(add(add(c0, c1), c2), 45.0)


def middle(x0, y0, z0):
    if x0 >= y0:
        if y0 >= z0:
            return (1, 0, 0, 1, 1, 0)
        if x0 >= z0:
            return (1, 0, 0, 1, 0, 1)
        return (0, 0, 1, 1, 0, 1)
    if z0 > y0:
        return (0, 0, 1, 0, 1, 1)
    if z0 > x0:
        return (0, 1, 0, 0, 1, 1)
    return (0, 1, 0, 1, 1, 0)


def simplex3(seed, x, y, z):
    x, y, z = clampc(x), clampc(y), clampc(z)
    s = mul(add(add(x, y), z), F3)
    i, j, k = floor_i32(add(x, s)), floor_i32(add(y, s)), floor_i32(add(z, s))
    t = mul(f32(i32(i + j + k)), G3)
    x0 = sub(x, sub(f32(i), t))
    y0 = sub(y, sub(f32(j), t))
    z0 = sub(z, sub(f32(k), t))
    i1, j1, k1, i2, j2, k2 = middle(x0, y0, z0)
    c0 = corner3(seed, i, j, k, x0, y0, z0)
    c1 = corner3(seed, i32(i + i1), i32(j + j1), i32(k + k1),
                 add(sub(x0, i1), G3), add(sub(y0, j1), G3), add(sub(z0, k1), G3))
    c2 = corner3(seed, i32(i + i2), i32(j + j2), i32(k + k2),
                 add(sub(x0, i2), G3X2), add(sub(y0, j2), G3X2), add(sub(z0, k2), G3X2))
    c3 = corner3(seed, i32(i + 1), i32(j + 1), i32(k + 1),
                 add(add(x0, -1.0), 0.5), add(add(y0, -1.0), 0.5), add(add(z0, -1.0), 0.5))
    return mul(add(add(add(c0, c1), c2), c3), 32.0)


def octaves_of(n):
    return 1 if n == 0 else min(n, 16)


def fractal(noise, seed, opts, pts):
    n, freq, lac, gain = opts
    w, f, s, total = 1.0, freq, 0.0, 0.0
    for k in range(octaves_of(n)):
        v = noise((seed ^ (k * OSTEP)) & M, *[mul(p, f) for p in pts])
        s = add(s, mul(v, w))
        total = add(total, w)
        w = mul(w, gain)
        f = mul(f, lac)
    return div(s, total)


def fill2(seed, nx, nz, ox, oz, sx, sz, opts):
    return [fractal(simplex2, seed, opts, (add(mul(f32(c), sx), ox), add(mul(f32(r), sz), oz)))
            for r in range(nz) for c in range(nx)]


def fill3(seed, nx, ny, nz, ox, oy, oz, step, opts, stretch=None):
    out = []
    for c in range(nz):
        for b in range(ny):
            for a in range(nx):
                p = [add(mul(f32(a), step), ox), add(mul(f32(b), step), oy), add(mul(f32(c), step), oz)]
                if stretch is not None:
                    p = [div(p[q], stretch[q]) for q in range(3)]
                out.append(fractal(simplex3, seed, opts, p))
    return out


def fx(v):
    return f"0x{bits(v):08X}u"


print("// simplex_2d and simplex_3d: seed, x, y, z bits, 2-D bits at (x, y), 3-D bits")
POINTS = [(0, 0.0, 0.0, 0.0), (1, 0.5, 0.25, 0.125), (42, -3.75, 2.5, -0.3), (7, 1.0, 1.0, 1.0),
          (7, -1.0, 0.0, 2.0), (99, 0.7, 0.7, 0.7), (99, 0.25, 0.25, 0.0),
          (M, 123.456, -789.012, 345.678), (0x0123456789ABCDEF, -0.001, 0.0005, -1e-6),
          (5, 4194304.0, -4194304.0, 1.5), (5, 5000000.0, -1e9, 1.5), (5, -1e30, 3e30, 1e10),
          (3, 1000.5, -2000.25, 4000.125), (13, 4194304.0, 2.7, -0.4), (13, 9e6, 2.7, -0.4),
           (11, f32(1.0 / 3.0), f32(2.0 / 3.0), 0.0)]
for seed, x, y, z in POINTS:
    x, y, z = f32(x), f32(y), f32(z)
    print(f"{{{hx(seed)}, {fx(x)}, {fx(y)}, {fx(z)}, {fx(simplex2(seed, x, y))}, "
          f"{fx(simplex3(seed, x, y, z))}}},")

OPTS = (3, f32(0.37), f32(2.3), f32(0.45))
print("// fill_2d seed 17, grid 3 x 2 at (-1.5, 2.25) step (0.75, 1.25), octaves 3, 0.37, 2.3, 0.45")
print(", ".join(fx(v) for v in fill2(17, 3, 2, -1.5, 2.25, 0.75, 1.25, OPTS)))
print("// fill_3d seed 23, grid 3 x 2 x 2 at (-2.5, 0.5, 7.25) step 0.6, same options")
print(", ".join(fx(v) for v in fill3(23, 3, 2, 2, -2.5, 0.5, 7.25, f32(0.6), OPTS)))
print("// fill_3d_stretched, same grid and options, stretch (2, 0.5, 3)")
print(", ".join(fx(v) for v in fill3(23, 3, 2, 2, -2.5, 0.5, 7.25, f32(0.6), OPTS, (2.0, 0.5, 3.0))))


# Maps.
class Map:
    def __init__(self, side, scale, ox, oz, samples):
        self.side, self.scale, self.ox, self.oz, self.s = side, scale, ox, oz, list(samples)

    def space(self, v, origin):
        return div(f32(i32(v - origin)), f32(self.scale))

    def clampi(self, i):
        return max(0, min(self.side - 1, i))

    def sample(self, x, z):
        fx, fz = self.space(x, self.ox), self.space(z, self.oz)
        x0, z0 = floor_i32(fx), floor_i32(fz)
        tx, tz = sub(fx, f32(x0)), sub(fz, f32(z0))
        c0, c1, r0, r1 = self.clampi(x0), self.clampi(x0 + 1), self.clampi(z0), self.clampi(z0 + 1)
        n = self.side
        s00, s01, s10, s11 = self.s[r0 * n + c0], self.s[r0 * n + c1], self.s[r1 * n + c0], self.s[r1 * n + c1]
        a = add(mul(tx, sub(s01, s00)), s00)
        b = add(mul(tx, sub(s11, s10)), s10)
        return add(mul(sub(b, a), tz), a)

    def heightmap(self, cx, cz):
        return [floor_i32(self.sample(i32(cx * 16 + i), i32(cz * 16 + j))) for j in range(16) for i in range(16)]

    def blur(self, r):
        n, d = self.side, f32(2 * r + 1)
        h = [0.0] * (n * n)
        for j in range(n):
            for i in range(n):
                s = 0.0
                for k in range(-r, r + 1):
                    s = add(s, self.s[j * n + self.clampi(i + k)])
                h[j * n + i] = div(s, d)
        v = [0.0] * (n * n)
        for j in range(n):
            for i in range(n):
                s = 0.0
                for k in range(-r, r + 1):
                    s = add(s, h[self.clampi(j + k) * n + i])
                v[j * n + i] = div(s, d)
        self.s = v

    def noise(self, seed, opts, amp):
        vals = fill2(seed, self.side, self.side, f32(self.ox), f32(self.oz), f32(self.scale), f32(self.scale), opts)
        self.s = [mul(v, amp) for v in vals]


def fixture_map():
    return Map(5, 3, -4, 7, [f32(f32(i * 0.37) - f32(j * 1.3) + ((i * j) % 3) * 0.11)
                             for j in range(5) for i in range(5)])


m = fixture_map()
print("// map fixture (side 5, scale 3, origin (-4, 7)) samples")
print(", ".join(fx(v) for v in m.s))
print("// sample at world (x, z)")
for x, z in [(-4, 7), (-3, 7), (0, 9), (5, 12), (-100, 8), (30, 30), (2, -50), (11, 19), (-5, 6)]:
    print(f"{{{x}, {z}, {fx(m.sample(x, z))}}},")
hm = Map(5, 3, -4, 7, [mul(v, f32(7.3)) for v in m.s]).heightmap(0, 0)
print("// heightmap of chunk (0, 0) with every fixture sample times 7.3: indices 0, 1, 17, 100, 200, 255, the sum")
print(hm[0], hm[1], hm[17], hm[100], hm[200], hm[255], sum(hm))
hm = m.heightmap(-1, 0)
print("// heightmap of chunk (-1, 0): indices 0, 15, 240, 255 and the sum")
print(hm[0], hm[15], hm[240], hm[255], sum(hm))
m.blur(2)
print("// blur radius 2")
print(", ".join(fx(v) for v in m.s))
m2 = Map(4, 5, -10, 20, [0.0] * 16)
m2.noise(31, (3, f32(0.021), f32(2.2), f32(0.55)), 7.5)
print("// noise: side 4, scale 5, origin (-10, 20), seed 31, (3, 0.021, 2.2, 0.55), amplitude 7.5")
print(", ".join(fx(v) for v in m2.s))


# Bounds of 3-D noise over a box.
# The smaller and larger of two floats, a NaN operand ignored; of two equal values, b.
def fmin(a, b):
    return a if (b != b or a < b) else b


def fmax(a, b):
    return a if (b != b or a > b) else b


def sq_range(lo, hi):
    if lo >= 0.0:
        return mul(lo, lo), mul(hi, hi)
    if hi <= 0.0:
        return mul(hi, hi), mul(lo, lo)
    m = fmax(-lo, hi)
    return 0.0, mul(m, m)


def corner_bound(seed, ci, cj, ck, box):
    sq = [sq_range(*r) for r in box]
    r2min = add(add(sq[0][0], sq[1][0]), sq[2][0])
    th = sub(R3, r2min)
    if th <= 0.0:
        return 0.0, 0.0
    h = ((u32(ci) * HX) ^ (u32(cj) * HY) ^ (u32(ck) * HZ) ^ seed) & M
    g = GRAD3[finish(h) & 15]
    lows, highs = [], []
    for q in range(3):
        a, b = mul(g[q], box[q][0]), mul(g[q], box[q][1])
        lows.append(fmin(a, b))
        highs.append(fmax(a, b))
    dl = add(add(lows[0], lows[1]), lows[2])
    dh = add(add(highs[0], highs[1]), highs[2])
    r2max = add(add(sq[0][1], sq[1][1]), sq[2][1])
    tl = fmax(sub(R3, r2max), 0.0)
    l4 = mul(mul(tl, tl), mul(tl, tl))
    h4 = mul(mul(th, th), mul(th, th))
    p = [mul(l4, dl), mul(l4, dh), mul(dl, h4), mul(dh, h4)]
    lo, hi = p[0], p[0]
    for v in p:
        lo, hi = fmin(lo, v), fmax(hi, v)
    return lo, hi


ORDERINGS = [(1, 0, 0, 1, 1, 0), (1, 0, 0, 1, 0, 1), (0, 0, 1, 1, 0, 1), (0, 0, 1, 0, 1, 1),
             (0, 1, 0, 0, 1, 1), (0, 1, 0, 1, 1, 0)]


def simplex3_bounds(seed, xr, yr, zr):
    ax = [(clampc(fmin(*r)), clampc(fmax(*r))) for r in (xr, yr, zr)]
    sl = mul(add(add(ax[0][0], ax[1][0]), ax[2][0]), F3)
    sh = mul(add(add(ax[0][1], ax[1][1]), ax[2][1]), F3)
    rng_ = [(floor_i32(add(a[0], sl)), floor_i32(add(a[1], sh))) for a in ax]
    count = 1
    for lo, hi in rng_:
        count *= hi - lo + 1
    if count > 64:
        return None
    best = None
    for i in range(rng_[0][0], rng_[0][1] + 1):
        for j in range(rng_[1][0], rng_[1][1] + 1):
            for k in range(rng_[2][0], rng_[2][1] + 1):
                t = mul(f32(i32(i + j + k)), G3)
                d = [sub(f32(i), t), sub(f32(j), t), sub(f32(k), t)]
                rel = [(sub(ax[q][0], d[q]), sub(ax[q][1], d[q])) for q in range(3)]
                c0 = corner_bound(seed, i, j, k, rel)
                c3 = corner_bound(seed, i32(i + 1), i32(j + 1), i32(k + 1),
                                  [(add(add(a, -1.0), 0.5), add(add(b, -1.0), 0.5)) for a, b in rel])
                (xa, xb), (ya, yb), (za, zb) = rel
                x_ge_y, y_gt_x = xb >= ya, yb > xa
                y_ge_z, z_gt_y = yb >= za, zb > ya
                x_ge_z, z_gt_x = xb >= za, zb > xa
                adm = [x_ge_y and y_ge_z, x_ge_y and z_gt_y and x_ge_z, x_ge_y and z_gt_y and z_gt_x,
                       y_gt_x and z_gt_y, y_gt_x and y_ge_z and z_gt_x, y_gt_x and y_ge_z and x_ge_z]
                for o in range(6):
                    if not adm[o]:
                        continue
                    i1, j1, k1, i2, j2, k2 = ORDERINGS[o]
                    c1 = corner_bound(seed, i32(i + i1), i32(j + j1), i32(k + k1),
                                      [(add(sub(a, s), G3), add(sub(b, s), G3)) for (a, b), s in zip(rel, (i1, j1, k1))])
                    c2 = corner_bound(seed, i32(i + i2), i32(j + j2), i32(k + k2),
                                      [(add(sub(a, s), G3X2), add(sub(b, s), G3X2)) for (a, b), s in zip(rel, (i2, j2, k2))])
                    lo = add(add(add(c1[0], c0[0]), c2[0]), c3[0])
                    hi = add(add(add(c1[1], c0[1]), c2[1]), c3[1])
                    best = (lo, hi) if best is None else (fmin(best[0], lo), fmax(best[1], hi))
    if best is None:
        return None
    return fmax(mul(best[0], 32.0), -B3), fmin(mul(best[1], 32.0), B3)


def fractal3_bounds(seed, opts, xr, yr, zr):
    n, freq, lac, gain = opts
    w, f, ls, hs, total = 1.0, freq, 0.0, 0.0, 0.0
    for k in range(octaves_of(n)):
        sc = [(fmin(mul(a, f), mul(b, f)), fmax(mul(a, f), mul(b, f))) for a, b in (xr, yr, zr)]
        b = simplex3_bounds((seed ^ (k * OSTEP)) & M, *sc) or (-B3, B3)
        if w < 0.0:
            ls, hs = add(ls, mul(w, b[1])), add(hs, mul(w, b[0]))
        else:
            ls, hs = add(ls, mul(w, b[0])), add(hs, mul(w, b[1]))
        total = add(total, w)
        w = mul(w, gain)
        f = mul(f, lac)
    if total < 0.0:
        return div(hs, total), div(ls, total)
    if not total > 0.0:
        return -math.inf, math.inf
    return div(ls, total), div(hs, total)


# Density programs: ops as tuples, evaluated per sample (the order of operations per sample is
# what the buffer loops keep).
def run_program(ops, seed, grid):
    nx, ny, nz, ox, oy, oz, step = grid
    def plane(stream, opts, px, pz):
        return fill3((stream ^ seed) & M, nx, 1, nz, px, 0.0, pz, step, opts)
    cache = {}
    out = []
    for c in range(nz):
        for b in range(ny):
            for a in range(nx):
                x, y, z = add(mul(f32(a), step), ox), add(mul(f32(b), step), oy), add(mul(f32(c), step), oz)
                st = []
                for op in ops:
                    kind = op[0]
                    if kind == 'const':
                        st.append(op[1])
                    elif kind == 'axis':
                        st.append((x, y, z)[op[1]])
                    elif kind == 'noise':
                        _, amp, stretch, opts, stream = op
                        p = (x, y, z) if stretch == (1.0, 1.0, 1.0) else (div(x, stretch[0]), div(y, stretch[1]), div(z, stretch[2]))
                        v = fractal(simplex3, (stream ^ seed) & M, opts, p)
                        if not abs(add(amp, -1.0)) <= 2.0 ** -23:
                            v = mul(v, amp)
                        st.append(v)
                    elif kind == 'noise2':
                        _, amp, opts, stream = op
                        key = ('n2', opts, stream)
                        if key not in cache:
                            cache[key] = plane(stream, opts, ox, oz)
                        st.append(mul(cache[key][c * nx + a], amp))
                    elif kind == 'contour':
                        _, signed, opts, stream = op
                        key = ('c', opts, stream)
                        if key not in cache:
                            cache[key] = [plane(stream, opts, px, pz) for px, pz in
                                          [(ox, oz), (add(ox, 0.5), oz), (sub(ox, 0.5), oz), (ox, add(oz, 0.5)), (ox, sub(oz, 0.5))]]
                        p = [pl[c * nx + a] for pl in cache[key]]
                        dx, dz = sub(p[1], p[2]), sub(p[3], p[4])
                        g = f32(math.sqrt(add(mul(dz, dz), mul(dx, dx))))
                        dist = 256.0
                        if g > 2.0 ** -23:
                            q = div(abs(p[0]), g)
                            if q <= 256.0:
                                dist = q
                        st.append(-dist if signed and p[0] < 0.0 else dist)
                    elif kind == 'map':
                        st.append(op[1].sample(floor_i32(x), floor_i32(z)))
                    elif kind == 'abs':
                        st.append(abs(st.pop()))
                    elif kind == 'clamp':
                        v = st.pop()
                        t = op[1] if v < op[1] else v
                        st.append(op[2] if t > op[2] else t)
                    else:
                        bb, aa = st.pop(), st.pop()
                        if kind == 'add':
                            st.append(add(aa, bb))
                        elif kind == 'sub':
                            st.append(sub(aa, bb))
                        elif kind == 'mul':
                            st.append(mul(aa, bb))
                        elif kind == 'div':
                            st.append(div(aa, bb))
                        elif kind == 'min':
                            st.append(aa if (aa < bb or bb != bb) else bb)
                        elif kind == 'max':
                            st.append(aa if (aa > bb or bb != bb) else bb)
                out.append(st[0])
    return out


def map_range(m, x0, x1, z0, z1):
    xl, xh, zl, zh = min(x0, x1), max(x0, x1), min(z0, z1), max(z0, z1)
    cl = m.clampi(floor_i32(m.space(xl, m.ox)))
    ch = m.clampi(floor_i32(m.space(xh, m.ox)) + 1)
    rl = m.clampi(floor_i32(m.space(zl, m.oz)))
    rh = m.clampi(floor_i32(m.space(zh, m.oz)) + 1)
    lo, hi = math.inf, -math.inf
    if cl > ch or rl > rh:
        return lo, hi
    if (ch - cl + 1) * (rh - rl + 1) > 4096:
        vals = m.s
    else:
        vals = [m.s[r * m.side + c] for r in range(rl, rh + 1) for c in range(cl, ch + 1)]
    for v in vals:
        if v < lo:
            lo = v
        if v > hi:
            hi = v
    return lo, hi


def extremes(ps):
    lo = hi = math.nan
    for p in ps:
        lo, hi = fmin(lo, p), fmax(hi, p)
    return lo, hi


def program_bounds(ops, seed, grid):
    nx, ny, nz, ox, oy, oz, step = grid
    def axis(n, o):
        e = add(mul(f32(max(n - 1, 0)), step), o)
        return fmin(o, e), fmax(o, e)
    ax, ay, az = axis(nx, ox), axis(ny, oy), axis(nz, oz)
    def scale(b, amp):
        p, q = mul(b[0], amp), mul(b[1], amp)
        return fmin(p, q), fmax(p, q)
    st = []
    for op in ops:
        kind = op[0]
        if kind == 'const':
            st.append((op[1], op[1]))
        elif kind == 'axis':
            st.append((ax, ay, az)[op[1]])
        elif kind == 'noise':
            _, amp, s, opts, stream = op
            b = fractal3_bounds((stream ^ seed) & M, opts, (div(ax[0], s[0]), div(ax[1], s[0])),
                                (div(ay[0], s[1]), div(ay[1], s[1])), (div(az[0], s[2]), div(az[1], s[2])))
            st.append(scale(b, amp))
        elif kind == 'noise2':
            _, amp, opts, stream = op
            st.append(scale(fractal3_bounds((stream ^ seed) & M, opts, ax, (0.0, 0.0), az), amp))
        elif kind == 'contour':
            st.append((-256.0 if op[1] else 0.0, 256.0))
        elif kind == 'map':
            lo, hi = map_range(op[1], floor_i32(ax[0]), floor_i32(ax[1]), floor_i32(az[0]), floor_i32(az[1]))
            st.append((lo, hi) if lo <= hi else (-math.inf, math.inf))
        elif kind == 'abs':
            lo, hi = st.pop()
            a, b = abs(lo), abs(hi)
            st.append((0.0 if lo <= 0.0 <= hi else fmin(a, b), fmax(a, b)))
        elif kind == 'clamp':
            lo, hi = st.pop()
            def cl(v):
                t = op[1] if v < op[1] else v
                return op[2] if t > op[2] else t
            st.append((cl(lo), cl(hi)))
        else:
            b, a = st.pop(), st.pop()
            if kind == 'add':
                st.append((add(a[0], b[0]), add(a[1], b[1])))
            elif kind == 'sub':
                st.append((sub(a[0], b[1]), sub(a[1], b[0])))
            elif kind == 'mul':
                st.append(extremes([mul(a[0], b[0]), mul(a[0], b[1]), mul(a[1], b[0]), mul(a[1], b[1])]))
            elif kind == 'div':
                if b[0] <= 0.0 and b[1] >= 0.0:
                    st.append((-math.inf, math.inf))
                else:
                    rh, rl = div(1.0, b[1]), div(1.0, b[0])
                    st.append(extremes([mul(a[0], rh), mul(a[0], rl), mul(a[1], rh), mul(a[1], rl)]))
            elif kind == 'min':
                st.append((fmin(a[0], b[0]), fmin(a[1], b[1])))
            elif kind == 'max':
                st.append((fmax(a[0], b[0]), fmax(a[1], b[1])))
    lo, hi = st[0]
    m = fmax(abs(lo), abs(hi))
    margin = add(mul(m, 2.0 ** -12), f32(0.000001))
    return sub(lo, margin), add(hi, margin)


N1 = ('noise', 8.0, (2.0, 1.0, 0.5), (3, f32(0.03), f32(2.1), f32(0.4)), 111)
EVERY_OP = [('axis', 1), ('const', f32(-0.05)), ('mul',), N1, ('add',),
            ('noise2', 3.0, (2, f32(0.02), 2.5, 0.5), 222), ('sub',),
            ('contour', True, (2, f32(0.05), 2.0, 0.5), 333), ('clamp', -4.0, 4.0), ('max',),
            ('map', fixture_map()), ('axis', 0), ('axis', 2), ('sub',), ('const', 16.0), ('div',), ('add',),
            ('abs',), ('min',), N1, ('const', 0.25), ('mul',), ('add',)]
GRID = (3, 2, 2, -5.5, 10.25, 3.75, 1.5)
print("// density program using every operation: seed 0xABCDEF over (3, 2, 2) at (-5.5, 10.25, 3.75) step 1.5")
print(", ".join(fx(v) for v in run_program(EVERY_OP, 0xABCDEF, GRID)))
lo, hi = program_bounds(EVERY_OP, 0xABCDEF, GRID)
print(f"// its bounds: {fx(lo)}, {fx(hi)}")
