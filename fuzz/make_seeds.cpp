// Writes the seed corpus of every fuzz target from the build's real outputs:
// the device kernels built by the SDK stand-in's tools, the bootloader file,
// the simulated card's captured configuration and what the driver makes of
// them (a linked image, framed tiles, a batch as the transport buffer holds it).
//
//   kez-fuzz-make-seeds SDK_ROOT DEVICE_DIR CONFIGURATION OUT_DIR

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "application_generator.hpp"
#include "kez/driver/loader.hpp"
#include "kez/driver/testing/recording_backend.hpp"
#include "kez/elf/inspect.hpp"
#include "kez/elf/link.hpp"
#include "kez/elf/toolchain.hpp"
#include "link_input.hpp"
#include "sim_batch_input.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Prints the message to stderr after the program's name and exits with status 1, so callers never
// need to handle a return.
[[noreturn]] void fail(const std::string& message) {
  fmt::print(stderr, "kez-fuzz-make-seeds: {}\n", message);
  std::exit(1);
}

// Reads the whole file as raw bytes; a file that cannot be opened ends the program through fail.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(fmt::format("cannot read {}", path.string()));
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes each seed to root/target/name, one directory per fuzz target, creating directories on
// demand and truncating an existing file so a rerun replaces its seeds.
class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}

  void add(const std::string& target, const std::string& name, const Bytes& bytes) const {
    const fs::path directory = root_ / target;
    fs::create_directories(directory);
    std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open also fails here, so this one check covers both opening and
    // writing.
    if (!out) {
      fail(fmt::format("cannot write {}", (directory / name).string()));
    }
  }

 private:
  fs::path root_;
};

// Little-endian bytes of `value`, e.g. 0x1000 gives 00 10 00 00, the order the fuzz targets
// decode.
Bytes le32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// `a` is taken by value, so the result is a new vector and the caller's first argument is
// untouched.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The kernels linked as packaging links them.
Bytes linked_kernels(const std::vector<Bytes>& objects) {
  kez::elf::LinkOptions options{.image_base = 0x4C010, .entry_symbol = "kez_stack_static_start"};
  options.retained_symbols = {"kez_stack_add_u32", "kez_stack_static_complete",
                              "kez_stack_static_host_run", "kez_stack_static_repeat_call",
                              "kez_stack_static_worker_barrier"};
  auto image = kez::elf::link(objects, options);
  if (!image) {
    fail("linking the kernels: " + image.error().message());
  }
  return image->bytes;
}

// Link target input whose entry choice names `entry` among the objects' symbols.
Bytes link_seed(const Bytes& first, const Bytes& second, const std::string& entry,
                std::uint8_t externals) {
  // The names are gathered into a sorted set, exactly as the link target builds its name list, so
  // the index found here selects the same name there.
  std::set<std::string> defined;
  for (const Bytes* object : {&first, &second}) {
    const auto summary = kez::elf::inspect_object(*object);
    if (!summary) {
      fail("inspecting a kernel: " + summary.error().message());
    }
    defined.insert(summary->defined_symbols.begin(), summary->defined_symbols.end());
  }
  const auto found = defined.find(entry);
  if (found == defined.end()) {
    fail("no symbol " + entry);
  }
  // The target selects data[0] % (names + 1), so this index picks `entry` as long as it is below
  // that bound.
  const auto index = static_cast<std::uint8_t>(std::distance(defined.begin(), found));
  // Base choice 1 is kLinkBases[1], 0x4C010, the base linked_kernels uses; mask 0xFF sets bit i %
  // 8 for every name, so every defined name is retained. The split written is first.size(), which
  // the target's modulo by body size + 1 keeps unchanged.
  return kez::fuzz::link_input(index, 1, 0xFF, externals, first, second);
}

// File and memory sizes are equal, so the segment is just the code with nothing appended.
kez::package::Segment code_segment(std::size_t blob, const Bytes& code) {
  const auto size = static_cast<std::uint32_t>(code.size());
  return {.blob = blob, .address = 0x4C010, .file_size = size, .memory_size = size, .flags = 5};
}

