"""The published generators the known-answer scripts share: FNV-1a 64, SplitMix64 and
xoshiro256++ over Python integers masked to 64 bits, f32 rounding, and the table sine and
cosine in f32. Importing it prints nothing.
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


# The table sine: a quarter wave in 256 steps, each entry the double value rounded to f32.
SIN_Q = [f32(math.sin(k * math.pi / 512)) for k in range(257)]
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
