// The textures of the games' pictures, only for the cards near the view:
// files are decoded on a thread of their own, and textures made and released
// on the window's thread, between frames.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "cover/picture.h"

namespace velmorine::ui {

class Pictures {
 public:
  // Makes and releases textures: OpenGL in the window, a stand-in in tests.
  class Device {
   public:
    virtual ~Device() = default;
    virtual ImTextureID Create(const cover::Pixels& px) = 0;
    virtual void Destroy(ImTextureID id) = 0;
  };
  struct Texture {
    ImTextureID id = nullptr;
    ImVec2 size;  // in pixels
  };

  // notify asks for a frame (a picture is ready); pictures are decoded to
  // fit within maxW x maxH pixels.
  Pictures(std::unique_ptr<Device> device, std::function<void()> notify, int maxW, int maxH);
  ~Pictures();
  Pictures(const Pictures&) = delete;
  Pictures& operator=(const Pictures&) = delete;

  // Before a frame's cards: releases the textures no card asked for in the
  // last frame, and makes those of the pictures decoded since.
  void BeginFrame();
  // The picture's texture when it is ready; otherwise it is asked for, and
  // nothing is drawn yet. A picture that cannot be decoded has none until
  // a later copy of it (see core::Card::CoverCopy) is asked for.
  std::optional<Texture> Get(const std::string& path, uint64_t copy = 0);
  // A copy of a picture that could not be decoded because it was no longer
  // the bytes its name stands for: the core may fetch it again.
  struct Refusal {
    std::string path;
    uint64_t copy = 0;
  };
  // The refusals since the last call, each once.
  std::vector<Refusal> TakeRefused();
  // How many textures exist.
  size_t Live() const;
  // How many pictures asked for have no texture yet, and may get one.
  size_t Waiting() const;

 private:
  enum class Stage { Queued, Decoded, Uploaded, Failed };
  struct Entry {
    Stage stage = Stage::Queued;
    cover::Pixels pixels;  // while Decoded
    Texture texture;       // while Uploaded
    int wanted = 0;        // the last frame that asked for it
    uint64_t copy = 0;     // the copy asked for
  };
  void decode(std::stop_token stop);

  std::unique_ptr<Device> device_;
  const std::function<void()> notify_;
  const int maxW_, maxH_;
  int frame_ = 0;
  mutable std::mutex mu_;  // guards entries_ and queue_ against the decoder
  std::condition_variable_any cv_;
  std::map<std::string, Entry> entries_;
  std::deque<std::string> queue_;
  std::vector<Refusal> refused_;
  std::jthread decoder_;  // last: stopped and joined first
};

}  // namespace velmorine::ui
