/*
 * Records the card's run as trace-event JSON text in `events_` and writes it to `path_` once, in
 * `finish`. Host events are stamped with the card clock plus `offset_`, and tile events with
 * `ts(cycle)`, which adds `origin_` to a cycle of the current barrier interval; `reach` keeps
 * `reached_` at the latest stamp either way. Context states are followed per track: `note` closes
 * a changed state into a slice through `close_state` and opens the new one. Sends, words and
 * captures of an interval pile up in `sends_`, `words_` and `captures_` until `barrier_released`
 * or `finish` draws them in `flush_words`, which then empties them all together because they index
 * one another.
 */
#include "trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "fabric_timing.hpp"
#include "kez/base/file_io.hpp"
#include "kez/base/text.hpp"

namespace kez::sim {
namespace {

// Marks "no open send" in `open_send_`, and holds a Held capture's place in `waiting_` when it
// matched no recorded word.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// The host's track lies after every tile's process; tile T is process T + 1,
// context c its thread c + 1.
constexpr std::uint32_t kHostPid = kTileCount + 1;
constexpr std::uint32_t kHostTid = 1;

constexpr std::uint32_t pid_of(std::uint16_t tile) { return std::uint32_t{tile} + 1; }
constexpr std::uint32_t tid_of(std::uint32_t context) { return context + 1; }

// JSON string contents: our texts are plain, but a path may hold anything.
std::string escaped(std::string_view text) {
  // Bytes from 0x80 up are copied unchanged, so multi-byte UTF-8 in a path passes through as it
  // is.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view outcome_text(CaptureOutcome outcome) {
  switch (outcome) {
    case CaptureOutcome::Held:
      return "held without a receive pointer";
    case CaptureOutcome::Stored:
      return "stored";
    case CaptureOutcome::ReceiverStopped:
      return "receiver stopped";
    case CaptureOutcome::FifoOverflow:
      return "incoming FIFO overflow";
    case CaptureOutcome::NoPointer:
      return "no receive pointer at the barrier";
    case CaptureOutcome::PointerLeftMemory:
      return "receive pointer left tile memory";
    case CaptureOutcome::AfterSync:
      return "arrived after the receiver's sync";
  }
  // Reached only for a value outside the enumerators, as the switch has no default.
  return "stored";
}

// Tiles as ranges: "0-3,17".
std::string tile_ranges(const std::vector<bool>& selected) {
  std::string out;
  for (std::uint32_t tile = 0; tile < selected.size();) {
    if (!selected[tile]) {
      ++tile;
      continue;
    }
    std::uint32_t last = tile;
    // Grows the run over consecutive flags: with 0..3 and 17 set, tile 0 extends to 3 and gives
    // "0-3", the scan resumes at 4, and 17 stops at once because 18 is clear, giving ",17".
    while (last + 1 < selected.size() && selected[last + 1]) {
      ++last;
    }
    if (!out.empty()) {
      out += ',';
    }
    out += last == tile ? fmt::format("{}", tile) : fmt::format("{}-{}", tile, last);
    tile = last + 1;
  }
  // With no flag set the text is "none" instead of empty.
  return out.empty() ? "none" : out;
}

// A physical tile number, or nothing.
std::optional<std::uint32_t> tile_number(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  // `from_chars` accepts no sign and no leading blank, and reports a value past the range of 32
  // bits as an error; a trailing character such as in "3a" leaves `last` short of `end`.
  const auto [last, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || last != end) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

tl::expected<std::vector<bool>, std::string> parse_trace_tiles(std::string_view text) {
  std::vector<bool> selected(kTileCount, false);
  // "all" counts only as the whole text, blanks around it aside.
  if (base::trim_blanks(text) == "all") {
    return std::vector<bool>(kTileCount, true);
  }
  while (true) {
    // With no comma left, `substr(0, npos)` takes the rest of the text as the last entry.
    const auto comma = text.find(',');
    const std::string_view entry = base::trim_blanks(text.substr(0, comma));
    // Catches "0,,3", a trailing comma such as "0," and an empty or blank text.
    if (entry.empty()) {
      return tl::unexpected(std::string("empty entry; name tiles as 0-3,17,1400-1471 or all"));
    }
    const auto dash = entry.find('-');
    const auto first = tile_number(base::trim_blanks(entry.substr(0, dash)));
    // Without a dash the one number is both ends; a second dash, as in "1-2-3", stays in the last
    // part and makes it fail to parse.
    const auto last = dash == std::string_view::npos
                          ? first
                          : tile_number(base::trim_blanks(entry.substr(dash + 1)));
    if (!first || !last) {
      return tl::unexpected(
          fmt::format("{}: not a tile number or range (e.g. 0-3,17,1400-1471 or all)", entry));
    }
    // Bounds come before order, so "5000-2" is reported as out of range rather than backwards.
    if (*first >= kTileCount || *last >= kTileCount) {
      return tl::unexpected(fmt::format("{}: not a physical tile below {}", entry, kTileCount));
    }
    if (*last < *first) {
      return tl::unexpected(fmt::format("{}: the range runs backwards", entry));
    }
    // `last` is below kTileCount here, so `tile <= last` cannot wrap.
    for (std::uint32_t tile = *first; tile <= *last; ++tile) {
      selected[tile] = true;
    }
    // Overlapping or repeated entries only set flags that are already set.
    if (comma == std::string_view::npos) {
      return selected;
    }
    text.remove_prefix(comma + 1);
  }
}

// With no tiles given, nothing is traced until `batch_loaded` picks the first batch. `host_clock_`
// is a reference, so the clock it names must outlive this Trace.
Trace::Trace(std::string path, std::optional<std::vector<bool>> tiles,
             const Clock::time_point& host_clock)
    : path_(std::move(path)),
      selected_(tiles ? std::move(*tiles) : std::vector<bool>(kTileCount, false)),
      automatic_(!tiles),
      host_clock_(host_clock),
      tracks_(std::size_t{kTileCount} * kContextCount),
      processes_named_(kTileCount, false),
      open_send_(kTileCount, kNone),
      sent_(kTileCount),
      waiting_(kTileCount),
      open_writes_(kTileCount) {
  // Pads a shorter flag vector with false and cuts a longer one, so `traced` can index every
  // physical tile.
  selected_.resize(kTileCount, false);
  // Reserves a large buffer up front so the event text is not copied over and over as it grows.
  events_.reserve(std::size_t{1} << 20);
  // Does nothing on the empty buffer; the host's metadata becomes the first event, with sort index
  // 0 placing its track before the tiles'.
  begin_event();
  fmt::format_to(
      std::back_inserter(events_),
      R"({{"ph":"M","name":"process_name","pid":{0},"tid":{1},"args":{{"name":"host"}}}},)"
      "\n"
      R"({{"ph":"M","name":"process_sort_index","pid":{0},"tid":{1},"args":{{"sort_index":0}}}},)"
      "\n"
      R"({{"ph":"M","name":"thread_name","pid":{0},"tid":{1},"args":{{"name":"host"}}}})",
      kHostPid, kHostTid);
}

// The card clock's nanoseconds plus `offset_`: after activations totalling 800 cycles, a host
// event at 10000 ns is stamped 10800.
std::int64_t Trace::host_ts() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(host_clock_.time_since_epoch())
             .count() +
         offset_;
}

// Puts the separator before every event but the first, so the array has no trailing comma when
// `finish` closes it.
void Trace::begin_event() {
  if (!events_.empty()) {
    events_ += ",\n";
  }
}

// `args` is pasted right after the tid, so it must be empty or begin with a comma; category and
// name go in unescaped.
void Trace::slice(std::uint32_t pid, std::uint32_t tid, std::string_view category,
                  std::string_view name, std::int64_t at, std::int64_t duration,
                  std::string_view args) {
  begin_event();
  fmt::format_to(std::back_inserter(events_),
                 R"({{"ph":"X","cat":"{}","name":"{}","ts":{},"dur":{},"pid":{},"tid":{}{}}})",
                 category, name, at, duration, pid, tid, args);
}

// A Start and a Finish with the same id make one arrow; the finish binds to the slice enclosing
// its time.
void Trace::flow_point(FlowEnd end, std::string_view category, std::string_view name,
                       std::uint64_t id, std::int64_t at, std::uint32_t pid, std::uint32_t tid) {
  begin_event();
  fmt::format_to(std::back_inserter(events_),
                 R"({{"ph":{},"name":"{}","cat":"{}","id":{},"ts":{},"pid":{},"tid":{}}})",
                 end == FlowEnd::Start ? R"("s")" : R"("f","bp":"e")", name, category, id, at, pid,
                 tid);
}

// Moves `reached_` to the host time first, so tile stamps that follow cannot fall before this
// instant.
void Trace::host_instant(std::string_view name, std::string_view args) {
  const std::int64_t at = host_ts();
  reach(at);
  begin_event();
  fmt::format_to(std::back_inserter(events_),
                 R"({{"ph":"i","s":"t","name":"{}","ts":{},"pid":{},"tid":{}{}}})", name, at,
                 kHostPid, kHostTid, args);
}

// Only the end is reached, as the start is always an earlier stamp.
void Trace::host_slice(std::string_view name, std::int64_t from, std::int64_t to,
                       std::string_view args) {
  reach(to);
  slice(kHostPid, kHostTid, "host", name, from, to - from, args);
}

// Names each tile's process once and each context's thread once, writing this metadata before the
// track's first slice or flow. A tile's sort index equals its pid, so tiles sort by number below
// the host.
Trace::Track& Trace::track(std::uint16_t tile, std::uint32_t context) {
  Track& found = track_of(tile, context);
  if (found.named) {
    return found;
  }
  found.named = true;
  const auto out = std::back_inserter(events_);
  if (!processes_named_[tile]) {
    processes_named_[tile] = true;
    begin_event();
    fmt::format_to(
        out,
        R"({{"ph":"M","name":"process_name","pid":{0},"tid":1,"args":{{"name":"tile {1}"}}}},)"
        "\n"
        R"({{"ph":"M","name":"process_sort_index","pid":{0},"tid":1,"args":{{"sort_index":{0}}}}})",
        pid_of(tile), tile);
  }
  begin_event();
  if (context == 0) {
    fmt::format_to(
        out,
        R"({{"ph":"M","name":"thread_name","pid":{},"tid":{},"args":{{"name":"tile {} supervisor"}}}})",
        pid_of(tile), tid_of(context), tile);
  } else {
    fmt::format_to(
        out,
        R"({{"ph":"M","name":"thread_name","pid":{},"tid":{},"args":{{"name":"tile {} worker {}"}}}})",
        pid_of(tile), tid_of(context), tile, context);
  }
  return found;
}

// ---- Host side ----

void Trace::mark_written(std::uint32_t mark) {
  // The mark appears as a hexadecimal string.
  host_instant("mark", fmt::format(R"(,"args":{{"value":"{:#x}"}})", mark));
}

void Trace::external_sync_written(std::uint32_t value) {
  host_instant("external sync written", fmt::format(R"(,"args":{{"value":{}}})", value));
}

// Starts the span that the first batch's slice covers.
void Trace::bootloader_installed(std::uint32_t tiles) {
  load_from_ = host_ts();
  host_instant("secondary bootloader installed", fmt::format(R"(,"args":{{"tiles":{}}})", tiles));
}

void Trace::batch_loaded(std::uint32_t batch, std::span<const std::uint16_t> tiles) {
  // Only the first loaded batch picks the tiles; later batches leave the selection as it is.
  if (automatic_) {
    automatic_ = false;
    for (const std::uint16_t tile : tiles) {
      selected_[tile] = true;
    }
  }
  const std::int64_t now = host_ts();
  // `load_from_` starts at 0, so without a prior bootloader install the first batch's slice spans
  // from 0 to now; `min` keeps the duration from going negative.
  host_slice(fmt::format("batch {}", batch), std::min(load_from_, now), now,
             fmt::format(R"(,"args":{{"batch":{},"first_tile":{},"tiles":{}}})", batch,
                         tiles.empty() ? 0 : tiles.front(), tiles.size()));
  // The next batch's slice starts where this one ends.
  load_from_ = now;
}

void Trace::sentinel_taken() { host_instant("execute sentinel taken"); }

void Trace::tiles_started() { host_instant("tiles started"); }

void Trace::host_changed(const Tile& tile) {
  // Unlike `changed`, an untraced tile moves no clock here.
  if (traced(tile.physical)) {
    const std::int64_t at = host_ts();
    reach(at);
    note(tile, at);
  }
}

// ---- Tiles ----

void Trace::begin_activation(std::int64_t first_cycle) {
  // Maps `first_cycle` to the host's present: at host ts 10000 with first cycle 250, `origin_` is
  // 9750 and cycle 300 is stamped 10050.
  activation_ = host_ts();
  origin_ = activation_ - first_cycle;
}

void Trace::end_activation() {
  // With no tile event past the activation's start, nothing is drawn and `offset_` stays as it
  // was.
  if (reached_ > activation_) {
    host_slice("tiles running", activation_, reached_);
    // Pushes later host stamps past the tiles' run: tiles reaching 10800 from 10000 add 800.
    offset_ += reached_ - activation_;
  }
}

void Trace::changed(const Tile& tile, std::int64_t cycle) {
  const std::int64_t at = ts(cycle);
  // Every tile moves the time line, traced or not, so the interval's end covers all activity.
  reach(at);
  if (traced(tile.physical)) {
    note(tile, at);
  }
}

void Trace::stopped(const Tile& tile, std::uint32_t context, std::string_view cause,
                    std::int64_t cycle) {
  const std::int64_t at = ts(cycle);
  reach(at);
  // Only the supervisor context's stop ends the tile's open send.
  if (context == 0) {
    close_sends_of(tile.physical, at);
  }
  if (traced(tile.physical)) {
    note(tile, at);
    // Set after `note`, which clears `cause` on a state change. `cause` is a string_view, so its
    // text must stay alive until this state is closed.
    track_of(tile.physical, context).cause = cause;
  }
}

void Trace::note(const Tile& tile, std::int64_t at) {
  for (std::uint32_t c = 0; c < kContextCount; ++c) {
    const Context& context = tile.contexts[c];
    // Only the supervisor carries the tile's wait; an exception's code is taken from bits 4 to 7
    // of the status.
    const State now{context.state, c == 0 ? tile.wait : Wait::None,
                    context.state == ContextState::Exception
                        ? static_cast<std::uint8_t>((context.status >> 4) & 0xF)
                        : std::uint8_t{0}};
    Track& current = track_of(tile.physical, c);
    if (current.state == now) {
      continue;
    }
    close_state(tile.physical, c, at);
    current.state = now;
    // `max` keeps a new state from starting before the one it follows.
    current.since = std::max(at, current.since);
    current.cause = {};
    // The pc at entry into the state is what an exception slice reports.
    current.pc = context.pc;
  }
}

void Trace::close_state(std::uint16_t tile, std::uint32_t context, std::int64_t at) {
  Track& current = track_of(tile, context);
  const State& state = current.state;
  const std::int64_t duration = at - current.since;
  // An inactive or zero-length state draws nothing.
  if (state.state == ContextState::Inactive || duration <= 0) {
    return;
  }
  // Names the track before its first slice, so the metadata comes first.
  track(tile, context);
  switch (state.state) {
    case ContextState::Running: {
      std::string_view name = "running";
      if (state.wait == Wait::Barrier) {
        name = "waiting at the global barrier";
      } else if (state.wait == Wait::ExternalSync) {
        name = "waiting at the external sync";
      } else if (state.wait == Wait::HostCompletion) {
        name = "waiting for host completions";
      } else if (state.wait == Wait::Forever) {
        name = "hung (never blocks again)";
      }
      slice(pid_of(tile), tid_of(context), "state", name, current.since, duration);
      return;
    }
    case ContextState::Stopped:
      slice(pid_of(tile), tid_of(context), "state", "stopped by the host", current.since, duration);
      return;
    case ContextState::Exception: {
      const auto exception = isa::exception_name(static_cast<isa::Exception>(state.code));
      const std::string args = fmt::format(
          R"(,"args":{{"exception":"{}","pc":"{:#x}"{}}})", exception, current.pc,
          current.cause.empty() ? std::string()
                                : fmt::format(R"(,"cause":"{}")", escaped(current.cause)));
      slice(pid_of(tile), tid_of(context), "state",
            state.code == 0 ? std::string("completion trap")
                            : fmt::format("stopped on {}", exception),
            current.since, duration, args);
      return;
    }
    case ContextState::Inactive:
      return;
  }
}

void Trace::send(std::uint16_t tile, std::int64_t cycle, std::uint32_t address, std::uint32_t words,
                 std::uint32_t direction) {
  const std::int64_t at = ts(cycle);
  // A send is drawn one cycle per word, so it ends `words` cycles after it starts.
  reach(at + words);
  // Replaces any send still open on this tile; that send keeps its planned end.
  open_send_[tile] = static_cast<std::uint32_t>(sends_.size());
  // `first` is the count of words this sender has emitted so far in the interval, so the send's
  // own words follow from that position in `sent_[tile]`.
  sends_.push_back(Send{tile, direction, address, words, at, at + words,
                        static_cast<std::uint32_t>(sent_[tile].size()), 0, false});
}

void Trace::close_sends_of(std::uint16_t tile, std::int64_t at) {
  if (open_send_[tile] != kNone) {
    Send& open = sends_[open_send_[tile]];
    // Cuts the send at the stop but keeps at least one cycle: a send at 100 planned to end at 108
    // ends at 103 when stopped at 103, and at 101 when stopped at 100.
    open.end = std::max(open.ts + 1, std::min(open.end, at));
    open_send_[tile] = kNone;
  }
}

void Trace::emitted(std::uint16_t sender, std::int64_t cycle, std::uint32_t value) {
  const std::int64_t at = ts(cycle);
  reach(at + 1);
  auto& mine = sent_[sender];
  if (mine.empty()) {
    // Noted on the sender's first word, before the check below, so `flush_words` clears every list
    // that received a word.
    senders_.push_back(sender);
  }
  const std::uint32_t send = open_send_[sender];
  if (send == kNone) {
    return;  // the engine emits only inside a send
  }
  ++sends_[send].emitted;
  // Word indices are appended in emission order; the search in `captured` relies on their cycles
  // growing along `sent_[sender]`.
  mine.push_back(static_cast<std::uint32_t>(words_.size()));
  words_.push_back(Word{cycle, at, value, send, 0});
}

void Trace::captured(const MuxWindow& window, std::int64_t arrival, std::uint32_t sent,
                     std::uint32_t received, CaptureOutcome outcome) {
  // The word's emission cycle: an arrival at 140 over a `time_to_mux` of 12 looks for a word
  // emitted at cycle 128.
  const std::int64_t emission = arrival - window.time_to_mux;
  const auto& mine = sent_[window.sender];
  const auto found = std::lower_bound(
      mine.begin(), mine.end(), emission,
      [&](std::uint32_t index, std::int64_t cycle) { return words_[index].cycle < cycle; });
  if (found == mine.end() || words_[*found].cycle != emission || words_[*found].value != sent) {
    // Not a word this interval emitted: nothing to draw, but its place in
    // the receiver's FIFO keeps the later stores in step.
    if (outcome == CaptureOutcome::Held) {
      waiting_[window.receiver].push_back(kNone);
    }
    return;
  }
  const std::int64_t at = ts(arrival);
  reach(at + 1);
  ++words_[*found].captures;
  const auto index = static_cast<std::uint32_t>(captures_.size());
  captures_.push_back(Capture{*found, window.receiver, at, received, outcome});
  // Held captures queue per receiver in arrival order, which `stored` pops from the front.
  if (outcome == CaptureOutcome::Held) {
    waiting_[window.receiver].push_back(index);
  }
}

void Trace::stored(std::uint16_t receiver, bool ok) {
  auto& waiting = waiting_[receiver];
  if (waiting.empty()) {
    return;
  }
  // A placeholder is only popped, having no capture to update.
  if (waiting.front() != kNone) {
    captures_[waiting.front()].outcome =
        ok ? CaptureOutcome::Stored : CaptureOutcome::PointerLeftMemory;
  }
  waiting.erase(waiting.begin());
}

void Trace::lost_waiting(std::uint16_t receiver, CaptureOutcome outcome) {
  for (const std::uint32_t index : waiting_[receiver]) {
    if (index != kNone) {
      captures_[index].outcome = outcome;
    }
  }
  waiting_[receiver].clear();
}

// Each send is drawn at most once, however many flows start from it.
void Trace::write_send(Send& send) {
  if (send.written) {
    return;
  }
  send.written = true;
  track(send.tile, 0);
  slice(pid_of(send.tile), tid_of(0), "exchange", "send", send.ts, send.end - send.ts,
        fmt::format(R"(,"args":{{"words":{},"address":"{:#x}","direction":{}}})", send.words,
                    send.address, send.direction));
}

void Trace::flow(const Word& word, std::uint16_t tile, std::int64_t at, std::string_view name,
                 std::uint32_t value, std::string_view outcome) {
  Send& send = sends_[word.send];
  write_send(send);
  track(tile, 0);
  const std::uint64_t id = next_flow_++;
  // The flow starts on the sender's supervisor thread, tid 1 being `tid_of(0)`.
  flow_point(FlowEnd::Start, "exchange", "word", id, word.ts, pid_of(send.tile), 1);
  // A word that reaches a receiver whose clock runs behind the sender's
  // arrives before it left; the fabric takes it when it is emitted, and the
  // viewers draw no flow that runs back in time.
  const std::int64_t taken = std::max(at, word.ts);
  std::string args = fmt::format(R"(,"args":{{"sender":{},"value":"{:#x}")", send.tile, value);
  // The sent value is listed only when the received one differs from it.
  if (value != word.value) {
    fmt::format_to(std::back_inserter(args), R"(,"sent":"{:#x}")", word.value);
  }
  if (taken != at) {
    fmt::format_to(std::back_inserter(args), R"(,"arrival":{})", at);
  }
  fmt::format_to(std::back_inserter(args), R"(,"outcome":"{}"}})", outcome);
  // The one-cycle endpoint slice is what the flow's finish binds to.
  slice(pid_of(tile), tid_of(0), "exchange", name, taken, 1, args);
  flow_point(FlowEnd::Finish, "exchange", "word", id, taken, pid_of(tile), 1);
}

void Trace::flush_words(std::span<const MuxWindow> windows, std::int64_t end) {
  // Sends of traced tiles show even when no word of theirs is drawn.
  for (auto& send : sends_) {
    if (traced(send.tile)) {
      write_send(send);
    }
  }
  for (const auto& capture : captures_) {
    const Word& word = words_[capture.word];
    const std::uint16_t sender = sends_[word.send].tile;
    if (!traced(sender) && !traced(capture.receiver)) {
      continue;
    }
    std::string_view name = "captured";
    // An error outcome names the slice before a damaged value does.
    if (capture.outcome != CaptureOutcome::Stored && capture.outcome != CaptureOutcome::Held) {
      name = "captured into an error";
    } else if (capture.received != word.value) {
      name = "captured damaged";
    }
    flow(word, capture.receiver, capture.ts, name, capture.received, outcome_text(capture.outcome));
  }
  // A receiver that took some words of a send dropped the others.
  std::vector<std::pair<std::uint32_t, std::uint16_t>> taken;   // (word, receiver)
  std::vector<std::pair<std::uint32_t, std::uint16_t>> takers;  // (send, receiver)
  // `taken` is sorted for the binary search below; `takers` is deduplicated so each send and
  // receiver pair is checked once.
  taken.reserve(captures_.size());
  for (const auto& capture : captures_) {
    taken.emplace_back(capture.word, capture.receiver);
    takers.emplace_back(words_[capture.word].send, capture.receiver);
  }
  std::sort(taken.begin(), taken.end());
  std::sort(takers.begin(), takers.end());
  takers.erase(std::unique(takers.begin(), takers.end()), takers.end());
  std::vector<bool> dropped(words_.size(), false);
  for (const auto& [s, receiver] : takers) {
    const Send& send = sends_[s];
    const auto& mine = sent_[send.tile];
    // The send's words sit at positions `first` to `first + emitted - 1` of the sender's list; the
    // size bound keeps the index inside it.
    for (std::uint32_t i = send.first; i < send.first + send.emitted && i < mine.size(); ++i) {
      const std::uint32_t w = mine[i];
      if (std::binary_search(taken.begin(), taken.end(), std::make_pair(w, receiver))) {
        continue;
      }
      dropped[w] = true;
      if (traced(send.tile) || traced(receiver)) {
        // With no capture there is no arrival, so it is taken as emission plus the fabric's mux
        // delay between the two tiles.
        flow(words_[w], receiver, words_[w].ts + time_to_mux(send.tile, receiver), "dropped",
             words_[w].value, "multiplexer not selecting the sender at the arrival");
      }
    }
  }
  // A word nobody took: dropped wherever a multiplexer selected its sender
  // in this interval, else never captured.
  for (std::uint32_t w = 0; w < words_.size(); ++w) {
    const Word& word = words_[w];
    // Leaves only words that no receiver captured and that the pass above has not drawn as
    // dropped.
    if (word.captures != 0 || dropped[w]) {
      continue;
    }
    const Send& send = sends_[word.send];
    std::vector<std::uint16_t> seen;
    for (const auto& window : windows) {
      // A send of direction 3 skips the route check; `seen` keeps one flow per receiver even when
      // several windows select the sender.
      if (window.sender != send.tile ||
          (send.direction != 3 && route_direction(send.tile, window.receiver) != send.direction) ||
          std::find(seen.begin(), seen.end(), window.receiver) != seen.end()) {
        continue;
      }
      seen.push_back(window.receiver);
      if (traced(send.tile) || traced(window.receiver)) {
        flow(word, window.receiver, word.ts + window.time_to_mux, "dropped", word.value,
             "multiplexer not selecting the sender at the arrival");
      }
    }
    if (seen.empty() && traced(send.tile)) {
      // Drawn on the sender's own track, no earlier than the last cycle of the interval.
      flow(word, send.tile, std::max(word.ts, end - 1), "never captured", word.value,
           "no multiplexer selected the sender");
    }
  }
  for (const std::uint16_t sender : senders_) {
    // Only the lists of this interval's senders can hold indices, and these would point into the
    // `words_` cleared below.
    sent_[sender].clear();
  }
  senders_.clear();
  std::fill(open_send_.begin(), open_send_.end(), kNone);
  sends_.clear();
  words_.clear();
  captures_.clear();
  for (auto& waiting : waiting_) {
    waiting.clear();
  }
}

// ---- The host path ----

void Trace::host_request(std::uint16_t tile, std::int64_t cycle,
                         std::span<const std::uint16_t> targets) {
  // Time moves even for an untraced tile; only the drawing is skipped.
  const std::int64_t at = ts(cycle);
  reach(at + 1);
  if (!traced(tile)) {
    return;
  }
  track(tile, 0);
  // A two-cycle slice centred on the request's cycle.
  slice(pid_of(tile), tid_of(0), "host", "request bitmap", at - 1, 2,
        fmt::format(R"(,"args":{{"targets":[{}]}})", fmt::join(targets, ",")));
}

void Trace::host_packet(std::uint16_t tile, std::int64_t cycle, const HostHeader& header,
                        std::int64_t landing) {
  const std::int64_t at = ts(cycle);
  reach(at + 1);
  if (!traced(tile)) {
    return;
  }
  track(tile, 0);
  // Any access other than read or write is drawn as a zero-byte read.
  const std::string_view name = header.access == HostAccess::Read    ? "host read"
                                : header.access == HostAccess::Write ? "host write"
                                                                     : "zero-byte read";
  slice(pid_of(tile), tid_of(0), "host", name, at - 1, 2,
        fmt::format(R"(,"args":{{"host_offset":"{:#x}","bytes":{},"last":{}{}}})",
                    header.host_offset, header.bytes, header.last,
                    header.access == HostAccess::Read
                        ? fmt::format(R"(,"tile_address":"{:#x}")", header.tile_address())
                        : std::string()));
  const std::uint64_t id = next_flow_++;
  flow_point(FlowEnd::Start, "host", "host data", id, at - 1, pid_of(tile), 1);
  // A write's flow stays open until its data lands in host memory, in `host_write_landed`.
  if (header.access == HostAccess::Write) {
    open_writes_[tile] = OpenWrite{id, header};
    return;
  }
  // Where the data, or the answer, lands in the tile.
  const std::int64_t landed = ts(landing);
  // One cycle per word and at least one: 10 bytes take 2 cycles, 0 bytes take 1.
  const std::int64_t words = std::max<std::int64_t>(1, header.bytes / 4);
  reach(landed + words);
  slice(pid_of(tile), tid_of(0), "host",
        header.access == HostAccess::Read ? "host data landed" : "host answer", landed, words,
        header.access == HostAccess::Read
            ? fmt::format(R"(,"args":{{"tile_address":"{:#x}","words":{}}})", header.tile_address(),
                          header.bytes / 4)
            : std::string());
  flow_point(FlowEnd::Finish, "host", "host data", id, landed, pid_of(tile), 1);
}

void Trace::host_write_landed(std::uint16_t tile, std::int64_t cycle) {
  auto& open = open_writes_[tile];
  // A tile with no write on its way draws nothing.
  if (!open) {
    return;
  }
  const std::int64_t at = ts(cycle);
  reach(at + 1);
  // The write's landing is drawn on the host track, where its flow ends.
  slice(kHostPid, kHostTid, "host", "host memory written", at, 1,
        fmt::format(R"(,"args":{{"tile":{},"host_offset":"{:#x}","bytes":{}}})", tile,
                    open->header.host_offset, open->header.bytes));
  flow_point(FlowEnd::Finish, "host", "host data", open->flow, at, kHostPid, kHostTid);
  open.reset();
}

void Trace::barrier_released(std::uint32_t tiles, std::span<const MuxWindow> windows) {
  // The interval ends at the latest stamp so far; its words are drawn before `origin_` moves.
  const std::int64_t end = reached_;
  flush_words(windows, end);
  begin_event();
  fmt::format_to(
      std::back_inserter(events_),
      R"({{"ph":"i","s":"t","name":"global barrier released","ts":{},"pid":{},"tid":{},"args":{{"tiles":{}}}}})",
      end, kHostPid, kHostTid, tiles);
  // The next interval's cycle 0 is stamped at the release.
  origin_ = end;
}

std::optional<std::string> Trace::finish(std::span<const MuxWindow> windows) {
  if (finished_) {
    return std::nullopt;
  }
  // Set before the write, so a failed write is not tried again.
  finished_ = true;
  // The later of the tiles' reach and the host's present, so nothing drawn extends past the close.
  const std::int64_t end = std::max(reached_, host_ts());
  flush_words(windows, end);
  for (std::uint16_t tile = 0; tile < kTileCount; ++tile) {
    for (std::uint32_t c = 0; c < kContextCount; ++c) {
      const Track& open = track_of(tile, c);
      if (open.state.state != ContextState::Inactive) {
        // Each open state is drawn at least one cycle long, even one that began at `end`.
        close_state(tile, c, std::max(end, open.since + 1));
      }
    }
  }
  begin_event();
  fmt::format_to(std::back_inserter(events_),
                 R"({{"ph":"i","s":"t","name":"card closed","ts":{},"pid":{},"tid":{}}})", end,
                 kHostPid, kHostTid);

  // The file header records the traced tiles as ranges; `events_` goes inside the event array.
  std::string document = fmt::format(
      R"({{"displayTimeUnit":"ns","otherData":{{"card":"sim:k910","clock":"ts counts card cycles: 1 exchange cycle of the tiles, 1 ns of the host's virtual time (a nominal 1 GHz clock); tile activity is laid into the host's time line","traced_tiles":"{}"}},"traceEvents":[)"
      "\n",
      tile_ranges(selected_));
  document += events_;
  document += "\n]}\n";
  const auto written = base::write_file(
      path_, std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
  if (!written) {
    // The write's error text is returned; success returns nothing.
    return written.error();
  }
  return std::nullopt;
}

}  // namespace kez::sim
