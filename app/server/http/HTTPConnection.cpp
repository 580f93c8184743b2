#include "server/http/HTTPConnection.h"

#include <fcntl.h>
#include <llhttp.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <type_traits>

#include "common/GroupUserDefaultManager.h"
#include "common/UTF8.h"
#include "core/MainQueue.h"
#include "core/Secrets.h"
#include "core/UserDefaultManager.h"
#include "server/http/JSONEnvelope.h"
#include "server/http/RequestHandler.h"
#include "server/http/ResponseCompressor.h"
#include "server/http/WebSocketChannel.h"

namespace brennix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using TLSStream = asio::ssl::stream<tcp::socket>;

std::chrono::system_clock::time_point ServerCore::now() const {
    std::lock_guard lock(clockMutex);
    return clock ? clock() : std::chrono::system_clock::now();
}

bool ServerCore::hasSocketSlot(HTTPServer::SocketKind kind) const {
    switch (kind) {
        case HTTPServer::SocketKind::console:
            return static_cast<bool>(hooks->consoleSocket);
        case HTTPServer::SocketKind::input:
            return static_cast<bool>(hooks->inputSocket);
        case HTTPServer::SocketKind::screen:
            return static_cast<bool>(hooks->screenSocket);
        case HTTPServer::SocketKind::logs:
            return static_cast<bool>(hooks->logsSocket);
        case HTTPServer::SocketKind::ssh:
            return static_cast<bool>(hooks->sshSocket);
    }
    return false;
}

void ConnectionCounts::setCaps(std::size_t total, std::size_t perAddress) {
    std::lock_guard lock(mutex_);
    totalCap_ = total;
    perAddressCap_ = perAddress;
}

ConnectionCounts::Admission ConnectionCounts::admit(std::uint32_t address, Waiter& waiter) {
    Admission admission;
    Evictions evictions;
    {
        std::lock_guard lock(mutex_);
        auto& entry = perAddress_[address];
        const bool addressFull = entry.count >= perAddressCap_;
        if (addressFull || total_ >= totalCap_) {
            Waiter* oldest = nullptr;
            if (addressFull && !entry.waiting.empty()) oldest = &entry.waiting.front();
            if (!addressFull && !waiting_.empty()) oldest = &waiting_.front();
            if (!oldest) {
                if (entry.count == 0) perAddress_.erase(address);
                admission.firstRefusal = !std::exchange(refusing_, true);
                return admission;
            }
            // The oldest connection waiting for its head gives its place up.
            const bool sameAddress = oldest->address == address;
            evict(*oldest, true, evictions);
            if (!sameAddress) {
                const auto from = perAddress_.find(oldest->address);
                if (--from->second.count == 0) perAddress_.erase(from);
                ++entry.count;
            }
            admission.firstEviction = !std::exchange(evicting_, true);
        } else {
            ++entry.count;
            ++total_;
            peak_ = std::max(peak_, total_);
            evicting_ = false;
        }
        refusing_ = false;
        admission.admitted = true;
        waiter.address = address;
        waiting_.push_back(waiter);
        entry.waiting.push_back(waiter);
    }
    close(evictions);
    return admission;
}

void ConnectionCounts::evict(Waiter& waiter, bool placeTaken, Evictions& evictions) {
    unlink(waiter);
    waiter.evicted = true;
    evictions.emplace_back(std::move(waiter.resident), std::move(waiter.loop));
    discharge(waiter);
    dischargeHead(waiter);
    if (placeTaken) return;
    const auto found = perAddress_.find(waiter.address);
    if (found == perAddress_.end() || total_ == 0) return;
    if (--found->second.count == 0) perAddress_.erase(found);
    --total_;
}

void ConnectionCounts::close(const Evictions& evictions) {
    // One that has not named its connection yet finds out when it does.
    for (const auto& [evicted, evictedLoop] : evictions) {
        if (const auto loop = evictedLoop.lock()) {
            loop->hand([evicted] {
                if (const auto resident = evicted.lock()) resident->closeNow();
            });
        }
    }
}

bool ConnectionCounts::makeRoom(std::size_t bytes, const Waiter& self, Evictions& evictions) {
    const std::size_t share = shareLimits_.maxBytesWithoutCredential;
    for (auto it = byteHolders_.begin();
         bytesWithoutCredential_ + bytes > share && it != byteHolders_.end();) {
        Waiter& oldest = *it++;
        if (&oldest != &self) evict(oldest, false, evictions);
    }
    return bytesWithoutCredential_ + bytes <= share;
}

std::size_t ConnectionCounts::bytesWithoutCredential(const Waiter& waiter) const {
    return waiter.headBytes + (waiter.holder.withoutCredential() ? waiter.bytes : 0);
}

void ConnectionCounts::linkBytes(Waiter& waiter) {
    if (waiter.inAll.is_linked() && !waiter.inBytes.is_linked() &&
        bytesWithoutCredential(waiter) > 0) {
        byteHolders_.push_back(waiter);
    }
}

bool ConnectionCounts::awaitHead(Waiter& waiter, const std::shared_ptr<LoopResident>& resident,
                                 const std::shared_ptr<EventLoop>& loop) {
    std::lock_guard lock(mutex_);
    if (waiter.evicted) return false;
    waiter.resident = resident;
    waiter.loop = loop;
    return true;
}

bool ConnectionCounts::stopWaiting(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter.evicted) return false;
    unlink(waiter);
    return true;
}

void ConnectionCounts::setShares(const ServerLimits& limits) {
    std::lock_guard lock(mutex_);
    shareLimits_ = limits;
}

ConnectionCounts::Charge ConnectionCounts::hold(Waiter& waiter, const Holder& holder) {
    std::lock_guard lock(mutex_);
    if (waiter.evicted) return Charge::gone;
    unlink(waiter);
    if (waiter.charged) return Charge::taken;
    // The owner's reserve, of a cap of at most half: the others hold the rest between them.
    const auto othersCap = [this](std::size_t cap) {
        return cap - std::min(shareLimits_.ownerReservedConnections, cap / 2);
    };
    auto& address = perAddress_.at(waiter.address);
    const auto found = shares_.find(holder.key);
    const std::size_t held = found == shares_.end() ? 0 : found->second.connections;
    const std::size_t places = holder.withoutCredential()
                                   ? shareLimits_.maxConnectionsWithoutCredential
                                   : shareLimits_.maxConnectionsPerCredential;
    if (held >= places || (!holder.owner && (address.heldByOthers >= othersCap(perAddressCap_) ||
                                             heldByOthers_ >= othersCap(totalCap_)))) {
        return Charge::full;
    }
    // The bytes of a body without a credential stay in that share, whichever route takes it.
    if (waiter.bytes == 0 || (waiter.holder.withoutCredential() && holder.withoutCredential())) {
        waiter.holder = holder;
    }
    ++shares_[waiter.holder.key].connections;
    waiter.charged = true;
    if (!waiter.holder.owner) {
        ++address.heldByOthers;
        ++heldByOthers_;
    }
    // The head's bytes are held for the credential now, under its share of places.
    if (!holder.withoutCredential()) dischargeHead(waiter);
    return Charge::taken;
}

ConnectionCounts::Charge ConnectionCounts::chargeBytes(Waiter& waiter, const Holder& holder,
                                                       std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        if (bytes == 0) return Charge::taken;
        if (waiter.evicted) return Charge::gone;
        if (!waiter.charged && waiter.bytes == 0) waiter.holder = holder;
        if (!waiter.holder.withoutCredential()) return chargeCredentialBytes(waiter, bytes);
        if (waiter.bytes + bytes > byteShare(waiter.holder)) return Charge::tooLarge;
    }
    return chargeWithoutCredential(waiter, bytes, &Waiter::bytes);
}

ConnectionCounts::Charge ConnectionCounts::chargeHeadBytes(Waiter& waiter, std::size_t bytes) {
    return chargeWithoutCredential(waiter, bytes, &Waiter::headBytes);
}

ConnectionCounts::Charge ConnectionCounts::chargeWithoutCredential(Waiter& waiter,
                                                                   std::size_t bytes,
                                                                   std::size_t Waiter::*counter) {
    Evictions evictions;
    Charge charge = Charge::taken;
    {
        std::lock_guard lock(mutex_);
        if (waiter.evicted) return Charge::gone;
        if (bytes == 0) return Charge::taken;
        if (makeRoom(bytes, waiter, evictions)) {
            bytesWithoutCredential_ += bytes;
            waiter.*counter += bytes;
            linkBytes(waiter);
        } else {
            charge = Charge::full;
        }
    }
    close(evictions);
    return charge;
}

