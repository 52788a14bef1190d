// The upstream keys of one provider, one by one: list, read, add, change, delete.

#include <string>
#include <utility>

#include "admin/admin_common.hpp"
#include "admin/admin_handler.hpp"

namespace corvane::api {
namespace {

constexpr std::string_view kInvalidProviderID = "invalid provider id";
constexpr std::string_view kInvalidKeyID = "invalid key id";

// The body of a key change: "key_value" and the optional "is_active".
struct KeyBody {
  std::string key_value;
  std::optional<bool> is_active;
};

Result<KeyBody> decodeKeyBody(std::string_view body) {
  auto obj = json::RawObject::Parse(body);
  if (!obj) return std::unexpected(obj.error());
  KeyBody b;
  if (auto r = obj->ReadString("key_value", b.key_value); !r) return std::unexpected(r.error());
  bool active = true;
  auto has_active = obj->ReadBool("is_active", active);
  if (!has_active) return std::unexpected(has_active.error());
  if (*has_active) b.is_active = active;
  return b;
}

}  // namespace

http::Awaitable<void> AdminHandler::ListProviderKeys(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidProviderID);
  if (!id) co_return;
  auto keys = co_await store_.ListProviderKeys(*id);
  if (!keys) {
    storeFailure(w, "list provider keys", keys.error());
    co_return;
  }
  for (auto& k : *keys) {
    if (!k.key_value.empty()) k.key_value = maskAPIKey(k.key_value);
  }
  admin::answerJSON(w, 200, *keys);
}

http::Awaitable<void> AdminHandler::GetProviderKey(Request& req, Context&, Writer& w) {
  // The key id is checked first.
  const auto key_id = admin::pathID(req, w, "keyId", kInvalidKeyID);
  if (!key_id) co_return;
  const auto id = admin::pathID(req, w, "id", kInvalidProviderID);
  if (!id) co_return;
  auto keys = co_await store_.ListProviderKeys(*id);
  if (!keys) {
    admin::answerError(w, 404, "provider not found");
    co_return;
  }
  for (auto& k : *keys) {
    if (k.id != *key_id) continue;
    if (req.Query("show_key") != "1") k.key_value = maskAPIKey(k.key_value);
    admin::answerJSON(w, 200, k);
    co_return;
  }
  // Also a key that exists under another provider.
  admin::answerError(w, 404, "key not found");
}

http::Awaitable<void> AdminHandler::CreateProviderKey(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidProviderID);
  if (!id) co_return;
  auto body = decodeKeyBody(req.body);
  if (!body) {
    admin::answerError(w, 400, body.error().message);
    co_return;
  }
  if (body->key_value.empty()) {
    admin::answerError(w, 400, "key_value is required");
    co_return;
  }
  // Whether the provider exists is the store's to decide.
  auto key = co_await store_.CreateProviderKey(*id, body->key_value);
  if (!key) {
    storeFailure(w, "create provider key", key.error());
    co_return;
  }
  co_await refreshRouter();
  key->key_value = maskAPIKey(key->key_value);
  admin::answerJSON(w, 201, *key);
}

db::Task<void> AdminHandler::updateProviderKey(int64_t key_id, std::string value, bool active,
                                               std::optional<int64_t> hint) {
  // An empty or masked value, as this API shows keys, keeps the stored one, read just before,
  // so that only the flag changes.
  if (value.empty() || isMaskedKey(value)) {
    std::optional<std::string> stored;
    if (hint) {
      auto keys = co_await store_.ListProviderKeys(*hint);
      if (!keys) co_return std::unexpected(keys.error());
      for (const auto& k : *keys) {
        if (k.id == key_id) stored = k.key_value;
      }
    }
    if (!stored) {
      auto providers = co_await store_.ListProviders();
      if (!providers) co_return std::unexpected(providers.error());
      for (const auto& p : *providers) {
        if (!p.keys) continue;
        for (const auto& k : *p.keys) {
          if (k.id == key_id) stored = k.key_value;
        }
      }
    }
    if (!stored) co_return Ok();  // no such key: nothing to change
    value = std::move(*stored);
  }
  if (auto r = co_await store_.UpdateProviderKey(key_id, std::move(value), active); !r) {
    co_return r;
  }
  co_await refreshRouter();
  co_return Ok();
}

http::Awaitable<void> AdminHandler::UpdateProviderKey(Request& req, Context&, Writer& w) {
  // The key is addressed by its id alone; the provider id of the path is not used.
  const auto key_id = admin::pathID(req, w, "keyId", kInvalidKeyID);
  if (!key_id) co_return;
  auto body = decodeKeyBody(req.body);
  if (!body) {
    admin::answerError(w, 400, body.error().message);
    co_return;
  }
  const bool active = body->is_active.value_or(true);
  // The path's provider id only says where to look for the stored value first.
  const std::optional<int64_t> hint = admin::parseDecimal(req.Param("id"));
  auto updated = co_await updateProviderKey(*key_id, std::move(body->key_value), active, hint);
  if (!updated) {
    storeFailure(w, "update provider key", updated.error());
    co_return;
  }
  admin::answerMessage(w, 200, "updated");
}

http::Awaitable<void> AdminHandler::DeleteProviderKey(Request& req, Context&, Writer& w) {
  const auto key_id = admin::pathID(req, w, "keyId", kInvalidKeyID);
  if (!key_id) co_return;
  if (auto r = co_await store_.DeleteProviderKey(*key_id); !r) {
    storeFailure(w, "delete provider key", r.error());
    co_return;
  }
  co_await refreshRouter();
  admin::answerMessage(w, 200, "deleted");
}

}  // namespace corvane::api
