#pragma once

// Freezes every built-in a script can reach before the script runs: the
// global object's properties become read-only, and every object reachable
// from them (and from the roots passed in, objects no global names) is
// frozen, prototypes included. Done in C: walking a few thousand objects in
// the script engine itself was most of a machine's start.

#include <quickjs.h>

namespace velmoran::agent::codemode {

// host.lockDown(roots): roots is an array of further objects to freeze.
JSValue lock_down_function(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv);

}  // namespace velmoran::agent::codemode
