#pragma once

// Lexical helpers of the assembler: statements with their line numbers,
// operand lists, numbers and simple `symbol ± constant` expressions.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kez::sdk::text {

struct Statement {
  std::size_t line = 0;
  std::string text;  // comments removed, trimmed, never empty
};

// Splits a source into statements: comments (`#`, `//`, `/* */`) removed,
// one statement per line or per `;`-separated part of a line.
[[nodiscard]] tl::expected<std::vector<Statement>, std::pair<std::size_t, std::string>> statements(
    std::string_view source);

[[nodiscard]] std::string_view trim(std::string_view text);

// Source text as quoted in a message: at most the first 80 characters, then "...", so that a
// megabyte line does not become a megabyte message; bytes that are not printable ASCII are shown
// as \xNN so that the message stays one line of plain text.
[[nodiscard]] std::string excerpt(std::string_view text);
// Splits at top-level commas (not inside quotes); an empty input gives none.
[[nodiscard]] std::vector<std::string_view> split_operands(std::string_view text);

[[nodiscard]] bool is_identifier_start(char c);
[[nodiscard]] bool is_identifier_char(char c);
[[nodiscard]] bool is_identifier(std::string_view text);

[[nodiscard]] std::optional<std::int64_t> parse_number(std::string_view text);
// "$m0".."$m15"
[[nodiscard]] std::optional<unsigned> parse_register(std::string_view text);

// symbol + offset; no symbol for a pure constant.
struct Expr {
  std::optional<std::string> symbol;
  std::int64_t offset = 0;
};

// Parses `term (+|- term)*` where a term is a number or an identifier;
// identifiers found in `constants` are folded, at most one other identifier
// may appear, and only added.
[[nodiscard]] tl::expected<Expr, std::string> parse_expr(
    std::string_view text, const std::map<std::string, std::int64_t, std::less<>>& constants);

}  // namespace kez::sdk::text
