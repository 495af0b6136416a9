// The HTTP server with a trivial handler answering a 60-byte JSON body, for load
// generators. Prints "port N" once it listens, then serves until killed.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/server.h"
#include "vow/vow.h"

int main(int argc, char** argv) {
  static constexpr std::string_view kBody = R"({"code":200,"data":{"ok":true},"mesg":"benchmark reply ..."})";
  static_assert(kBody.size() == 60);
  platform::ServerSettings settings;
  settings.address = "127.0.0.1";
  settings.port = argc > 1 ? std::atoi(argv[1]) : 0;
  platform::Server server(settings, [](platform::ResponseWriter& w, platform::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write(kBody);
  });
  server.Listen();
  std::printf("port %d\n", server.Port());
  std::fflush(stdout);
  vow::Err err = server.Serve();
  vow::Log("bench_http_server: %v", err);
  return 1;
}
