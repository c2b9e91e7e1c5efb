#!/usr/bin/env python3
"""Independent reference for the known answers of sky_test.cpp: the world position drawn for a
few seeds. Written from the published algorithms (FNV-1a 64, SplitMix64, xoshiro256++) with
Python integers masked to 64 bits and f32 steps emulated by rounding every result to f32.
Run it and paste its output.
"""
import struct

M = (1 << 64) - 1
G = 0x9E3779B97F4A7C15


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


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
    def __init__(self, seed, x, y, z, name):
        s = mix(seed ^ fnv1a(name))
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

    def unit(self):
        return f32((self.next_u64() >> 40) * 2.0 ** -24)


def trunc_sat(v):
    if v != v:
        return 0
    return max(-(1 << 63), min((1 << 63) - 1, int(v)))


def sample_position(stream, radius):
    attempts = 0
    while True:
        attempts += 1
        x = f32(f32(2.0 * stream.unit()) - 1.0)
        y = f32(f32(2.0 * stream.unit()) - 1.0)
        z = f32(f32(2.0 * stream.unit()) - 1.0)
        length = f32(f32(f32(x * x) + f32(y * y)) + f32(z * z))
        if length > 1.0:
            continue
        r = float(radius)
        return (trunc_sat(x * r), trunc_sat(y * r), trunc_sat(z * r)), attempts


print("// world_position: seed, x, y, z, attempts")
for seed in [0, 1, 42, 0x0123456789ABCDEF, M]:
    (x, y, z), n = sample_position(Stream(seed, 0, 0, 0, b"sky:world-position"), 500_000_000_000_000)
    print(f"{{0x{seed:016X}ULL, {x}LL, {y}LL, {z}LL}},  // {n} attempt(s)")
