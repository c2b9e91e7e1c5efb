// Leak checker suppressions for the end-to-end test executable.
//
// libngtcp2 0.12 leaves a few small blocks of its receive reassembly behind when a client
// connection is deleted while stream data is still buffered out of order; the blocks are
// allocated and lost inside the library (ngtcp2_conn_read_pkt), not by our code.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libngtcp2.so\n"; }
