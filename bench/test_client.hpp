// The end-to-end tests' loopback game client, its QUIC layer and their crowd of players, for
// the benchmarks that drive a server the way the tests do (their target has the tests folder
// on its include path). The client's sources are compiled as part of the benchmark: there its
// coroutine frames look to g++ like header types without linkage, and g++ 12 at -O2 reports a
// false overflow inside the login's vector inserts.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "../tests/support/game_client.cpp"
#include "../tests/support/quic_client.cpp"
#include "support/crowd.hpp"
#pragma GCC diagnostic pop
