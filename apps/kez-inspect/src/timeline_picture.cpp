/*
 * Renders a Timeline as one SVG string. draw_timeline cuts the tile list to kTimelineRowLimit
 * rows, builds a summary line and hands both to a temporary Picture. Picture's constructor sets
 * the horizontal scale from the epoch's cycle span and maps each drawn tile to its row. draw emits
 * heading, rows, axis, windows, sends, switches, pointers and flights in that order, so later
 * layers paint over earlier ones, then adds a note about left-out tiles and a legend. Any event on
 * a tile without a row is skipped, and a flight needs both of its tiles drawn.
 */
#include "timeline_picture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kez/base/hex.hpp"
#include "svg.hpp"

namespace kez::inspect {
namespace {

// Layout in SVG user units: a label column on the left, the first row at kTop, fixed-height rows,
// and room for the legend below the rows.
constexpr double kLabelWidth = 118;
constexpr double kTop = 78;
constexpr double kRowHeight = 24;
constexpr double kRightMargin = 24;
constexpr double kLegendHeight = 96;
constexpr double kMinWidth = 940;

// kLostColour marks both red flights and the note about tiles left out.
constexpr const char* kSendColour = "#1f77b4";
constexpr const char* kFlightColour = "#7b4fa6";
constexpr const char* kLostColour = "#d62728";
constexpr const char* kMuxColour = "#2a9d3a";
constexpr const char* kPointerColour = "#f08c00";

// Both bounds are inclusive, so callers pass the last cycle, not one past it.
std::string cycles_text(std::int64_t first, std::int64_t last) {
  return first == last ? fmt::format("cycle {}", first)
                       : fmt::format("cycles {} to {}", first, last);
}

std::string direction_text(std::uint32_t direction) {
  return direction == 3 ? "direction 3 (every tile)" : fmt::format("direction {}", direction);
}

// Cycle ticks every 1, 2 or 5 times a power of ten, at most about 16 of them.
std::int64_t tick_step(std::int64_t cycles) {
  std::int64_t step = 1;
  while (true) {
    for (const std::int64_t factor : {1, 2, 5}) {
      if (cycles / (step * factor) <= 16) {
        return step * factor;
      }
    }
    step *= 10;
  }
}

class Picture {
 public:
  Picture(const Timeline& timeline, std::vector<std::uint16_t> tiles, std::size_t left_out,
          const exchange::Topology& topology)
      : timeline_(timeline), tiles_(std::move(tiles)), left_out_(left_out), topology_(topology) {
    // The span is clamped to at least one cycle so the scale never divides by zero. The chart gets
    // 4 units per cycle, held between 640 and 1400: 100 cycles gives 640 units at 6.4 per cycle,
    // and 1000 cycles gives 1400 at 1.4 per cycle.
    const auto cycles = std::max<std::int64_t>(timeline.end_cycle - timeline.first_cycle, 1);
    const double chart = std::clamp(static_cast<double>(cycles) * 4.0, 640.0, 1400.0);
    scale_ = chart / static_cast<double>(cycles);
    // With the smallest chart, 118 + 640 + 24 = 782 falls short of 940, so the picture is widened
    // to kMinWidth while the rows keep the chart's scale.
    width_ = std::max(kMinWidth, kLabelWidth + chart + kRightMargin);
    rows_bottom_ = kTop + static_cast<double>(tiles_.size()) * kRowHeight;
    // row_of_ lets row_top find a tile's row in the order the caller chose.
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
      row_of_[tiles_[i]] = i;
    }
  }

