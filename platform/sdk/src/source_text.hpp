#pragma once

// Lexical helpers of the assembler: statements with their line numbers,
// operand lists, numbers and simple `symbol ± constant` expressions.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace kez::sdk::text {

// Hash maps keyed by name that are looked up with views, without making a string per lookup.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};
template <typename Value>
using NameMap = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

struct Statement {
  std::size_t line = 0;
  std::string_view text;  // comments removed, trimmed, never empty; valid until the next read
};

using LexicalError = std::pair<std::size_t, std::string>;  // line, message

// Reads a source statement by statement: comments (`#`, `//`, `/* */`) removed, one statement per
// line or per `;`-separated part of a line. Statements are views into the source where a line
// needs no editing, so reading copies nothing for most lines.
class StatementReader {
 public:
  explicit StatementReader(std::string_view source) : source_(source) {}
  // The next statement; none at the end of the source.
  [[nodiscard]] tl::expected<std::optional<Statement>, LexicalError> next();

 private:
  // Splits the next line into `pending_`.
  tl::expected<void, LexicalError> read_line();
  void add(std::string_view piece);

  std::string_view source_;
  std::size_t at_ = 0;
  std::size_t line_ = 0;
  bool in_block_ = false;
  std::size_t block_line_ = 0;       // where the open block comment started
  std::string edited_;               // a line with comments taken out of its middle
  std::vector<std::size_t> breaks_;  // where its statements end
  std::vector<std::string_view> pending_;
  std::size_t next_pending_ = 0;
};

[[nodiscard]] std::string_view trim(std::string_view text);

// Source text as quoted in a message: at most the first 80 characters, then "...", so that a
// megabyte line does not become a megabyte message; bytes that are not printable ASCII are shown
// as \xNN so that the message stays one line of plain text.
[[nodiscard]] std::string excerpt(std::string_view text);
// Splits at top-level commas (not inside quotes) into `parts`, replacing what it held; an empty
// input gives none. The caller keeps `parts` to reuse its storage statement after statement.
void split_operands(std::string_view text, std::vector<std::string_view>& parts);
[[nodiscard]] std::vector<std::string_view> split_operands(std::string_view text);

// ASCII classes as in the C locale, without a locale lookup per character.
[[nodiscard]] constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
[[nodiscard]] constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_identifier_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
}
[[nodiscard]] constexpr bool is_identifier_char(char c) {
  return is_identifier_start(c) || is_digit(c) || c == '$';
}
[[nodiscard]] bool is_identifier(std::string_view text);

[[nodiscard]] std::optional<std::int64_t> parse_number(std::string_view text);
// "$m0".."$m15"
[[nodiscard]] std::optional<unsigned> parse_register(std::string_view text);

// symbol + offset; no symbol for a pure constant.
struct Expr {
  std::optional<std::string_view> symbol;  // a view into the text parsed
  std::int64_t offset = 0;
};

// Parses `term (+|- term)*` where a term is a number or an identifier;
// identifiers found in `constants` are folded, at most one other identifier
// may appear, and only added.
[[nodiscard]] tl::expected<Expr, std::string> parse_expr(std::string_view text,
                                                         const NameMap<std::int64_t>& constants);

}  // namespace kez::sdk::text
