#!/usr/bin/env python3
"""Independent reference for the known answers of sky_test.cpp: the world position drawn for a
few seeds. Written from the published algorithms (FNV-1a 64, SplitMix64, xoshiro256++) with
Python integers masked to 64 bits and f32 steps emulated by rounding every result to f32.
Run it and paste its output.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "detgen"))
from stream_reference import M, f32, Stream  # noqa: E402


def trunc_sat(v):
    if v != v:
        return 0
    return max(-(1 << 63), min((1 << 63) - 1, int(v)))


def sample_position(stream, radius):
    attempts = 0
    while True:
        attempts += 1
        x = f32(f32(2.0 * stream.next_unit()) - 1.0)
        y = f32(f32(2.0 * stream.next_unit()) - 1.0)
        z = f32(f32(2.0 * stream.next_unit()) - 1.0)
        length = f32(f32(f32(x * x) + f32(y * y)) + f32(z * z))
        if length > 1.0:
            continue
        r = float(radius)
        return (trunc_sat(x * r), trunc_sat(y * r), trunc_sat(z * r)), attempts


print("// world_position: seed, x, y, z, attempts")
for seed in [0, 1, 42, 0x0123456789ABCDEF, M]:
    (x, y, z), n = sample_position(Stream(seed, 0, 0, 0, b"sky:world-position"), 500_000_000_000_000)
    print(f"{{0x{seed:016X}ULL, {x}LL, {y}LL, {z}LL}},  // {n} attempt(s)")