  std::string draw(const std::string& heading, const std::string& summary) {
    // The note line takes 22 units below the rows only when tiles were left out, and the legend
    // moves down by the same amount.
    const double notes = left_out_ > 0 ? 22 : 0;
    SvgWriter svg(width_, rows_bottom_ + notes + kLegendHeight);
    svg.empty("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "white"}});
    svg.text("text", {{"x", "12"}, {"y", "22"}, {"font-size", "15"}, {"font-weight", "bold"}},
             heading);
    svg.text("text", {{"x", "12"}, {"y", "41"}, {"font-size", "12"}, {"fill", "#333"}}, summary);
    draw_rows(svg);
    draw_axis(svg);
    draw_windows(svg);
    draw_sends(svg);
    draw_switches(svg);
    draw_pointers(svg);
    draw_flights(svg);
    if (left_out_ > 0) {
      svg.text("text",
               {{"class", "left-out"},
                {"x", "12"},
                {"y", coordinate(rows_bottom_ + 16)},
                {"font-size", "12"},
                {"fill", kLostColour}},
               fmt::format("{} more tile{} not drawn (at most {} rows; choose them with --tiles)",
                           left_out_, left_out_ == 1 ? "" : "s", kTimelineRowLimit));
    }
    draw_legend(svg, rows_bottom_ + notes + 14);
    return svg.finish();
  }

 private:
  // first_cycle sits at the label edge, so arrivals before cycle 0 still get positive coordinates.
  double x(double cycle) const {
    return kLabelWidth + (cycle - static_cast<double>(timeline_.first_cycle)) * scale_;
  }
  // Returns nullopt for tiles not drawn; each draw_ method checks this and skips the event.
  std::optional<double> row_top(std::uint16_t tile) const {
    const auto found = row_of_.find(tile);
    if (found == row_of_.end()) {
      return std::nullopt;
    }
    return kTop + static_cast<double>(found->second) * kRowHeight;
  }
  // binary_search relies on timeline.active being in ascending order.
  bool active(std::uint16_t tile) const {
    return std::binary_search(timeline_.active.begin(), timeline_.active.end(), tile);
  }

  // Rows get alternating stripes. The label is greyed and marked "(idle)" for tiles not in
  // `active`, and its tooltip gives the physical tile and the program end when program_end has
  // one.
  void draw_rows(SvgWriter& svg) const {
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
      const std::uint16_t tile = tiles_[i];
      const double top = kTop + static_cast<double>(i) * kRowHeight;
      svg.empty("rect", {{"x", coordinate(kLabelWidth)},
                         {"y", coordinate(top)},
                         {"width", coordinate(width_ - kLabelWidth - kRightMargin)},
                         {"height", coordinate(kRowHeight)},
                         {"fill", i % 2 == 0 ? "#f5f5f5" : "#ffffff"}});
      const auto end = timeline_.program_end.find(tile);
      std::string about = fmt::format("logical tile {}, physical tile {}", tile,
                                      topology_.logical_to_physical.at(tile));
      about += end == timeline_.program_end.end()
                   ? "; takes no part in this exchange"
                   : fmt::format("; its program ends at cycle {}", end->second);
      svg.open("text", {{"class", "tile"},
                        {"data-tile", std::to_string(tile)},
                        {"x", coordinate(kLabelWidth - 8)},
                        {"y", coordinate(top + kRowHeight / 2 + 4)},
                        {"font-size", "12"},
                        {"text-anchor", "end"},
                        {"fill", active(tile) ? "#000" : "#999"}});
      svg.title(about);
      svg.text("tspan", {},
               active(tile) ? fmt::format("tile {}", tile) : fmt::format("tile {} (idle)", tile));
      svg.close();
    }
  }

  void draw_axis(SvgWriter& svg) const {
    const std::int64_t first = timeline_.first_cycle;
    const std::int64_t end = timeline_.end_cycle;
    const std::int64_t step = tick_step(end - first);
    svg.text("text",
             {{"x", coordinate(kLabelWidth)}, {"y", "60"}, {"font-size", "11"}, {"fill", "#555"}},
             "exchange cycle after the sync");
    // Rounds first_cycle up to a multiple of step in both signs. With step 5, a first cycle of 13
    // gives (13 + 4) / 5 * 5 = 15, and -7 gives -(7 / 5 * 5) = -5. Division truncates toward zero,
    // which rounds negative values up.
    std::int64_t tick = first >= 0 ? (first + step - 1) / step * step : -((-first) / step * step);
    // The loop includes end_cycle itself. The tick at cycle 0, the sync, gets a darker line.
    for (; tick <= end; tick += step) {
      const std::string at = coordinate(x(static_cast<double>(tick)));
      svg.empty("line", {{"x1", at},
                         {"y1", coordinate(kTop - 4)},
                         {"x2", at},
                         {"y2", coordinate(rows_bottom_)},
                         {"stroke", tick == 0 ? "#888" : "#dddddd"},
                         {"stroke-width", "1"}});
      svg.text("text",
               {{"x", at},
                {"y", coordinate(kTop - 7)},
                {"font-size", "10"},
                {"text-anchor", "middle"},
                {"fill", "#555"}},
               std::to_string(tick));
    }
  }

