#pragma once
// A small Redis client for the state several gateway instances share on the hot path (limits,
// key rotation). hiredis only encodes commands and parses replies; the socket is an Asio TCP
// socket on the calling coroutine's own reactor, one connection per reactor, made on first use.
// Commands are pipelined: each is written as soon as it is made and its reply is matched to it
// in order, so many requests share one connection without waiting for each other.
//
// Every call has a short time limit. A connection whose reply does not come in time is dropped
// (the replies behind it are stuck too) and a circuit breaker opens: for a second no call goes
// out, then one call probes; its success closes the breaker. Callers treat any failure as "use
// the local state for this request": Redis being slow or down must never fail a request.
//
//   RedisClient redis({.url = *ParseRedisURL("redis://127.0.0.1:6379/0")});
//   auto reply = co_await redis.Command({"PING"});

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace corvane::db {

// Where a Redis server is: "redis://[[user]:password@]host[:port][/db]".
struct RedisURL {
  std::string host;
  uint16_t port = 6379;
  std::string username;  // with a password: AUTH username password (Redis 6 ACL users)
  std::string password;  // empty: no AUTH
  int64_t db = 0;        // SELECT when not 0
};

// Errors name the part that is wrong, never the password. "rediss://" is refused: TLS to
// Redis is not supported by this client.
Result<RedisURL> ParseRedisURL(std::string_view url);

// One reply, copied out of hiredis's reply tree.
struct RedisReply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  int64_t integer = 0;
  std::string str;  // status, error or bulk string text
  std::vector<RedisReply> elements;

  bool IsError() const { return type == Type::kError; }
};

struct RedisOptions {
  RedisURL url;
  // Limit on each call, connecting included.
  std::chrono::milliseconds timeout{50};
  // How long the breaker stays open after a failure before one call probes again.
  std::chrono::milliseconds breaker_open{1000};
};

// A Lua script run by its SHA1 (EVALSHA); sent whole once when the server does not know it.
struct RedisScript {
  explicit RedisScript(std::string source);
  std::string source;
  std::string sha1;  // lowercase hexadecimal
};

class RedisConnection;
struct RedisShared;

// Thread-safe: any reactor may call it; each reactor gets its own connection.
class RedisClient {
 public:
  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command on the calling coroutine's reactor and waits for its reply (an error
  // reply is a reply, not a failure). Fails with kUnavailable when the breaker is open, the
  // connection cannot be made or is lost, or the reply does not come within the time limit.
  boost::asio::awaitable<Result<RedisReply>> Command(std::span<const std::string_view> args);
  // For callers outside coroutines: g++ 12 miscompiles a brace list inside a co_await, so
  // coroutines pass a named array to the span form.
  boost::asio::awaitable<Result<RedisReply>> Command(std::initializer_list<std::string_view> args);

  // EVALSHA of the script with its keys and arguments; on a NOSCRIPT reply (a restarted or
  // flushed server) the script goes once more whole with EVAL, which also caches it again.
  boost::asio::awaitable<Result<RedisReply>> Eval(const RedisScript& script,
                                                  std::span<const std::string> keys,
                                                  std::span<const std::string> args);

  // Whether calls are being refused at once (no probe due yet).
  bool BreakerOpen() const;

  const RedisOptions& options() const;

 private:
  // This event loop's connection, made (and started) when there is none or it broke.
  std::shared_ptr<RedisConnection> connectionFor(const boost::asio::any_io_executor& ex);

  std::shared_ptr<RedisShared> shared_;  // settings and breaker, shared with the connections
  std::mutex mu_;                        // guards connections_
  // One connection per event loop (keyed by its execution context); a connection lives as long
  // as its own I/O or a caller holds it.
  std::unordered_map<const void*, std::weak_ptr<RedisConnection>> connections_;
};

}  // namespace corvane::db
