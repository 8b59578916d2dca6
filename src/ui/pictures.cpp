/*
 * Turns cover files into textures, decoding off the drawing thread and uploading on it. Each
 * frame, BeginFrame runs first and the cards call Get, which queues a path not seen before. The
 * decoder thread takes the queue, decodes with the lock released, stores the pixels or a failure,
 * and calls notify_. The next BeginFrame hands decoded pixels to the device and drops textures no
 * card asked for in the frame just ended. All state is shared under mu_, and the device is only
 * used from BeginFrame and the destructor.
 */
#include "ui/pictures.h"

#include <utility>
#include <vector>

#include "cover/cache.h"

namespace velmorine::ui {

Pictures::Pictures(std::unique_ptr<Device> device, std::function<void()> notify, int maxW, int maxH)
    : device_(std::move(device)), notify_(std::move(notify)), maxW_(maxW), maxH_(maxH),
      decoder_([this](std::stop_token stop) { decode(stop); }) {}

// The decoder is stopped and joined before any texture is destroyed, so no decode is still writing
// an entry.
Pictures::~Pictures() {
  decoder_.request_stop();
  cv_.notify_all();
  decoder_.join();
  for (auto& [path, e] : entries_) {
    if (e.stage == Stage::Uploaded) device_->Destroy(e.texture.id);
  }
}

void Pictures::decode(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Waiting with the stop token returns false only once a stop is asked for and the queue is
    // empty, so paths already queued are still decoded.
    if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
    const std::string path = std::move(queue_.front());
    queue_.pop_front();
    const auto it = entries_.find(path);
    if (it == entries_.end() || it->second.stage != Stage::Queued) continue;  // no longer wanted
    // Decoding runs unlocked, so Get and BeginFrame are not held up by it.
    lock.unlock();
    auto px = cover::DecodeKept(path, maxW_, maxH_);
    lock.lock();
    // The entry is looked up again: BeginFrame may have erased it while the lock was released.
    const auto e = entries_.find(path);
    if (e == entries_.end()) continue;
    if (px) {
      e->second.stage = Stage::Decoded;
      e->second.pixels = std::move(*px);
    } else {
      e->second.stage = Stage::Failed;  // the card stays as it is
      if (Is(px.error(), cover::ErrChanged)) refused_.push_back(Refusal{path, e->second.copy});
    }
    // The lock is released around the callback, so a callback that takes mu_ does not deadlock.
    lock.unlock();
    if (notify_) notify_();
    lock.lock();
  }
}

void Pictures::BeginFrame() {
  ++frame_;
  std::vector<ImTextureID> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = it->second;
      // Failures are remembered, so that a picture is not decoded again
      // and again; everything else lasts only while a card near the view
      // asks for it.
      if (e.stage != Stage::Failed && e.wanted < frame_ - 1) {
        if (e.stage == Stage::Uploaded) gone.push_back(e.texture.id);
        it = entries_.erase(it);
        continue;
      }
      ++it;
    }
  }
  for (ImTextureID id : gone) device_->Destroy(id);
  // Made outside the lock: the decoder never touches an entry that is
  // Decoded, and only this thread erases.
  std::vector<Entry*> ready;
  {
    std::lock_guard lock(mu_);
    for (auto& [path, e] : entries_) {
      if (e.stage == Stage::Decoded) ready.push_back(&e);
    }
  }
  for (Entry* e : ready) {
    const ImTextureID id = device_->Create(e->pixels);
    std::lock_guard lock(mu_);
    e->texture = Texture{id, ImVec2(static_cast<float>(e->pixels.W), static_cast<float>(e->pixels.H))};
    e->pixels = cover::Pixels{};
    // A texture the device could not make counts as a failure, so it is not uploaded again each
    // frame.
    e->stage = id != nullptr ? Stage::Uploaded : Stage::Failed;
  }
}

std::optional<Pictures::Texture> Pictures::Get(const std::string& path, uint64_t copy) {
  if (path.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto [it, added] = entries_.try_emplace(path);
  it->second.wanted = frame_;
  if (added) it->second.copy = copy;
  // A new copy of a picture that failed is tried once more.
  if (it->second.stage == Stage::Failed && it->second.copy < copy) {
    it->second.stage = Stage::Queued;
    it->second.copy = copy;
    added = true;
  }
  if (added) {
    queue_.push_back(path);
    cv_.notify_one();
  }
  if (it->second.stage != Stage::Uploaded) return std::nullopt;
  return it->second.texture;
}

std::vector<Pictures::Refusal> Pictures::TakeRefused() {
  std::lock_guard lock(mu_);
  return std::exchange(refused_, {});
}

size_t Pictures::Live() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [path, e] : entries_) n += e.stage == Stage::Uploaded;
  return n;
}

size_t Pictures::Waiting() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // Decoded pixels that are not uploaded yet still count as waiting.
  for (const auto& [path, e] : entries_) n += e.stage == Stage::Queued || e.stage == Stage::Decoded;
  return n;
}

}  // namespace velmorine::ui
