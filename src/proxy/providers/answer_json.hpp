#pragma once
// What the adapters share when they write the tools' chat requests and pick texts and counts out
// of upstream answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "models/records.hpp"
#include "proxy/providers/provider_adapter.hpp"

namespace corvane::proxy::answer_json {

// The root of `doc` as an object; nullopt for any other root.
inline std::optional<json::Object> rootObject(const json::Document& doc) {
  auto root = doc.Root().AsObject();
  if (!root) return std::nullopt;
  return *root;
}

// The first element of the list `name` of `o` as an object; nullopt when absent, empty, or of
// another type.
inline std::optional<json::Object> firstObject(const json::Object& o, std::string_view name) {
  auto list = o.GetArray(name);
  if (!list || !*list || (*list)->size() == 0) return std::nullopt;
  auto first = (*(*list)->begin()).AsObject();
  if (!first) return std::nullopt;
  return *first;
}

// The object member `name` of `o`; nullopt when absent, null or of another type.
inline std::optional<json::Object> member(const json::Object& o, std::string_view name) {
  auto v = o.GetObject(name);
  if (!v || !*v) return std::nullopt;
  return **v;
}

inline double positive(std::optional<double> v) { return v && *v > 0 ? *v : 0; }
inline int64_t positive(std::optional<int64_t> v) { return v && *v > 0 ? *v : 0; }

// The entries of the list `member` of `root`, each read by `entry`; nullopt when the list is
// absent or empty or an entry has the wrong shape.
template <class Entry>
std::optional<std::vector<models::ModelConfig>> modelList(std::string_view body,
                                                          std::string_view list_member,
                                                          Entry entry) {
  auto doc = json::Document::Parse(body);
  if (!doc) return std::nullopt;
  auto root = rootObject(*doc);
  if (!root) return std::nullopt;
  auto list = root->GetArray(list_member);
  if (!list || !*list) return std::nullopt;
  std::vector<models::ModelConfig> out;
  for (const json::Value v : **list) {
    auto m = entry(v);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Runs the member reads of one shape; the first failure fails the shape (nullopt).
#define ANSWER_SHAPE_TRY(expr)             \
  do {                                     \
    auto shape_try_r = (expr);             \
    if (!shape_try_r) return std::nullopt; \
  } while (0)

// {"max_tokens": n, "messages": [{"content": message, "role": "user"}], "model": model}, with
// "stream" last when given.
inline std::string userMessageBody(std::string_view model, std::string_view message,
                                   int64_t max_tokens, std::optional<bool> stream) {
  json::Writer body;
  body.BeginObject().Key("max_tokens").Int(max_tokens);
  body.Key("messages").BeginArray().BeginObject();
  body.Key("content").String(message).Key("role").String("user");
  body.EndObject().EndArray();
  body.Key("model").String(model);
  if (stream) body.Key("stream").Bool(*stream);
  body.EndObject();
  return std::move(body.Finish()).value_or(std::string());
}

// The answer `read` fills from the root object of `body`; empty when the body is empty, not
// JSON or not an object.
template <class Read>
ToolAnswer readToolAnswer(std::string_view body, Read read) {
  ToolAnswer out;
  if (body.empty()) return out;
  auto doc = json::Document::Parse(body);
  if (!doc) return out;
  auto root = rootObject(*doc);
  if (!root) return out;
  read(*root, out);
  return out;
}

}  // namespace corvane::proxy::answer_json
