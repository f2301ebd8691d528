// zorv-page-server PORT — the embedded page over http://127.0.0.1:PORT/ for tests.
// PORT 0: a port the system picks, bound before it is reported on stdout, so
// no other process can take it in between.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "shell/assets.h"
#include "shell/manifest.h"
#include "shell/serve.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zorv-page-server PORT\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::vector<zorv::shell::AssetRef> table;
  for (const auto& e : zorv::assets::table()) table.push_back({e.key, e.brotli});
  std::vector<std::string> hashes;
  for (auto h : zorv::assets::global_script_hashes()) hashes.emplace_back(h);
  zorv::shell::AssetServer assets(std::move(table), std::string(zorv::shell::kContentSecurityPolicy), hashes);

  httplib::Server srv;
  srv.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    auto served = assets.serve(req.path);
    if (!served) {
      res.status = 404;
      return;
    }
    if (served->csp) res.set_header("Content-Security-Policy", *served->csp);
    res.set_header("Cache-Control", "no-store");
    // A sized content provider is sent as it stands: with set_content the
    // library would brotli-compress every script and style sheet at its
    // highest quality for each browser request (about half a second each),
    // which gains nothing on loopback.
    auto body = std::make_shared<std::string>(std::move(served->body));
    res.set_content_provider(body->size(), served->content_type.c_str(),
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  });
  bool bound = port == 0 ? (port = srv.bind_to_any_port("127.0.0.1")) > 0 : srv.bind_to_port("127.0.0.1", port);
  if (!bound) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d/\n", port);
  std::fflush(stdout);
  srv.listen_after_bind();
}
