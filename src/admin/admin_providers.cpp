// Providers with their models and keys: list, read, create, change, delete, export, import.

#include <string>
#include <utility>
#include <vector>

#include "admin/admin_common.hpp"
#include "admin/admin_handler.hpp"
#include "db/on_store.hpp"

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
  auto providers = co_await db::OnStore(store_, [](db::Store& s) { return s.ListProviders(); });
  if (!providers) {
    storeFailure(w, "list providers", providers.error());
    co_return;
  }
  // Masking happens after the store task, on the returned list.
  for (auto& p : *providers) maskForList(p);
  admin::answerJSON(w, 200, *providers);
}

http::Awaitable<void> AdminHandler::GetProvider(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  auto p = co_await db::OnStore(store_, [id = *id](db::Store& s) { return s.GetProvider(id); });
  if (!p) {
    admin::answerError(w, 404, kNotFound);
    co_return;
  }
  // Only the exact value "1" leaves the keys readable; an absent parameter or "true" gets the
  // masked form.
  if (req.Query("show_key") != "1") maskForDetail(*p);
  admin::answerJSON(w, 200, *p);
}

http::Awaitable<void> AdminHandler::CreateProvider(Request& req, Context&, Writer& w) {
  // Decoded before the store is involved, so a malformed body costs no store task.
  auto p = decodeProvider(req.body);
  if (!p) {
    admin::answerError(w, 400, p.error().message);
    co_return;
  }
  auto created = co_await db::OnStore(store_, [&](db::Store& s) -> Result<Provider> {
    auto id = s.CreateProvider(*p);
    if (!id) return std::unexpected(id.error());
    auto stored = s.GetProvider(*id);
    // Runs whether or not the read-back worked, since the provider is stored by now and routing
    // has to learn of it.
    refreshRouter();
    if (stored) return std::move(*stored);
    // Gone again before it could be read back: answer with what was stored.
    Provider sent = *p;
    // The decoded body does not know the id the store has just assigned.
    sent.id = *id;
    return sent;
  });
  if (!created) {
    storeFailure(w, "create provider", created.error());
    co_return;
  }
  maskForDetail(*created);
  admin::answerJSON(w, 201, *created);
}

http::Awaitable<void> AdminHandler::UpdateProvider(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  // A decoding error is held back until the provider is known to exist, so a bad body for an
  // unknown id answers 404, not 400.
  auto incoming = decodeProvider(req.body);

  // One store task reads, merges and writes, so a change made meanwhile cannot slip between
  // the read of the stored keys and the write.
  enum class Outcome { kNotFound, kBadBody, kStoreError, kUpdated };
  // The returned error does not say which step failed, so the task records it here. The variable
  // lives in the coroutine and is read only after the task has ended.
  Outcome outcome = Outcome::kUpdated;
  auto updated = co_await db::OnStore(store_, [&](db::Store& s) -> Result<Provider> {
    auto existing = s.GetProvider(*id);
    if (!existing) {
      outcome = Outcome::kNotFound;
      return std::unexpected(existing.error());
    }
    if (!incoming) {
      outcome = Outcome::kBadBody;
      return std::unexpected(incoming.error());
    }
    Provider& p = *incoming;
    // The id in the path wins over any id in the body.
    p.id = *id;
    // Has to come before the write, or the masks shown to the client would be saved over the real
    // keys.
    keepStoredKeys(p, *existing);
    if (auto r = s.UpdateProvider(p); !r) {
      outcome = Outcome::kStoreError;
      return std::unexpected(r.error());
    }
    auto stored = s.GetProvider(*id);
    refreshRouter();
    if (stored) return std::move(*stored);
    return p;
  });
  if (!updated) {
    switch (outcome) {
      case Outcome::kNotFound:
        admin::answerError(w, 404, kNotFound);
        break;
      case Outcome::kBadBody:
        admin::answerError(w, 400, updated.error().message);
        break;
      // Also takes an error that arrives with the outcome still at kUpdated, that is, one not set
      // by any step of the task.
      default:
        storeFailure(w, "update provider", updated.error());
        break;
    }
    co_return;
  }
  maskForDetail(*updated);
  admin::answerJSON(w, 200, *updated);
}