// Two applications shaped like the stack's: kernels at 0x4C010, tensor data,
// bindings, host pages and calls, one of them with several tiles.
std::vector<kez::package::Application> applications(const Bytes& code) {
  using namespace kez::package;
  // The first application has one tile; the second has three, all sharing one code blob.
  std::vector<Application> apps(2);
  Bytes tensor(64);
  for (std::size_t i = 0; i < tensor.size(); ++i) {
    tensor[i] = static_cast<std::uint8_t>(i);
  }
  {
    Application& app = apps[0];
    const std::size_t code_blob = app.add_blob(code);
    const std::size_t data_blob = app.add_blob(tensor);
    TileImage tile{.physical_tile = 0,
                   .entry_point = 0x4C010,
                   .command_address = 0x4C000,
                   .diagnostic_address = 0xE7FFC};
    // The data segment's memory size is twice its 64 file bytes, and the input slice covers
    // exactly those file bytes at 0x80000.
    tile.segments = {
        code_segment(code_blob, code),
        {.blob = data_blob, .address = 0x80000, .file_size = 64, .memory_size = 128, .flags = 3}};
    app.tiles.push_back(tile);
    app.inputs.push_back(
        {.name = "in", .slices = {{.size = 64, .tile = 0, .tile_address = 0x80000}}});
    app.outputs.push_back(
        {.name = "out", .slices = {{.size = 4, .tile = 0, .tile_address = 0xE7FFC}}});
    app.host_exchange.pages = {{.index = 0, .size = 4096}};
    app.host_exchange.attach_order = {0};
    HostCall call{.name = "run"};
    call.inputs = {{.page = 0, .page_offset = 0, .size = 64}};
    // The outputs sit in the page directly after the 64 input bytes, and the command offset 4092
    // is the last 4 bytes of the 4096-byte page.
    call.outputs = {{.page = 0, .page_offset = 64, .size = 4}};
    app.host_exchange.calls = {call};
    app.host_exchange.command_page = 0;
    app.host_exchange.command_offset = 4092;
    app.device_config_writes = {{.offset = 0x2000, .value = 3}};
  }
  {
    Application& app = apps[1];
    const std::size_t code_blob = app.add_blob(code);
    for (const std::uint32_t physical : {0U, 1471U, 700U}) {
      TileImage tile{.physical_tile = physical,
                     .entry_point = 0x4C010,
                     .command_address = 0x4C000,
                     .diagnostic_address = 0xE7FFC};
      // The second segment has memory size 0 and takes no file bytes.
      tile.segments = {code_segment(code_blob, code),
                       {.blob = code_blob, .address = 0xE8000, .memory_size = 0, .flags = 3}};
      app.tiles.push_back(tile);
    }
    // The two weight slices split a 32-byte range at file offset 16, across two different tiles.
    app.weights.push_back(
        {.name = "w",
         .slices = {{.size = 16, .tile = 1471, .tile_address = 0xE7FF0},
                    {.file_offset = 16, .size = 16, .tile = 700, .tile_address = 0x4C000}}});
    app.host_exchange.pages = {{.index = 1, .size = 8}, {.index = 2, .size = 4}};
    // Pages attach in the opposite order to their indices.
    app.host_exchange.attach_order = {2, 1};
  }
  return apps;
}

// 64 tiles, one of them with an image of several frames, framed by the
// driver and laid out as its transport buffer lays out a batch: the table,
// then the frames from 0x1000. The images are not padded to the driver's
// minimum size, which would make each input a megabyte.
Bytes transport_batch(const Bytes& code) {
  using namespace kez::package;
  // Physical tiles are i * 23, so they are distinct; tile 5 alone gains a 2500-byte data segment,
  // which makes its image span several frames.
  Application app;
  const std::size_t code_blob = app.add_blob(code);
  const std::size_t data_blob = app.add_blob(Bytes(2500, 0x5A));
  for (std::uint32_t i = 0; i < kez::driver::kBatchTiles; ++i) {
    TileImage tile{.physical_tile = i * 23, .entry_point = 0x4C010};
    tile.segments = {code_segment(code_blob, code)};
    if (i == 5) {
      tile.segments.push_back({.blob = data_blob,
                               .address = 0x4D000,
                               .file_size = 2500,
                               .memory_size = 2500,
                               .flags = 3});
    }
    app.tiles.push_back(tile);
  }
  if (!app.validate()) {
    fail("the batch application is invalid");
  }
  // The first 0x1000 bytes hold the table and stay zero past it; the frames are appended after, so
  // the first table offset is 0x1000.
  Bytes transport(0x1000, 0);
  for (std::size_t k = 0; k < app.tiles.size(); ++k) {
    const auto image = app.tile_image(app.tiles[k].physical_tile);
    const auto framed = kez::driver::frame_tile(app.tiles[k].physical_tile, *image);
    if (!image || !framed) {
      fail("framing a tile of the batch");
    }
    // The offset is taken before this tile's frames are appended, so it points at their start;
    // each table entry is 8 bytes: offset, then frame count.
    const Bytes offset = le32(static_cast<std::uint32_t>(transport.size()));
    const Bytes frames = le32(static_cast<std::uint32_t>(framed->size() / kez::driver::kFrameSize));
    std::copy(offset.begin(), offset.end(), transport.begin() + static_cast<std::ptrdiff_t>(8 * k));
    std::copy(frames.begin(), frames.end(),
              transport.begin() + static_cast<std::ptrdiff_t>(8 * k + 4));
    transport.insert(transport.end(), framed->begin(), framed->end());
  }
  return transport;
}

}  // namespace

