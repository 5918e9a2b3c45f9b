/*
 * Queues a channel's messages for the page and frames them into fetchable batches. push adds a
 * message and says whether the sender must announce it; take drains up to a share and re-arms
 * announcing only when the queue ends empty. ChannelRoutes maps one-time tokens to flows: taking a
 * token pulls a batch, and when messages remain it opens a fresh token that the batch carries in
 * its header, so the page follows a chain of tokens. Byte messages count as unacknowledged until
 * acknowledged, and close zeroes the count and wakes waiters.
 */
#include "framework/channel_flow.hpp"

#include <algorithm>
#include <cstring>

#include "framework/answer_tokens.hpp"

namespace fw {

ChannelFlow::Push ChannelFlow::push(bool bytes, Bytes data) {
  // Checked before locking: a longer message cannot have its length written in the frame's 4
  // bytes.
  if (data.size() > kMaxChannelMessage) return Push::Refused;
  std::lock_guard lock(mutex_);
  if (closed_) return Push::Refused;
  // Only byte messages count toward unacked_; JSON text is never waited on.
  if (bytes) unacked_ += data.size();
  pending_.push_back({bytes, std::move(data)});
  // announced_ stays true until a take leaves the queue empty, so only the first push after that
  // returns Announce.
  if (announced_) return Push::Queued;
  announced_ = true;
  return Push::Announce;
}

std::optional<std::vector<ChannelMessage>> ChannelFlow::take(std::size_t share, bool& more) {
  std::lock_guard lock(mutex_);
  more = false;
  if (closed_) return std::nullopt;
  std::vector<ChannelMessage> out;
  std::size_t size = 0;
  // The first message always goes, even when larger than share; later ones only while the total
  // stays within it. With share 10 and sizes 4, 5, 3, the batch takes 4 and 5 (9) and leaves 3,
  // with more set.
  while (!pending_.empty() && (out.empty() || size + pending_.front().data.size() <= share)) {
    size += pending_.front().data.size();
    out.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  more = !pending_.empty();
  // When messages are left, pushes stay quiet because the batch names the next token; when none
  // are, the next push announces.
  announced_ = more;
  return out;
}

void ChannelFlow::acknowledge(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped so that acknowledging more than is counted leaves zero instead of wrapping.
  unacked_ -= std::min(bytes, unacked_);
  acknowledged_.notify_all();
}

std::size_t ChannelFlow::unacknowledged() const {
  std::lock_guard lock(mutex_);
  return closed_ ? 0 : unacked_;
}

bool ChannelFlow::wait_unacknowledged_below(std::size_t limit, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // False only when the timeout passes with the count still above limit; a closed flow counts as
  // done.
  return acknowledged_.wait_for(lock, timeout, [&] { return closed_ || unacked_ <= limit; });
}

void ChannelFlow::use_text() {
  std::lock_guard lock(mutex_);
  by_text_ = true;
}

bool ChannelFlow::by_text() const {
  std::lock_guard lock(mutex_);
  return by_text_;
}

void ChannelFlow::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  unacked_ = 0;
  pending_.clear();
  acknowledged_.notify_all();
}

bool ChannelFlow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Bytes frame_channel_batch(const std::vector<ChannelMessage>& messages, std::string_view next_token) {
  // One byte of token length plus the token, then a 5-byte header per message; the token's length
  // must fit in that one byte.
  std::size_t total = 1 + next_token.size();
  for (const ChannelMessage& m : messages) total += 5 + m.data.size();
  Bytes out(total);
  std::uint8_t* at = out.data();
  *at++ = static_cast<std::uint8_t>(next_token.size());
  std::memcpy(at, next_token.data(), next_token.size());
  at += next_token.size();
  for (const ChannelMessage& m : messages) {
    const auto size = static_cast<std::uint32_t>(m.data.size());
    *at++ = m.bytes ? 1 : 0;
    // Little-endian: a size of 300 (0x12C) is written as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) *at++ = static_cast<std::uint8_t>(size >> shift);
    if (size != 0) std::memcpy(at, m.data.data(), size);
    at += size;
  }
  return out;
}

std::optional<std::pair<std::string, std::vector<ChannelMessage>>> read_channel_batch(const Bytes& batch) {
  // Both the token-length byte and the full token it announces must be present.
  if (batch.empty() || batch.size() < 1u + batch[0]) return std::nullopt;
  std::pair<std::string, std::vector<ChannelMessage>> out;
  out.first.assign(batch.begin() + 1, batch.begin() + 1 + batch[0]);
  std::size_t at = 1u + batch[0];
  while (at < batch.size()) {
    // Each message needs its whole 5-byte header and a kind byte of 0 or 1.
    if (batch.size() - at < 5 || batch[at] > 1) return std::nullopt;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(batch[at + 1 + i]) << (8 * i);
    at += 5;
    // A length that runs past the end breaks the framing, and the whole batch is refused.
    if (batch.size() - at < size) return std::nullopt;
    out.second.push_back({batch[at - 5] == 1, Bytes(batch.begin() + static_cast<std::ptrdiff_t>(at),
                                                    batch.begin() + static_cast<std::ptrdiff_t>(at + size))});
    at += size;
  }
  return out;
}

std::string ChannelRoutes::open(const std::shared_ptr<ChannelFlow>& flow, std::string origin) {
  std::string token = random_token();
  std::lock_guard lock(mutex_);
  // Tokens of documents that are gone are never fetched.
  std::erase_if(routes_, [](const auto& entry) { return entry.second.flow->closed(); });
  routes_[token] = Route{flow, std::move(origin)};
  return token;
}

std::optional<Bytes> ChannelRoutes::take(std::string_view token, std::string_view initiator_origin, std::size_t share) {
  Route route;
  {
    std::lock_guard lock(mutex_);
    const auto found = routes_.find(token);
    if (found == routes_.end()) return std::nullopt;
    route = std::move(found->second);
    // The route is erased before any check, so a wrong origin also uses up the token. The lock is
    // released before flow->take and the nested open, which locks mutex_ again.
    routes_.erase(found);
  }
  const std::shared_ptr<ChannelFlow> flow = std::move(route.flow);
  if (route.origin.empty() || route.origin != initiator_origin) return std::nullopt;
  bool more = false;
  std::optional<std::vector<ChannelMessage>> messages = flow->take(share, more);
  if (!messages) return std::nullopt;
  // The follow-up token keeps the same origin and is opened only when take left messages behind.
  const std::string next = more ? open(flow, route.origin) : std::string();
  return frame_channel_batch(*messages, next);
}

void ChannelRoutes::forget(const std::shared_ptr<ChannelFlow>& flow) {
  std::lock_guard lock(mutex_);
  // Routes of any other closed flow are swept as well.
  std::erase_if(routes_, [&](const auto& entry) { return entry.second.flow == flow || entry.second.flow->closed(); });
}

std::size_t ChannelRoutes::size() const {
  std::lock_guard lock(mutex_);
  return routes_.size();
}

}  // namespace fw