  // A window still open runs to end_cycle. The width covers end - start cycles, and the tooltip
  // shows the last covered cycle, end - 1.
  void draw_windows(SvgWriter& svg) const {
    for (const auto& window : timeline_.windows) {
      const auto top = row_top(window.tile);
      if (!top) {
        continue;
      }
      const std::int64_t end = window.end.value_or(timeline_.end_cycle);
      svg.open("rect", {{"class", "listening"},
                        {"x", coordinate(x(static_cast<double>(window.start)))},
                        {"y", coordinate(*top + 2)},
                        {"width", coordinate(static_cast<double>(end - window.start) * scale_)},
                        {"height", coordinate(kRowHeight - 4)},
                        {"fill", kMuxColour},
                        {"fill-opacity", "0.16"}});
      svg.title(fmt::format("multiplexer of tile {} selects tile {}: {}", window.tile,
                            window.sender, cycles_text(window.start, end - 1)));
      svg.close();
    }
  }

  // Each word takes one cycle of width. A send of 3 words from cycle 10 covers cycles 10 to 12 and
  // is labelled that way.
  void draw_sends(SvgWriter& svg) const {
    for (const auto& send : timeline_.sends) {
      const auto top = row_top(send.tile);
      if (!top) {
        continue;
      }
      svg.open("rect", {{"class", "send"},
                        {"data-tile", std::to_string(send.tile)},
                        {"x", coordinate(x(static_cast<double>(send.start)))},
                        {"y", coordinate(*top + 7)},
                        {"width", coordinate(static_cast<double>(send.words) * scale_)},
                        {"height", coordinate(kRowHeight - 14)},
                        {"fill", kSendColour}});
      svg.title(fmt::format("tile {} {} {} word{} from {}, {}: {}", send.tile,
                            send.continues ? "continues sending" : "sends", send.words,
                            send.words == 1 ? "" : "s", base::hex(send.address),
                            direction_text(send.direction),
                            cycles_text(send.start, send.start + send.words - 1)));
      svg.close();
    }
  }

  // Each switch gets a full-height green line. A "←sender" tag is added only when a tile is
  // selected, and a closing switch shows its raw field in hex in the tooltip instead.
  void draw_switches(SvgWriter& svg) const {
    for (const auto& change : timeline_.switches) {
      const auto top = row_top(change.tile);
      if (!top) {
        continue;
      }
      const std::string at = coordinate(x(static_cast<double>(change.cycle)));
      svg.open("g", {{"class", "switch"}, {"data-tile", std::to_string(change.tile)}});
      svg.title(change.sender ? fmt::format("tile {} multiplexer selects tile {} at cycle {}",
                                            change.tile, *change.sender, change.cycle)
                              : fmt::format("tile {} multiplexer selects no tile ({}) at cycle {}",
                                            change.tile, base::hex(change.field), change.cycle));
      svg.empty("line", {{"x1", at},
                         {"y1", coordinate(*top + 1)},
                         {"x2", at},
                         {"y2", coordinate(*top + kRowHeight - 1)},
                         {"stroke", kMuxColour},
                         {"stroke-width", "2"}});
      if (change.sender) {
        svg.text("text",
                 {{"x", coordinate(x(static_cast<double>(change.cycle)) + 3)},
                  {"y", coordinate(*top + 10)},
                  {"font-size", "10"},
                  {"fill", kMuxColour}},
                 fmt::format("\u2190{}", *change.sender));
      }
      svg.close();
    }
  }

