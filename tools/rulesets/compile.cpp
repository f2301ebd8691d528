// zorv-rulesetc SOURCE.json OUT.srs: checks a rule-set source and writes it in
// the core's compiled form: "ZRS", the format version byte 1, then the source
// as compact JSON. The tag is the file name, so it must pass the tag rule.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {
bool valid_tag(const std::string& t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}
int fail(const std::string& msg) {
  std::cerr << "zorv-rulesetc: " << msg << "\n";
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: zorv-rulesetc SOURCE.json OUT.srs");
  std::filesystem::path src = argv[1], out = argv[2];
  if (!valid_tag(out.stem().string()))
    return fail("tag " + out.stem().string() + " has characters outside [A-Za-z0-9._-]");
  std::ifstream in(src, std::ios::binary);
  if (!in) return fail("cannot read " + src.string());
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(src.string() + ": not a JSON object");
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_number_integer() || v->get<int>() < 1 || v->get<int>() > 5)
    return fail(src.string() + ": missing or unknown version");
  auto rules = doc.find("rules");
  if (rules == doc.end() || !rules->is_array() || rules->empty()) return fail(src.string() + ": no rules");
  for (const auto& r : *rules)
    if (!r.is_object() || r.empty()) return fail(src.string() + ": every rule must be a non-empty object");
  std::string body = "ZRS";
  body.push_back('\x01');
  body += doc.dump();
  auto tmp = out;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o.write(body.data(), static_cast<std::streamsize>(body.size()))) return fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  if (ec) return fail("cannot move " + tmp.string() + " to " + out.string() + ": " + ec.message());
  return 0;
}