ConnectionCounts::Charge ConnectionCounts::chargeCredentialBytes(Waiter& waiter,
                                                                 std::size_t bytes) {
    const std::size_t share = byteShare(waiter.holder);
    if (waiter.bytes + bytes > share) return Charge::tooLarge;
    auto& charged = shares_[waiter.holder.key];
    if (charged.bytes + bytes > share) {
        if (charged.connections == 0 && charged.bytes == 0) shares_.erase(waiter.holder.key);
        return Charge::full;
    }
    charged.bytes += bytes;
    waiter.bytes += bytes;
    return Charge::taken;
}

void ConnectionCounts::refuse(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    discharge(waiter);
    if (waiter.evicted || waiter.inAll.is_linked()) return;
    waiting_.push_back(waiter);
    perAddress_.at(waiter.address).waiting.push_back(waiter);
    linkBytes(waiter);
}

void ConnectionCounts::linger(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter.evicted || (waiter.charged && waiter.holder.owner)) return;
    discharge(waiter);
    dischargeHead(waiter);
    if (waiter.inAll.is_linked()) return;
    waiting_.push_back(waiter);
    perAddress_.at(waiter.address).waiting.push_back(waiter);
}

std::size_t ConnectionCounts::byteShare(const Holder& holder) const {
    if (holder.owner) return shareLimits_.maxBodyBytesOfOwner;
    if (holder.withoutCredential()) return shareLimits_.maxBytesWithoutCredential;
    return shareLimits_.maxBodyBytesPerCredential;
}

void ConnectionCounts::dischargeHead(Waiter& waiter) {
    bytesWithoutCredential_ -= std::min(bytesWithoutCredential_, waiter.headBytes);
    waiter.headBytes = 0;
    if (waiter.inBytes.is_linked() && bytesWithoutCredential(waiter) == 0) {
        byteHolders_.erase(byteHolders_.iterator_to(waiter));
    }
}

void ConnectionCounts::discharge(Waiter& waiter) {
    if (!waiter.charged && waiter.bytes == 0) return;
    if (waiter.holder.withoutCredential()) {
        bytesWithoutCredential_ -= std::min(bytesWithoutCredential_, waiter.bytes);
        if (waiter.inBytes.is_linked() && waiter.headBytes == 0) {
            byteHolders_.erase(byteHolders_.iterator_to(waiter));
        }
    }
    const auto found = shares_.find(waiter.holder.key);
    if (found != shares_.end()) {
        auto& share = found->second;
        share.bytes -= std::min(share.bytes, waiter.bytes);
        if (waiter.charged && share.connections > 0) --share.connections;
        if (share.connections == 0 && share.bytes == 0) shares_.erase(found);
    }
    if (waiter.charged && !waiter.holder.owner) {
        const auto address = perAddress_.find(waiter.address);
        if (address != perAddress_.end() && address->second.heldByOthers > 0) {
            --address->second.heldByOthers;
        }
        if (heldByOthers_ > 0) --heldByOthers_;
    }
    waiter.charged = false;
    waiter.bytes = 0;
}

bool ConnectionCounts::release(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    discharge(waiter);
    dischargeHead(waiter);
    if (waiter.evicted) return false;
    unlink(waiter);
    const auto found = perAddress_.find(waiter.address);
    if (found == perAddress_.end() || total_ == 0) return false;
    if (--found->second.count == 0) perAddress_.erase(found);
    --total_;
    if (peak_ < kFloodConnections || total_ > peak_ / 8) return false;
    peak_ = total_;
    return true;
}

void ConnectionCounts::unlink(Waiter& waiter) {
    if (waiter.inAll.is_linked()) waiting_.erase(waiting_.iterator_to(waiter));
    if (waiter.inBytes.is_linked()) byteHolders_.erase(byteHolders_.iterator_to(waiter));
    if (!waiter.inAddress.is_linked()) return;
    auto& list = perAddress_.at(waiter.address).waiting;
    list.erase(list.iterator_to(waiter));
}

std::size_t ConnectionCounts::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        reset();
        counts_ = std::move(other.counts_);
        waiter_ = std::move(other.waiter_);
    }
    return *this;
}

bool ConnectionSlot::awaitHead(const std::shared_ptr<LoopResident>& resident,
                               const std::shared_ptr<EventLoop>& loop) {
    return !counts_ || !waiter_ || counts_->awaitHead(*waiter_, resident, loop);
}

bool ConnectionSlot::holdPlace() { return !counts_ || !waiter_ || counts_->stopWaiting(*waiter_); }

ConnectionCounts::Charge ConnectionSlot::hold(const ConnectionCounts::Holder& holder) {
    if (!counts_ || !waiter_) return ConnectionCounts::Charge::taken;
    return counts_->hold(*waiter_, holder);
}

void ConnectionSlot::refuse() {
    if (counts_ && waiter_) counts_->refuse(*waiter_);
}

void ConnectionSlot::linger() {
    if (counts_ && waiter_) counts_->linger(*waiter_);
}

ConnectionCounts::Charge ConnectionSlot::chargeHeadBytes(std::size_t bytes) {
    if (!counts_ || !waiter_) return ConnectionCounts::Charge::taken;
    return counts_->chargeHeadBytes(*waiter_, bytes);
}

ConnectionCounts::Charge ConnectionSlot::chargeBytes(const ConnectionCounts::Holder& holder,
                                                     std::size_t bytes) {
    if (!counts_ || !waiter_) return ConnectionCounts::Charge::taken;
    return counts_->chargeBytes(*waiter_, holder, bytes);
}

void ConnectionSlot::reset() {
    const auto counts = std::move(counts_);
    counts_.reset();
    const auto waiter = std::move(waiter_);
    if (!counts || !waiter) return;
    // What the flood's connections allocated is free but kept by the allocator, in holes
    // between live blocks that it gives back only when asked.
    if (counts->release(*waiter)) ::malloc_trim(0);
}

void LoopDeadlines::set(Slot& slot, std::shared_ptr<LoopResident> resident,
                        std::chrono::milliseconds limit) {
    const auto due = Clock::now() + limit;
    clear(slot);
    List& list = lists_[limit.count()];
    list.push_back({due, std::move(resident), &slot});
    slot.list_ = &list;
    slot.at_ = std::prev(list.end());
    waitFor(due);
}

void LoopDeadlines::clear(Slot& slot) {
    if (!slot.list_) return;
    slot.list_->erase(slot.at_);
    slot.list_ = nullptr;
}

void LoopDeadlines::waitFor(Clock::time_point due) {
    if (due >= waitingFor_) return;
    waitingFor_ = due;
    timer_.expires_at(due);
    timer_.async_wait([this](const boost::system::error_code& error) {
        if (error != asio::error::operation_aborted) expire();
    });
}

void LoopDeadlines::expire() {
    waitingFor_ = Clock::time_point::max();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [limit, list] : lists_) {
        while (!list.empty() && list.front().due <= now) {
            auto resident = std::move(list.front().resident);
            list.front().slot->list_ = nullptr;
            list.pop_front();
            resident->closeNow();
        }
        if (!list.empty()) next = std::min(next, list.front().due);
    }
    if (next != Clock::time_point::max()) waitFor(next);
}

void EventLoop::hand(std::function<void()> work) {
    {
        std::lock_guard lock(inboxMutex_);
        inbox_.push_back(std::move(work));
        if (inboxPosted_) return;
        inboxPosted_ = true;
    }
    // The context belongs to this object, so the posted drain cannot outlive it.
    asio::post(context, [this] { runInbox(); });
}

void EventLoop::runInbox() {
    {
        std::lock_guard lock(inboxMutex_);
        inboxPosted_ = false;
        running_.swap(inbox_);
    }
    // Work handed from here on posts the next drain, behind what else the loop has to do.
    for (auto& work : running_) work();
    running_.clear();
}

