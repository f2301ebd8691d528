#pragma once
// The page–native contract (web/src/api/contract.json, its path in
// ZORV_CONTRACT) read as types, for the native tests that judge commands by
// it: a valid and a wrongly typed value of each type, and the problems of an
// answer's shape.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorv::contract {

// ---- the contract's type expressions (the grammar of contract.json's "about")

struct Type {
  enum Kind { Union, Array, Tuple, Map, Prim, Ref } kind = Prim;
  std::string name;      // Prim and Ref
  std::vector<Type> of;  // Union, Tuple; one element for Array and Map
};

inline std::string trim(std::string s) {
  auto b = s.find_first_not_of(' ');
  auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

inline std::vector<std::string> split_top(const std::string& text, char sep) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '[' || c == '<') ++depth;
    else if (c == ']' || c == '>') --depth;
    else if (c == sep && depth == 0) {
      out.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trim(text.substr(start)));
  return out;
}

inline Type parse_type(const std::string& text) {
  auto alts = split_top(trim(text), '|');
  Type t;
  if (alts.size() > 1) {
    t.kind = Type::Union;
    for (const auto& a : alts) t.of.push_back(parse_type(a));
    return t;
  }
  const std::string& s = alts[0];
  const std::string map_prefix = "Record<string,";
  if (s.size() > 2 && s.ends_with("[]")) {
    t.kind = Type::Array;
    t.of.push_back(parse_type(s.substr(0, s.size() - 2)));
  } else if (s.starts_with('[') && s.ends_with(']')) {
    t.kind = Type::Tuple;
    for (const auto& e : split_top(s.substr(1, s.size() - 2), ',')) t.of.push_back(parse_type(e));
  } else if (s.starts_with(map_prefix) && s.ends_with('>')) {
    t.kind = Type::Map;
    t.of.push_back(parse_type(s.substr(map_prefix.size(), s.size() - map_prefix.size() - 1)));
  } else if (s == "string" || s == "number" || s == "u16" || s == "boolean" || s == "null" || s == "json") {
    t.kind = Type::Prim;
    t.name = s;
  } else {
    t.kind = Type::Ref;
    t.name = s;
  }
  return t;
}

struct Member {
  std::string key;
  bool optional = false;
  Type type;
};

