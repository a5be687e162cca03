#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovran::search {

// One anonymous mapping holding the contents of many files of an index. It is unmapped when the
// last entry that refers to it goes, so a released index gives its memory straight back to the
// system instead of leaving it behind in malloc's per-thread arenas, where it was neither
// returned nor reused by the next refresh. Pages never written are never resident.
class Block {
 public:
  // Null when the system refuses the mapping.
  static std::shared_ptr<Block> map(std::size_t capacity);
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

 private:
  Block(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  char* data_;
  std::size_t capacity_;
};

// Fills blocks one file after the other: room is reserved for the most a file may take, and only
// what is kept is committed; the rest is offered to the next file.
class BlockWriter {
 public:
  explicit BlockWriter(std::size_t block_size) : block_size_(block_size) {}

  // Room for `n` bytes at the end of the current block, mapping a new one when it lacks the room;
  // null when no block can be mapped.
  char* reserve(std::size_t n);
  // Keeps the first `n` bytes of the reserved room; returns the block that holds them.
  std::shared_ptr<const Block> commit(std::size_t n);

 private:
  std::size_t block_size_;
  std::shared_ptr<Block> block_;
  std::size_t used_ = 0;
};

// Writers shared by the threads of one assembly, each taken by one thread at a time.
class BlockWriters {
 public:
  explicit BlockWriters(std::size_t block_size) : block_size_(block_size) {}

  std::unique_ptr<BlockWriter> take();
  void give_back(std::unique_ptr<BlockWriter> writer);

 private:
  std::size_t block_size_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<BlockWriter>> idle_;
};

// A growable buffer in a mapping of its own, for a worker's file reads. Taken from malloc, the
// megabyte buffers of a walk's threads stayed resident in their per-thread arenas after the walk
// ended: malloc hands back only a heap's inner free pages, never a large free tail.
class MappedBuffer {
 public:
  MappedBuffer() = default;
  ~MappedBuffer();
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // At least `n` bytes, the contents kept; false (and unchanged) when the system refuses.
  bool grow(std::size_t n);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A buffer kept warm between uses, such as the text of a search's outcome (a megabyte or more)
// or a refresh's record of what it saw: fresh memory costs a page fault per 4 KiB, more here than
// writing it. Taking leaves it empty; a buffer given back (cleared) replaces a smaller one unless
// it grew past `cap` bytes. Every spare is dropped by give_back_free_memory.
class SpareBase {
 public:
  SpareBase(const SpareBase&) = delete;
  SpareBase& operator=(const SpareBase&) = delete;

 protected:
  SpareBase() = default;
  ~SpareBase() = default;
  // give_back_free_memory, on any thread, drops every listed spare through its virtual drop(): a
  // spare is listed by its finished constructor and unlisted first thing in its destructor, never
  // while its type or its buffer is only partly made.
  void list();
  void unlist();
  std::mutex mutex_;

 private:
  friend void give_back_free_memory();
  virtual void drop() = 0;
};

template <class T>  // std::string or std::vector
class Spare final : public SpareBase {
 public:
  explicit Spare(std::size_t cap) : cap_(cap) { list(); }
  ~Spare() { unlist(); }

  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(kept_, T{});
  }

  void give_back(T&& value) {
    if (bytes(value) > cap_) return;
    value.clear();
    std::lock_guard lock(mutex_);
    if (bytes(value) > bytes(kept_)) kept_ = std::move(value);
  }

 private:
  static std::size_t bytes(const T& value) { return value.capacity() * sizeof(typename T::value_type); }
  void drop() override {
    T dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(kept_);
  }

  const std::size_t cap_;
  T kept_;
};

// The outcome texts' spare (capped at 8 MiB).
Spare<std::string>& spare_text();

// Hands memory that malloc holds free back to the system, after an index or a build let go of it.
void give_back_free_memory();

// Has malloc give back the free end of every arena as it is freed, from now on; called before
// the first build, whose threads leave most of what they freed at the ends of their arenas.
void trim_arenas_as_they_free();

// Whether arenas keep ARENA_END_KEPT bytes of their free ends when they trim: on while a warm index
// is held, off before one is let go (so that what it frees goes back whole) and while one builds.
inline constexpr std::size_t ARENA_END_KEPT = 1024 * 1024;
void keep_arena_ends(bool keep);

}  // namespace tovran::search
