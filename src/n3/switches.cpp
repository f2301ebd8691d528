#include "n3/switches.h"

#include "api/data_dir.h"

namespace zorv::n3 {

namespace {
bool desktop_switch(const api::ClientConfig& config, const char* group) {
  auto cfg = config.get();
  if (!cfg || !cfg->is_object()) return false;
  auto n3 = cfg->find("n3");
  if (n3 == cfg->end() || !n3->is_object()) return false;
  auto g = n3->find(group);
  if (g == n3->end() || !g->is_object()) return false;
  auto d = g->find("desktop");
  return d != g->end() && d->is_boolean() && d->get<bool>();
}
}  // namespace

bool events_enabled(const api::ClientConfig& config) { return desktop_switch(config, "events"); }
bool upload_enabled(const api::ClientConfig& config) { return desktop_switch(config, "upload"); }

}  // namespace zorv::n3
