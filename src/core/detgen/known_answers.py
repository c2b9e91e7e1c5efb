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
