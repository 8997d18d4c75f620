/*
 * Renders a log Event either as a text line of key=value fields or as the members of a JSON
 * object. Both renderers walk the event's fields and dispatch on each Value's variant alternative:
 * append_text for text and to_json for JSON. Lists recurse through the same function. Neither
 * output includes the event's target. render_json_members returns members without the surrounding
 * braces, so the caller can prepend its own timestamp member.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kez/base/hex.hpp"
#include "kez/base/log_subscriber.hpp"
#include "kez/base/overloaded.hpp"

namespace kez::log {
namespace {

using base::Overloaded;

// Forces quotes for the empty string, so "name=" never stands alone, and for blanks, quotes, '=',
// backslash, comma, brackets or control bytes, any of which would make a field ambiguous. For
// example, "/tmp/a b.o" is quoted because of its blank.
bool needs_quotes(std::string_view text) {
  if (text.empty()) {
    return true;
  }
  for (const char c : text) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || c == ',' || c == '[' || c == ']' ||
        static_cast<unsigned char>(c) < 0x20) {
      return true;
    }
  }
  return false;
}

void append_text(std::string& out, const Value& value) {
  std::visit(Overloaded{
                 [&](std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); },
                 [&](std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); },
                 [&](double v) { fmt::format_to(std::back_inserter(out), "{}", v); },
                 [&](const std::string& v) {
                   if (needs_quotes(v)) {
                     // Quoting goes through JSON serialisation, which escapes quotes, backslashes
                     // and control bytes. The replace handler substitutes invalid UTF-8 instead of
                     // throwing.
                     out += nlohmann::json(v).dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace);
                   } else {
                     out += v;
                   }
                 },
                 [&](Hex v) { out += base::hex(v.value); },
                 [&](const Value::List& items) {
                   // Renders lists as "[1, 2]". Nested lists recurse, and their string items are
                   // quoted by the same rules.
                   out += '[';
                   for (std::size_t i = 0; i < items.size(); ++i) {
                     if (i != 0) {
                       out += ", ";
                     }
                     append_text(out, items[i]);
                   }
                   out += ']';
                 },
             },
             value.data());
}

// Numbers keep their JSON type: signed, unsigned and floating. Hex values become strings such as
// "0x58024", and lists become arrays converted item by item.
nlohmann::json to_json(const Value& value) {
  return std::visit(Overloaded{
                        [](std::int64_t v) { return nlohmann::json(v); },
                        [](std::uint64_t v) { return nlohmann::json(v); },
                        [](double v) { return nlohmann::json(v); },
                        [](const std::string& v) { return nlohmann::json(v); },
                        [](Hex v) { return nlohmann::json(base::hex(v.value)); },
                        [](const Value::List& items) {
                          auto array = nlohmann::json::array();
                          for (const auto& item : items) {
                            array.push_back(to_json(item));
                          }
                          return array;
                        },
                    },
                    value.data());
}

}  // namespace

std::string render_text(const Event& event) {
  // Right-aligns the level name in five columns, so "INFO" becomes " INFO" and lines up with
  // "DEBUG".
  std::string out = fmt::format("{:>5} {}", level_name(event.level), event.message);
  for (const auto& field : event.fields) {
    out += ' ';
    out += field.name;
    out += '=';
    append_text(out, field.value);
  }
  return out;
}

std::string render_json_members(const Event& event) {
  auto fields = nlohmann::json::object();
  for (const auto& field : event.fields) {
    // A repeated field name overwrites the earlier value here, while render_text prints both
    // occurrences. Members come out ordered by key, as nlohmann's object does.
    fields[field.name] = to_json(field.value);
  }
  const nlohmann::json object = {
      {"level", level_name(event.level)},
      {"message", event.message},
      {"fields", std::move(fields)},
  };
  // Invalid UTF-8 in a path or message must not abort logging.
  const std::string dumped = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Cuts the outer '{' and '}' of the dump. The dump always has both, because the object always
  // holds three members.
  return dumped.substr(1, dumped.size() - 2);
}

}  // namespace kez::log