int main(int argc, char** argv) {
  // Four arguments plus the program name.
  if (argc != 5) {
    fail("usage: kez-fuzz-make-seeds SDK_ROOT DEVICE_DIR CONFIGURATION OUT_DIR");
  }
  const fs::path sdk = argv[1];
  const fs::path device_dir = argv[2];
  const fs::path configuration = argv[3];
  const Corpus corpus(argv[4]);
  // The kernels are built beside the corpora, not inside them.
  const fs::path work = fs::path(argv[4]).parent_path() / "kernels";

  const auto kernels = kez::elf::device_kernel_sources(device_dir);
  // Each built object is indexed like its kernel in `kernels`, which the loop below relies on.
  auto objects = kez::elf::Toolchain::from_sdk(sdk).build_kernels(kernels, work);
  if (!objects) {
    fail("building the device kernels: " + objects.error().message());
  }
  // Each kernel gives three seeds: its source for the assembler, the .gp file its build left in
  // `work`, and its object for inspection.
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    const std::string& name = kernels[i].name;
    corpus.add("sdk_assembler", name + ".S", read_file(kernels[i].source));
    corpus.add("sdk_gp", name + ".gp", read_file(work / (name + ".gp")));
    corpus.add("elf_inspect", name + ".o", objects->at(i));
  }
  // The first two built objects are linked in both orders; at() throws if fewer than two were
  // built.
  const Bytes& runtime = objects->at(0);
  const Bytes& add_u32 = objects->at(1);
  corpus.add("elf_link", "kernels", link_seed(runtime, add_u32, "kez_stack_static_start", 0));
  // Mask 0xFF offers an address for every undefined name, and the entry is taken from the object
  // that now comes second.
  corpus.add("elf_link", "kernels-reversed",
             link_seed(add_u32, runtime, "kez_stack_add_u32", 0xFF));

  const Bytes configuration_file = read_file(configuration);
  corpus.add("config_replay", "k910.kezcfg", configuration_file);

  const Bytes bootloader_file = read_file(sdk / "bin/kez/tile_bootloader_kez2.elf");
  corpus.add("loader_bootloader", "tile_bootloader_kez2.elf", bootloader_file);
  {
    auto card = std::make_shared<kez::driver::testing::RecordingCard>();
    auto device = kez::driver::testing::open_recording(card);
    // The recording card needs no setup here; only the loader's reading of the file is wanted.
    auto loader = kez::driver::Loader::create(*device, bootloader_file);
    if (!loader) {
      fail("reading the bootloader: " + loader.error().message());
    }
    // What the autoloader receives: the segment padded to whole blocks.
    corpus.add("sim_bootloader", "installed", loader->bootloader());
  }

  // All built objects are linked, not just the two used for the link seeds.
  const Bytes code = linked_kernels(*objects);
  // The frame_tile input is the tile as 4 little-endian bytes, then the image.
  corpus.add("frame_tile", "tile-0", concat(le32(0), code));
  // The image is 1200 bytes longer than tile-0's, so the frame count and the padding of the last
  // frame both change.
  corpus.add("frame_tile", "tile-1471-frames-2", concat(le32(1471), concat(code, Bytes(1200, 7))));

  const auto apps = applications(code);
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const Bytes bytes = kez::fuzz::write_application(apps[i]);
    FuzzedDataProvider in(bytes.data(), bytes.size());
    // The seed must read back through the generator as the same application and validate, or the
    // package target would start from something other than this application.
    if (kez::fuzz::ApplicationReader(in).read() != apps[i] || !apps[i].validate()) {
      fail(fmt::format("application seed {} does not read back as itself", i));
    }
    corpus.add("package", fmt::format("application-{}", i), bytes);
  }

  const Bytes batch = transport_batch(code);
  // Byte 0 = 0 gives kBatchTiles * (1 + 0 % 23), a single batch; flags 0 leaves the
  // operating-registers bit clear, so the target parks and restores blocks through the exchange
  // buffer guard.
  corpus.add("sim_batch", "batch-0", concat(Bytes{0, 0}, batch));
  // Byte 0 = 1 installs for two batches, and the second-offer flag makes the target offer the
  // buffer again after the first.
  corpus.add("sim_batch", "batch-0-of-2", concat(Bytes{1, kez::fuzz::kSimBatchSecondOffer}, batch));
  return 0;
}
