// The card's kernel driver: the eleven requests of type 0xED and what each
// does to the card. Host memory named by a request is read and written in
// place, as the device's DMA would.

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "card.hpp"
#include "kez/driver/records.hpp"
#include "sim_log.hpp"

namespace kez::sim {
namespace {

namespace request = driver::ioctl;

// The ICU's reset request and its acknowledgement (upper half echoed, status 0).
constexpr std::uint32_t kIcuResetRequest = 0x4078020E;
constexpr std::uint32_t kIcuResetReply = 0x40780000;
constexpr std::uint32_t kIcuFaultyReply = 0x80780000;

// Reports a failure the way a system call does: errno set, -1 returned.
int fail(int error) {
  errno = error;
  return -1;
}

// Copies the record out of the caller's memory with memcpy, so the address needs no alignment for
// T.
template <class T>
T read_record(std::uintptr_t address) {
  T record{};
  std::memcpy(&record, reinterpret_cast<const void*>(address), sizeof(T));
  return record;
}

}  // namespace

// Injected failures come first, even before the attach check, so failing "attach" leaves the
// device unattached and every later request gets EPERM.
int Card::ioctl(std::uint64_t number, std::uintptr_t argument) {
  if (const auto fault = faults_.failing_requests.find(number);
      fault != faults_.failing_requests.end()) {
    sim_log.debug("ioctl failed by an injected fault",
                  {{"request", kez::log::Hex{number}}, {"errno", fault->second}});
    return fail(fault->second);
  }
  if (number != request::kAttach && !attached_) {
    refuse("ioctl before the device was attached");
    return fail(EPERM);
  }
  switch (number) {
    case request::kAttach:
      attached_ = true;
      return 0;
    case request::kStopMonitoring:
      monitoring_restarted_ = false;
      return 0;
    case request::kStartMonitoring:
      // Monitoring counts as restarted only after the ICU came out of reset.
      monitoring_restarted_ = icu_reset_answered_;
      return 0;
    case request::kSetId:
    case request::kAccumulateErrors:
    case request::kNotifyReset:
      return 0;
    case request::kSetSecondaryId:
      // Only a zero argument is refused; the value itself is not read.
      if (argument == 0) {
        refuse("secondary ID request without its value");
        return fail(EFAULT);
      }
      return 0;
    case request::kMailbox:
      return answer_mailbox(argument);
    case request::kAttachBuffer:
      return attach_buffer(argument);
    case request::kDetachBuffer:
      // erase returns how many entries went, so 0 means the index was never attached.
      if (attachments_.erase(static_cast<std::uint32_t>(argument)) == 0) {
        refuse("detach of a host buffer index that is not attached");
        return fail(EINVAL);
      }
      sim_log.debug("host buffer detached", {{"index", argument}});
      return 0;
    case request::kDetachAllBuffers:
      attachments_.clear();
      sim_log.debug("all host buffers detached");
      return 0;
    default:
      sim_log.debug("unknown ioctl request refused", {{"request", kez::log::Hex{number}}});
      return fail(ENOTTY);
  }
}

int Card::answer_mailbox(std::uintptr_t argument) {
  if (argument == 0) {
    refuse("mailbox transaction without its argument record");
    return fail(EFAULT);
  }
  // Both message pointers must be set before the request message is read.
  const auto exchange = read_record<driver::MailboxArgument>(argument);
  if (exchange.sent == 0 || exchange.received == 0) {
    refuse("mailbox transaction without a request or response message");
    return fail(EFAULT);
  }
  const auto message = read_record<driver::MailboxMessage>(exchange.sent);
  // Only the first word of the request is compared; the rest of the message is not looked at.
  if (message.words[0] != kIcuResetRequest) {
    refuse("ICU request the card does not know");
    return fail(EINVAL);
  }
  driver::MailboxMessage reply{};
  reply.words[0] = faults_.wrong_icu_reply ? kIcuFaultyReply : kIcuResetReply;
  std::memcpy(reinterpret_cast<void*>(exchange.received), &reply, sizeof(reply));
  // After a wrong reply icu_reset_answered_ stays false, so a later start-monitoring does not
  // count monitoring as restarted.
  icu_reset_answered_ = !faults_.wrong_icu_reply;
  // Each answered reset clears the restart, which needs a new start-monitoring.
  monitoring_restarted_ = false;
  sim_log.debug("ICU reset answered", {{"reply", kez::log::Hex{reply.words[0]}}});
  return 0;
}

int Card::attach_buffer(std::uintptr_t argument) {
  if (argument == 0) {
    refuse("host buffer attachment without its record");
    return fail(EFAULT);
  }
  const auto data = read_record<driver::AttachBufferData>(argument);
  if (data.size == 0 || data.address == 0) {
    refuse("host buffer attachment of an empty or null range");
    return fail(EINVAL);
  }
  // An index must be detached before it can be attached again.
  if (attachments_.contains(data.index)) {
    refuse("host buffer index attached twice");
    return fail(EBUSY);
  }
  // The device reaches host memory only through the window 0x3044 opens.
  if (word(reg::kHostBufferConfig) != reg::kHostBufferWindow) {
    refuse(fmt::format("host buffer {} attached while register 0x3044 holds {:#x}, not 0x800",
                       data.index, word(reg::kHostBufferConfig)));
    return fail(EIO);
  }
  // Keeps the host's own pointer and size, so the buffer is read and written in place until it is
  // detached.
  attachments_[data.index] = HostAttachment{
      reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(data.address)), data.size};
  sim_log.debug("host buffer attached", {{"index", data.index}, {"bytes", data.size}});
  return 0;
}

}  // namespace kez::sim
