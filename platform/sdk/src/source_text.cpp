#include "source_text.hpp"

#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace kez::sdk::text {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string excerpt(std::string_view text) {
  constexpr std::size_t kShown = 80;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > kShown) {
    out += "...";
  }
  return out;
}

tl::expected<std::vector<Statement>, std::pair<std::size_t, std::string>> statements(
    std::string_view source) {
  std::vector<Statement> out;
  std::size_t line = 1;
  std::size_t comment_line = 0;  // where an open block comment started
  bool in_block = false;
  bool in_string = false;
  std::string current;
  const auto flush = [&]() {
    const auto trimmed = trim(current);
    if (!trimmed.empty()) {
      out.push_back(Statement{line, std::string{trimmed}});
    }
    current.clear();
  };
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    const char next = i + 1 < source.size() ? source[i + 1] : '\0';
    if (in_block) {
      if (c == '*' && next == '/') {
        in_block = false;
        ++i;
      } else if (c == '\n') {
        flush();
        ++line;
      }
      continue;
    }
    if (c == '\n') {
      if (in_string) {
        return tl::unexpected(std::pair{line, std::string{"unterminated string"}});
      }
      flush();
      ++line;
      continue;
    }
    if (in_string) {
      current += c;
      if (c == '\\' && next != '\0' && next != '\n') {
        current += next;
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      current += c;
    } else if (c == '#' || (c == '/' && next == '/')) {
      while (i + 1 < source.size() && source[i + 1] != '\n') {
        ++i;
      }
    } else if (c == '/' && next == '*') {
      in_block = true;
      comment_line = line;
      ++i;
    } else if (c == ';') {
      flush();
    } else {
      current += c;
    }
  }
  if (in_block) {
    return tl::unexpected(std::pair{comment_line, std::string{"unterminated comment"}});
  }
  if (in_string) {
    return tl::unexpected(std::pair{line, std::string{"unterminated string"}});
  }
  flush();
  return out;
}

std::vector<std::string_view> split_operands(std::string_view text) {
  std::vector<std::string_view> parts;
  text = trim(text);
  if (text.empty()) {
    return parts;
  }
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ',' && !quoted) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(trim(text.substr(start)));
  return parts;
}

bool is_identifier_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.';
}

bool is_identifier_char(char c) {
  return is_identifier_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '$';
}

bool is_identifier(std::string_view text) {
  if (text.empty() || !is_identifier_start(text.front()) || text == ".") {
    return false;
  }
  for (const char c : text) {
    if (!is_identifier_char(c)) {
      return false;
    }
  }
  return true;
}

std::optional<std::int64_t> parse_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const auto magnitude = static_cast<std::int64_t>(value);
  return negative ? -magnitude : magnitude;
}

std::optional<unsigned> parse_register(std::string_view text) {
  if (text.size() < 3 || text[0] != '$' || text[1] != 'm') {
    return std::nullopt;
  }
  const auto digits = text.substr(2);
  if (digits.size() > 1 && digits.front() == '0') {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || value > 15) {
    return std::nullopt;
  }
  return value;
}

tl::expected<Expr, std::string> parse_expr(
    std::string_view text, const std::map<std::string, std::int64_t, std::less<>>& constants) {
  Expr expr;
  text = trim(text);
  if (text.empty()) {
    return tl::unexpected(std::string{"missing expression"});
  }
  std::size_t i = 0;
  bool negative = false;
  bool expect_term = true;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (!expect_term) {
      if (c != '+' && c != '-') {
        return tl::unexpected("unexpected '" + excerpt(text.substr(i)) + "' in expression");
      }
      negative = c == '-';
      expect_term = true;
      ++i;
      continue;
    }
    std::size_t end = i;
    if (c == '-' || c == '+') {
      // A sign directly in front of a number, e.g. "-4".
      ++end;
    }
    while (end < text.size() && (is_identifier_char(text[end]))) {
      ++end;
    }
    const auto term = text.substr(i, end - i);
    if (term.empty() || term == "-" || term == "+") {
      return tl::unexpected("malformed expression '" + excerpt(text) + "'");
    }
    if (const auto number = parse_number(term)) {
      expr.offset += negative ? -*number : *number;
    } else if (is_identifier(term)) {
      const auto constant = constants.find(term);
      if (constant != constants.end()) {
        expr.offset += negative ? -constant->second : constant->second;
      } else if (expr.symbol || negative) {
        return tl::unexpected("expression '" + excerpt(text) +
                              "' is not a symbol plus or minus a constant");
      } else {
        expr.symbol = std::string{term};
      }
    } else {
      return tl::unexpected("malformed expression '" + excerpt(text) + "'");
    }
    i = end;
    negative = false;
    expect_term = false;
  }
  if (expect_term) {
    return tl::unexpected("malformed expression '" + excerpt(text) + "'");
  }
  return expr;
}

}  // namespace kez::sdk::text
