// Replies, events and channel messages on their way to one page: queued from any thread,
// flushed on the main thread as one script call per batch, with credit-based flow control.
#include <glib.h>

#include <algorithm>

#include "platform/shell_gtk.hpp"

namespace ot::shell::gtk {

namespace {

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// How long output waits for more of itself before it crosses to the page.
constexpr unsigned kCoalesceMs = 3;
// A delivery at least this large means a stream is flowing.
constexpr std::size_t kStreamBytes = 4096;
// Output of this much or more leaves garbage in the page worth a collection of its own once it
// stops: the engine's collector sizes its heap for the flood and gives it back only slowly.
constexpr std::size_t kReleaseAfterBytes = 2u << 20;
// Quiet this long ends a flood; typing keeps echoing and so keeps the release away.
constexpr std::int64_t kReleaseQuietUs = 1'000'000;

// Main thread: runs fn once, ms milliseconds from now.
void run_later(gint priority, guint ms, std::function<void()> fn) {
  g_timeout_add_full(
      priority, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

bool output_waits(std::size_t last_output_bytes, std::int64_t since_last_output_us) {
  return last_output_bytes >= kStreamBytes &&
         since_last_output_us < std::int64_t{kCoalesceMs} * 1000;
}

std::int64_t release_wait_us(std::int64_t since_last_output_us) {
  return std::max<std::int64_t>(0, kReleaseQuietUs - since_last_output_us);
}

void Outbox::push(Item item) {
  bool schedule = false;
  bool wait = false;
  const bool bytes = item.kind == Item::Kind::Bytes;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Output right after a large delivery is part of a stream and waits for more of itself;
    // anything else (a key's echo) goes at once.
    wait = bytes && output_waits(last_output_bytes_, g_get_monotonic_time() - last_output_us_);
    if (bytes && !queue_.empty() && queue_.back().kind == Item::Kind::Bytes &&
        queue_.back().id == item.id) {
      queue_.back().bytes += item.bytes;
      queue_.back().credit += item.credit;
    } else {
      queue_.push_back(std::move(item));
    }
    if (!scheduled_) schedule = scheduled_ = true;
  }
  if (!schedule) return;
  auto flush_later = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  };
  if (!wait) {
    post_to_main(std::move(flush_later));
    return;
  }
  // A stream crosses in fewer, larger messages: each message costs the page a script to run
  // and a decode besides xterm.js's own work.
  run_later(G_PRIORITY_DEFAULT, kCoalesceMs, std::move(flush_later));
}

bool Outbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Outbox::close() {
  std::vector<std::shared_ptr<ChannelImpl>> open;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    for (auto& [id, weak] : channels_) {
      if (auto ch = weak.lock()) open.push_back(std::move(ch));
    }
    channels_.clear();
  }
  for (auto& ch : open) ch->close();
}

std::shared_ptr<ChannelImpl> Outbox::channel(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  std::erase_if(channels_, [](const auto& entry) { return entry.second.expired(); });
  if (auto existing = channels_[id].lock()) return existing;
  auto made = std::make_shared<ChannelImpl>(weak_from_this(), id);
  channels_[id] = made;
  return made;
}

void Outbox::credit(std::uint64_t channel_id, std::uint64_t bytes) {
  std::shared_ptr<ChannelImpl> ch;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(channel_id);
    if (it != channels_.end()) ch = it->second.lock();
  }
  if (ch) ch->credit(bytes);
}

