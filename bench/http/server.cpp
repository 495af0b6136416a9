// The HTTP server with a trivial handler answering a 60-byte JSON body, for load
// generators. Prints "port N" once it listens, then serves until killed.
// Usage: bench_http_server [inline|pool]   (default inline)
//   inline: the handler never blocks, so it runs on the socket threads;
//   pool:   it is handed to the worker pool, as a handler that may block would be.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/server.h"
#include "vow/vow.h"

int main(int argc, char** argv) {
  static constexpr std::string_view kBody = R"({"code":200,"data":{"ok":true},"mesg":"benchmark reply ..."})";
  static_assert(kBody.size() == 60);
  platform::ServerSettings settings;
  settings.address = "127.0.0.1";
  bool pooled = argc > 1 && std::strcmp(argv[1], "pool") == 0;
  platform::DispatchFilter runInline;
  if (!pooled) runInline = [](platform::Request&) { return platform::Dispatch::kInline; };
  platform::Server server(
      settings,
      [](platform::ResponseWriter& w, platform::Request&) {
        w.Header().Set("Content-Type", "application/json");
        w.Write(kBody);
      },
      runInline);
  server.Listen();
  std::printf("port %d\n", server.Port());
  std::fflush(stdout);
  vow::Err err = server.Serve();
  vow::Log("bench_http_server: %v", err);
  return 1;
}