  // Draws a small upward triangle at the bottom of the row, centred on the cycle the pointer is
  // set.
  void draw_pointers(SvgWriter& svg) const {
    for (const auto& pointer : timeline_.pointers) {
      const auto top = row_top(pointer.tile);
      if (!top) {
        continue;
      }
      const double at = x(static_cast<double>(pointer.cycle));
      svg.open("polygon",
               {{"class", "pointer"},
                {"data-tile", std::to_string(pointer.tile)},
                {"points", fmt::format("{},{} {},{} {},{}", coordinate(at - 4),
                                       coordinate(*top + kRowHeight - 1), coordinate(at + 4),
                                       coordinate(*top + kRowHeight - 1), coordinate(at),
                                       coordinate(*top + 15))},
                {"fill", kPointerColour}});
      svg.title(fmt::format("tile {} receive pointer set to {} at cycle {}", pointer.tile,
                            base::hex(pointer.address), pointer.cycle));
      svg.close();
    }
  }

  // Each line runs from the middle of the send cycle (+0.5) in the sender's row to the middle of
  // the arrival cycle in the receiver's row. Because arrives can be earlier than sent, a line can
  // slant back to the left.
  void draw_flights(SvgWriter& svg) const {
    for (const auto& flight : timeline_.flights) {
      const auto from = row_top(flight.from);
      const auto to = row_top(flight.to);
      if (!from || !to) {
        continue;
      }
      std::string about = flight.stored ? fmt::format("stored at {}", base::hex(*flight.stored))
                                        : std::string("never stored: no receive pointer follows");
      // Mentions forwarding only when the origin differs from this flight's own sender and word
      // index.
      if (flight.origin_tile != flight.from || flight.origin_word != flight.word) {
        about +=
            fmt::format("; forwards word {} of tile {}", flight.origin_word, flight.origin_tile);
      }
      if (flight.sent_before_received) {
        about += fmt::format("; sent before tile {} stored a word at {}", flight.from,
                             base::hex(flight.value_address));
      }
      // Red for a word no receive pointer stores, or for a relay that read its address before it
      // stored the captured word there. Other flights are drawn fainter in purple.
      const bool wrong = !flight.stored || flight.sent_before_received;
      svg.open("line",
               {{"class", "flight"},
                {"data-from", std::to_string(flight.from)},
                {"data-to", std::to_string(flight.to)},
                {"data-sent", std::to_string(flight.sent)},
                {"data-arrives", std::to_string(flight.arrives)},
                {"data-origin", fmt::format("{}:{}", flight.origin_tile, flight.origin_word)},
                {"x1", coordinate(x(static_cast<double>(flight.sent) + 0.5))},
                {"y1", coordinate(*from + kRowHeight / 2)},
                {"x2", coordinate(x(static_cast<double>(flight.arrives) + 0.5))},
                {"y2", coordinate(*to + kRowHeight / 2)},
                {"stroke", wrong ? kLostColour : kFlightColour},
                {"stroke-opacity", wrong ? "0.9" : "0.45"},
                {"stroke-width", "1"}});
      svg.title(fmt::format(
          "word {} of tile {} (read from {}) sent at cycle {}, reaches tile {} at cycle {}, {}",
          flight.word, flight.from, base::hex(flight.value_address), flight.sent, flight.to,
          flight.arrives, about));
      svg.close();
    }
  }