http::Awaitable<void> AdminHandler::DeleteProvider(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  auto deleted = co_await db::OnStore(store_, [&, id = *id](db::Store& s) -> Result<void> {
    if (auto r = s.DeleteProvider(id); !r) return r;
    // Reached only after a successful delete; a failed one leaves the routing table alone.
    refreshRouter();
    return Ok();
  });
  if (!deleted) {
    storeFailure(w, "delete provider", deleted.error());
    co_return;
  }
  admin::answerMessage(w, 200, "deleted");
}

// Uses the same store read as ListProviders but skips the masking, because a backup with masked
// keys could not restore them.
http::Awaitable<void> AdminHandler::ExportProviders(Request&, Context&, Writer& w) {
  auto providers = co_await db::OnStore(store_, [](db::Store& s) { return s.ListProviders(); });
  if (!providers) {
    storeFailure(w, "export providers", providers.error());
    co_return;
  }
  w.SetHeader("Content-Disposition", "attachment; filename=providers-backup.json");
  admin::answerJSON(w, 200, *providers);
}

// Works in two phases. Every entry is decoded first, and one bad entry refuses the whole import
// before anything is written. After that, a store failure skips only the provider concerned.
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
    // An absent or null "providers" leaves the list empty and answers 200 with three zero counts.
    if (raw && *raw != "null") {
      auto items = json::SplitArray(*raw);
      if (!items) {
        admin::answerError(w, 400, json::MemberError("providers", items.error()).message);
        co_return;
      }
      list.reserve(items->size());
      for (size_t i = 0; i < items->size(); ++i) {
        // A null entry is decoded as an empty object, giving a provider with zero values.
        const std::string_view item = (*items)[i] == "null" ? "{}" : (*items)[i];
        auto p = decodeProvider(item);
        if (!p) {
          // The index counts from 0, so an error in the second entry is reported at
          // "providers[1]".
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
  // The whole import is one store task; a failure for one provider never stops it.
  auto counts = co_await db::OnStore(store_, [&](db::Store& s) -> Result<Counts> {
    Counts n;
    for (auto& p : list) {
      // The name decides between create and update. If a new name occurs twice in the list, the
      // second entry finds the provider the first one created and updates it, which counts as one
      // imported and one updated.
      auto existing = s.FindProviderByName(p.name);
      if (!existing) {
        if (auto id = s.CreateProvider(p); id) {
          ++n.imported;
        } else {
          logger_.Warn("import create failed", {{"name", p.name}, {"error", id.error()}});
          ++n.skipped;
        }
        continue;
      }
      // Replaces the id from the body, which may come from another store, with that of the
      // provider being updated.
      p.id = existing->id;
      // An entry without an api_key keeps the stored one.
      if (p.api_key.empty()) p.api_key = existing->api_key;
      if (auto r = s.UpdateProvider(p); r) {
        ++n.updated;
      } else {
        logger_.Warn("import update failed", {{"name", p.name}, {"error", r.error()}});
        ++n.skipped;
      }
    }
    // Once for the whole import, after the last write, instead of once per provider.
    refreshRouter();
    return n;
  });
  if (!counts) {
    // Only a store that stopped taking work gets here.
    storeFailure(w, "import providers", counts.error());
    co_return;
  }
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
  // A real key returns at once, without a store read.
  if (!isMaskedKey(key)) co_return key;
  auto providers = co_await db::OnStore(store_, [](db::Store& s) { return s.ListProviders(); });
  if (!providers) co_return key;
  // Views the by-value parameter, which the coroutine keeps alive across the co_await and the
  // loop.
  const std::string_view want = trimTrailingSlashes(baseURL);
  for (const auto& p : *providers) {
    // A stored "a/v1/" matches a given "a/v1", but the type must be identical.
    if (trimTrailingSlashes(p.base_url) == want && p.provider_type == providerType) {
      // Gives the provider's own api_key, not an entry of its key list, and the first match ends
      // the search.
      co_return p.api_key;
    }
  }
  co_return key;
}

}  // namespace corvane::api
