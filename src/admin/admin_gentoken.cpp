// POST /api/genToken: a client obtains a key of its own with the admin password, no session.

#include <string>
#include <utility>

#include "admin/admin_common.hpp"
#include "admin/admin_handler.hpp"
#include "admin/login_handler.hpp"
#include "auth/auth_manager.hpp"

namespace corvane::api {

http::Awaitable<void> AdminHandler::GenToken(Request& req, Context&, Writer& w) {
  // The checks run in this order: body, name, password, then the name's availability, so a
  // wrong password learns nothing about which names exist.
  std::string name;
  std::string password;
  {
    auto obj = json::RawObject::Parse(req.body);
    if (!obj || !obj->ReadString("name", name) || !obj->ReadString("password", password)) {
      admin::answerError(w, 400, "invalid request");
      co_return;
    }
  }
  if (name.empty()) {
    admin::answerError(w, 400, "name is required");
    co_return;
  }
  if (password.empty()) {
    admin::answerError(w, 400, "password is required");
    co_return;
  }
  if (auth_ == nullptr) {
    admin::answerError(w, 401, "invalid password");
    co_return;
  }
  if (throttled(auth_->Throttle(), req.peer_ip, w)) co_return;
  if (!auth_->VerifyPassword(password)) {
    auth_->Throttle().Failure(req.peer_ip);
    admin::answerError(w, 401, "invalid password");
    co_return;
  }
  auth_->Throttle().Success(req.peer_ip);

  // A failed lookup counts as "not taken"; the create below has the last word.
  if (co_await store_.GetApiKeyByName(name)) {
    admin::answerError(w, 409, "token name already exists");
    co_return;
  }
  models::ApiKeyLimits no_limits;  // named, not the default argument (see Store)
  auto key = co_await store_.CreateApiKey(name, 0, std::move(no_limits));
  if (!key) {
    storeFailure(w, "create api key", key.error());
    co_return;
  }
  admin::answerJSON(w, 201, *key);
}

void RegisterGenTokenRoute(http::Engine& engine, AdminHandler& h,
                           std::vector<http::Middleware> checks) {
  engine.POST(
      "/api/genToken",
      [&h](http::Request& req, http::RequestContext& ctx, http::ResponseWriter& w) {
        return h.GenToken(req, ctx, w);
      },
      std::move(checks));
}

}  // namespace corvane::api
