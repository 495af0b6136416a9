// /api/version served through the whole framework dispatch (cross-origin procedure,
// trace context, language, argument bag, action chain, reply envelope), for load
// generators. Writes the answer's body to the file named by the first argument, prints
// "port N" once it listens, then serves until killed.
#include <cstdio>
#include <fstream>

#include "platform/router.h"
#include "platform/server.h"
#include "service/gui/api_version.h"
#include "service/gui/gui.h"
#include "vow/vow.h"
#include "ziv/cors/cors.h"

namespace {

// Captures the body of one in-process request, so that the static copy is identical.
class capture : public platform::ResponseWriter {
 public:
  platform::Headers& Header() override { return header_; }
  void WriteHeader(int) override {}
  void Write(std::string_view b) override { body.append(b); }
  std::string body;

 private:
  platform::Headers header_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BODY_FILE [GUI_DIR]\n", argv[0]);
    return 2;
  }
  platform::Router router;
  ziv::SetGlobalPolicy(ziv::SameOrigin({"localhost", "internal", "home.arpa"}));
  ziv::Register(vantreld::versionAPI(vantreld::guiVersion), {&router});
  if (argc > 2) vantreld::loadGUI(argv[2], {&router});

  platform::Request probe;
  probe.method = "GET";
  probe.target = probe.path = "/api/version";
  probe.remoteAddr = "127.0.0.1:1";
  capture c;
  router.ServeHTTP(c, probe);
  std::ofstream(argv[1], std::ios::binary) << c.body;

  platform::ServerSettings settings;
  settings.address = "127.0.0.1";
  platform::Server server(settings, router.AsHandler(), router.AsDispatchFilter());
  server.Listen();
  std::printf("port %d\n", server.Port());
  std::fflush(stdout);
  vow::Err err = server.Serve();
  vow::Log("bench_version_server: %v", err);
  return 1;
}
