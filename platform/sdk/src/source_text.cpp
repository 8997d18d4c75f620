/*
 * Turns assembler source into trimmed statements with line numbers, and parses the pieces inside
 * them. StatementReader::next pulls lines on demand through read_line, which fills pending_ with
 * views either into the source or, for lines holding a quote, '#' or '/', into the edited_ copy.
 * next then hands those views out one at a time, so each statement stays valid only until the
 * following line is read. in_block_ and block_line_ carry an open block comment from one line to
 * the next. parse_expr builds on parse_number and is_identifier to fold a `symbol ± constant`
 * expression.
 */
#include "source_text.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kez::sdk::text {

// Strips only the six C-locale space bytes from both ends; an all-space input becomes empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Counts bytes, not characters: a byte outside 0x20..0x7E takes four output characters, so the
// result is at most 320 characters plus "...". Example: a 300-byte line gives its first 80 bytes
// and "...".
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

// Every piece is trimmed and an empty one dropped, so blank lines, comment-only lines, ";;" and a
// trailing ";" add no statement.
void StatementReader::add(std::string_view piece) {
  piece = trim(piece);
  if (!piece.empty()) {
    pending_.push_back(piece);
  }
}

tl::expected<void, LexicalError> StatementReader::read_line() {
  // The previous line's views are invalid from here on, which is why a Statement lasts only until
  // the next read.
  pending_.clear();
  next_pending_ = 0;
  // Lines count from 1. A last line ending in '\n' is not followed by an extra empty line, since
  // at_ then reaches the end of the source.
  ++line_;
  const char* base = source_.data();
  const void* newline = std::memchr(base + at_, '\n', source_.size() - at_);
  const std::size_t end = newline == nullptr
                              ? source_.size()
                              : static_cast<std::size_t>(static_cast<const char*>(newline) - base);
  const std::string_view line = source_.substr(at_, end - at_);
  const std::size_t start = at_;
  at_ = newline == nullptr ? source_.size() : end + 1;

  // Most lines hold no comment and no string: their statements are views into the source.
  if (!in_block_ && line.find_first_of("\"#/") == std::string_view::npos) {
    std::size_t from = 0;
    for (std::size_t semicolon = line.find(';'); semicolon != std::string_view::npos;
         semicolon = line.find(';', from)) {
      add(line.substr(from, semicolon - from));
      from = semicolon + 1;
    }
    add(line.substr(from));
    return {};
  }

  // Otherwise the line is copied without its comments; its statements are views into the copy,
  // which never grows past the line and so never moves while they are in use.
  edited_.clear();
  edited_.reserve(line.size());
  breaks_.clear();
  bool in_string = false;
  // Scans with source offsets; next may be the newline just past the line, which never matches '/'
  // or '*'.
  for (std::size_t i = start; i < end; ++i) {
    const char c = base[i];
    const char next = i + 1 < source_.size() ? base[i + 1] : '\0';
    if (in_block_) {
      if (c == '*' && next == '/') {
        in_block_ = false;
        ++i;
      }
      continue;
    }
    if (in_string) {
      edited_ += c;
      // A backslash copies the byte after it, so \" stays inside the string. A backslash at the
      // line end escapes nothing, and the string stays open.
      if (c == '\\' && next != '\0' && next != '\n') {
        edited_ += next;
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      edited_ += c;
    } else if (c == '#' || (c == '/' && next == '/')) {
      break;
    } else if (c == '/' && next == '*') {
      in_block_ = true;
      block_line_ = line_;
      ++i;
    } else if (c == ';') {
      // The ';' itself is not copied; its position in edited_ marks where the statement before it
      // ends.
      breaks_.push_back(edited_.size());
    } else {
      edited_ += c;
    }
  }
  // A string must close on its own line.
  if (in_string) {
    return tl::unexpected(LexicalError{line_, "unterminated string"});
  }
  std::size_t from = 0;
  // Each break is both the end of one piece and the start of the next, because the ';' left no
  // byte in edited_.
  for (const std::size_t at : breaks_) {
    add(std::string_view{edited_}.substr(from, at - from));
    from = at;
  }
  add(std::string_view{edited_}.substr(from));
  return {};
}

tl::expected<std::optional<Statement>, LexicalError> StatementReader::next() {
  // Loops because a line may yield no statement; only the end of the source leaves without one.
  while (next_pending_ == pending_.size()) {
    if (at_ >= source_.size()) {
      if (in_block_) {
        return tl::unexpected(LexicalError{block_line_, "unterminated comment"});
      }
      return std::nullopt;
    }
    if (auto read = read_line(); !read) {
      return tl::unexpected(read.error());
    }
  }
  // Every pending statement came from the line just read, so line_ is its line.
  return Statement{line_, pending_[next_pending_++]};
}

void split_operands(std::string_view text, std::vector<std::string_view>& parts) {
  parts.clear();
  text = trim(text);
  if (text.empty()) {
    return;
  }
  bool quoted = false;
  std::size_t start = 0;
  // Each part is trimmed, and an empty part between or after commas is kept: "a,,b" gives three
  // parts.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ',' && !quoted) {
      parts.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  parts.push_back(trim(text.substr(start)));
}

std::vector<std::string_view> split_operands(std::string_view text) {
  std::vector<std::string_view> parts;
  split_operands(text, parts);
  return parts;
}

// The first byte must be a letter, '_' or '.', and a lone "." is refused. Digits and '$' may
// follow, so ".Lagain" passes and "$m1" does not.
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
  // The prefix is stripped only when digits follow it, so "0x" stays decimal and then fails on the
  // 'x'.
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
  // from_chars must consume every byte, so "12ab" fails rather than giving 12.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const auto magnitude = static_cast<std::int64_t>(value);
  return negative ? -magnitude : magnitude;
}

// Accepts "$m" and decimal digits without a leading zero, up to 15: "$m0" and "$m15" pass; "$m",
// "$m01" and "$m16" do not.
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

// Alternates between a term and a '+' or '-' operator; negative holds the operator for the next
// term only. Example: with N = 3, "table + 8" gives symbol table and offset 8, and "N + 1" gives
// no symbol and offset 4.
tl::expected<Expr, std::string> parse_expr(std::string_view text,
                                           const NameMap<std::int64_t>& constants) {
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
    if (is_space(c)) {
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
    // A sign joins the term only where a term is expected; after a term it is read as an operator.
    if (c == '-' || c == '+') {
      // A sign directly in front of a number, e.g. "-4".
      ++end;
    }
    // The term runs over identifier bytes, so "0x10" stays one term; a byte such as '@' ends it,
    // leaving an empty, malformed term.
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
        expr.symbol = term;
      }
    } else {
      return tl::unexpected("malformed expression '" + excerpt(text) + "'");
    }
    i = end;
    negative = false;
    expect_term = false;
  }
  // A trailing operator, as in "3 +", leaves a term still expected.
  if (expect_term) {
    return tl::unexpected("malformed expression '" + excerpt(text) + "'");
  }
  return expr;
}

}  // namespace kez::sdk::text
