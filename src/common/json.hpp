#pragma once
// JSON for the whole gateway, by role:
//
// - common/json_writer.hpp: the compact writer and the output rules every answer, log line and
//   upstream body follows.
// - common/json_raw.hpp: raw values and RawObject, for rewriting bodies without a tree.
// - common/json_reader.hpp: reading known shapes and walking a tree, over simdjson.
//
// This header gives the first two; readers include common/json_reader.hpp.

#include "common/json_raw.hpp"
#include "common/json_writer.hpp"