namespace {

constexpr std::size_t kReadBufferSize = EventLoop::kReadBufferSize;
constexpr std::string_view kUploadPath = "/vm/images/upload";
// Staging files of uploads that ended without anyone taking them over go after this long.
constexpr std::chrono::hours kStaleUploadAge{24};

// The one thread that flushes finished upload files, so no event loop waits for the disk.
asio::thread_pool& uploadFlusher() {
    static asio::thread_pool pool(1);
    return pool;
}

// Removes the ".upload-*.part" files of `folder` last changed more than a day ago.
void removeStaleUploads(const std::filesystem::path& folder) {
    std::error_code error;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".upload-") || !name.ends_with(".part")) continue;
        std::error_code timeError;
        const auto changed = std::filesystem::last_write_time(it->path(), timeError);
        if (!timeError && now - changed > kStaleUploadAge) ::unlink(it->path().c_str());
    }
}

// Follows the client's frames through the bytes the WebSocket layer reads, before that layer
// sees them. The layer fails a connection whose text message is not UTF-8 (1007); the text is
// repaired instead, so text frames reach the layer marked as binary ones, and the kind of each
// message is kept here in order. It also knows whether a frame has begun but not ended.
class ClientFrames {
public:
    // The bytes next read from the client, in order; text opcodes are changed in place.
    void observe(char* data, std::size_t size) {
        std::size_t at = 0;
        while (at < size) {
            if (payloadLeft_ > 0) {
                const auto step =
                    static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, size - at));
                payloadLeft_ -= step;
                at += step;
                continue;
            }
            auto byte = static_cast<unsigned char>(data[at]);
            if (headerFilled_ == 0) {
                const unsigned opcode = byte & 0x0F;
                if (opcode == kTextOpcode) {
                    byte = static_cast<unsigned char>((byte & 0xF0) | kBinaryOpcode);
                    data[at] = static_cast<char>(byte);
                    messageKinds_.push_back(true);
                } else if (opcode == kBinaryOpcode) {
                    messageKinds_.push_back(false);
                }
            }
            header_[headerFilled_++] = byte;
            ++at;
            if (headerFilled_ < 2 || headerFilled_ < headerSize()) continue;
            std::uint64_t length = header_[1] & 0x7F;
            if (length >= 126) {
                const std::size_t extension = length == 126 ? 2 : 8;
                length = 0;
                for (std::size_t i = 0; i < extension; ++i) length = (length << 8) | header_[2 + i];
            }
            payloadLeft_ = length;
            headerFilled_ = 0;
        }
    }

    bool midFrame() const { return headerFilled_ > 0 || payloadLeft_ > 0; }

    // Whether the message the layer completed next began as text.
    bool takeMessageWasText() {
        if (messageKinds_.empty()) return false;
        const bool text = messageKinds_.front();
        messageKinds_.pop_front();
        return text;
    }

private:
    static constexpr unsigned kTextOpcode = 0x1;
    static constexpr unsigned kBinaryOpcode = 0x2;

    // Two bytes, the extended length and the masking key.
    std::size_t headerSize() const {
        const unsigned length = header_[1] & 0x7F;
        const std::size_t extension = length == 126 ? 2 : length == 127 ? 8 : 0;
        return 2 + extension + ((header_[1] & 0x80) != 0 ? 4 : 0);
    }

    std::array<unsigned char, 14> header_{};
    std::size_t headerFilled_ = 0;
    std::uint64_t payloadLeft_ = 0;
    std::deque<bool> messageKinds_;
};

// A stream that first hands out bytes already read from the one below it (the bytes that came
// after an upgrade request's head), then reads on. Everything it hands out passes its
// ClientFrames first; `afterRead` is called after each read.
template <class Next>
class ReplayStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    ReplayStream(std::string pending, std::unique_ptr<Next> next)
        : pending_(std::move(pending)), next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_->get_executor(); }
    Next& next_layer() noexcept { return *next_; }
    const Next& next_layer() const noexcept { return *next_; }

    ClientFrames& frames() noexcept { return frames_; }
    void setAfterRead(std::function<void()> afterRead) { afterRead_ = std::move(afterRead); }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto completion, const MutableBuffers& target) {
                if (pending_.empty()) {
                    next_->async_read_some(target,
                                           [this, target, completion = std::move(completion)](
                                               beast::error_code error, std::size_t count) mutable {
                                               observe(target, count);
                                               std::move(completion)(error, count);
                                           });
                    return;
                }
                std::size_t copied = asio::buffer_copy(target, asio::buffer(pending_));
                pending_.erase(0, copied);
                observe(target, copied);
                asio::post(
                    next_->get_executor(),
                    beast::bind_front_handler(std::move(completion), beast::error_code{}, copied));
            },
            handler, buffers);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return next_->async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    template <class MutableBuffers>
    void observe(const MutableBuffers& target, std::size_t count) {
        for (auto it = asio::buffer_sequence_begin(target);
             count > 0 && it != asio::buffer_sequence_end(target); ++it) {
            const asio::mutable_buffer buffer = *it;
            const std::size_t size = std::min(count, buffer.size());
            frames_.observe(static_cast<char*>(buffer.data()), size);
            count -= size;
        }
        if (afterRead_) afterRead_();
    }

    std::string pending_;
    std::unique_ptr<Next> next_;
    ClientFrames frames_;
    std::function<void()> afterRead_;
};

