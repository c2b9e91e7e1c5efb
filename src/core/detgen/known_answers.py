#!/usr/bin/env python3
"""Independent reference for the known-answer tables in rng_test.cpp, trig_test.cpp and
src/core/tick_test.cpp.

Written from the published algorithms (FNV-1a 64, SplitMix64, xoshiro256++) with Python's
arbitrary-precision integers masked to 64 bits, and f32 arithmetic emulated by rounding every
double result to f32 (exact for +, -, *, / of f32 operands). Run it and paste its output.
"""
import math
import struct

M = (1 << 64) - 1
G = 0x9E3779B97F4A7C15


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def fnv1a(name: bytes):
    h = 0xCBF29CE484222325
    for b in name:
        h = ((h ^ b) * 0x100000001B3) & M
    return h


def mix(v):
    z = (v + G) & M
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return z ^ (z >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M


class Stream:
    def __init__(self, seed, x, y, z, name=None, hash_=None):
        h = fnv1a(name) if hash_ is None else hash_
        s = mix(seed ^ h)
        for c in (x, y, z):
            s ^= mix(s ^ (c & 0xFFFFFFFF))
        self.s = [mix(s), mix((s + G) & M), mix((s + 2 * G) & M), mix((s + 3 * G) & M)]

    def next_u64(self):
        s = self.s
        r = (rotl((s[0] + s[3]) & M, 23) + s[0]) & M
        t = (s[1] << 17) & M
        s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t
        s[3] = rotl(s[3], 45)
        return r

    def below(self, bound):
        if bound == 0:
            return 0
        threshold = ((1 << 64) - bound) % bound
        while True:
            m = self.next_u64() * bound
            if m & M >= threshold:
                return m >> 64

    def next_unit(self):
        return f32((self.next_u64() >> 40) * 2.0 ** -24)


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
SIN_Q = [f32(math.sin(k * math.pi / 512)) for k in range(257)]
ATAN = [f32(math.atan(k / 256)) for k in range(257)]
TWO_PI = struct.unpack('<f', struct.pack('<I', 0x40C90FDB))[0]
HALF_PI = struct.unpack('<f', struct.pack('<I', 0x3FC90FDB))[0]


def tsin(x):
    if math.isinf(x) or math.isnan(x):
        return 0.0
    r = math.fmod(x, TWO_PI)
    if r < 0:
        r = f32(TWO_PI + r)
    u = f32(f32(r / HALF_PI) * 256.0)
    i = int(u)
    frac = f32(u - i)
    q = (i >> 8) & 3
    k = i & 255
    if q & 1 == 0:
        a, b = SIN_Q[k], SIN_Q[k + 1]
    else:
        a, b = SIN_Q[256 - k], SIN_Q[255 - k]
    sign = 1.0 if q < 2 else -1.0
    return f32(f32(f32(frac * f32(b - a)) + a) * sign)


def tcos(x):
    return tsin(f32(x + HALF_PI))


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
