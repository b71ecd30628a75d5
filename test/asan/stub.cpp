/*
 * stub.cpp
 *    Preloaded after libasan into the server (scripts/asan.sh).
 *
 * With libasan alone in LD_PRELOAD, postgres, psql and initdb hang at
 * start-up here: during its lazy initialisation ASan looks the Swift
 * demangler up with dlsym, whose dlerror() path takes a lock that the
 * library constructors already hold.  A definition of the symbol that is
 * found at once avoids the failing lookup; it demangles nothing.
 */
#include <cstddef>
#include <cstdint>

extern "C" __attribute__((visibility("default"))) char *
swift_demangle(const char *, size_t, char *, size_t *, uint32_t)
{
	return nullptr;
}
