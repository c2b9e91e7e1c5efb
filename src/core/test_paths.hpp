#pragma once

// Where the tests find the source tree and the executables they start. The build writes
// the one file that defines these, so no other test object depends on where the tree
// lies, and a clone elsewhere on the machine reuses them from the compiler cache.
namespace vossik_test {

// The root of the source tree.
[[nodiscard]] const char* source_dir();
// The built `server`, `signal_child` and `crash_child` executables ("" for one the build
// does not make).
[[nodiscard]] const char* server_bin();
[[nodiscard]] const char* signal_child_bin();
[[nodiscard]] const char* crash_child_bin();

}  // namespace vossik_test
