// JSON at the edge of the program: reading documents into records the way
// the server's documents are meant to be read (exactly one value, unknown
// keys ignored, exact-then-case-insensitive key match, null leaves a field
// empty), and writing strings with the escapes our files use.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace velmorine::json {

using Value = nlohmann::ordered_json;

// Parses data as exactly one JSON value with only white space around it.
// Syntax faults come back as "json: ..." errors.
[[nodiscard]] Result<Value> Parse(std::string_view data);

// One member of a record: its key and how to read a value into it.
struct Field {
  std::string_view key;
  std::function<Err(const Value& v, const std::string& path)> read;
};

// Reads an object into fields. null leaves every field as it is; any other
// non-object is a type error. path names the value in error texts.
[[nodiscard]] Err ReadObject(const Value& v, const std::string& path, std::initializer_list<Field> fields);
[[nodiscard]] Err ReadString(const Value& v, const std::string& path, std::string& out);
// Integers only, within the signed 64-bit range.
Err ReadInt64(const Value& v, const std::string& path, int64_t& out);
[[nodiscard]] Err ReadBool(const Value& v, const std::string& path, bool& out);
// An object read as a map, each member with read(key, value, path).
[[nodiscard]] Err ReadMap(const Value& v, const std::string& path,
            const std::function<Err(const std::string&, const Value&, const std::string&)>& read);
// An array, each element with read(value, path).
[[nodiscard]] Err ReadArray(const Value& v, const std::string& path,
              const std::function<Err(const Value&, const std::string&)>& read);

// Field helpers for the common member types.
Field String(std::string_view key, std::string& out);
Field Int64(std::string_view key, int64_t& out);
Field Bool(std::string_view key, bool& out);

// The JSON string literal of s: quotes, \" \\ \b \f \n \r \t, \u00XX for other
// control bytes, "<" ">" "&" U+2028 U+2029 as \u escapes, invalid UTF-8 as
// \ufffd.
std::string QuoteString(std::string_view s);

}  // namespace velmorine::json
