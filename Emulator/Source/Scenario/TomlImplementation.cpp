// The TOML parser, compiled once into the platform: every other file sees
// toml++'s declarations only (TOML_HEADER_ONLY=0), and the tool loads no
// TOML library when it starts.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
