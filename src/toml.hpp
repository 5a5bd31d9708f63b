#pragma once

// The one way into toml++: every user gets the same reader configuration.
// Header-only, because the packaged shared library is built without TOML 1.1
// (newlines and trailing commas in inline tables, \e and \x escapes, times
// without seconds). Include it in as few sources as possible: it is slow to
// compile.

#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_UNRELEASED_FEATURES 1
// With assertions on, a few malformed table headers trip an internal assertion
// and abort the process instead of failing the parse.
#define TOML_ASSERT(expr) ((void)0)

#include <toml++/toml.h>
