/*
 * Reads JSON into caller variables, with error text naming the dotted field path and the kind of
 * JSON found. ReadObject hands each key to the Field with the same key, trying an exact match
 * first and then ignoring ASCII case; String, Int64 and Bool bind a reader to a variable by
 * reference. Null values, and keys without a Field, leave targets untouched. QuoteString writes a
 * string back out as a JSON literal.
 */
#include "base/json.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velmorine::json {
namespace {

std::string kindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    // Numbers show their value, so a message can read "cannot unmarshal number 3 into field a.b of
    // type string".
    case Value::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}

Err typeError(const Value& v, const std::string& path, std::string_view want) {
  return NewError(fmt::format("json: cannot unmarshal {} into {} of type {}", kindOf(v),
                              path.empty() ? std::string("value") : "field " + path, want));
}

// Nested keys join with dots: "" and "a" give "a", then "a" and "b" give "a.b".
std::string childPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters are folded; adding 32 maps 'A'..'Z' onto 'a'..'z'.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<Value> Parse(std::string_view data) {
  try {
    // The arguments are no callback, exceptions on (caught below) and comments refused, so any
    // syntax error reaches the catch.
    return Value::parse(data.begin(), data.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return Fail(NewError("json: " + what));
  }
}

Err ReadObject(const Value& v, const std::string& path, std::initializer_list<Field> fields) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return typeError(v, path, "object");
  for (const auto& [key, value] : v.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      // An exact match wins over a case-insensitive one, so a key that differs from a Field only
      // in case is used only when no Field matches it exactly.
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (equalFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // The error path uses the Field's key, not the spelling found in the document.
    RETURN_IF_ERROR(match->read(value, childPath(path, match->key)));
  }
  return nullptr;
}

Err ReadString(const Value& v, const std::string& path, std::string& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) return typeError(v, path, "string");
  out = v.get<std::string>();
  return nullptr;
}

Err ReadInt64(const Value& v, const std::string& path, int64_t& out) {
  if (v.is_null()) return nullptr;
  // The library counts unsigned numbers as integers too, so they are excluded here and
  // range-checked below; floats such as 2.5 are refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return nullptr;
  }
  // Unsigned values above INT64_MAX fail as a type error.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return nullptr;
  }
  return typeError(v, path, "int64");
}

Err ReadBool(const Value& v, const std::string& path, bool& out) {
  if (v.is_null()) return nullptr;
  if (!v.is_boolean()) return typeError(v, path, "bool");
  out = v.get<bool>();
  return nullptr;
}

Err ReadMap(const Value& v, const std::string& path,
            const std::function<Err(const std::string&, const Value&, const std::string&)>& read) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return typeError(v, path, "object");
  for (const auto& [key, value] : v.items()) {
    RETURN_IF_ERROR(read(key, value, childPath(path, key)));
  }
  return nullptr;
}

Err ReadArray(const Value& v, const std::string& path,
              const std::function<Err(const Value&, const std::string&)>& read) {
  if (v.is_null()) return nullptr;
  if (!v.is_array()) return typeError(v, path, "array");
  // Every item is read with the array's own path; no index is added.
  for (const Value& item : v) RETURN_IF_ERROR(read(item, path));
  return nullptr;
}

Field String(std::string_view key, std::string& out) {
  // The reader keeps a reference to out, which must outlive every ReadObject call that uses this
  // Field.
  return {key, [&out](const Value& v, const std::string& p) { return ReadString(v, p, out); }};
}
Field Int64(std::string_view key, int64_t& out) {
  return {key, [&out](const Value& v, const std::string& p) { return ReadInt64(v, p, out); }};
}
Field Bool(std::string_view key, bool& out) {
  return {key, [&out](const Value& v, const std::string& p) { return ReadBool(v, p, out); }};
}

std::string QuoteString(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.len;
    switch (r.cp) {
      case -1: out += "\\ufffd"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&':
        out += "\\u00";
        out += hex[r.cp >> 4];
        out += hex[r.cp & 0xF];
        continue;
      case 0x2028: out += "\\u2028"; continue;
      case 0x2029: out += "\\u2029"; continue;
      default: break;
    }
    if (r.cp < 0x20) {
      out += "\\u00";
      out += hex[r.cp >> 4];
      out += hex[r.cp & 0xF];
    } else {
      out.append(s.substr(i - r.len, r.len));
    }
  }
  out += '"';
  return out;
}

}  // namespace velmorine::json