template <class Next>
void teardown(beast::role_type role, ReplayStream<Next>& stream, beast::error_code& error) {
    using beast::teardown;
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), error);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, ReplayStream<Next>& stream, Handler&& handler) {
    using beast::async_teardown;
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

tcp::socket& lowestSocket(tcp::socket& socket) { return socket; }
tcp::socket& lowestSocket(TLSStream& stream) { return stream.next_layer(); }

// Main thread: whom an accepted channel is charged to. The master token and a scoped token
// (the log channels take those) are charged as their requests are; a machine's web token,
// the only other token a channel is accepted with, to that machine's channels.
ConnectionCounts::Holder socketHolder(const HTTPServer::SocketTarget& target) {
    if (secretEquals(target.token, common::GroupUserDefaultManager::shared().cliToken())) {
        return ConnectionCounts::Holder::master();
    }
    if (auto scoped = UserDefaultManager::shared().scopedTokenForSecret(target.token)) {
        return ConnectionCounts::Holder::token(scoped->tokenId);
    }
    return ConnectionCounts::Holder::channel(target.machineName);
}

void registerResident(EventLoop& loop, const std::shared_ptr<LoopResident>& resident) {
    loop.residents[resident.get()] = resident;
}

void unregisterResident(EventLoop& loop, LoopResident* resident) { loop.residents.erase(resident); }

// One accepted WebSocket connection, handed to a socket handler.
template <class Stream>
class WebSocketSession : public WebSocketChannel,
                         public LoopResident,
                         public std::enable_shared_from_this<WebSocketSession<Stream>> {
public:
    WebSocketSession(std::shared_ptr<EventLoop> loop, std::shared_ptr<asio::ssl::context> tls,
                     std::string clientAddress, std::string pending, std::unique_ptr<Stream> stream,
                     ConnectionSlot slot)
        : loop_(std::move(loop)),
          tls_(std::move(tls)),
          clientAddress_(std::move(clientAddress)),
          ws_(std::move(pending), std::move(stream)),
          slot_(std::move(slot)) {}

    using WebSocketChannel::Message;

    void accept(beast::http::request<beast::http::empty_body> request, const ServerLimits& limits,
                std::function<void(bool)> done) {
        registerResident(*loop_, this->shared_from_this());
        frameTimeout_ = limits.webSocketFrameTimeout;
        maxQueuedBytes_ = limits.webSocketMaxQueuedBytes;
        ws_.next_layer().setAfterRead([weak = this->weak_from_this()] {
            if (const auto self = weak.lock()) self->followFrame();
        });
        ws_.read_message_max(limits.webSocketMaxMessageBytes);
        ws_.auto_fragment(false);
        websocket::stream_base::timeout timeout;
        timeout.handshake_timeout = limits.webSocketHandshakeTimeout;
        timeout.idle_timeout = limits.webSocketIdleTimeout;
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        request_ = std::move(request);
        ws_.async_accept(request_, [self = this->shared_from_this(),
                                    done = std::move(done)](beast::error_code error) {
            if (error) self->closeNow();
            done(!error);
        });
    }

    void read(ReadHandler handler) override {
        asio::post(loop_->context, [self = this->shared_from_this(), handler = std::move(handler)] {
            if (self->closed_) {
                handler(std::make_error_code(std::errc::not_connected), {});
                return;
            }
            self->readPending_ = true;
            self->followFrame();
            self->ws_.async_read(
                self->readBuffer_, [self, handler](beast::error_code error, std::size_t) {
                    self->readPending_ = false;
                    self->followFrame();
                    Message message;
                    message.data = beast::buffers_to_string(self->readBuffer_.data());
                    self->readBuffer_.consume(self->readBuffer_.size());
                    if (!error) {
                        // Text that is not UTF-8 is repaired, not refused.
                        message.binary = !self->ws_.next_layer().frames().takeMessageWasText();
                        if (!message.binary && !common::isValidUTF8(message.data)) {
                            message.data = common::repairedUTF8(message.data);
                        }
                    }
                    if (error) self->finish();
                    handler(std::error_code(error.value(), error.category()), std::move(message));
                });
        });
    }

    void write(std::string data, bool binary, WriteHandler handler) override {
        if (!admit()) {
            if (handler) {
                asio::post(loop_->context, [handler = std::move(handler)] {
                    handler(std::make_error_code(std::errc::no_buffer_space));
                });
            }
            return;
        }
        queuedBytes_ += cost(data);
        inCallOrder([self = this->shared_from_this(), data = std::move(data), binary,
                     handler = std::move(handler)]() mutable {
            if (self->closed_ || self->closing_) {
                self->queuedBytes_ -= cost(data);
                if (handler) handler(std::make_error_code(std::errc::not_connected));
                return;
            }
            self->enqueue({Frame::message, std::move(data), binary, std::move(handler), 0});
        });
    }

    void close(std::uint16_t code, std::string reason) override {
        inCallOrder([self = this->shared_from_this(), code,
                     reason = truncatedCloseReason(std::move(reason))]() mutable {
            if (self->closed_ || self->closing_) return;
            self->closing_ = true;
            self->closeWithin(self->frameTimeout_);
            self->enqueue({Frame::close, std::move(reason), false, {}, code});
        });
    }

    void ping(std::string payload) override {
        if (!admit()) return;
        queuedBytes_ += cost(payload);
        inCallOrder([self = this->shared_from_this(), payload = std::move(payload)]() mutable {
            if (self->closed_ || self->closing_) {
                self->queuedBytes_ -= cost(payload);
                return;
            }
            self->enqueue({Frame::ping, std::move(payload), false, {}, 0});
        });
    }

    std::size_t queuedBytes() const override { return queuedBytes_.load(); }

    void whenQueuedBelow(std::size_t bytes, std::function<void()> callback) override {
        asio::post(loop_->context,
                   [self = this->shared_from_this(), bytes, callback = std::move(callback)] {
                       if (self->closed_) return;
                       if (self->queuedBytes_.load() <= bytes) {
                           callback();
                           return;
                       }
                       self->drainWaiters_.push_back({bytes, callback});
                   });
    }

    std::string clientAddress() const override { return clientAddress_; }
    asio::any_io_executor executor() const override { return loop_->context.get_executor(); }

    void closeNow() override {
        if (closed_) return;
        closed_ = true;
        // A deadline may hold the last reference.
        const auto self = this->shared_from_this();
        loop_->deadlines.clear(frameDeadline_);
        loop_->deadlines.clear(closeDeadline_);
        // The place goes back before the descriptor closes: whoever sees the close sees the place
        // free.
        slot_.reset();
        beast::error_code ignored;
        lowestSocket(ws_.next_layer().next_layer()).close(ignored);
        drainWaiters_.clear();
        dropQueuedFrames(std::make_error_code(std::errc::not_connected));
        unregisterResident(*loop_, this);
    }

private:
    using Step = std::function<void()>;

    // Any thread: runs `step` on the loop after every write, ping and close asked for before
    // it, whichever thread asked. A step asked for on the loop with nothing waiting before it
    // (and the connection still open, so that no handler runs inside the call) runs at once;
    // the others wait in `ordered_` for one task that runs them in turn. Posting each on its
    // own would not do: a task posted from inside one of the loop's handlers reaches the
    // loop's queue only when that handler ends, behind tasks other threads posted meanwhile.
    void inCallOrder(Step step) {
        const bool onLoop = loop_->context.get_executor().running_in_this_thread();
        {
            std::lock_guard lock(orderedMutex_);
            if (!onLoop || orderedWaiting_ || closed_ || closing_) {
                ordered_.push_back(std::move(step));
                if (orderedWaiting_) return;
                orderedWaiting_ = true;
                step = nullptr;
            }
        }
        if (step) {
            step();
            return;
        }
        asio::post(loop_->context, [self = this->shared_from_this()] { self->runOrdered(); });
    }

    // Loop: the waiting steps in order, and those that come while they run.
    void runOrdered() {
        while (true) {
            Step step;
            {
                std::lock_guard lock(orderedMutex_);
                if (ordered_.empty()) {
                    orderedWaiting_ = false;
                    return;
                }
                step = std::move(ordered_.front());
                ordered_.pop_front();
            }
            step();
        }
    }

    // What a frame costs the queue: its bytes and the bookkeeping around them.
    static constexpr std::size_t kFrameCost = 64;
    static std::size_t cost(const std::string& data) { return data.size() + kFrameCost; }

    // Any thread: whether one more frame may be queued. A queue already over the limit
    // refuses it and ends the connection: the queue is dropped and the close (1008) follows
    // the frame being written.
    bool admit() {
        if (queuedBytes_.load() <= maxQueuedBytes_) return true;
        if (!overflowed_.exchange(true)) {
            asio::post(loop_->context, [self = this->shared_from_this()] { self->overflow(); });
        }
        return false;
    }

    void overflow() {
        if (closed_ || closing_) return;
        closing_ = true;
        dropQueuedFrames(std::make_error_code(std::errc::no_buffer_space));
        closeWithin(frameTimeout_);
        enqueue({Frame::close, "Client does not read", false, {}, kClosePolicyViolation});
    }

    // A client that does not take the close frame (and what is queued before it) within
    // `limit` loses the connection without it.
    void closeWithin(std::chrono::milliseconds limit) {
        loop_->deadlines.set(closeDeadline_, this->shared_from_this(), limit);
    }

    // Frees every queued frame but the one being written, answering their handlers.
    void dropQueuedFrames(std::error_code error) {
        const auto first = writing_ ? std::min<std::size_t>(1, writes_.size()) : 0;
        if (writes_.size() <= first) return;
        const auto from = writes_.begin() + static_cast<std::ptrdiff_t>(first);
        std::deque<PendingWrite> dropped(std::make_move_iterator(from),
                                         std::make_move_iterator(writes_.end()));
        writes_.erase(from, writes_.end());
        for (auto& write : dropped) {
            if (write.frame != Frame::close) queuedBytes_ -= cost(write.data);
            if (write.handler) write.handler(error);
        }
    }

    // After each read from the client: a frame that has begun must end within the frame
    // time-out, whatever the idle time-out allows. The time runs only while the handler asks
    // for a message: one that holds its client back leaves a begun frame waiting.
    void followFrame() {
        if (closed_) return;
        const bool midFrame = readPending_ && ws_.next_layer().frames().midFrame();
        if (midFrame && !frameDeadlineSet_) {
            loop_->deadlines.set(frameDeadline_, this->shared_from_this(), frameTimeout_);
        } else if (!midFrame && frameDeadlineSet_) {
            loop_->deadlines.clear(frameDeadline_);
        }
        frameDeadlineSet_ = midFrame;
    }

    enum class Frame { message, ping, close };
    struct PendingWrite {
        Frame frame = Frame::message;
        std::string data;
        bool binary = false;
        WriteHandler handler;
        std::uint16_t closeCode = 0;
    };
    struct DrainWaiter {
        std::size_t bytes = 0;
        std::function<void()> callback;
    };

    // Loop. A step run at once may come from inside a completion below (a write handler, a
    // drain waiter), so the write under way is what decides, not the length of the queue.
    void enqueue(PendingWrite write) {
        writes_.push_back(std::move(write));
        if (!writing_) writeNext();
    }

    // One frame at a time, in queue order: messages, pings and the close alike.
    void writeNext() {
        auto& next = writes_.front();
        auto self = this->shared_from_this();
        writing_ = true;
        switch (next.frame) {
            case Frame::message:
                ws_.binary(next.binary);
                ws_.async_write(asio::buffer(next.data),
                                [self](beast::error_code error, std::size_t) {
                                    self->messageWritten(error);
                                });
                return;
            case Frame::ping:
                ws_.async_ping(websocket::ping_data(next.data.data(), next.data.size()),
                               [self](beast::error_code error) { self->controlWritten(error); });
                return;
            case Frame::close:
                ws_.async_close(websocket::close_reason(
                                    static_cast<websocket::close_code>(next.closeCode), next.data),
                                [self](beast::error_code) {
                                    self->writing_ = false;
                                    self->writes_.clear();
                                    self->closeNow();
                                });
                return;
        }
    }

    void messageWritten(beast::error_code error) {
        writing_ = false;
        auto done = std::move(writes_.front().handler);
        queuedBytes_ -= cost(writes_.front().data);
        writes_.pop_front();
        if (done) done(std::error_code(error.value(), error.category()));
        if (error) {
            finish();
            return;
        }
        notifyDrainWaiters();
        if (!writes_.empty() && !closed_ && !writing_) writeNext();
    }

    void controlWritten(beast::error_code error) {
        writing_ = false;
        queuedBytes_ -= cost(writes_.front().data);
        writes_.pop_front();
        if (error) {
            finish();
            return;
        }
        notifyDrainWaiters();
        if (!writes_.empty() && !closed_ && !writing_) writeNext();
    }

    void notifyDrainWaiters() {
        const std::size_t queued = queuedBytes_.load();
        std::vector<std::function<void()>> due;
        for (auto it = drainWaiters_.begin(); it != drainWaiters_.end();) {
            if (queued <= it->bytes) {
                due.push_back(std::move(it->callback));
                it = drainWaiters_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& callback : due) callback();
    }

    // The connection ended from the other side or by an error.
    void finish() { closeNow(); }

    std::shared_ptr<EventLoop> loop_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::string clientAddress_;
    websocket::stream<ReplayStream<Stream>> ws_;
    ConnectionSlot slot_;
    beast::http::request<beast::http::empty_body> request_;
    beast::flat_buffer readBuffer_;
    std::deque<PendingWrite> writes_;
    // Steps waiting for their turn, and whether a task runs them (or is about to).
    std::mutex orderedMutex_;
    std::deque<Step> ordered_;
    bool orderedWaiting_ = false;
    std::vector<DrainWaiter> drainWaiters_;
    std::atomic<std::size_t> queuedBytes_{0};
    std::atomic<bool> overflowed_{false};
    // The front of `writes_` is being written.
    bool writing_ = false;
    std::size_t maxQueuedBytes_ = ServerLimits{}.webSocketMaxQueuedBytes;
    std::chrono::milliseconds frameTimeout_ = ServerLimits{}.webSocketFrameTimeout;
    LoopDeadlines::Slot frameDeadline_;
    bool frameDeadlineSet_ = false;
    // The handler asked for the next message and has not had it yet.
    bool readPending_ = false;
    LoopDeadlines::Slot closeDeadline_;
    bool closing_ = false;
    bool closed_ = false;
};

// One HTTP connection: reads one request, answers it and closes.
template <class Stream>
class HTTPConnection : public ServerConnection,
                       public LoopResident,
                       public std::enable_shared_from_this<HTTPConnection<Stream>> {
public:
    static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

    HTTPConnection(std::shared_ptr<EventLoop> loop, std::unique_ptr<Stream> stream,
                   std::shared_ptr<const ServerCore> core, std::shared_ptr<asio::ssl::context> tls,
                   const std::optional<tcp::endpoint>& peer, ConnectionSlot slot)
        : loop_(std::move(loop)),
          core_(std::move(core)),
          tls_(std::move(tls)),
          stream_(std::move(stream)),
          slot_(std::move(slot)) {
        llhttp_init(&parser_, HTTP_REQUEST, &parserSettings());
        parser_.data = this;
        beast::error_code error;
        const auto endpoint = peer ? *peer : lowestSocket(*stream_).remote_endpoint(error);
        clientAddress_ = !error && endpoint.address().is_v4()
                             ? ipv4Text(endpoint.address().to_v4().to_uint())
                             : "127.0.0.1";
    }

    void start() {
        registerResident(*loop_, this->shared_from_this());
        // Until its head is complete, a newer connection may take the place.
        if (!slot_.awaitHead(this->shared_from_this(), loop_)) return closeNow();
        if constexpr (kTLS) {
            arm(core_->limits.tlsHandshakeTimeout);
            awaitFirstByte();
        } else {
            beginHead();
        }
    }

    // A connection handed over from the TLS port because it spoke plain HTTP there: its
    // request is read as any other and answered with 400.
    void startAsPlainOnTLSPort() {
        plainOnTLSPort_ = true;
        start();
    }

    // --- ServerConnection
    std::string clientAddress() const override { return clientAddress_; }

    void execute(std::function<void()> work) override {
        if (closed_) return;
        loop_->hand([self = this->shared_from_this(), work = std::move(work)] {
            if (!self->closed_) work();
        });
    }

    void send(HTTPResponse response) override {
        if (closed_) return;
        // An answer made on the connection's own loop (one answered there, or refused by
        // authentication) is written at once, as a refusal of the parser is: the hand-off
        // through the inbox would only cost this loop a round of its queue.
        if (loop_->context.get_executor().running_in_this_thread()) {
            return writeResponse(std::move(response));
        }
        loop_->hand([self = this->shared_from_this(), response = std::move(response)]() mutable {
            self->writeResponse(std::move(response));
        });
    }

    bool chargeCredential(std::optional<std::string_view> scopedTokenId) override {
        holder_ = scopedTokenId ? ConnectionCounts::Holder::token(*scopedTokenId)
                                : ConnectionCounts::Holder::master();
        return charged(slot_.hold(holder_));
    }

    bool chargeOpenRoute(std::string_view route) override {
        return charged(slot_.hold(ConnectionCounts::Holder::openRoute(route)));
    }

    void closeNow() override {
        if (closed_.exchange(true)) return;
        // The deadline may hold the last reference.
        const auto self = this->shared_from_this();
        loop_->deadlines.clear(deadline_);
        // The place goes back before the descriptor closes: whoever sees the close sees the place
        // free.
        slot_.reset();
        if (stream_) {
            beast::error_code ignored;
            lowestSocket(*stream_).close(ignored);
        }
        // An upload that never reached its route leaves no staging file behind.
        if (stagingDescriptor_ >= 0) ::close(stagingDescriptor_);
        stagingDescriptor_ = -1;
        if (stagingPath_ && !handedOver_) ::unlink(stagingPath_->c_str());
        unregisterResident(*loop_, this);
    }

private:
    enum class Failure { none, headTooLarge, bodyTooLarge, shareTaken };

    static const llhttp_settings_t& parserSettings() {
        static const llhttp_settings_t settings = [] {
            llhttp_settings_t s;
            llhttp_settings_init(&s);
            s.on_url = [](llhttp_t* p, const char* at, std::size_t length) {
                return self(p)->onHeadData(at, length, &HTTPConnection::url_);
            };
            s.on_header_field = [](llhttp_t* p, const char* at, std::size_t length) {
                return self(p)->onHeadData(at, length, &HTTPConnection::field_);
            };
            s.on_header_value = [](llhttp_t* p, const char* at, std::size_t length) {
                return self(p)->onHeadData(at, length, &HTTPConnection::value_);
            };
            s.on_header_value_complete = [](llhttp_t* p) { return self(p)->onHeaderComplete(); };
            s.on_headers_complete = [](llhttp_t* p) { return self(p)->onHeadersComplete(); };
            s.on_body = [](llhttp_t* p, const char* at, std::size_t length) {
                return self(p)->onBody(at, length);
            };
            s.on_chunk_header = [](llhttp_t* p) { return self(p)->onChunkHeader(); };
            s.on_message_complete = [](llhttp_t*) { return static_cast<int>(HPE_PAUSED); };
            return s;
        }();
        return settings;
    }

    static HTTPConnection* self(llhttp_t* parser) {
        return static_cast<HTTPConnection*>(parser->data);
    }

    // --- Parser callbacks: they only append and count, and never throw.
    int onHeadData(const char* at, std::size_t length, std::string HTTPConnection::*target) {
        headEndInChunk_ = static_cast<std::size_t>(at + length - chunkStart_);
        if (headBytes_ + headEndInChunk_ > core_->limits.maxHeadBytes) {
            failure_ = Failure::headTooLarge;
            return -1;
        }
        try {
            (this->*target).append(at, length);
        } catch (...) {
            return -1;
        }
        return 0;
    }

    int onHeaderComplete() {
        if (++headerCount_ > core_->limits.maxHeaderCount) {
            failure_ = Failure::headTooLarge;
            return -1;
        }
        try {
            if (head_.headers.empty()) head_.headers.reserve(8);  // one allocation for most heads
            head_.headers.push_back({std::move(field_), std::move(value_)});
        } catch (...) {
            return -1;
        }
        field_.clear();
        value_.clear();
        return 0;
    }

    int onHeadersComplete() {
        headComplete_ = true;
        head_.method = llhttp_method_name(static_cast<llhttp_method_t>(parser_.method));
        head_.uri = std::move(url_);
        head_.versionMajor = parser_.http_major;
        head_.versionMinor = parser_.http_minor;
        upload_ = stringStartsWith(head_.uri, kUploadPath);
        bool declared = (parser_.flags & F_CONTENT_LENGTH) != 0;
        if (!upload_ && declared && parser_.content_length > core_->limits.maxBodyBytes) {
            failure_ = Failure::bodyTooLarge;
            return -1;
        }
        bool hasBody = (declared && parser_.content_length > 0) || (parser_.flags & F_CHUNKED) != 0;
        auto expect = head_.firstHeader("Expect");
        if (expect && equalsIgnoringCase(*expect, "100-continue") && hasBody &&
            !(head_.versionMajor == 1 && head_.versionMinor == 0)) {
            continueWanted_ = true;
        }
        // An upload, and any request with a body, is admitted on its head, before any byte of
        // its body is read.
        admitting_ = upload_ || hasBody;
        return admitting_ ? static_cast<int>(HPE_PAUSED) : 0;
    }

    // A chunk is judged on its announced size, before any of it is read: one that no body this
    // server takes could hold is malformed (400), one past this request's limit too large
    // (413).
    int onChunkHeader() {
        const std::uint64_t size = parser_.content_length;
        const auto& limits = core_->limits;
        if (size > std::max<std::uint64_t>(limits.maxBodyBytes, limits.maxUploadBodyBytes)) {
            return -1;
        }
        const std::uint64_t taken = upload_ ? uploadBytes_ : body_.size();
        const std::uint64_t limit = upload_ ? limits.maxUploadBodyBytes : limits.maxBodyBytes;
        if (size > limit - std::min(taken, limit)) {
            failure_ = Failure::bodyTooLarge;
            return -1;
        }
        if (!upload_ && !chargedOnHead_) {
            const auto charge = slot_.chargeBytes(holder_, static_cast<std::size_t>(size));
            if (charge != ConnectionCounts::Charge::taken) {
                failure_ = charge == ConnectionCounts::Charge::full ? Failure::shareTaken
                                                                    : Failure::bodyTooLarge;
                return -1;
            }
        }
        return 0;
    }

    int onBody(const char* at, std::size_t length) {
        if (upload_) return onUploadBody(at, length);
        if (body_.size() + length > core_->limits.maxBodyBytes) {
            failure_ = Failure::bodyTooLarge;
            return -1;
        }
        try {
            body_.append(at, length);
        } catch (...) {
            return -1;
        }
        return 0;
    }

    const std::shared_ptr<const ServerHooks>& requestHooks() const {
        return loop_->requestHooks ? loop_->requestHooks : core_->hooks;
    }

    // --- The TLS port: a TLS record begins with a byte below 0x80 that is no letter, a plain
    // request with its method's first letter.
    void awaitFirstByte() {
        lowestSocket(*stream_).async_wait(
            tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code error) {
                if (self->closed_) return;
                if (error) return self->closeNow();
                self->handshakeOrHandOver();
            });
    }

    void handshakeOrHandOver() {
        unsigned char first = 0;
        const ssize_t count = ::recv(lowestSocket(*stream_).native_handle(), &first, 1,
                                     MSG_PEEK | MSG_DONTWAIT);
        if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            return awaitFirstByte();
        }
        if (count <= 0) return closeNow();
        if (first >= 'A' && first <= 'Z') return handOverPlainRequest();
        // From its first byte a handshake holds what TLS needs (its records, the keys being
        // agreed), charged to the share without a credential as a head's bytes are: past that
        // share the oldest connections that wait with such bytes make room, whichever address
        // they come from, and one that finds no room is closed.
        if (slot_.chargeHeadBytes(core_->limits.tlsHandshakeBytes) !=
            ConnectionCounts::Charge::taken) {
            return closeNow();
        }
        stream_->async_handshake(asio::ssl::stream_base::server,
                                 [self = this->shared_from_this()](beast::error_code error) {
                                     if (self->closed_) return;
                                     if (error) return self->closeNow();
                                     self->beginHead();
                                 });
    }

    void handOverPlainRequest() {
        if constexpr (kTLS) {
            loop_->deadlines.clear(deadline_);
            closed_ = true;
            auto socket = std::make_unique<tcp::socket>(std::move(stream_->next_layer()));
            unregisterResident(*loop_, this);
            // The connection keeps its place under the connection caps.
            std::make_shared<HTTPConnection<tcp::socket>>(loop_, std::move(socket), core_, nullptr,
                                                          std::nullopt, std::move(slot_))
                ->startAsPlainOnTLSPort();
        }
    }

    void answerPlainOnTLSPort() {
        respondOnHead(400, {{"Content-Type", "text/plain; charset=utf-8"}},
                      "400 Bad Request: this port speaks HTTPS. Plain HTTP was sent to it: use "
                      "https:// to reach this server.\n");
    }

    // --- Reading
    void arm(std::chrono::milliseconds duration) {
        loop_->deadlines.set(deadline_, this->shared_from_this(), duration);
    }

    void beginHead() {
        arm(core_->limits.headTimeout);
        readMore();
    }

    void readMore() {
        if constexpr (kTLS) {
            if (!tlsReadBuffer_) tlsReadBuffer_ = std::make_unique<ReadBuffer>();
            stream_->async_read_some(
                asio::buffer(*tlsReadBuffer_),
                [self = this->shared_from_this()](beast::error_code error, std::size_t count) {
                    if (self->closed_ || self->responded_) return;
                    if (error) return self->closeNow();
                    self->readSize_ = count;
                    self->feed(self->tlsReadBuffer_->data(), count);
                });
        } else {
            readPlain();
        }
    }

    // Reads what the socket holds into the loop's buffer and parses it at once, until the
    // request is complete or the socket is empty, then waits for the socket. A parse that
    // wants more bytes asks for them from inside this loop (readMore), not by recursion.
    void readPlain() {
        if (reading_) {
            readAgain_ = true;
            return;
        }
        reading_ = true;
        do {
            readAgain_ = false;
            auto& buffer = loop_->readBuffer;
            const ssize_t count =
                ::recv(stream_->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (count > 0) {
                readSize_ = static_cast<std::size_t>(count);
                feed(buffer.data(), readSize_);
            } else if (count < 0 && errno == EINTR) {
                readAgain_ = true;
            } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                stream_->async_wait(tcp::socket::wait_read,
                                    [self = this->shared_from_this()](beast::error_code error) {
                                        if (self->closed_ || self->responded_) return;
                                        if (error) return self->closeNow();
                                        self->readPlain();
                                    });
            } else {  // the end of the stream, or an error
                closeNow();
            }
        } while (readAgain_ && !closed_ && !responded_);
        reading_ = false;
    }

    void feed(const char* data, std::size_t count) {
        // What is read before the head is whole is held without a credential.
        if (!headComplete_ && !charged(slot_.chargeHeadBytes(count))) return;
        chunkStart_ = data;
        headEndInChunk_ = 0;
        llhttp_errno_t result = llhttp_execute(&parser_, data, count);
        if (failure_ == Failure::headTooLarge) return respondWithStatus(431);
        if (failure_ == Failure::bodyTooLarge) {
            charged(ConnectionCounts::Charge::tooLarge);
            return;
        }
        if (failure_ == Failure::shareTaken) {
            charged(ConnectionCounts::Charge::full);
            return;
        }
        if (result == HPE_PAUSED || result == HPE_PAUSED_UPGRADE) {
            const char* stop = llhttp_get_error_pos(&parser_);
            if (stop && stop >= data && stop <= data + count) {
                leftover_.assign(stop, data + count);
            }
            // The request ended where the bytes read ended, and the read did not fill the
            // buffer, so the socket had nothing more waiting.
            nothingUnread_ =
                !upload_ && !admitting_ && leftover_.empty() && readSize_ < kReadBufferSize;
            loop_->deadlines.clear(deadline_);
            if (admitting_) return admitOnHead();
            // The request is whole: the place is its own until it is answered (it went to a
            // newer connection if the request was not authorised on its head).
            if (!slot_.holdPlace()) return closeNow();
            if (plainOnTLSPort_) return answerPlainOnTLSPort();
            return onMessage();
        }
        if (result != HPE_OK) return respondWithStatus(400);

        if (!headComplete_) {
            headBytes_ += count;
            if (headBytes_ > core_->limits.maxHeadBytes) return respondWithStatus(431);
        } else if (upload_ || !holder_.withoutCredential()) {
            // A body held for a credential may pause between its bytes; one without a
            // credential has the time it was given on its head, however it trickles.
            arm(core_->limits.bodyIdleTimeout);
        }
        readMore();
    }

    // --- Admission on the head. A request that cannot be authorised is answered now and its
    // body never read; until then, and while it lingers after that answer, its place goes to a
    // newer connection that needs it. An authorised request holds its place from here on; one
    // whose route answers without a credential (a sign-in) holds it once it is whole.
    //
    // The credential it is authorised for holds the place and the bytes its head declares, out
    // of its share (a chunked body's chunks are charged as they are announced); the body of
    // a request whose route answers without a credential is charged to the share of those.
    void admitOnHead() {
        admitting_ = false;
        if (plainOnTLSPort_) return answerPlainOnTLSPort();
        handler_ = std::make_shared<RequestHandler>(requestHooks());
        handler_->requestHead = head_;
        if (upload_) return admitUpload();
        const auto admission = handler_->admitHead(this->shared_from_this());
        if (admission == RequestHandler::HeadAdmission::refused) return;
        if (admission == RequestHandler::HeadAdmission::authorised) {
            holder_ = holderOf(*handler_);
            if (!charged(slot_.hold(holder_))) return;
        }
        if ((parser_.flags & F_CONTENT_LENGTH) != 0) {
            chargedOnHead_ = true;
            if (!charged(slot_.chargeBytes(holder_,
                                           static_cast<std::size_t>(parser_.content_length)))) {
                return;
            }
        }
        if (continueWanted_) {
            continueWanted_ = false;
            queueWrite("HTTP/1.1 100 Continue\r\n\r\n", false);
        }
        readBody();
    }

    // Parses on from where the head ended: the body bytes that came with it, then the socket.
    void readBody() {
        llhttp_resume(&parser_);
        arm(core_->limits.bodyIdleTimeout);
        pendingBody_ = std::move(leftover_);
        leftover_.clear();
        if (pendingBody_.empty()) return readMore();
        feed(pendingBody_.data(), pendingBody_.size());
    }

    // --- Uploads: admitted on the head, the body written to a staging file as it arrives.
    void admitUpload() {
        arm(core_->limits.replyTimeout);
        auto credential = handler_->admitUpload(this->shared_from_this());
        if (!credential) return;  // the refusal is on its way; the body is never read
        if (!charged(slot_.hold(holderOf(*handler_)))) return;
        credential_ = std::move(*credential);
        const bool declared = (parser_.flags & F_CONTENT_LENGTH) != 0;
        if (declared && parser_.content_length > core_->limits.maxUploadBodyBytes) {
            return respondWithStatus(413);
        }
        auto self = this->shared_from_this();
        MainQueue::shared().post([self] {
            std::optional<std::filesystem::path> folder;
            if (self->core_->hooks->uploadStagingFolder) {
                folder = self->core_->hooks->uploadStagingFolder();
            }
            self->execute([self, folder] { self->beginUploadBody(folder); });
        });
    }

    void beginUploadBody(const std::optional<std::filesystem::path>& folder) {
        if (responded_) return;
        if (folder) {
            removeStaleUploads(*folder);
            std::string pattern = (*folder / ".upload-XXXXXX.part").string();
            const int descriptor = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
            if (descriptor >= 0) {
                stagingDescriptor_ = descriptor;
                stagingPath_ = pattern;
            } else {
                writeError_ = std::strerror(errno);
            }
        }
        if (continueWanted_) {
            continueWanted_ = false;
            queueWrite("HTTP/1.1 100 Continue\r\n\r\n", false);
        }
        const bool chunked = (parser_.flags & F_CHUNKED) != 0;
        const bool declared = (parser_.flags & F_CONTENT_LENGTH) != 0;
        if (!chunked && (!declared || parser_.content_length == 0)) return finishUpload();
        readBody();
    }

    int onUploadBody(const char* at, std::size_t length) {
        uploadBytes_ += length;
        if (uploadBytes_ > core_->limits.maxUploadBodyBytes) {
            failure_ = Failure::bodyTooLarge;
            return -1;
        }
        if (stagingDescriptor_ < 0 || writeError_) return 0;  // read and dropped
        std::size_t written = 0;
        while (written < length) {
            const ssize_t n = ::write(stagingDescriptor_, at + written, length - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeError_ = std::strerror(n < 0 ? errno : EIO);
                return 0;
            }
            written += static_cast<std::size_t>(n);
        }
        return 0;
    }

    // The whole body is in: flushed on the flusher thread, then handed to the dispatcher.
    void finishUpload() {
        arm(core_->limits.replyTimeout);
        const int descriptor = std::exchange(stagingDescriptor_, -1);
        auto self = this->shared_from_this();
        asio::post(uploadFlusher(), [self, descriptor] {
            std::optional<std::string> flushError;
            if (descriptor >= 0) {
                if (::fdatasync(descriptor) != 0) flushError = std::strerror(errno);
                ::close(descriptor);
            }
            self->execute([self, flushError] {
                if (!self->writeError_) self->writeError_ = flushError;
                self->handedOver_ = true;
                self->handler_->dispatchUpload(
                    self, self->credential_,
                    ServerHooks::UploadBody{self->stagingPath_, self->uploadBytes_,
                                            self->writeError_});
            });
        });
    }

    // --- The complete request
    void onMessage() {
        if (upload_) return finishUpload();
        if (auto refusal = HTTPServer::handshakeRefusal(head_)) {
            return writeResponse(std::move(*refusal));
        }
        if (HTTPServer::isUpgradeCandidate(head_)) {
            auto target = HTTPServer::parseUpgradeTarget(head_, clientAddress_);
            if (target && core_->hasSocketSlot(target->kind)) {
                arm(core_->limits.replyTimeout);
                auto self = this->shared_from_this();
                MainQueue::shared().post([self, target = *target]() mutable {
                    std::optional<ConnectionCounts::Holder> holder;
                    std::optional<ServerHooks::SocketRefusal> refusal;
                    if (self->core_->context) {
                        const auto run = HTTPServer::acceptedRun(target, *self->core_->context,
                                                                 self->core_->now());
                        const auto& refuses = self->core_->hooks->logsSocketRefusal;
                        if (run && target.kind == HTTPServer::SocketKind::logs && refuses) {
                            refusal = refuses(target.machineName, target.token);
                        }
                        if (run && !refusal) {
                            target.runToken = *run;
                            holder = socketHolder(target);
                        }
                    }
                    self->execute([self, target, holder, refusal] {
                        if (self->responded_) return;
                        // Refused before it is upgraded: answered over HTTP, never a 101.
                        if (refusal) {
                            return self->writeResponse(RequestHandler::makeTextResponse(
                                "application/json", self->head_, refusal->status,
                                resultMessageJSON("error", refusal->message)));
                        }
                        if (!holder) return self->intake();
                        // The channel holds its place out of its credential's share.
                        if (self->charged(self->slot_.hold(*holder))) self->upgrade(target);
                    });
                });
                return;
            }
        }
        intake();
    }

    void intake() {
        arm(core_->limits.replyTimeout);
        handler_ = std::make_shared<RequestHandler>(requestHooks());
        // The head moves to the handler; the answer needs only its version (kept) and this.
        acceptEncoding_ = head_.firstHeader("Accept-Encoding");
        staticFile_ = stringStartsWith(head_.uri, "/static/");
        headHandedOver_ = true;
        handler_->requestHead = std::move(head_);
        handler_->handleRequest(this->shared_from_this(), std::move(body_));
    }

    void upgrade(const HTTPServer::SocketTarget& target) {
        beast::http::request<beast::http::empty_body> request;
        request.method_string(head_.method);
        request.target(head_.uri);
        request.version(head_.versionMajor * 10 + head_.versionMinor);
        for (const auto& header : head_.headers) request.insert(header.name, header.value);

        // The socket moves to the WebSocket session; this connection is done.
        loop_->deadlines.clear(deadline_);
        responded_ = true;
        closed_ = true;
        unregisterResident(*loop_, this);
        auto session = std::make_shared<WebSocketSession<Stream>>(
            loop_, tls_, clientAddress_, std::move(leftover_), std::move(stream_),
            std::move(slot_));
        session->accept(std::move(request), core_->limits,
                        [session, core = core_, target, address = clientAddress_](bool accepted) {
                            if (accepted) installWebSocket(core, target, address, session);
                        });
    }

    // The credential of a request authorised on its head, or of a dashboard's request: the
    // scoped token that authenticated it, else the master token.
    static ConnectionCounts::Holder holderOf(const RequestHandler& handler) {
        return handler.activeScopedToken
                   ? ConnectionCounts::Holder::token(handler.activeScopedToken->tokenId)
                   : ConnectionCounts::Holder::master();
    }

    // Whether `charge` was taken; else the connection is answered (or closed, when its place
    // went to another).
    bool charged(ConnectionCounts::Charge charge) {
        switch (charge) {
            case ConnectionCounts::Charge::taken:
                return true;
            case ConnectionCounts::Charge::gone:
                closeNow();
                return false;
            case ConnectionCounts::Charge::full:
                slot_.refuse();
                respondShareTaken();
                return false;
            case ConnectionCounts::Charge::tooLarge:
                slot_.refuse();
                respondWithStatus(413);
                return false;
        }
        return false;
    }

    // --- Writing
    void respondShareTaken() {
        respondOnHead(429, {{"Content-Type", "application/json"}, {"Retry-After", "1"}},
                      R"({"result":"error","message":"Too many requests of this credential at )"
                      R"(once: try again when some have finished."})");
    }

    // An answer of the connection's own to the head it read.
    void respondOnHead(unsigned status, std::vector<HTTPHeader> headers, std::string body) {
        HTTPResponse response;
        response.status = status;
        response.versionMajor = head_.versionMajor;
        response.versionMinor = head_.versionMinor;
        response.headers = std::move(headers);
        response.headers.push_back({"Connection", "close"});
        response.body = std::move(body);
        writeResponse(std::move(response));
    }

    void respondWithStatus(unsigned status) {
        HTTPResponse response;
        response.status = status;
        if (headComplete_) {
            response.versionMajor = head_.versionMajor;
            response.versionMinor = head_.versionMinor;
        }
        response.headers = {{"Content-Length", "0"}, {"Connection", "close"}};
        writeResponse(std::move(response));
    }

    void writeResponse(HTTPResponse response) {
        if (closed_ || responded_) return;
        responded_ = true;
        // Over TLS only the web folder's files are compressed: they are the same bytes for every
        // client. Any other answer may hold a token or secret beside text the request chose, and
        // its compressed size would let someone who watches the traffic guess the secret.
        if (!kTLS || staticFile_) {
            ResponseCompressor::apply(
                response, headHandedOver_ ? acceptEncoding_ : head_.firstHeader("Accept-Encoding"));
        }
        frameResponse(response);
        arm(core_->limits.lingerTimeout);
        queueWrite(serializeResponse(response), true);
    }

    void queueWrite(std::string bytes, bool final) {
        writes_.push_back({std::move(bytes), final});
        if (writes_.size() == 1) writeNext();
    }

    void writeNext() {
        asio::async_write(*stream_, asio::buffer(writes_.front().bytes),
                          [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                              bool final = self->writes_.front().final;
                              self->writes_.pop_front();
                              if (self->closed_) return;
                              if (error) return self->closeNow();
                              if (final) return self->finishAfterResponse();
                              if (!self->writes_.empty()) self->writeNext();
                          });
    }

    // The answer is out. When everything the client sent was read, the socket is closed at
    // once: the kernel still delivers what is queued, then the end of the stream. Otherwise
    // closing would reset the connection and could drop the answer's tail, so the server
    // stops sending and reads (up to the linger time-out) until the peer closes.
    void finishAfterResponse() {
        // The request is done with: a lingering connection holds no more than its socket.
        slot_.linger();
        handler_.reset();
        head_ = {};
        for (auto* text : {&url_, &field_, &value_, &body_, &leftover_, &pendingBody_}) {
            std::string().swap(*text);
        }
        if constexpr (kTLS) {
            stream_->async_shutdown(
                [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
        } else if (nothingUnread_) {
            closeNow();
        } else {
            beast::error_code ignored;
            stream_->shutdown(tcp::socket::shutdown_send, ignored);
            drain();
        }
    }

    // What is read here is dropped, so it may share the loop's buffer.
    void drain() {
        stream_->async_read_some(
            asio::buffer(loop_->readBuffer),
            [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                if (self->closed_) return;
                if (error) return self->closeNow();
                self->drain();
            });
    }

    struct PendingWrite {
        std::string bytes;
        bool final = false;
    };

    std::shared_ptr<EventLoop> loop_;
    std::shared_ptr<const ServerCore> core_;
    std::shared_ptr<asio::ssl::context> tls_;  // shared by the stream
    std::unique_ptr<Stream> stream_;
    ConnectionSlot slot_;
    LoopDeadlines::Slot deadline_;
    std::string clientAddress_;

    using ReadBuffer = std::array<char, kReadBufferSize>;

    llhttp_t parser_{};
    // A TLS stream reads into a buffer of its own: its reads complete later, as handlers.
    std::unique_ptr<ReadBuffer> tlsReadBuffer_;
    bool reading_ = false;
    bool readAgain_ = false;
    // The size of the socket read the bytes being parsed came from (a body that came with its
    // head is parsed after the head's admission).
    std::size_t readSize_ = 0;
    const char* chunkStart_ = nullptr;
    std::size_t headEndInChunk_ = 0;
    std::size_t headBytes_ = 0;
    std::size_t headerCount_ = 0;
    bool headComplete_ = false;
    bool continueWanted_ = false;
    bool nothingUnread_ = false;
    Failure failure_ = Failure::none;
    std::string url_, field_, value_;
    HTTPRequestHead head_;
    // Once the head went to the request handler (its version stays here).
    bool headHandedOver_ = false;
    std::optional<std::string> acceptEncoding_;
    bool staticFile_ = false;
    bool plainOnTLSPort_ = false;
    std::string body_;
    std::string leftover_;

    // Whom the connection's place and body bytes are charged to, and whether its head declared
    // the body's length (charged whole on the head).
    ConnectionCounts::Holder holder_;
    bool chargedOnHead_ = false;

    // An upload: admitted on its head, its body staged in a file.
    bool upload_ = false;
    // The head is complete and its admission is next.
    bool admitting_ = false;
    std::string credential_;
    std::string pendingBody_;
    std::uint64_t uploadBytes_ = 0;
    int stagingDescriptor_ = -1;
    std::optional<std::filesystem::path> stagingPath_;
    std::optional<std::string> writeError_;
    bool handedOver_ = false;

    std::shared_ptr<RequestHandler> handler_;
    std::deque<PendingWrite> writes_;
    bool responded_ = false;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::string truncatedCloseReason(std::string reason) {
    if (reason.size() <= WebSocketChannel::kMaxCloseReasonBytes) return reason;
    std::size_t cut = WebSocketChannel::kMaxCloseReasonBytes;
    // Step back over continuation bytes to the lead byte of the character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason.resize(cut);
    return reason;
}

void startConnection(const std::shared_ptr<EventLoop>& loop, tcp::socket socket,
                     const std::shared_ptr<asio::ssl::context>& tls,
                     const std::shared_ptr<const ServerCore>& core,
                     const std::optional<tcp::endpoint>& peer, ConnectionSlot slot) {
    if (tls) {
        auto stream = std::make_unique<TLSStream>(std::move(socket), *tls);
        std::make_shared<HTTPConnection<TLSStream>>(loop, std::move(stream), core, tls, peer,
                                                    std::move(slot))
            ->start();
    } else {
        auto stream = std::make_unique<tcp::socket>(std::move(socket));
        std::make_shared<HTTPConnection<tcp::socket>>(loop, std::move(stream), core, nullptr, peer,
                                                      std::move(slot))
            ->start();
    }
}

}  // namespace brennix
