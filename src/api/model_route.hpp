#pragma once
// The pure steps every client dialect takes before handing a request on: reading the model a
// body asks for, splitting a qualified name, finding the name the upstream knows, and rewriting
// the body's "model" for it. No I/O; the handlers call these and pass the result on.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "models/records.hpp"

namespace corvane::api {

// The members a dialect handler reads from a request body; everything else passes through.
struct ModelRequest {
  std::string model;
  bool stream = false;
};

// Reads "model" (text) and, with `with_stream`, "stream" (true/false) from a JSON object body.
// Member names match without regard to ASCII case; a later member overrides an earlier one;
// null leaves a value as it was; other members are ignored whatever their type. Errors (not one
// JSON value, not an object or null, a member of the wrong type) carry no detail: the dialects
// answer them with their own fixed text.
Result<ModelRequest> readModelRequest(std::string_view body, bool with_stream);

// `model` without a leading "<provider name>." when it has one; otherwise `model` itself. The
// result views `model`.
std::string_view shortModelName(const models::Provider& provider, std::string_view model);

// The model name the upstream knows for `short_name`: the name of the provider's first entry
// displayed as `short_name` under another name, else `short_name` itself. The result views the
// provider's entry or `short_name`.
std::string_view upstreamModelName(const models::Provider& provider, std::string_view short_name);

// `body` with its "model" member set to `model`, every member in ascending name order and the
// values compacted; nullopt when the body is not one JSON object (it is then sent as received).
// Members whose names differ from "model" only in case are kept as they are.
std::optional<std::string> rewriteModel(std::string_view body, std::string_view model);


}  // namespace corvane::api