  // Lays out the legend samples left to right on one line, followed by two lines of explanation.
  void draw_legend(SvgWriter& svg, double top) const {
    svg.open("g", {{"class", "legend"}, {"font-size", "11"}});
    double at = 12;
    const double y = top + 10;
    // Writes the text at `at` + offset, then moves `at` past it, estimating 6.2 units per
    // character plus a 22-unit gap, so the next sample starts clear of it.
    const auto label = [&](double offset, const std::string& text) {
      svg.text("text", {{"x", coordinate(at + offset)}, {"y", coordinate(y + 4)}}, text);
      at += offset + 6.2 * static_cast<double>(text.size()) + 22;
    };
    svg.empty("rect", {{"x", coordinate(at)},
                       {"y", coordinate(y - 5)},
                       {"width", "22"},
                       {"height", "10"},
                       {"fill", kSendColour}});
    label(28, "send, one word per cycle");
    svg.empty("line", {{"x1", coordinate(at)},
                       {"y1", coordinate(y + 5)},
                       {"x2", coordinate(at + 22)},
                       {"y2", coordinate(y - 5)},
                       {"stroke", kFlightColour},
                       {"stroke-width", "2"}});
    label(28, "a word captured: sent \u2192 at the receiver");
    svg.empty("rect", {{"x", coordinate(at)},
                       {"y", coordinate(y - 7)},
                       {"width", "22"},
                       {"height", "14"},
                       {"fill", kMuxColour},
                       {"fill-opacity", "0.16"}});
    svg.empty("line", {{"x1", coordinate(at)},
                       {"y1", coordinate(y - 7)},
                       {"x2", coordinate(at)},
                       {"y2", coordinate(y + 7)},
                       {"stroke", kMuxColour},
                       {"stroke-width", "2"}});
    label(28, "multiplexer switch (\u2190 sender) and the span it listens");
    svg.empty("polygon",
              {{"points", fmt::format("{},{} {},{} {},{}", coordinate(at), coordinate(y + 6),
                                      coordinate(at + 8), coordinate(y + 6), coordinate(at + 4),
                                      coordinate(y - 4))},
               {"fill", kPointerColour}});
    label(14, "receive pointer set");
    svg.text("text", {{"x", "12"}, {"y", coordinate(y + 26)}, {"fill", "#333"}},
             "A word sent at cycle t by S reaches D's multiplexer at t + time_to_mux(S, D) and is "
             "captured if D's multiplexer selects S then.");
    svg.text(
        "text", {{"x", "12"}, {"y", coordinate(y + 42)}, {"fill", "#333"}},
        "time_to_mux may be negative, and such a flight points back in time. Red: a word never "
        "stored, or one a relay sent before it arrived. Hover for details.");
    svg.close();
  }

  // References, not copies: a Picture must not outlive the Timeline and Topology it was given.
  // draw_timeline uses it only as a temporary.
  const Timeline& timeline_;
  std::vector<std::uint16_t> tiles_;
  std::size_t left_out_;
  const exchange::Topology& topology_;
  std::map<std::uint16_t, std::size_t> row_of_;
  double scale_ = 1;
  double width_ = kMinWidth;
  double rows_bottom_ = kTop;
};

}  // namespace

// Takes `tiles` by value so it can cut the list. With 45 tiles, left_out is 5 and the first 40 are
// drawn.
std::string draw_timeline(const Timeline& timeline, std::vector<std::uint16_t> tiles,
                          const exchange::Topology& topology, const std::string& heading) {
  const std::size_t left_out =
      tiles.size() > kTimelineRowLimit ? tiles.size() - kTimelineRowLimit : 0;
  tiles.resize(tiles.size() - left_out);
  // Counts unstored flights across the whole timeline, including flights between tiles that are
  // not drawn.
  std::size_t unstored = 0;
  for (const auto& flight : timeline.flights) {
    unstored += flight.stored ? 0 : 1;
  }
  // The summary gives the inclusive cycle span, the words sent and the number of captured words,
  // which is one per flight.
  std::string summary = fmt::format(
      "{}; {} word{} sent, {} captured", cycles_text(timeline.first_cycle, timeline.end_cycle - 1),
      timeline.words_sent, timeline.words_sent == 1 ? "" : "s", timeline.flights.size());
  if (unstored > 0) {
    summary += fmt::format(", {} never stored", unstored);
  }
  return Picture(timeline, std::move(tiles), left_out, topology).draw(heading, summary);
}

}  // namespace kez::inspect
