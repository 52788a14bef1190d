// Providers with their models and keys: list, read, create, change, delete, export, import.

#include <string>
#include <utility>
#include <vector>

#include "admin/admin_common.hpp"
#include "admin/admin_handler.hpp"

namespace corvane::api {
namespace {

using models::Provider;

constexpr std::string_view kInvalidID = "invalid id";
constexpr std::string_view kNotFound = "provider not found";

// Overwrites the values in place, so it may only run on a copy meant for an answer, never on one
// still to be stored.
void maskKeyValues(Provider& p) {
  if (!p.keys) return;
  for (auto& k : *p.keys) {
    if (!k.key_value.empty()) k.key_value = maskAPIKey(k.key_value);
  }
}

// A provider in a list: an empty api_key stays empty.
void maskForList(Provider& p) {
  if (!p.api_key.empty()) p.api_key = maskAPIKey(p.api_key);
  maskKeyValues(p);
}

// A single provider (read, created, changed): an empty api_key shows as "****" too.
void maskForDetail(Provider& p) {
  p.api_key = maskAPIKey(p.api_key);
  maskKeyValues(p);
}

// The result is a view into s, whose characters must outlive it. "a/b//" gives "a/b", and a string
// of slashes alone gives an empty view.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Decodes a provider body from scratch: fields the body leaves out keep their zero values.
Result<Provider> decodeProvider(std::string_view body) {
  // Starting from a fresh Provider makes an update a replacement: a field left out does not fall
  // back to its stored value, except for what keepStoredKeys restores.
  Provider p;
  if (auto r = models::DecodeProviderInto(p, body); !r) return std::unexpected(r.error());
  return p;
}

// The body of an update resolved against the stored provider: masked or empty keys, as the
// API showed them, stand for the stored values.
void keepStoredKeys(Provider& incoming, const Provider& existing) {
  // Compared with the exact mask of the stored key, not with isMaskedKey. A provider without a key
  // is shown as "****", and sending that back matches and keeps the key empty.
  if (incoming.api_key.empty() || incoming.api_key == maskAPIKey(existing.api_key)) {
    incoming.api_key = existing.api_key;
  }
  // The provider's own api_key is settled before this point because the loop below may fall back
  // on it.
  if (!incoming.keys) return;
  for (auto& k : *incoming.keys) {
    if (!isMaskedKey(k.key_value)) continue;
    if (existing.keys) {
      for (const auto& stored : *existing.keys) {
        // Entries are paired by id, not by position, so a client may reorder the list.
        if (stored.id == k.id) {
          k.key_value = stored.key_value;
          break;
        }
      }
    }
    // Still masked here means, for example, that no stored key has this id; the entry then takes
    // the provider's api_key.
    if (isMaskedKey(k.key_value) && !incoming.api_key.empty()) k.key_value = incoming.api_key;
  }
}

}  // namespace

http::Awaitable<void> AdminHandler::ListProviders(Request&, Context&, Writer& w) {
  auto providers = co_await store_.ListProviders();
  if (!providers) {
    storeFailure(w, "list providers", providers.error());
    co_return;
  }
  for (auto& p : *providers) maskForList(p);
  admin::answerJSON(w, 200, *providers);
}

http::Awaitable<void> AdminHandler::GetProvider(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  auto p = co_await store_.GetProvider(*id);
  if (!p) {
    admin::answerError(w, 404, kNotFound);
    co_return;
  }
  if (req.Query("show_key") != "1") maskForDetail(*p);
  admin::answerJSON(w, 200, *p);
}

http::Awaitable<void> AdminHandler::CreateProvider(Request& req, Context&, Writer& w) {
  auto p = decodeProvider(req.body);
  if (!p) {
    admin::answerError(w, 400, p.error().message);
    co_return;
  }
  auto id = co_await store_.CreateProvider(*p);
  if (!id) {
    storeFailure(w, "create provider", id.error());
    co_return;
  }
  auto created = co_await store_.GetProvider(*id);
  co_await refreshRouter();
  if (!created) {
    // Gone again before it could be read back: answer with what was stored.
    created = std::move(*p);
    created->id = *id;
  }
  maskForDetail(*created);
  admin::answerJSON(w, 201, *created);
}

http::Awaitable<void> AdminHandler::UpdateProvider(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  auto incoming = decodeProvider(req.body);

  // Read, merge, write: masked keys in the body keep the stored values read just before.
  auto existing = co_await store_.GetProvider(*id);
  if (!existing) {
    // A store that is closing or cannot be reached is not a missing provider.
    if (existing.error().kind == ErrorKind::kUnavailable) {
      storeFailure(w, "update provider", existing.error());
    } else {
      admin::answerError(w, 404, kNotFound);
    }
    co_return;
  }
  if (!incoming) {
    admin::answerError(w, 400, incoming.error().message);
    co_return;
  }
  Provider& p = *incoming;
  p.id = *id;
  keepStoredKeys(p, *existing);
  if (auto r = co_await store_.UpdateProvider(p); !r) {
    storeFailure(w, "update provider", r.error());
    co_return;
  }
  auto updated = co_await store_.GetProvider(*id);
  co_await refreshRouter();
  if (!updated) updated = std::move(p);
  maskForDetail(*updated);
  admin::answerJSON(w, 200, *updated);
}

http::Awaitable<void> AdminHandler::DeleteProvider(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  if (auto r = co_await store_.DeleteProvider(*id); !r) {
    storeFailure(w, "delete provider", r.error());
    co_return;
  }
  co_await refreshRouter();
  admin::answerMessage(w, 200, "deleted");
}

http::Awaitable<void> AdminHandler::ExportProviders(Request&, Context&, Writer& w) {
  auto providers = co_await store_.ListProviders();
  if (!providers) {
    storeFailure(w, "export providers", providers.error());
    co_return;
  }
  w.SetHeader("Content-Disposition", "attachment; filename=providers-backup.json");
  admin::answerJSON(w, 200, *providers);
}

http::Awaitable<void> AdminHandler::ImportProviders(Request& req, Context&, Writer& w) {
  // {"providers": [provider, ...]}; a bare list, as exported, is refused.
  std::vector<Provider> list;
  {
    auto body = json::RawObject::Parse(req.body);
    if (!body) {
      admin::answerError(w, 400, body.error().message);
      co_return;
    }
    const auto raw = body->Find("providers");
    if (raw && *raw != "null") {
      auto items = json::SplitArray(*raw);
      if (!items) {
        admin::answerError(w, 400, json::MemberError("providers", items.error()).message);
        co_return;
      }
      list.reserve(items->size());
      for (size_t i = 0; i < items->size(); ++i) {
        const std::string_view item = (*items)[i] == "null" ? "{}" : (*items)[i];
        auto p = decodeProvider(item);
        if (!p) {
          const std::string where = "providers[" + std::to_string(i) + "]";
          admin::answerError(w, 400, json::MemberError(where, p.error()).message);
          co_return;
        }
        list.push_back(std::move(*p));
      }
    }
  }

  struct Counts {
    int64_t imported = 0, updated = 0, skipped = 0;
  };
  // Provider by provider; a failure for one never stops the import, but a store out of reach
  // (closed, or a shared database down) does: the answer is 503, not a list of skips, and the
  // import can be sent again (it updates what is already there).
  Counts n;
  std::optional<Error> unreachable;
  auto outOfReach = [&](const Error& e) {
    if (e.kind == ErrorKind::kUnavailable) unreachable = e;
    return unreachable.has_value();
  };
  for (auto& p : list) {
    auto existing = co_await store_.FindProviderByName(p.name);
    if (!existing && outOfReach(existing.error())) break;
    if (!existing) {
      if (auto id = co_await store_.CreateProvider(p); id) {
        ++n.imported;
      } else {
        if (outOfReach(id.error())) break;
        logger_.Warn("import create failed", {{"name", p.name}, {"error", id.error()}});
        ++n.skipped;
      }
      continue;
    }
    p.id = existing->id;
    if (p.api_key.empty()) p.api_key = existing->api_key;
    if (auto r = co_await store_.UpdateProvider(p); r) {
      ++n.updated;
    } else {
      if (outOfReach(r.error())) break;
      logger_.Warn("import update failed", {{"name", p.name}, {"error", r.error()}});
      ++n.skipped;
    }
  }
  if (unreachable) {
    if (n.imported + n.updated > 0) co_await refreshRouter();
    storeFailure(w, "import providers", *unreachable);
    co_return;
  }
  co_await refreshRouter();
  const Counts* counts = &n;
  json::Writer out;
  out.BeginObject()
      .Key("imported")
      .Int(counts->imported)
      .Key("skipped")
      .Int(counts->skipped)
      .Key("updated")
      .Int(counts->updated)
      .EndObject();
  w.Json(200, std::move(out.Finish()).value_or(std::string()));
}

http::Awaitable<std::string> AdminHandler::resolveAPIKey(std::string baseURL,
                                                         std::string providerType,
                                                         std::string key) {
  if (!isMaskedKey(key)) co_return key;
  auto providers = co_await store_.ListProviders();
  if (!providers) co_return key;
  const std::string_view want = trimTrailingSlashes(baseURL);
  for (const auto& p : *providers) {
    if (trimTrailingSlashes(p.base_url) == want && p.provider_type == providerType) {
      co_return p.api_key;
    }
  }
  co_return key;
}

}  // namespace corvane::api
