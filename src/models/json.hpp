#pragma once
// JSON forms of the domain records.
//
// Writing: members in field order, omitted-when-empty members left out, maps sorted by name,
// lists that were never filled (nullopt) as null and empty ones as [].
// Reading: unknown members ignored; member names matched exactly first, then ignoring ASCII
// case; a member of the wrong type is an error naming it (`"rpm": expected integer, got
// string`); a member that is absent or null leaves its field as it was.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "models/records.hpp"

namespace corvane::models {

// ---------------------------------------------------------------------------------------------
// Writing

void WriteJSON(json::Writer& w, const ModelConfig& m);
void WriteJSON(json::Writer& w, const ProviderKey& k);
void WriteJSON(json::Writer& w, const Provider& p);  // never writes models_json
void WriteJSON(json::Writer& w, const ApiKey& k);    // never writes key_hash
void WriteJSON(json::Writer& w, const RequestLog& l);
void WriteJSON(json::Writer& w, const ModelStats& s);
void WriteJSON(json::Writer& w, const HourlyStats& s);
void WriteJSON(json::Writer& w, const HourlyModelBucket& b);
void WriteJSON(json::Writer& w, const HourlyTokenBucket& b);
void WriteJSON(json::Writer& w, const StatsResponse& s);
void WriteJSON(json::Writer& w, const KeyModelUsage& u);
void WriteJSON(json::Writer& w, const KeyUsage& u);
// A list of names as a JSON array of strings.
void WriteNameList(json::Writer& w, const std::vector<std::string>& names);

template <class T>
void WriteJSON(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) WriteJSON(w, item);
  w.EndArray();
}

template <class T>
void WriteJSON(json::Writer& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  WriteJSON(w, *list);
}

// The compact JSON text of a record or list; fails only on a value JSON cannot hold (NaN, an
// infinity, an invalid raw extra_body value).
template <class T>
Result<std::string> ToJSON(const T& value) {
  json::Writer w;
  WriteJSON(w, value);
  return w.Finish();
}

// ---------------------------------------------------------------------------------------------
// Reading

// Fills `p` from one JSON object. "models" may be a list of model objects or a list of model
// names; absent or null gives an empty, present list. Every decoded list gets EnsureModelIDs.
// On a "models" error the error of reading it as a list of names is returned and p.models is
// left unchanged (members before it may already be set).
Result<void> DecodeProviderInto(Provider& p, std::string_view json);
Result<Provider> ParseProvider(std::string_view json);

// Members present overwrite the fields; others stay as they were.
Result<void> DecodeModelConfigInto(ModelConfig& m, std::string_view json);
Result<void> DecodeProviderKeyInto(ProviderKey& k, std::string_view json);
Result<void> DecodeApiKeyInto(ApiKey& k, std::string_view json);

// A JSON array of strings; anything else is an error naming `name` or the item
// ("\"allowed_models[2]\": expected string, got null").
Result<std::vector<std::string>> DecodeNameList(std::string_view json, std::string_view name);

// A JSON list of model objects, with EnsureModelIDs applied; null gives nullopt.
Result<std::optional<std::vector<ModelConfig>>> DecodeModelConfigs(std::string_view json);
// A JSON list of model names, one entry per name with name and display_name set, with
// EnsureModelIDs applied; null gives nullopt.
Result<std::optional<std::vector<ModelConfig>>> DecodeModelNames(std::string_view json);

// ---------------------------------------------------------------------------------------------
// Model IDs

// For each entry in order: an empty id gets a new model ID; an empty display_name becomes name.
void EnsureModelIDs(std::vector<ModelConfig>& models);
// "m_<12 hex digits from 6 secure random bytes>_<unix ms % 100000>", e.g. m_3fa90c21be07_4821.
std::string generateModelID();

}  // namespace corvane::models
