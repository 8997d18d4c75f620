/*
 * Generates one random graph per seed. build grows phases from fragment calls until a drawn target
 * is met, shuffles some exchange phases' transfers, may add host bindings, then finishes the
 * graph. generate_graph decides once from the seed whether the graph should carry a defect. It
 * then redraws from per-attempt streams until the predicted outcome suits that choice, keeping the
 * 64th draw regardless.
 */
#include "kez/random_graphs/generator.hpp"

#include <fmt/format.h>

#include "fragments.hpp"
#include "kez/random_graphs/expectation.hpp"
#include "mutations.hpp"

namespace kez::random_graphs {
namespace {

using detail::GraphBuilder;

void add_exchange_fragments(GraphBuilder& builder, std::size_t phase, unsigned scale) {
  auto& rng = builder.rng();
  // One to three fragments per call: permutation and multicast 3 in 10 each, gather and scatter 1
  // in 10 each, forward 2 in 10.
  for (auto count = rng.between(1, 3); count > 0; --count) {
    switch (rng.between(0, 9)) {
      case 0:
      case 1:
      case 2:
        detail::add_permutation(builder, phase, scale);
        break;
      case 3:
      case 4:
      case 5:
        detail::add_multicast(builder, phase, scale);
        break;
      case 6:
        detail::add_gather(builder, phase, scale);
        break;
      case 7:
        detail::add_scatter(builder, phase, scale);
        break;
      default:
        detail::add_forward(builder, phase, scale);
        break;
    }
  }
}

runtime::ExecutableGraph build(Rng& rng, const GeneratorOptions& options, std::string& recipe) {
  GraphBuilder builder(rng);
  // Scale is 0 half the time, 1 a third, 2 a sixth.
  const unsigned scale = rng.chance(1, 2) ? 0 : (rng.chance(2, 3) ? 1 : 2);
  const auto roll = rng.between(0, 99);
  // Phase target: 40% one to three, 40% four to eight, 20% nine to 20, never above
  // options.max_phases.
  const std::size_t target = std::min<std::size_t>(
      options.max_phases,
      roll < 40 ? rng.between(1, 3) : (roll < 80 ? rng.between(4, 8) : rng.between(9, 20)));
  std::vector<detail::Reduction> reductions;

  // Some branches add two phases, so the final count can pass target by one.
  while (builder.phase_count() < target) {
    const auto kind = rng.between(0, 99);
    if (kind < 35) {
      const auto phase = builder.add_exchange_phase();
      add_exchange_fragments(builder, phase, scale);
    } else if (kind < 60) {
      if (reductions.empty() || rng.chance(1, 5)) {
        reductions.push_back(detail::start_reduction(builder));
      }
      const auto exchange = builder.add_exchange_phase();
      const auto compute = builder.add_compute_phase();
      for (auto& reduction : reductions) {
        // The newest reduction always gets a level, older ones two times in three, and only those
        // with more than one active tile left.
        if (reduction.active.size() > 1 && (rng.chance(2, 3) || &reduction == &reductions.back())) {
          detail::add_reduction_level(builder, reduction, exchange, compute);
        }
      }
      if (rng.chance(1, 3)) {
        add_exchange_fragments(builder, exchange, scale);
      }
      if (rng.chance(1, 4)) {
        detail::add_compute(builder, compute);
      }
    } else if (kind < 75) {
      detail::add_compute(builder, builder.add_compute_phase());
    } else if (kind < 80) {
      // A phase with nothing to do still takes its place in every tile's steps.
      const auto phase =
          rng.chance(1, 2) ? builder.add_exchange_phase() : builder.add_compute_phase();
      builder.note(fmt::format("p{} empty", phase));
    } else {
      // Staging buffers filled here end their life at the next phase and
      // are added there.
      const auto phase = builder.add_exchange_phase();
      add_exchange_fragments(builder, phase, scale);
      detail::add_compute(builder, builder.add_compute_phase());
    }
  }
  for (std::size_t phase = 0; phase < builder.phase_count(); ++phase) {
    if (builder.is_exchange(phase) && rng.chance(1, 2)) {
      builder.shuffle_transfers(phase);
    }
  }
  // About a third of the graphs move data to and from the host too.
  if (rng.chance(1, 3)) {
    detail::add_host_bindings(builder);
  }
  recipe = builder.recipe();
  return builder.finish(rng.between(16, options.max_output_words));
}

}  // namespace

GeneratedGraph generate_graph(std::uint64_t seed, const GeneratorOptions& options) {
  Rng choice(seed);
  // Drawn once from the seed, so the decision holds across every redraw; an invalid_percent of 0
  // never asks for a defect and 100 always does.
  const bool defective = choice.between(0, 99) < options.invalid_percent;
  GeneratedGraph made;
  made.seed = seed;
  // A draw the graph alone does not decide, or one the compiler refuses by
  // its slot order, is drawn again (mostly) from the next stream; the last
  // draw is kept whatever it is, and the runner reports it.
  constexpr std::uint64_t kDraws = 64;
  for (std::uint64_t attempt = 0;; ++attempt) {
    const bool last = attempt + 1 == kDraws;
    // Each attempt seeds its own generator from the seed and the attempt number.
    Rng rng(seed * 0x9E3779B97F4A7C15ULL + attempt);
    std::string recipe;
    auto graph = build(rng, options, recipe);
    if (defective) {
      auto defect = detail::add_defect(graph, rng);
      // Before the last draw, a defective graph is kept only if a defect was added and failure is
      // certain with no unknowns.
      if (!defect && !last) {
        continue;
      }
      const auto expectation = expect(graph);
      if ((!expectation.unknowns.empty() || expectation.may_run) && !last) {
        continue;
      }
      made.defect = defect.value_or("none found");
    } else {
      const auto expectation = expect(graph);
      // Before the last draw, a valid graph is redrawn on unknowns and, in the first 16 attempts,
      // three times in four when errors are predicted.
      if (!last && (!expectation.unknowns.empty() ||
                    (!expectation.errors.empty() && attempt < 16 && !rng.chance(1, 4)))) {
        continue;
      }
    }
    made.recipe = attempt == 0 ? recipe : fmt::format("draw {}: {}", attempt, recipe);
    made.graph = std::move(graph);
    return made;
  }
}

}  // namespace kez::random_graphs
