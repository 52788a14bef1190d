// Client API keys: list, create, change, delete. Key values are shown in full here; they are
// the gateway's own keys, handed to their owners.

#include <string>
#include <utility>

#include "admin/admin_common.hpp"
#include "admin/admin_handler.hpp"
#include "db/on_store.hpp"

namespace corvane::api {
namespace {

constexpr std::string_view kInvalidID = "invalid id";
constexpr int64_t kDefaultUsageHours = 24;
constexpr int64_t kMaxUsageHours = 8760;  // a year

struct ApiKeyBody {
  std::string name;
  int64_t rate_limit_rpm = 0;
  bool is_active = true;  // absent means true
};

Result<ApiKeyBody> decodeApiKeyBody(std::string_view body, bool with_active) {
  auto obj = json::RawObject::Parse(body);
  if (!obj) return std::unexpected(obj.error());
  ApiKeyBody b;
  if (auto r = obj->ReadString("name", b.name); !r) return std::unexpected(r.error());
  if (auto r = obj->ReadInt("rate_limit_rpm", b.rate_limit_rpm); !r) {
    return std::unexpected(r.error());
  }
  if (with_active) {
    if (auto r = obj->ReadBool("is_active", b.is_active); !r) return std::unexpected(r.error());
  }
  return b;
}

}  // namespace

http::Awaitable<void> AdminHandler::ListApiKeys(Request&, Context&, Writer& w) {
  auto keys = co_await db::OnStore(store_, [](db::Store& s) { return s.ListApiKeys(); });
  if (!keys) {
    storeFailure(w, "list api keys", keys.error());
    co_return;
  }
  admin::answerJSON(w, 200, *keys);
}

http::Awaitable<void> AdminHandler::CreateApiKey(Request& req, Context&, Writer& w) {
  auto body = decodeApiKeyBody(req.body, false);
  if (!body) {
    admin::answerError(w, 400, body.error().message);
    co_return;
  }
  // The name is the store's to judge: an empty or repeated one is not refused here.
  auto key = co_await db::OnStore(
      store_, [&](db::Store& s) { return s.CreateApiKey(body->name, body->rate_limit_rpm); });
  if (!key) {
    storeFailure(w, "create api key", key.error());
    co_return;
  }
  admin::answerJSON(w, 201, *key);
}

http::Awaitable<void> AdminHandler::UpdateApiKey(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  auto body = decodeApiKeyBody(req.body, true);
  if (!body) {
    admin::answerError(w, 400, body.error().message);
    co_return;
  }
  // All three values are written: what the body leaves out is reset to its default.
  auto updated = co_await db::OnStore(store_, [&, id = *id](db::Store& s) {
    return s.UpdateApiKey(id, body->name, body->is_active, body->rate_limit_rpm);
  });
  if (!updated) {
    storeFailure(w, "update api key", updated.error());
    co_return;
  }
  admin::answerMessage(w, 200, "updated");
}

http::Awaitable<void> AdminHandler::DeleteApiKey(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  auto deleted =
      co_await db::OnStore(store_, [id = *id](db::Store& s) { return s.DeleteApiKey(id); });
  if (!deleted) {
    storeFailure(w, "delete api key", deleted.error());
    co_return;
  }
  admin::answerMessage(w, 200, "deleted");
}

http::Awaitable<void> AdminHandler::GetApiKeyUsage(Request& req, Context&, Writer& w) {
  const auto id = admin::pathID(req, w, "id", kInvalidID);
  if (!id) co_return;
  int64_t hours = kDefaultUsageHours;
  if (auto text = req.QueryParam("hours")) {
    const auto parsed = admin::parseDecimal(*text);
    if (!parsed || *parsed < 1 || *parsed > kMaxUsageHours) {
      admin::answerError(w, 400, "hours must be a whole number from 1 to 8760");
      co_return;
    }
    hours = *parsed;
  }
  const common::Time end = common::Now();
  const common::Time start{end.unix_sec - hours * 3600, end.nsec, end.offset_sec};
  auto usage = co_await db::OnReader(
      store_, [&, id = *id](db::Store& s) { return s.GetKeyUsage(id, start, end); });
  if (!usage) {
    if (usage.error().kind == ErrorKind::kNotFound) {
      admin::answerError(w, 404, usage.error().message);
    } else {
      storeFailure(w, "get api key usage", usage.error());
    }
    co_return;
  }
  admin::answerJSON(w, 200, *usage);
}

}  // namespace corvane::api
