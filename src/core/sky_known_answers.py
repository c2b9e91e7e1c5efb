#!/usr/bin/env python3
"""Independent reference for the known answers of sky_test.cpp: the world position drawn for a
few seeds, the star catalogue of two seeds, the sky's turn and the star along a line of sight.
Written from the published algorithms (FNV-1a 64, SplitMix64, xoshiro256++) with Python
integers masked to 64 bits and f32 steps emulated by rounding every result to f32; the table
sine is the shared reference's. Run it and paste its output.
"""
import math
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "detgen"))
from stream_reference import M, f32, bits, fnv1a, Stream, TWO_PI, tsin, tcos  # noqa: E402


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


def star_catalog(seed):
    stream = Stream(seed, 0, 0, 0, b"sky:stars")
    stars = []
    for i in range(2048):
        (x, y, z), _ = sample_position(stream, 10 ** 15)
        u = stream.next_unit()
        magnitude = f32(u * u)
        warmth = stream.next_unit()
        stars.append((x, y, z, i + 16, magnitude, warmth))
    return stars


def record_bytes(star):
    x, y, z, i, magnitude, warmth = star
    return struct.pack("<qqqIII", x, y, z, i, bits(magnitude), bits(warmth))


def turn(time):
    if math.isnan(time) or math.isinf(time):
        theta = float("nan")
    else:
        r = math.fmod(time, 1.0)
        if r < 0:
            r = f32(r + 1.0)
        theta = f32(f32(r - 0.25) * TWO_PI)
    return tcos(theta), tsin(theta)


def signed(v):
    v &= M
    return v - (1 << 64) if v >> 63 else v


def star_in_view(stars, origin, gaze, time):
    gx, gy, gz = (f32(g) for g in gaze)
    q = f32(f32(f32(gx * gx) + f32(gy * gy)) + f32(gz * gz))
    n = f32(math.sqrt(q)) if not math.isnan(q) else q
    if q == 0 or math.isinf(n) or math.isnan(n):
        return None
    c, s = turn(time)
    nx, ny, nz = f32(gx / n), f32(gy / n), f32(gz / n)
    rx = f32(f32(c * nx) - f32(s * ny))
    ry = f32(f32(s * nx) + f32(c * ny))
    rz = nz
    best = None
    for x, y, z, i, _, _ in stars:
        dx = float(signed(x - origin[0]))
        dy = float(signed(y - origin[1]))
        dz = float(signed(z - origin[2]))
        d2 = (dx * dx + dy * dy) + dz * dz
        if not d2 > 0:
            continue
        d = math.sqrt(d2)
        ux, uy, uz = f32(dx / d), f32(dy / d), f32(dz / d)
        a = f32(f32(f32(ux * rx) + f32(uy * ry)) + f32(uz * rz))
        if best is None or a > best[1]:
            best = (i, a)
    return best


def show_sighting(found):
    return "std::nullopt" if found is None else f"StarSighting{{{found[0]}, bits(0x{bits(found[1]):08X}u)}}"


print("// star_catalog: seed, digest (FNV-1a 64 over each record as <x y z i64, id, magnitude bits, warmth bits>)")
print("//   then records 0, 1 and 2047: x, y, z, id, magnitude bits, warmth bits")
for seed in [0, 0x0123456789ABCDEF]:
    stars = star_catalog(seed)
    digest = fnv1a(b"".join(record_bytes(st) for st in stars))
    print(f"{{0x{seed:016X}ULL, 0x{digest:016X}ULL}},")
    for k in (0, 1, 2047):
        x, y, z, i, m, w = stars[k]
        print(f"  {{{x}LL, {y}LL, {z}LL, {i}u, 0x{bits(m):08X}u, 0x{bits(w):08X}u}},")

print("// turn: time, cosine bits, sine bits")
for t in [0.25, 0.5, 1.25, -0.75, 0.0, 0.3, -1.0, float("nan")]:
    c, s = turn(f32(t))
    print(f"{{{t!r}F, 0x{bits(c):08X}u, 0x{bits(s):08X}u}},")

print("// star_in_view over the catalogue of seed 0 from its world position")
stars = star_catalog(0)
origin, _ = sample_position(Stream(0, 0, 0, 0, b"sky:world-position"), 500_000_000_000_000)
print(f"// origin {origin}")
star5 = stars[5]
dx, dy, dz = (float(signed(star5[k] - origin[k])) for k in range(3))
d = math.sqrt((dx * dx + dy * dy) + dz * dz)
at5 = (f32(dx / d), f32(dy / d), f32(dz / d))
print(f"// gaze at star 21: bits 0x{bits(at5[0]):08X}u, 0x{bits(at5[1]):08X}u, 0x{bits(at5[2]):08X}u")
cases = [((0.0, 0.0, 0.0), 0.25), ((float("inf"), 0.0, 0.0), 0.25), ((0.0, float("nan"), 1.0), 0.25),
         (at5, 0.25), ((1.0, 2.0, 3.0), 0.1), ((-0.5, 0.25, 1.0), 0.8), ((0.0, 1.0, 0.0), 0.0),
         ((3.0, -4.0, 0.5), 1.75)]
for gaze, t in cases:
    print(f"// gaze {gaze} time {t}")
    print(show_sighting(star_in_view(stars, origin, gaze, f32(t))))

print("// star_in_view over a small catalogue from (0, 0, 0): a star at the origin, then two on one ray")
small = [(0, 0, 0, 16, 0.0, 0.0), (10, 0, 0, 17, 0.0, 0.0), (30, 0, 0, 18, 0.0, 0.0), (0, 0, 5, 19, 0.0, 0.0)]
for gaze, t in [((0.0, 1.0, 0.0), 0.0), ((2.0, 0.0, 0.0), 0.25), ((0.0, 0.0, 1.0), 0.25)]:
    print(f"// gaze {gaze} time {t}")
    print(show_sighting(star_in_view(small, (0, 0, 0), gaze, f32(t))))
print("// the same with the two on one ray in the other order")
print(show_sighting(star_in_view([small[0], small[2], small[1], small[3]], (0, 0, 0), (1.0, 0.0, 0.0), f32(0.25))))
print("// only the star at the origin")
print(show_sighting(star_in_view(small[:1], (0, 0, 0), (1.0, 0.0, 0.0), f32(0.25))))
wrapped = [((1 << 63) - 1, 0, 0, 16, 0.0, 0.0)]
print("// a star a wrapping difference away: star at i64 max, origin at -2")
print(show_sighting(star_in_view(wrapped, (-2, 0, 0), (-1.0, 0.0, 0.0), f32(0.25))))