inline std::vector<Member> members(const Json& record) {
  std::vector<Member> out;
  for (const auto& [k, v] : record.items()) {
    bool opt = k.ends_with('?');
    out.push_back({opt ? k.substr(0, k.size() - 1) : k, opt, parse_type(v.get<std::string>())});
  }
  return out;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline const Json& document() {
  static const Json doc = Json::parse(read_all(ZORV_CONTRACT));
  return doc;
}

inline const Json& record_of(const std::string& name) { return document().at("types").at(name); }

// ---- values: a valid one for every type, a wrongly typed one where there is one

inline Json sample(const Type& t) {
  switch (t.kind) {
    case Type::Union:
      for (const auto& a : t.of)
        if (!(a.kind == Type::Prim && a.name == "null")) return sample(a);
      return nullptr;
    case Type::Array:
      return Json::array({sample(t.of[0])});
    case Type::Tuple: {
      Json out = Json::array();
      for (const auto& e : t.of) out.push_back(sample(e));
      return out;
    }
    case Type::Map:
      return Json::object();
    case Type::Prim:
      if (t.name == "string") return "x";
      if (t.name == "number" || t.name == "u16") return 1;
      if (t.name == "boolean") return true;
      if (t.name == "json") return Json::object();
      return nullptr;
    case Type::Ref: {
      Json out = Json::object();
      for (const auto& m : members(record_of(t.name)))
        if (!m.optional) out[m.key] = sample(m.type);
      return out;
    }
  }
  return nullptr;
}

inline std::optional<Json> wrong(const Type& t) {
  switch (t.kind) {
    case Type::Union: {
      // `T | null`: wrong for T is wrong for the union.
      std::optional<Json> w;
      for (const auto& a : t.of)
        if (!(a.kind == Type::Prim && a.name == "null")) w = wrong(a);
      return w;
    }
    case Type::Prim:
      if (t.name == "string") return Json(7);
      if (t.name == "number" || t.name == "u16" || t.name == "boolean") return Json("7");
      return std::nullopt;  // any JSON value fits `json`
    default:
      return Json(7);
  }
}

// ---- the shape of an answer

inline void shape_problems(const Type& t, const Json& v, const std::string& where, std::vector<std::string>& out);

inline void record_problems(const Json& record, const Json& v, const std::string& where,
                            std::vector<std::string>& out) {
  if (!v.is_object()) {
    out.push_back(where + ": " + describe_value(v) + ", expected an object");
    return;
  }
  auto ms = members(record);
  for (const auto& [k, _] : v.items()) {
    bool declared = false;
    for (const auto& m : ms) declared = declared || m.key == k;
    if (!declared) out.push_back(where + ": undeclared member `" + k + "`");
  }
  for (const auto& m : ms) {
    auto it = v.find(m.key);
    if (it == v.end()) {
      if (!m.optional) out.push_back(where + ": missing member `" + m.key + "`");
      continue;
    }
    shape_problems(m.type, *it, where + "." + m.key, out);
  }
}

inline void shape_problems(const Type& t, const Json& v, const std::string& where, std::vector<std::string>& out) {
  switch (t.kind) {
    case Type::Union: {
      for (const auto& a : t.of) {
        std::vector<std::string> p;
        shape_problems(a, v, where, p);
        if (p.empty()) return;
      }
      out.push_back(where + ": " + describe_value(v) + " fits none of its alternatives");
      return;
    }
    case Type::Array:
      if (!v.is_array()) out.push_back(where + ": " + describe_value(v) + ", expected an array");
      else
        for (size_t i = 0; i < v.size(); ++i) shape_problems(t.of[0], v[i], where + "[" + std::to_string(i) + "]", out);
      return;
    case Type::Tuple:
      if (!v.is_array() || v.size() != t.of.size()) out.push_back(where + ": expected a tuple");
      else
        for (size_t i = 0; i < v.size(); ++i) shape_problems(t.of[i], v[i], where + "[" + std::to_string(i) + "]", out);
      return;
    case Type::Map:
      if (!v.is_object()) out.push_back(where + ": " + describe_value(v) + ", expected an object");
      else
        for (const auto& [k, e] : v.items()) shape_problems(t.of[0], e, where + "." + k, out);
      return;
    case Type::Prim: {
      bool fits = t.name == "json" || (t.name == "string" && v.is_string()) || (t.name == "number" && v.is_number()) ||
                  (t.name == "u16" && v.is_number_unsigned() && v.get<uint64_t>() <= 65535) ||
                  (t.name == "boolean" && v.is_boolean()) || (t.name == "null" && v.is_null());
      if (!fits) out.push_back(where + ": " + describe_value(v) + ", expected " + t.name);
      return;
    }
    case Type::Ref:
      record_problems(record_of(t.name), v, where, out);
      return;
  }
}

// The problems of a command's answer or failure, by its declaration.
inline std::vector<std::string> reply_problems(const Json& decl, bool ok, const Json& value) {
  std::vector<std::string> p;
  if (ok) {
    shape_problems(parse_type(decl.at("answer").get<std::string>()), value, "answer", p);
  } else if (decl.at("error") == "CmdError" && value.is_object()) {
    record_problems(record_of("CmdError"), value, "error", p);
  } else if (!value.is_string()) {
    p.push_back("error " + dump(value) + " is not a text");
  }
  return p;
}

// Valid values for the required arguments of a command.
inline Json required_args(const Json& decl) {
  Json args = Json::object();
  for (const auto& m : members(decl.at("args")))
    if (!m.optional) args[m.key] = sample(m.type);
  return args;
}

}  // namespace zorv::contract
