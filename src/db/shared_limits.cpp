#include "db/shared_limits.hpp"

#include <algorithm>
#include <charconv>

namespace corvane::db {

namespace asio = boost::asio;

namespace {

// The windows' functions, shared by the admission and settle scripts. A bucket's window holds
// the charges of its last 60 seconds merged into slots of 50 ms, the same count as the local
// limiter's, as one list: first "<sum> <oldest slot> <newest slot> <newest slot's units>", then
// "<slot>:<units>" for every slot before the newest, oldest first (a slot's number is ms / 50).
// A slot's charges count as made at its end and leave the window 60 s after that. A call reads
// and writes the first entry; slots that have left are dropped from the front in one trim, so a
// call never walks the window; a window found idle for a minute is deleted, and one left
// untouched expires 61 s after its last charge. A full window (a charge in every slot) takes
// about 20 kB.
constexpr std::string_view kWindowLua = R"lua(
local WINDOW, SLOT, TTL = 60000, 50, 61000
-- ARGV `arg` is the time in ms when a test sets one; otherwise Redis's own clock.
local function clock(arg)
  if arg ~= '' then return tonumber(arg) end
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function num(x) return string.format('%.17g', x) end
local function head(w) return num(w[1]) .. ' ' .. num(w[2]) .. ' ' .. num(w[3]) .. ' ' .. num(w[4]) end
local function entry(e)
  local s, units = string.match(e, '^(%S+):(%S+)$')
  return tonumber(s), tonumber(units)
end
-- The window at `now` with the slots that have left it dropped: {sum, oldest slot, newest slot,
-- newest slot's units}, or {0} when empty.
local function open(k, now)
  local h = redis.call('LINDEX', k, 0)
  if not h then return {0} end
  local t, o, n, u = string.match(h, '^(%S+) (%S+) (%S+) (%S+)$')
  local w = {tonumber(t), tonumber(o), tonumber(n), tonumber(u)}
  local gone = math.floor((now - WINDOW) / SLOT) - 1
  if not (w[1] and w[2] and w[3] and w[4]) or w[3] <= gone then
    redis.call('DEL', k)
    return {0}
  end
  if w[2] > gone then return w end
  local dropped, first, oldest = 0, 1, w[3]
  while oldest == w[3] do
    local es = redis.call('LRANGE', k, first, first + 31)
    for j = 1, #es do
      local s, units = entry(es[j])
      if s > gone then
        oldest = s
        break
      end
      w[1] = w[1] - units
      dropped = dropped + 1
    end
    if #es < 32 then break end
    first = first + 32
  end
  w[2] = oldest
  -- The last slot dropped becomes the first entry.
  if dropped > 0 then redis.call('LTRIM', k, dropped, -1) end
  redis.call('LSET', k, 0, head(w))
  return w
end
-- Adds `cost` to now's slot (to the newest slot should the clock be behind it).
local function charge(k, w, now, cost)
  local cur = math.floor(now / SLOT)
  if not w[2] then
    redis.call('RPUSH', k, head({cost, cur, cur, cost}))
  elseif cur <= w[3] then
    redis.call('LSET', k, 0, head({w[1] + cost, w[2], w[3], w[4] + cost}))
  else
    redis.call('RPUSH', k, num(w[3]) .. ':' .. num(w[4]))
    redis.call('LSET', k, 0, head({w[1] + cost, w[2], cur, cost}))
  end
  redis.call('PEXPIRE', k, TTL)
end
-- How long until the oldest charges have left room for `excess` more units.
local function wait(k, w, excess, now)
  local freed, first = 0, 1
  while true do
    local es = redis.call('LRANGE', k, first, first + 31)
    for j = 1, #es do
      local s, units = entry(es[j])
      freed = freed + units
      if freed >= excess then return (s + 1) * SLOT + WINDOW - now end
    end
    if #es < 32 then break end
    first = first + 32
  end
  if freed + w[4] >= excess then return (w[3] + 1) * SLOT + WINDOW - now end
  return WINDOW
end
)lua";

// KEYS[1..n]: the limits' windows; KEYS[n+1], when ARGV[2] is "1": a provider's key hash.
// ARGV[1]: n; ARGV[3]: the clock (see above); ARGV[2+2i], ARGV[3+2i]: limit i's units per
// minute and this request's cost. Nothing is charged unless every limit admits. Returns
// {allowed, refusing limit (1-based) or 0, wait ms, now ms, key hash}.
const RedisScript kAdmitScript(std::string(kWindowLua) + R"lua(
local now = clock(ARGV[3])
local n = tonumber(ARGV[1])
local windows = {}
local allowed, refused, wait_ms = 1, 0, 0
for i = 1, n do
  local limit = tonumber(ARGV[2 + 2 * i])
  local cost = tonumber(ARGV[3 + 2 * i])
  local w = open(KEYS[i], now)
  windows[i] = w
  -- A cost above the whole minute's limit goes only into an empty window: one large request is
  -- slow, not impossible.
  local fits = math.min(cost, limit)
  if w[1] + fits > limit and w[1] ~= 0 then
    allowed, refused = 0, i
    wait_ms = wait(KEYS[i], w, w[1] + fits - limit, now)
    break
  end
end
if allowed == 1 then
  for i = 1, n do charge(KEYS[i], windows[i], now, tonumber(ARGV[3 + 2 * i])) end
end
local keys = {}
if ARGV[2] == '1' then keys = redis.call('HGETALL', KEYS[n + 1]) end
return {allowed, refused, wait_ms, now, keys}
)lua");

// KEYS[1]: a window; ARGV[1]: units to add (counted from now) or, negative, to give back from
// the slot of the charge made at ARGV[2] ms, while that slot is still in the window and never
// below nothing; ARGV[3]: the clock.
const RedisScript kSettleScript(std::string(kWindowLua) + R"lua(
local now = clock(ARGV[3])
local delta = tonumber(ARGV[1])
local k = KEYS[1]
local w = open(k, now)
if delta > 0 then
  charge(k, w, now, delta)
  return 1
end
if not w[2] then return 0 end
local s = math.floor(tonumber(ARGV[2]) / SLOT)
if s < w[2] or s > w[3] then return 0 end
if s == w[3] then
  local back = math.min(-delta, w[4])
  redis.call('LSET', k, 0, head({w[1] - back, w[2], w[3], w[4] - back}))
  return 1
end
-- An older slot: found by halving the entries after the first.
local lo, hi = 1, redis.call('LLEN', k) - 1
while lo <= hi do
  local mid = math.floor((lo + hi) / 2)
  local at, units = entry(redis.call('LINDEX', k, mid))
  if at == s then
    local back = math.min(-delta, units)
    redis.call('LSET', k, mid, num(s) .. ':' .. num(units - back))
    redis.call('LSET', k, 0, head({w[1] - back, w[2], w[3], w[4]}))
    return 1
  elseif at < s then
    lo = mid + 1
  else
    hi = mid - 1
  end
end
return 0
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

std::string SharedLimits::bucketKey(const SharedLimit& limit) const {
  std::string k = prefix_;
  k.append(":window:").append(limit.kind).append(":").append(limit.id).append(":");
  k.append(limit.name);
  return k;
}

std::string SharedLimits::clockArg() const {
  return clock_ ? std::to_string(clock_()) : std::string();
}

std::string SharedLimits::keysKey(int64_t provider_id) const {
  return prefix_ + ":keys:" + std::to_string(provider_id);
}

asio::awaitable<Result<SharedAdmission>> SharedLimits::Admit(std::span<const SharedLimit> limits,
                                                             int64_t provider_id) {
  std::vector<std::string> keys;
  std::vector<std::string> args{"0", provider_id > 0 ? "1" : "0", clockArg()};
  std::vector<int> asked;  // index in `limits` of each bucket sent
  for (size_t i = 0; i < limits.size(); ++i) {
    const SharedLimit& l = limits[i];
    if (l.per_minute <= 0) continue;
    keys.push_back(bucketKey(l));
    args.push_back(std::to_string(l.per_minute));
    args.push_back(std::to_string(std::max<int64_t>(0, l.cost)));
    asked.push_back(static_cast<int>(i));
  }
  args[0] = std::to_string(asked.size());
  if (provider_id > 0) keys.push_back(keysKey(provider_id));
  SharedAdmission out;
  if (keys.empty()) co_return out;
  auto reply = co_await redis_.Eval(kAdmitScript, keys, args);
  if (!reply) co_return Fail(reply.error());
  if (reply->IsError()) co_return Fail(Error::Unavailable("redis: limits: " + reply->str));
  const auto& e = reply->elements;
  if (reply->type != RedisReply::Type::kArray || e.size() != 5) co_return Fail(badReply("limits"));
  out.verdict.allowed = e[0].integer == 1;
  if (!out.verdict.allowed) {
    const int64_t at = e[1].integer - 1;
    if (at < 0 || at >= static_cast<int64_t>(asked.size())) co_return Fail(badReply("limits"));
    out.verdict.refused = asked[static_cast<size_t>(at)];
    out.verdict.retry_after = std::chrono::milliseconds(std::max<int64_t>(0, e[2].integer));
  }
  out.keys = readKeyState(e[4], e[3].integer);
  co_return out;
}

asio::awaitable<Result<void>> SharedLimits::Settle(const SharedLimit& limit, int64_t charged_at_ms,
                                                   int64_t delta) {
  if (limit.per_minute <= 0 || delta == 0) co_return Ok();
  const std::string keys[] = {bucketKey(limit)};
  const std::string args[] = {std::to_string(delta), std::to_string(charged_at_ms), clockArg()};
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
