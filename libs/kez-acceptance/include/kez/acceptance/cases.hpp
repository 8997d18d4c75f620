#pragma once

// The acceptance cases, one row each: its name, what it compares and how it
// is cut from the full graph. The harness's usage text and its error for an
// unknown case, kez-inspect's --case check and help, and the tests' case
// lists all read the registry, so that adding a case is adding a row.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kez/acceptance/acceptance.hpp"
#include "kez/compiler/model.hpp"
#include "kez/runtime/error.hpp"

namespace kez::acceptance {

// How a case is cut from the full graph: the phases kept (the first
// `phase_count`, or the one phase `single_phase`, which becomes phase 0),
// the tensors, initial buffers and outputs that remain, and an edit of the
// first kept phase's exchange.
struct CaseCut {
  std::size_t phase_count = 0;
  std::optional<std::size_t> single_phase;
  std::function<bool(std::size_t tensor)> keep_tensor;
  std::vector<std::uint32_t> buffer_addresses;
  std::vector<std::string> output_names;
  std::function<void(compiler::Phase::Exchange&)> edit_exchange;  // none: kept as it is
};

struct CaseRow {
  std::string name;
  std::string compares;        // one line, for help texts
  std::optional<CaseCut> cut;  // none: the full graph
};

class CaseRegistry {
 public:
  explicit CaseRegistry(std::vector<CaseRow> rows);

  // The seven cases of the acceptance test, "all" first.
  [[nodiscard]] static const CaseRegistry& standard();

  // A copy with one more row, for tests that add a case.
  [[nodiscard]] CaseRegistry with(CaseRow row) const;

  [[nodiscard]] const std::vector<CaseRow>& rows() const { return rows_; }
  [[nodiscard]] std::vector<std::string_view> names() const;
  [[nodiscard]] bool contains(std::string_view name) const;

  // The error for a name that is no case: "KEZ_GRAPH_TEST must be" and the
  // names, the full graph's last ("..., multicast, or all").
  [[nodiscard]] std::string unknown_case_message() const;

  // The graph of case `name` and the words the device must return.
  [[nodiscard]] tl::expected<AcceptanceCase, runtime::Error> make(std::string_view name) const;

 private:
  std::vector<CaseRow> rows_;
};

}  // namespace kez::acceptance
