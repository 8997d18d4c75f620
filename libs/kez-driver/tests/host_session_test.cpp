/*
 * Tests HostSession against the recording device fixture. Creating a session lays the exchange
 * pages out in one arena, with each page starting at a multiple of the page size. attach() first
 * detaches all buffers, then, for each page in attach order, stores the buffer configuration
 * register and issues an attach ioctl. exchange() builds the HostExchange input, and
 * protocol_log() and detached() read the card's recorded accesses back in order. The cases cover
 * bad page sizes, arena overflow, reverse detaching in the destructor, and which pages stay
 * attached after each kind of attach failure.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kez/driver/host_session.hpp"
#include "kez/driver/testing/recording_backend.hpp"
#include "recording_device_test.hpp"

namespace kez::driver {
namespace {

using testing::Access;
using testing::RecordingCard;

package::HostExchange exchange(std::vector<package::HostPage> pages,
                               std::vector<std::uint32_t> attach_order) {
  package::HostExchange protocol;
  protocol.pages = std::move(pages);
  protocol.attach_order = std::move(attach_order);
  return protocol;
}

// The card records every load, store and ioctl the device makes, and both helpers rescan that
// whole record. A second call in the same test therefore also returns the accesses that were
// already seen.
class HostSessionTest : public test::RecordingDeviceTest {
 protected:
  // Requests and arguments of the ioctls, and 0x3044 stores as (0x3044, value).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> protocol_log() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const Access& a : card->accesses) {
      if (a.kind == Access::Kind::Ioctl) {
        // Attach arguments are zeroed because they are addresses that change from run to run. What
        // they point to is checked through card->attach_requests instead.
        out.emplace_back(a.request, a.request == ioctl::kAttachBuffer ? 0 : a.argument);
      } else if (a.kind == Access::Kind::Store && a.offset == kHostBufferConfigRegister) {
        out.emplace_back(a.offset, a.value);
      }
    }
    return out;
  }
  // Page indices passed to each detach ioctl, in the order the device received them.
  std::vector<std::uint32_t> detached() const {
    std::vector<std::uint32_t> out;
    for (const Access& a : card->accesses) {
      if (a.kind == Access::Kind::Ioctl && a.request == ioctl::kDetachBuffer) {
        out.push_back(static_cast<std::uint32_t>(a.argument));
      }
    }
    return out;
  }
};

TEST_F(HostSessionTest, ArenaLayoutFollowsThePageSize) {
  // With a page size of 4096, page 7 takes offset 0. Page 2 starts at the next multiple after 100,
  // which is 4096. Page 5 starts at the first multiple after 4096 + 8192, which is 12288.
  auto session = HostSession::create_with_page_size(
      *device, exchange({{7, 100}, {2, 8192}, {5, 1}}, {}), 4096);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->pages().at(7), (HostPageRange{0, 100}));
  EXPECT_EQ(session->pages().at(2), (HostPageRange{4096, 8192}));
  EXPECT_EQ(session->pages().at(5), (HostPageRange{12288, 1}));
  // The storage ends exactly at 12288 + 1; the total is not rounded up to a page.
  EXPECT_EQ(session->storage().size(), 12289U);
  // Creating a session only lays out memory and makes no device access.
  EXPECT_TRUE(card->accesses.empty());
}

TEST_F(HostSessionTest, CreationFailures) {
  // Zero, negative and 3000-byte page sizes are all rejected before any layout is done.
  for (const long page_size : {0L, -4096L, 3000L}) {
    EXPECT_EQ(
        HostSession::create_with_page_size(*device, exchange({{1, 4}}, {}), page_size).error(),
        DriverError::invalid("invalid host page size"));
  }
  // A second page of nearly 2^64 bytes, placed after the aligned first page, would overflow the
  // arena size, so the overflow is reported as an error.
  const auto huge = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_EQ(
      HostSession::create_with_page_size(*device, exchange({{1, 4}, {2, huge}}, {}), 4096).error(),
      DriverError::invalid("host page arena is too large"));
  // With no pages the arena is empty, and the zero-byte pinned allocation fails with the same
  // message that HostBuffer::allocate(0) gives.
  EXPECT_EQ(HostSession::create(*device, exchange({}, {})).error().message(),
            "allocate pinned host buffer: Invalid argument");
}

TEST_F(HostSessionTest, AttachesInOrderAndDetachesInReverse) {
  {
    auto session =
        HostSession::create(*device, exchange({{3, 0x1000}, {9, 0x100}, {4, 8}}, {9, 3}));
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(session->attach().has_value());
    // Detach-all comes first. Each page then gets a buffer configuration store followed by its
    // attach ioctl.
    EXPECT_EQ(protocol_log(),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{ioctl::kDetachAllBuffers, 0},
                                                                    {0x3044, 0x800},
                                                                    {ioctl::kAttachBuffer, 0},
                                                                    {0x3044, 0x800},
                                                                    {ioctl::kAttachBuffer, 0}}));
    ASSERT_EQ(card->attach_requests.size(), 2U);
    const auto base = reinterpret_cast<std::uint64_t>(session->storage().data());
    const auto offset9 = static_cast<std::uint64_t>(session->pages().at(9).offset);
    EXPECT_EQ(card->attach_requests[0], (AttachBufferData{9, 0x100, base + offset9}));
    EXPECT_EQ(card->attach_requests[1], (AttachBufferData{3, 0x1000, base}));
    EXPECT_EQ(session->attached_pages(), (std::vector<std::uint32_t>{9, 3}));
  }
  // Leaving the scope destroys the session, which detaches in reverse attach order: 3, then 9.
  EXPECT_EQ(detached(), (std::vector<std::uint32_t>{3, 9}));
}

TEST_F(HostSessionTest, FailedThirdAttachmentDetachesTheOthersFirst) {
  int attachments = 0;
  // Returning -1 makes the ioctl fail, and nullopt lets the card handle it normally. Only the
  // third attach request fails.
  card->on_ioctl = [&attachments](RecordingCard&, std::uint64_t request,
                                  std::uintptr_t) -> std::optional<int> {
    if (request == ioctl::kAttachBuffer && ++attachments == 3) {
      return -1;
    }
    return std::nullopt;
  };
  {
    auto session = HostSession::create(*device, exchange({{1, 8}, {2, 8}, {3, 8}}, {1, 2, 3}));
    ASSERT_TRUE(session.has_value());
    auto attached = session->attach();
    EXPECT_EQ(attached.error().message(), "attach host buffer: Input/output error");
    // A failed attach rolls back at once, detaching 2 and then 1, and it clears attached_pages.
    // The destructor therefore adds nothing, as the unchanged list after the scope shows.
    EXPECT_EQ(detached(), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_TRUE(session->attached_pages().empty());
  }
  EXPECT_EQ(detached(), (std::vector<std::uint32_t>{2, 1}));
}

TEST_F(HostSessionTest, EmptyPageFailsThroughAttachBuffer) {
  auto session = HostSession::create(*device, exchange({{1, 8}, {2, 0}}, {1, 2}));
  ASSERT_TRUE(session.has_value());
  // The zero-size page fails inside the attach step, and page 1, which was already attached, is
  // rolled back.
  EXPECT_EQ(session->attach().error(), DriverError::invalid("empty host buffer"));
  EXPECT_EQ(detached(), (std::vector<std::uint32_t>{1}));
}

TEST_F(HostSessionTest, MissingPageLeavesEarlierPagesForTheDestructor) {
  {
    auto session = HostSession::create(*device, exchange({{1, 8}, {2, 8}}, {2, 1, 6}));
    ASSERT_TRUE(session.has_value());
    // An unknown page in the order fails without any rollback. Pages 2 and 1 stay attached and are
    // detached only by the destructor, in reverse.
    EXPECT_EQ(session->attach().error(), DriverError::invalid("missing host page 6"));
    EXPECT_TRUE(detached().empty());
    EXPECT_EQ(session->attached_pages(), (std::vector<std::uint32_t>{2, 1}));
  }
  EXPECT_EQ(detached(), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(HostSessionTest, EmptyAttachOrderStillDetachesEarlierBuffers) {
  auto session = HostSession::create(*device, exchange({{1, 8}}, {}));
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->attach().has_value());
  // Even with nothing to attach, the detach-all request is still sent.
  EXPECT_EQ(card->ioctl_requests(), (std::vector<std::uint64_t>{ioctl::kDetachAllBuffers}));
}

}  // namespace
}  // namespace kez::driver
