#pragma once
// The pure steps every client dialect takes before handing a request on: reading the model a
// body asks for and rewriting the body's "model" for the upstream. No I/O; the handlers call these and pass the result on.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "models/records.hpp"
#include "proxy/forwarder.hpp"

namespace corvane::api {

// The fields of a request body, read once (proxy::ReadRequestFields), or an error when the body
// is not JSON null or one object, "model" is not text, or (with `with_stream`) "stream" is not a
// boolean. Member names match without regard to ASCII case; a later member overrides an earlier
// one; null leaves a value as it was. Errors carry no detail: the dialects answer them with
// their own fixed text.
Result<proxy::RequestFields> readModelRequest(std::string_view body, bool with_stream);

// `body` with its "model" member set to `model`, every member in ascending name order and the
// values compacted; nullopt when the body is not one JSON object (it is then sent as received).
// Members whose names differ from "model" only in case are kept as they are.
std::optional<std::string> rewriteModel(std::string_view body, std::string_view model);


}  // namespace corvane::api
