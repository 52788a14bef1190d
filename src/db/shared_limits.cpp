/*
 * Runs shared rate limits and key rotation as Lua scripts inside Redis, where each script's reads
 * and writes happen as one atomic step. Admit turns the caller's limits into script keys and
 * arguments and maps the reply back to the caller's indexes. Settle later shifts one bucket by the
 * gap between estimated and real cost, and CoolKey writes the hash that Admit and KeyState read.
 * Deadlines are milliseconds on Redis's clock, so they belong with the now_ms of a reply, not with
 * local time. Failed calls come back as errors; nothing here admits or refuses in their place.
 */
#include "db/shared_limits.hpp"

#include <algorithm>
#include <charconv>

namespace corvane::db {

namespace asio = boost::asio;

namespace {

// KEYS[1..n]: the limits' buckets; KEYS[n+1], when ARGV[2] is "1": a provider's key hash.
// ARGV[1]: n; ARGV[1+2i], ARGV[2+2i]: limit i's units per minute and this request's cost.
// Time is Redis's own, so every instance counts on one clock. Nothing is written unless every
// limit admits. Returns {allowed, refusing limit (1-based) or 0, wait ms, now ms, key hash}.
const RedisScript kAdmitScript(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + tonumber(t[2]) / 1000
local period = 60000
local n = tonumber(ARGV[1])
local tats = {}
local allowed, refused, wait = 1, 0, 0
for i = 1, n do
  local limit = tonumber(ARGV[1 + 2 * i])
  local cost = tonumber(ARGV[2 + 2 * i])
  local tat = tonumber(redis.call('GET', KEYS[i])) or now
  if tat < now then tat = now end
  local new_tat = tat + cost * period / limit
  -- A cost above the whole minute's limit goes only into an empty bucket: one large request is
  -- slow, not impossible.
  if new_tat - now > period and not (tat == now and cost > limit) then
    allowed, refused, wait = 0, i, math.ceil(new_tat - now - period)
    break
  end
  tats[i] = new_tat
end
if allowed == 1 then
  for i = 1, n do
    redis.call('SET', KEYS[i], string.format('%.3f', tats[i]), 'PX', math.ceil(tats[i] - now) + 1)
  end
end
local keys = {}
if ARGV[2] == '1' then keys = redis.call('HGETALL', KEYS[n + 1]) end
return {allowed, refused, wait, math.floor(now), keys}
)lua");

// KEYS[1]: a bucket; ARGV[1]: its units per minute; ARGV[2]: units to add (or give back).
const RedisScript kSettleScript(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + tonumber(t[2]) / 1000
local tat = tonumber(redis.call('GET', KEYS[1])) or now
if tat < now then tat = now end
tat = tat + tonumber(ARGV[2]) * 60000 / tonumber(ARGV[1])
if tat <= now then
  redis.call('DEL', KEYS[1])
  return 0
end
redis.call('SET', KEYS[1], string.format('%.3f', tat), 'PX', math.ceil(tat - now) + 1)
return 1
)lua");

// KEYS[1]: a provider's key hash; ARGV[1]: the key id; ARGV[2]: cooling ms; ARGV[3]: the next
// index. The later deadline wins; deadlines gone by are dropped; the hash lives a day past the
// last rotation (a forgotten index starts again at 0, as after a restart).
const RedisScript kCoolScript(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local field = 'cool:' .. ARGV[1]
local deadline = now + tonumber(ARGV[2])
local old = tonumber(redis.call('HGET', KEYS[1], field))
if old and old > deadline then deadline = old end
redis.call('HSET', KEYS[1], field, string.format('%d', deadline), 'idx', ARGV[3])
local all = redis.call('HGETALL', KEYS[1])
for j = 1, #all, 2 do
  if string.sub(all[j], 1, 5) == 'cool:' and tonumber(all[j + 1]) <= now then
    redis.call('HDEL', KEYS[1], all[j])
  end
end
redis.call('PEXPIRE', KEYS[1], 86400000)
return deadline
)lua");

// Text that is not a number, or is too large for 64 bits, gives 0, since from_chars then leaves
// `v` alone. Anything after the leading digits is ignored.
int64_t toInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

Error badReply(std::string_view what) {
  return Error::Unavailable("redis: unexpected reply to " + std::string(what));
}

// The key state from the hash's fields, keeping only deadlines still ahead of now_ms.
SharedKeyState readKeyState(const RedisReply& hash, int64_t now_ms) {
  SharedKeyState out;
  out.now_ms = now_ms;
  // HGETALL returns fields and values in turn; the bound i + 1 keeps a field without its value
  // from being read.
  for (size_t i = 0; i + 1 < hash.elements.size(); i += 2) {
    const std::string& field = hash.elements[i].str;
    const std::string& value = hash.elements[i + 1].str;
    if (field == "idx") {
      out.index = static_cast<int>(std::max<int64_t>(0, toInt(value)));
    } else if (field.starts_with("cool:")) {
      const int64_t deadline = toInt(value);
      // CoolKey's script removes old deadlines only when it runs, so the hash can still hold some
      // that have passed.
      if (deadline > now_ms) out.cooling.emplace_back(toInt(field.substr(5)), deadline);
    }
  }
  return out;
}

}  // namespace

// Measured against the moment of the read, not the present: a state that is kept for long goes on
// reporting keys whose deadline has passed meanwhile.
bool SharedKeyState::IsCooling(int64_t key_id) const {
  return std::any_of(cooling.begin(), cooling.end(),
                     [&](const auto& c) { return c.first == key_id && c.second > now_ms; });
}

SharedLimits::SharedLimits(RedisClient& redis, std::string prefix)
    : redis_(redis), prefix_(std::move(prefix)) {}

// Kind "model", id "7" and name "m" give "corvane:limit:model:7:m" under the default prefix. An
// empty name leaves the final colon. Admit and Settle both build the key here, so a correction
// reaches the bucket that was charged.
std::string SharedLimits::bucketKey(const SharedLimit& limit) const {
  std::string k = prefix_;
  k.append(":limit:").append(limit.kind).append(":").append(limit.id).append(":");
  k.append(limit.name);
  return k;
}

std::string SharedLimits::keysKey(int64_t provider_id) const {
  return prefix_ + ":keys:" + std::to_string(provider_id);
}

asio::awaitable<Result<SharedAdmission>> SharedLimits::Admit(std::span<const SharedLimit> limits,
                                                             int64_t provider_id) {
  std::vector<std::string> keys;
  // The first slot is a placeholder for the number of buckets, known only after the loop. Limits
  // of 60 (cost 1), 0 and 1000 (cost 250) with provider 7 send "2", "1", "60", "1", "1000", "250".
  std::vector<std::string> args{"0", provider_id > 0 ? "1" : "0"};
  std::vector<int> asked;  // index in `limits` of each bucket sent
  for (size_t i = 0; i < limits.size(); ++i) {
    const SharedLimit& l = limits[i];
    // The script divides by the limit, so zero must not reach it.
    if (l.per_minute <= 0) continue;
    keys.push_back(bucketKey(l));
    args.push_back(std::to_string(l.per_minute));
    // A negative cost would move the bucket back and hand out budget, so it counts as 0.
    args.push_back(std::to_string(std::max<int64_t>(0, l.cost)));
    asked.push_back(static_cast<int>(i));
  }
  args[0] = std::to_string(asked.size());
  // The hash must be the last key, because the script looks for it at KEYS[n + 1].
  if (provider_id > 0) keys.push_back(keysKey(provider_id));
  SharedAdmission out;
  // With nothing to ask, the default verdict (allowed) is returned without a round trip.
  if (keys.empty()) co_return out;
  auto reply = co_await redis_.Eval(kAdmitScript, keys, args);
  if (!reply) co_return Fail(reply.error());
  if (reply->IsError()) co_return Fail(Error::Unavailable("redis: limits: " + reply->str));
  const auto& e = reply->elements;
  // Five elements come back even when no provider was named; the last is then an empty array.
  if (reply->type != RedisReply::Type::kArray || e.size() != 5) co_return Fail(badReply("limits"));
  out.verdict.allowed = e[0].integer == 1;
  if (!out.verdict.allowed) {
    // The script counts from 1 and only over the buckets sent. In the example above, a refusal by
    // bucket 2 gives at = 1, and asked[1] = 2 is the caller's index of the 1000 limit.
    const int64_t at = e[1].integer - 1;
    if (at < 0 || at >= static_cast<int64_t>(asked.size())) co_return Fail(badReply("limits"));
    out.verdict.refused = asked[static_cast<size_t>(at)];
    out.verdict.retry_after = std::chrono::milliseconds(std::max<int64_t>(0, e[2].integer));
  }
  out.keys = readKeyState(e[4], e[3].integer);
  co_return out;
}

// Moves the bucket by delta * 60000 / per_minute ms: 150 extra units on a limit of 1000 push it 9
// seconds ahead. It is not checked against the limit, so a large correction can overfill the
// bucket, and Admit then refuses until it has drained.
asio::awaitable<Result<void>> SharedLimits::Settle(const SharedLimit& limit, int64_t delta) {
  if (limit.per_minute <= 0 || delta == 0) co_return Ok();
  const std::string keys[] = {bucketKey(limit)};
  const std::string args[] = {std::to_string(limit.per_minute), std::to_string(delta)};
  auto reply = co_await redis_.Eval(kSettleScript, keys, args);
  if (!reply) co_return Fail(reply.error());
  if (reply->IsError()) co_return Fail(Error::Unavailable("redis: settle: " + reply->str));
  co_return Ok();
}

// An Admit without limits: no bucket is charged and only the hash is read. A provider_id of 0 or
// less gives the default state without asking Redis.
asio::awaitable<Result<SharedKeyState>> SharedLimits::KeyState(int64_t provider_id) {
  auto admitted = co_await Admit(std::span<const SharedLimit>(), provider_id);
  if (!admitted) co_return Fail(admitted.error());
  co_return std::move(admitted->keys);
}

asio::awaitable<Result<int64_t>> SharedLimits::CoolKey(int64_t provider_id, int64_t key_id,
                                                       std::chrono::milliseconds retry_after,
                                                       int next_index) {
  const std::string keys[] = {keysKey(provider_id)};
  const std::string args[] = {std::to_string(key_id),
                              std::to_string(std::max<int64_t>(0, retry_after.count())),
                              std::to_string(next_index)};
  auto reply = co_await redis_.Eval(kCoolScript, keys, args);
  if (!reply) co_return Fail(reply.error());
  if (reply->IsError()) co_return Fail(Error::Unavailable("redis: key rotation: " + reply->str));
  if (reply->type != RedisReply::Type::kInteger) co_return Fail(badReply("key rotation"));
  co_return reply->integer;
}

}  // namespace corvane::db