void Outbox::flush() {
  std::vector<Item> items;
  std::size_t output = 0;
  {
    std::lock_guard lock(mutex_);
    items.swap(queue_);
    scheduled_ = false;
    for (const Item& item : items) {
      if (item.kind == Item::Kind::Bytes) output += item.bytes.size();
    }
    if (output > 0) {
      last_output_us_ = g_get_monotonic_time();
      last_output_bytes_ = output;
    }
    if (closed_) return;
  }
  if (items.empty()) return;
  auto window = window_.lock();
  if (!window || !window->alive() || window->outbox().get() != this) return;

  // The batch as the page's delivery function takes it. Output goes inline as Base64 in a script,
  // and as an index into the message's separate byte strings through the extension.
  const bool extension = through_extension();
  std::vector<GVariant*> arrays;
  std::string batch = "[";
  bool first = true;
  for (Item& item : items) {
    if (!first) batch += ',';
    first = false;
    const std::string id = std::to_string(item.id);
    switch (item.kind) {
      case Item::Kind::Bytes: {
        std::string payload;
        if (extension) {
          payload = std::to_string(arrays.size());
          // The message is built around the queued string itself rather than a copy of it.
          auto* held = new std::string(std::move(item.bytes));
          GBytes* bytes = g_bytes_new_with_free_func(
              held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
              held);
          arrays.push_back(g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
          g_bytes_unref(bytes);
        } else {
          payload = '"' + base64(item.bytes) + '"';
        }
        batch += "[0," + id + "," + payload + "," + std::to_string(item.credit) + "]";
        break;
      }
      case Item::Kind::Json:
        batch += "[1," + id + "," + dump(item.value) + "," + std::to_string(item.credit) + "]";
        break;
      case Item::Kind::End:
        batch += "[2," + id + "]";
        break;
      case Item::Kind::Reply:
        batch += "[3," + id + "," + (item.ok ? "true" : "false") + "," + dump(item.value) + "]";
        break;
      case Item::Kind::Event:
        batch += "[4," + dump(Json(item.bytes)) + "," + dump(item.value) + "]";
        break;
    }
  }
  batch += "]";
  if (!extension) {
    window->run_script("__otShellDeliver(" + batch + ")");
    return;
  }
  GVariant* parameters =
      g_variant_new("(ts@aay)", guint64(page_generation_), batch.c_str(),
                    g_variant_new_array(G_VARIANT_TYPE_BYTESTRING, arrays.data(), arrays.size()));
  window->send_to_page(webkit_user_message_new(kPageDeliverMessage, parameters));
  if (output > 0) note_output(output);
}

void Outbox::note_output(std::size_t bytes) {
  unreleased_output_ += bytes;
  if (release_pending_ || unreleased_output_ < kReleaseAfterBytes) return;
  release_pending_ = true;
  release_when_quiet(kReleaseQuietUs);
}

void Outbox::release_when_quiet(std::int64_t wait_us) {
  run_later(G_PRIORITY_LOW, guint((wait_us + 999) / 1000), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::int64_t since = 0;
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      since = g_get_monotonic_time() - self->last_output_us_;
    }
    // Output since the timer was set moves the release on: never during a flood or typing.
    if (const std::int64_t wait = release_wait_us(since); wait > 0) {
      self->release_when_quiet(wait);
      return;
    }
    self->release_pending_ = false;
    self->unreleased_output_ = 0;
    auto window = self->window_.lock();
    if (window && window->alive() && window->outbox().get() == self.get()) {
      window->release_page_memory(self->page_generation_);
    }
  });
}

ChannelImpl::~ChannelImpl() {
  // Lets the page forget its side of the channel once nothing here can send any more.
  if (auto box = outbox_.lock()) box->push({Outbox::Item::Kind::End, id_, {}, {}, true, 0});
}

std::expected<void, std::string> ChannelImpl::acquire(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  // A message larger than the whole window still goes through once nothing else is in flight.
  cv_.wait(lock, [&] { return closed_ || in_flight_ == 0 || in_flight_ + bytes <= kWindowBytes; });
  if (closed_) return std::unexpected("the channel's page is gone");
  in_flight_ += bytes;
  return {};
}

std::expected<void, std::string> ChannelImpl::send(std::span<const std::byte> bytes) {
  if (bytes.empty()) return {};
  if (auto ok = acquire(bytes.size()); !ok) return ok;
  auto box = outbox_.lock();
  if (!box || box->closed()) return std::unexpected("the channel's page is gone");
  box->push({Outbox::Item::Kind::Bytes,
             id_,
             std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
             {},
             true,
             bytes.size()});
  return {};
}

std::expected<void, std::string> ChannelImpl::send_json(const Json& value) {
  const std::uint64_t size = dump(value).size();
  if (auto ok = acquire(size); !ok) return ok;
  auto box = outbox_.lock();
  if (!box || box->closed()) return std::unexpected("the channel's page is gone");
  box->push({Outbox::Item::Kind::Json, id_, {}, value, true, size});
  return {};
}

bool ChannelImpl::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void ChannelImpl::credit(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_flight_ -= std::min(bytes, in_flight_);
  }
  cv_.notify_all();
}

void ChannelImpl::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

ReplyImpl::~ReplyImpl() {
  // A command that dropped its reply must not leave the page's promise hanging.
  if (!settled_.load()) settle(false, Json("the command ended without a reply"));
}

void ReplyImpl::settle(bool ok, Json value) {
  if (settled_.exchange(true)) return;
  if (auto box = outbox_.lock()) {
    box->push({Outbox::Item::Kind::Reply, id_, {}, std::move(value), ok, 0});
  }
}

}  // namespace ot::shell::gtk
