#pragma once
// The step chat completions and Messages share between reading a body's model and sending it
// on: finding the provider, handing a virtual model to its targets, and giving the body the
// model name the upstream knows.

#include <optional>
#include <string>
#include <string_view>

#include "api/model_route.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/pipeline.hpp"
#include "proxy/router.hpp"

namespace corvane::api {

// The fields of a chat body, or nullopt after answering 400: "invalid request body" for a body
// of the wrong shape, "model is required" for an empty model.
std::optional<proxy::RequestFields> readChatModel(std::string_view body, http::ResponseWriter& w);

// The route for `model`, with the request's log model and provider id set; nullopt after
// answering 404 with the lookup error when no provider serves it. The route views `model`.
std::optional<proxy::Route> resolveModel(const proxy::Router& router, const std::string& model,
                                         http::RequestContext& ctx, http::ResponseWriter& w);

// The route for the body's model, with the request's log model and provider id set (the body
// is left as it is: the forwarder writes the upstream's model name into it). Answers the request
// itself and gives nullopt when no provider serves the model (404) or when the model is virtual
// (its targets are tried at `path`, each with the body as the client sent it). The route views
// `fields.model`. Failures are answered in `dialect`.
http::Awaitable<std::optional<proxy::Route>> routeToProvider(
    proxy::Forwarder& forwarder, const proxy::Router& router, http::Request& req,
    http::RequestContext& ctx, http::ResponseWriter& w, const proxy::RequestFields& fields,
    std::string_view path, const proxy::Dialect& dialect);

}  // namespace corvane::api
