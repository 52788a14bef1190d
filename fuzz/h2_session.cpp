// The HTTP/2 server session with the server's settings and limits, fed a client's frames after
// the connection preface, cut into reads at chosen places. Handlers answer whole or streamed,
// echoing what they read, so that requests, bodies, answers, resets and flow control all run.
// After the connection closes every stream it opened is accounted closed.

#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.hpp"
#include "http/h2_connection.hpp"

using namespace corvane;
using corvane::fuzz::Check;

namespace {

struct NoSession final : http::SessionBase {
  void OnShutdown() override {}
  void CloseNow() override {}
};

http::Awaitable<void> echo(http::Request& req, http::RequestContext&, http::ResponseWriter& w) {
  if (req.path == "/stream") {
    // A streamed answer larger than the stream's first window.
    if (!co_await w.BeginStream(200, "data: start\n\n")) co_return;
    const std::string chunk(20000, 'x');
    for (int i = 0; i < 5; ++i) {
      if (!co_await w.Write(chunk)) co_return;
    }
    co_await w.End("data: [DONE]\n\n");
    co_return;
  }
  w.SetHeader("X-Echo-Path", req.path);
  w.Json(200, "{\"bytes\":" + std::to_string(req.body.size()) + "}");
}

struct World {
  World() {
    engine.NoRoute(echo);
    opts.max_header_bytes = 4096;
    opts.max_body_bytes = 65536;
    opts.body_limits_by_prefix = {{"/small/", 16}};
    opts.max_concurrent_streams = 8;
  }
  http::Engine engine;
  http::ServerOptions opts;
  http::Reactor reactor;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
  NoSession base;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  const http::ServerShared shared{world->engine, world->opts};
  http::H2Connection::TlsStream stream(world->reactor.ioc, world->tls);

  FuzzedDataProvider fdp(data, size);
  const std::string frames = fdp.ConsumeRandomLengthString(size);
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes += frames;
  std::vector<std::string_view> pieces = fuzz::CutAt(fdp, bytes);

  (void)http::H2Connection::ServeBytes(shared, world->reactor, world->base, stream, pieces);
  Check(shared.open_h2_streams.load() == 0, "streams left counted open after the connection");
  return 0;
}
