#include "tovran-search/blocks.hpp"

#include "tovran-search/workers.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovran::search {

std::shared_ptr<Block> Block::map(std::size_t capacity) {
  void* at = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  // Huge pages would make every partly filled block resident in 2 MiB steps.
  (void)::madvise(at, capacity, MADV_NOHUGEPAGE);
  return std::shared_ptr<Block>(new Block(static_cast<char*>(at), capacity));
}

Block::~Block() { ::munmap(data_, capacity_); }

char* BlockWriter::reserve(std::size_t n) {
  if (!block_ || block_->capacity() - used_ < n) {
    block_ = Block::map(std::max(n, block_size_));
    used_ = 0;
    if (!block_) return nullptr;
  }
  return block_->data() + used_;
}

std::shared_ptr<const Block> BlockWriter::commit(std::size_t n) {
  used_ += n;
  return block_;
}

MappedBuffer::~MappedBuffer() {
  if (data_) ::munmap(data_, size_);
}

bool MappedBuffer::grow(std::size_t n) {
  if (n <= size_) return true;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = (n + page - 1) / page * page;
  void* at = data_ ? ::mremap(data_, size_, size, MREMAP_MAYMOVE)
                   : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return false;
  data_ = static_cast<char*>(at);
  size_ = size;
  return true;
}

std::unique_ptr<BlockWriter> BlockWriters::take() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return std::make_unique<BlockWriter>(block_size_);
  auto writer = std::move(idle_.back());
  idle_.pop_back();
  return writer;
}

void BlockWriters::give_back(std::unique_ptr<BlockWriter> writer) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(writer));
}

namespace {

struct Spares {
  std::mutex mutex;
  std::vector<SpareBase*> listed;
};

// Never destroyed: the program's spares outlive static destruction.
Spares& spares() {
  static auto* s = new Spares;
  return *s;
}

}  // namespace

void SpareBase::list() {
  auto& s = spares();
  std::lock_guard lock(s.mutex);
  s.listed.push_back(this);
}

void SpareBase::unlist() {
  auto& s = spares();
  std::lock_guard lock(s.mutex);  // waits out a drop under way
  std::erase(s.listed, this);
}

Spare<std::string>& spare_text() {
  static auto* spare = new Spare<std::string>(8u << 20);  // JS may give its text back at exit
  return *spare;
}

void give_back_free_memory() {
  {
    auto& s = spares();
    std::lock_guard lock(s.mutex);
    for (auto* spare : s.listed) spare->drop();
  }
  // A thread's arena gives its free end back only when that thread frees a large block: each
  // parked search thread frees one, so the ends they kept while the index was warm go back too.
  run_on_parked_threads([] {
    // Past the 64 KiB at which a free trims, below any mapping threshold; volatile: the pair is
    // not optimised away.
    void* volatile block = ::malloc(96 * 1024);
    ::free(block);
  });
  // The engine keeps the memory of freed compiled patterns for reuse until told otherwise.
  pcre2_jit_free_unused_memory(nullptr);
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void keep_arena_ends(bool keep) {
#if defined(__GLIBC__)
  // Trimmed to nothing, an arena's end was mapped afresh by the next search: every search past
  // the re-check window, and each background re-listing, faulted its memory in again and changed
  // the mappings, which stalls the process's other threads (the faults wait for the change, and
  // each unmapping flushes every processor's translations); a whole-word search over a large
  // tree lost a sixth of its time to it.
  (void)::mallopt(M_TOP_PAD, keep ? static_cast<int>(ARENA_END_KEPT) : 0);
#else
  (void)keep;
#endif
}

void trim_arenas_as_they_free() {
#if defined(__GLIBC__)
  // glibc raises its trim threshold to twice the largest mapped allocation freed so far (up to
  // 64 MiB), and malloc_trim shortens only the main arena's free end, never a thread arena's. So
  // the arenas of a build's threads kept tens of MiB between them after the index was released.
  // Fixed, the trim threshold stays at its default and a free that leaves more than it at an
  // arena's end hands the rest back. Fixing it also fixes the mapping threshold, which is set to
  // the most glibc would raise it to: left at 128 KiB, every search mapped and faulted in its
  // larger vectors and texts afresh, which cost a many-match search a third of its time.
  // Small chunks are not held in fast bins either: held there, uncoalesced, the last ones a
  // thread freed (its cache, when it ends) kept an arena's end from counting as free; malloc_trim
  // later merged them into that end, which it never hands back for a thread arena, and 2-7 MiB of
  // a released index stayed resident in one arena or another.
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    (void)::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    (void)::mallopt(M_MXFAST, 0);
  });
#endif
}

}  // namespace tovran::search
